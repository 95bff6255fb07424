#include "DpServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "PeerText.h"
#include "ProjectFile.h"
#include "Resources.h"
#include "net/DpRemoteClient.h"
#include "net/FrameSocket.h"
#include "net/RemoteSession.h"
#include "net/ServerAddress.h"
#include "net/WireCodec.h"

namespace {

// How long a test waits for an answer it expects. Every wait here is for
// something that must come, so the bound only ends a broken run: it is
// generous, since a pass that queues megabytes under the sanitizers on a
// loaded machine takes seconds.
constexpr long long kTimeoutUs = 30 * 1000 * 1000;

const char* kProject = R"({
  "types": { "Unit": { "Reg": "bit32", "Text": "text", "Data": "dyn_uint", "S": { "a": "int" } } },
  "datapoints": { "u1": { "type": "Unit" }, "u2": { "type": "Unit" } } })";

// A log that can hold the server still: while it is shut, the server's
// next log line waits in it. The test then knows where the server stands
// and can change what its peers have done before the server sees any of it.
class GateLog : public std::stringbuf {
 public:
  void shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
  }
  // True once the server waits at the gate.
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = false;
    changed_.notify_all();
  }

 protected:
  int sync() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shut_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !shut_; });
      held_ = false;
    }
    return std::stringbuf::sync();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  bool held_ = false;
};

class DpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dpserver-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    address_ = "unix:" + dir_ + "/s.sock";
    std::string error;
    engine_ = loadProjectText(kProject, "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
  }

  void TearDown() override {
    stopServer();
    rmdir(dir_.c_str());
  }

  void startServer(DpServer::Options options = DpServer::Options()) {
    listenOnly(options);
    runServer();
  }

  // Listening, not serving yet: connections wait in the backlog as they
  // do while a server is stalled.
  void listenOnly(DpServer::Options options = DpServer::Options()) {
    if (options.log == nullptr)
      options.log = &log_;
    server_.reset(new DpServer(*engine_, options));
    std::string error;
    ASSERT_TRUE(server_->listen(address_, error)) << error;
  }
  void runServer() {
    thread_ = std::thread([this] { server_->run(); });
  }

  // The log may be read only once the server thread has ended.
  // What a test's ledger of stored values runs as it goes: the server
  // stops and the engine stores into nothing.
  std::function<void()> detachLedger() {
    return [this] {
      stopServer();
      engine_->setStoredValueSink(nullptr);
    };
  }

  std::string stopServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    return log_.str();
  }

  std::unique_ptr<DpRemoteClient> client() {
    std::string error;
    std::unique_ptr<DpRemoteClient> c = DpRemoteClient::connect(address_, "test", error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  // A manager session of type API_MAN that the server must accept.
  std::unique_ptr<RemoteSession> manager(int number, const char* program) {
    std::string error;
    bool refused = true;  // open() must clear it
    std::unique_ptr<RemoteSession> m = RemoteSession::open(
        address_, ManagerIdentifier(API_MAN, number, 0), program, error, refused);
    EXPECT_NE(m, nullptr) << error;
    EXPECT_FALSE(refused);
    return m;
  }

  DpIdentifier leaf(DpRemoteClient& c, const char* name) {
    DpIdentifier id;
    VariableType kind;
    std::string error;
    EXPECT_TRUE(c.resolveLeaf(name, id, kind, error)) << error;
    return id;
  }

  // A raw socket to the server, for frames no well-behaved peer sends.
  int rawConnect() {
    ServerAddress where;
    std::string error;
    EXPECT_TRUE(ServerAddress::parse(address_, where, error)) << error;
    int fd = connectToServer(where, error);
    EXPECT_GE(fd, 0) << error;
    return fd;
  }

  // The server's clock, for the timeouts; stepped by the test.
  DpServer::Options steppedClock() {
    DpServer::Options options;
    options.clock = [this] { return now_.load(); };
    return options;
  }

  // Returns once the server has gone through the whole pass after the one
  // that answered a first request: whatever it decided before is done.
  void twoPasses(DpRemoteClient& c) {
    DpIdentifier reg = leaf(c, "u1.Reg");
    std::vector<std::unique_ptr<Variable>> got;
    std::string error;
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(c.get({reg}, got, kTimeoutUs, error)) << error;
  }

  // True when the server has closed the connection already (no wait).
  static bool closedNow(int fd) {
    char buf[4096];
    while (true) {
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0)
        continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  static void sendAll(int fd, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // A raw connection registered as `who` (waits for its Welcome); -1 on failure.
  int rawRegistered(const ManagerIdentifier& who, const std::string& program,
                    const std::string& token = "") {
    int fd = rawConnect();
    std::vector<uint8_t> hello;
    encodeHello(hello, HelloFrame{who, program, token});
    sendAll(fd, hello);
    FrameType type = FrameType::Hello;
    if (!readFrame(fd, type) || type != FrameType::Welcome) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends what the server takes of `bytes`; false once it has closed.
  static bool sendWhileOpen(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    return sent == bytes.size();
  }

  static size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  // Reads one whole frame from a blocking socket, within the timeout.
  static bool readFrame(int fd, FrameType& type) {
    FrameSocket in(dup(fd));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    FrameSocket::Frame frame;
    std::string error;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{in.fd(), POLLIN, 0};
      poll(&p, 1, 100);
      if (in.readAvailable(error) != FrameSocket::ReadResult::Ok)
        return false;
      if (in.nextFrame(frame, error) == FrameSocket::FrameResult::Frame) {
        type = frame.type;
        return true;
      }
    }
    return false;
  }

  // Reads what reached the client, then the end of the stream; false when
  // the connection is still open after some seconds.
  static bool readsUntilClosed(DpRemoteClient& c, std::vector<DpRemoteClient::Change>& changes) {
    bool open = true;
    for (int i = 0; i < 100 && open; ++i)
      open = c.waitChanges(100000, changes);
    return !open;
  }

  // True when the server closes the connection within the timeout.
  static bool closedByServer(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET))
        return true;
    }
    return false;
  }

  std::string dir_;
  std::string address_;
  std::unique_ptr<DpEngine> engine_;
  std::unique_ptr<DpServer> server_;
  std::thread thread_;
  std::ostringstream log_;
  std::atomic<long long> now_{0};
};

TEST_F(DpServerTest, ClientsSeeEachOthersWritesInOrder) {
  startServer();
  auto watcher = client();
  auto writer = client();
  DpIdentifier reg = leaf(*watcher, "u1.Reg");
  std::string error;
  ASSERT_TRUE(watcher->watch({reg}, kTimeoutUs, error)) << error;
  for (unsigned int v : {0xA5F0u, 0x12u, 0x12u})
    ASSERT_EQ(writer->set(reg, Bit32Var(Bit32(v))), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));
  std::vector<DpRemoteClient::Change> changes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (changes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(watcher->waitChanges(100000, changes));
  }
  ASSERT_EQ(changes.size(), 3u);  // also the write that did not change the value
  EXPECT_TRUE(*changes[0].value == Bit32Var(Bit32(0xA5F0)));
  EXPECT_TRUE(*changes[2].value == Bit32Var(Bit32(0x12)));
  std::vector<std::unique_ptr<Variable>> values;
  ASSERT_TRUE(watcher->get({reg}, values, kTimeoutUs, error)) << error;
  EXPECT_TRUE(*values[0] == Bit32Var(Bit32(0x12)));
}

// A manager's session hands a burst out in slices; a client has no writes
// of its own to interleave, so one wait gives it every change that has
// arrived, in write order.
TEST_F(DpServerTest, WatchingClientTakesEveryWaitingChangeInOneWait) {
  startServer();
  auto watcher = client();
  auto writer = client();
  DpIdentifier reg = leaf(*watcher, "u1.Reg");
  std::string error;
  ASSERT_TRUE(watcher->watch({reg}, kTimeoutUs, error)) << error;
  const unsigned int count = static_cast<unsigned int>(RemoteSession::kMaxMessagesPerReceive) + 8;
  for (unsigned int v = 1; v <= count; ++v)
    ASSERT_EQ(writer->set(reg, Bit32Var(Bit32(v))), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));  // one read of the server: one hotlink frame
  std::vector<DpRemoteClient::Change> changes;
  ASSERT_TRUE(watcher->waitChanges(kTimeoutUs, changes));
  ASSERT_EQ(changes.size(), count);
  for (unsigned int v = 1; v <= count; ++v)
    EXPECT_TRUE(*changes[v - 1].value == Bit32Var(Bit32(v))) << v;
}

// Single writes of a manager that reach the server in one read are still
// written one by one, in order, each with its own result: a refused one is
// logged on its own and the others are written and seen.
TEST_F(DpServerTest, SingleWritesOfOneReadKeepTheirOrderAndTheirOwnResults) {
  startServer();
  auto watcher = client();
  auto m = manager(1, "m");
  ASSERT_NE(m, nullptr);
  const DpIdentifier reg = leaf(*watcher, "u1.Reg");
  std::string error;
  ASSERT_TRUE(watcher->watch({reg}, kTimeoutUs, error)) << error;
  engine_->refuseWrites(1);
  for (unsigned int v : {1u, 2u, 3u})
    ASSERT_EQ(m->writeValue(reg, Bit32Var(Bit32(v))), 1);
  ASSERT_TRUE(m->flush(kTimeoutUs));
  std::vector<DpRemoteClient::Change> changes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (changes.size() < 2 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(watcher->waitChanges(100000, changes));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(*changes[0].value == Bit32Var(Bit32(2)));
  EXPECT_TRUE(*changes[1].value == Bit32Var(Bit32(3)));
  const std::string log = stopServer();
  EXPECT_NE(log.find("refused a write of 1 value(s) from "), std::string::npos) << log;
  EXPECT_EQ(log.find("refused a write", log.find("refused a write") + 1), std::string::npos) << log;
}

// The next whole frame of `in`, waiting at most some seconds.
bool nextFrameOf(FrameSocket& in, FrameSocket::Frame& frame) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string error;
  while (std::chrono::steady_clock::now() < deadline) {
    if (in.nextFrame(frame, error) == FrameSocket::FrameResult::Frame)
      return true;
    pollfd p{in.fd(), POLLIN, 0};
    poll(&p, 1, 100);
    if (in.readAvailable(error) != FrameSocket::ReadResult::Ok)
      return false;
  }
  return false;
}

// Three writes that reach the server in one read are handled in one pass:
// their hotlinks to a peer leave as one frame of three groups, in write
// order, and a manager's session hands them out as three hotlinks of one
// group each, as the engine made them.
TEST_F(DpServerTest, HotlinksOfOnePassLeaveAsOneFrameAndArriveOneMessageEach) {
  startServer();
  auto writer = client();
  auto m = manager(1, "m");
  ASSERT_NE(m, nullptr);
  const DpIdentifier u1 = leaf(*writer, "u1.Reg");
  const DpIdentifier u2 = leaf(*writer, "u2.Reg");

  FrameSocket raw(rawConnect());
  ASSERT_TRUE(
      encodeHello(raw.output(), HelloFrame{ManagerIdentifier(CLIENT_MAN, 0, 0), "raw", ""}));
  ASSERT_TRUE(encodeRequestValue(raw.output(), RequestValueFrame{1, u1, true}));
  ASSERT_TRUE(encodeRequestValue(raw.output(), RequestValueFrame{2, u2, true}));
  std::string error;
  ASSERT_TRUE(raw.flush(error)) << error;
  FrameSocket::Frame frame;
  int answers = 0;
  while (answers < 2) {
    ASSERT_TRUE(nextFrameOf(raw, frame));
    if (frame.type == FrameType::Answer)
      ++answers;
  }
  ASSERT_EQ(m->requestValue(1, u1, true), 1);
  ASSERT_EQ(m->requestValue(2, u2, true), 1);
  std::vector<std::unique_ptr<DpMsg>> msgs;
  for (int i = 0; i < 50 && msgs.size() < 2; ++i)
    m->receive(100000, msgs);
  ASSERT_EQ(msgs.size(), 2u);
  msgs.clear();

  // Queued, then sent in one go: one read of the server.
  for (unsigned int v : {1u, 2u, 3u})
    ASSERT_EQ(writer->set(v == 2 ? u2 : u1, Bit32Var(Bit32(v))), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));

  ASSERT_TRUE(nextFrameOf(raw, frame));
  ASSERT_EQ(frame.type, FrameType::HotLink);
  std::unique_ptr<DpMsg> packed = decodeMessage(frame.type, frame.payload);
  ASSERT_NE(packed, nullptr);
  const DpMsgHotLink& hotlinks = static_cast<const DpMsgHotLink&>(*packed);
  ASSERT_EQ(hotlinks.getNrOfGroups(), 3u);
  std::vector<std::string> seen;
  for (DpIdValueList* g = hotlinks.getFirstGroup(); g != nullptr; g = hotlinks.getNextGroup()) {
    ASSERT_EQ(g->getNumberOfItems(), 1u);
    seen.push_back(g->getFirstItem()->getValuePtr()->formatValue());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));

  for (int i = 0; i < 50 && msgs.size() < 3; ++i)
    m->receive(100000, msgs);
  ASSERT_EQ(msgs.size(), 3u);
  std::vector<std::string> delivered;
  for (auto& msg : msgs) {
    ASSERT_EQ(msg->isA(), DP_MSG_HOTLINK);
    const DpMsgHotLink& one = static_cast<const DpMsgHotLink&>(*msg);
    ASSERT_EQ(one.getNrOfGroups(), 1u);
    delivered.push_back(one.getFirstGroup()->getFirstItem()->getValuePtr()->formatValue());
  }
  EXPECT_EQ(delivered, seen);
}

// A raw manager subscribed to `watched`; its Welcome and the subscription's
// answer are read. Owned by the caller.
std::unique_ptr<FrameSocket> rawWatcher(int fd, int number, const DpIdentifier& watched) {
  std::unique_ptr<FrameSocket> raw(new FrameSocket(fd));
  EXPECT_TRUE(
      encodeHello(raw->output(), HelloFrame{ManagerIdentifier(API_MAN, number, 0), "raw", ""}));
  EXPECT_TRUE(encodeRequestValue(raw->output(), RequestValueFrame{1, watched, true}));
  std::string error;
  EXPECT_TRUE(raw->flush(error)) << error;
  FrameSocket::Frame frame;
  while (nextFrameOf(*raw, frame) && frame.type != FrameType::Answer) {
  }
  EXPECT_EQ(frame.type, FrameType::Answer);
  return raw;
}

// The value of the one item of every group of a well-formed HotLink frame.
void hotLinkValues(const FrameSocket::Frame& frame, std::vector<std::string>& values) {
  std::unique_ptr<DpMsg> msg = decodeMessage(frame.type, frame.payload);
  ASSERT_NE(msg, nullptr) << "malformed HotLink frame";
  const DpMsgHotLink& hotlinks = static_cast<const DpMsgHotLink&>(*msg);
  for (DpIdValueList* g = hotlinks.getFirstGroup(); g != nullptr; g = hotlinks.getNextGroup()) {
    ASSERT_EQ(g->getNumberOfItems(), 1u);
    values.push_back(g->getFirstItem()->getValuePtr()->formatValue());
  }
}

// A manager that writes, reads and writes again in one pass gets the
// hotlink of its first write, the answer and the hotlink of its second in
// that order, each a well-formed frame of its own: the answer closes the
// hotlink frame before it.
TEST_F(DpServerTest, AnswerBetweenTwoWritesOfOnePassComesBetweenTheirHotlinks) {
  startServer();
  auto c = client();
  const DpIdentifier u1 = leaf(*c, "u1.Reg");
  const DpIdentifier u2 = leaf(*c, "u2.Reg");
  std::unique_ptr<FrameSocket> raw = rawWatcher(rawConnect(), 5, u1);

  // In one send, so in one read of the server.
  ASSERT_TRUE(encodeWriteValue(raw->output(), u1, Bit32Var(Bit32(1))));
  ASSERT_TRUE(encodeRequestValue(raw->output(), RequestValueFrame{2, u2, false}));
  ASSERT_TRUE(encodeWriteValue(raw->output(), u1, Bit32Var(Bit32(2))));
  std::string error;
  ASSERT_TRUE(raw->flush(error)) << error;

  std::vector<std::string> seen;
  FrameSocket::Frame frame;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nextFrameOf(*raw, frame)) << i;
    if (frame.type == FrameType::Answer) {
      std::unique_ptr<DpMsg> answer = decodeMessage(frame.type, frame.payload);
      ASSERT_NE(answer, nullptr);
      seen.push_back("answer " +
                     std::to_string(static_cast<const DpMsgAnswer&>(*answer).getAnswerId()));
    } else {
      ASSERT_EQ(frame.type, FrameType::HotLink);
      hotLinkValues(frame, seen);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "answer 2", "2"}));
}

// Hotlinks for a peer that reads slowly leave in pieces as its socket takes
// them; one whose frame had begun to leave starts a frame of its own, so the
// peer reads every hotlink, in order, from well-formed frames.
TEST_F(DpServerTest, PeerThatReadsSlowlyGetsWellFormedHotlinksInOrder) {
  startServer();
  auto writer = client();
  const DpIdentifier u1 = leaf(*writer, "u1.Reg");
  std::unique_ptr<FrameSocket> raw = rawWatcher(rawConnect(), 5, u1);
  // Many times what the sockets hold between the server and the peer.
  constexpr unsigned int kWrites = 40000;
  for (unsigned int v = 1; v <= kWrites; ++v) {
    ASSERT_EQ(writer->set(u1, Bit32Var(Bit32(v))), 1);
    if (v % 1000 == 0) {
      ASSERT_TRUE(writer->flush(kTimeoutUs));
    }
  }
  ASSERT_TRUE(writer->flush(kTimeoutUs));
  twoPasses(*writer);  // every write handled, the peer's socket full

  std::vector<std::string> seen;
  FrameSocket::Frame frame;
  while (seen.size() < kWrites) {
    ASSERT_TRUE(nextFrameOf(*raw, frame)) << seen.size();
    ASSERT_EQ(frame.type, FrameType::HotLink);
    hotLinkValues(frame, seen);
    if (HasFatalFailure())
      return;
  }
  for (unsigned int v = 1; v <= kWrites; ++v)
    ASSERT_EQ(seen[v - 1], std::to_string(v));
}

// Three writes, the second to an identifier that names nothing, then a
// read, sent in one go: as one SingleWrites frame, and as one Write frame
// each, as an older client sends them. Either way each write is handled on
// its own and in order: the refusal is logged once the write before it is
// made and before the one after it, and the peer gets the two hotlinks and
// then the answer with the last value.
TEST_F(DpServerTest, EveryWriteOfAFrameIsHandledOnItsOwnAsSingleWriteFramesAre) {
  for (bool oneFrame : {true, false}) {
    SCOPED_TRACE(oneFrame ? "one SingleWrites frame" : "one Write frame each");
    GateLog gate;
    std::ostream log(&gate);
    DpServer::Options options;
    options.log = &log;
    std::string error;
    engine_ = loadProjectText(kProject, "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
    startServer(options);
    auto c = client();
    const DpIdentifier u1 = leaf(*c, "u1.Reg");
    std::unique_ptr<FrameSocket> raw = rawWatcher(rawConnect(), 5, u1);

    DpIdValueList writes;
    writes.appendItem(u1, Bit32Var(Bit32(1)));
    writes.appendItem(DpIdentifier(1, 999, 1), Bit32Var(Bit32(9)));
    writes.appendItem(u1, Bit32Var(Bit32(2)));
    if (oneFrame) {
      ASSERT_TRUE(encodeSingleWrites(raw->output(), writes));
    } else {
      for (DpVCItem* w = writes.getFirstItem(); w != nullptr; w = writes.getNextItem())
        ASSERT_TRUE(encodeWriteValue(raw->output(), w->getDpIdentifier(), *w->getValuePtr()));
    }
    ASSERT_TRUE(encodeRequestValue(raw->output(), RequestValueFrame{7, u1, false}));
    gate.shut();
    ASSERT_TRUE(raw->flush(error)) << error;
    ASSERT_TRUE(gate.waitHeld());  // at the refusal's line
    std::unique_ptr<Variable> atRefusal = engine_->get(u1);
    gate.open();
    ASSERT_NE(atRefusal, nullptr);
    EXPECT_TRUE(*atRefusal == Bit32Var(Bit32(1))) << atRefusal->formatValue();

    std::vector<std::string> seen;
    FrameSocket::Frame frame;
    while (seen.size() < 3) {
      ASSERT_TRUE(nextFrameOf(*raw, frame)) << seen.size();
      if (frame.type == FrameType::HotLink) {
        hotLinkValues(frame, seen);
        continue;
      }
      ASSERT_EQ(frame.type, FrameType::Answer);
      std::unique_ptr<DpMsg> msg = decodeMessage(frame.type, frame.payload);
      ASSERT_NE(msg, nullptr);
      const DpMsgAnswer& answer = static_cast<const DpMsgAnswer&>(*msg);
      ASSERT_EQ(answer.getNrOfGroups(), 1u);
      seen.push_back("answer " + std::to_string(answer.getAnswerId()) + ": " +
                     answer.getFirstGroup()->getFirstItem()->getValuePtr()->formatValue());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "answer 7: 2"}));
    raw.reset();
    c.reset();
    stopServer();
    const std::string text = gate.str();
    EXPECT_EQ(countOf(text, "refused a write"), 1u) << text;
    EXPECT_EQ(countOf(text, "refused a write of 1 value(s) from manager 8/5 (raw"), 1u) << text;
    server_.reset();
  }
}

// The counters the server keeps of the connection of the manager program `program`.
ConnectionCounters countersOf(DpServer& server, const std::string& program) {
  ServerSnapshot snapshot;
  EXPECT_TRUE(server.requestSnapshot(snapshot, 5000));
  for (const ConnectionFigures& f : snapshot.connections) {
    if (f.program == program)
      return f.counters;
  }
  ADD_FAILURE() << "no connection of " << program;
  return ConnectionCounters();
}

// A manager's single writes that follow each other leave as one frame; a
// read queued between them ends it, so the server sees three frames for
// the five writes and the read, and the manager gets its hotlinks and the
// answer in the order it asked.
TEST_F(DpServerTest, ManagersSingleWritesLeaveAsOneFrameUntilSomethingElseIsQueued) {
  startServer();
  auto m = manager(1, "m");
  ASSERT_NE(m, nullptr);
  DpIdentifier u1;
  ASSERT_EQ(m->identification().getId("u1.Reg", u1), 1);
  ASSERT_EQ(m->requestValue(1, u1, true), 1);
  std::vector<std::unique_ptr<DpMsg>> msgs;
  for (int i = 0; i < 50 && msgs.empty(); ++i)
    m->receive(100000, msgs);
  ASSERT_EQ(msgs.size(), 1u);
  msgs.clear();
  const ConnectionCounters before = countersOf(*server_, "m");

  for (unsigned int v : {1u, 2u, 3u})
    ASSERT_EQ(m->writeValue(u1, Bit32Var(Bit32(v))), 1);
  ASSERT_EQ(m->requestValue(2, u1, false), 1);
  for (unsigned int v : {4u, 5u})
    ASSERT_EQ(m->writeValue(u1, Bit32Var(Bit32(v))), 1);
  ASSERT_TRUE(m->flush(kTimeoutUs));
  for (int i = 0; i < 50 && msgs.size() < 6; ++i)
    m->receive(100000, msgs);
  std::vector<std::string> seen;
  for (const auto& msg : msgs) {
    if (msg->isA() == DP_MSG_HOTLINK) {
      const DpIdValueList* group = static_cast<const DpMsgHotLink&>(*msg).getFirstGroup();
      ASSERT_NE(group, nullptr);
      seen.push_back(group->getFirstItem()->getValuePtr()->formatValue());
      continue;
    }
    ASSERT_EQ(msg->isA(), DP_MSG_ANSWER);
    const AnswerGroup* group = static_cast<const DpMsgAnswer&>(*msg).getFirstGroup();
    ASSERT_NE(group, nullptr);
    seen.push_back("answer");
    seen.push_back(group->getFirstItem()->getValuePtr()->formatValue());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "answer", "3", "4", "5"}));
  const ConnectionCounters after = countersOf(*server_, "m");
  EXPECT_EQ(after.framesIn - before.framesIn, 3u);
  EXPECT_EQ(after.writes - before.writes, 5u);
}

// Right after the Welcome every peer gets the notice that the server takes
// SingleWrites frames. A client of an older build takes it for a message of
// a type it does not know, as it does the stopping notice, and goes on:
// its Write frames and requests are served as before.
TEST_F(DpServerTest, OlderClientReadsTheSingleWritesNoticeAndGoesOn) {
  startServer();
  auto c = client();
  const DpIdentifier u1 = leaf(*c, "u1.Reg");
  FrameSocket raw(rawConnect());
  ASSERT_TRUE(encodeHello(raw.output(), HelloFrame{ManagerIdentifier(API_MAN, 5, 0), "older", ""}));
  std::string error;
  ASSERT_TRUE(raw.flush(error)) << error;
  FrameSocket::Frame frame;
  ASSERT_TRUE(nextFrameOf(raw, frame));
  ASSERT_EQ(frame.type, FrameType::Welcome);
  ASSERT_TRUE(nextFrameOf(raw, frame));
  ASSERT_EQ(frame.type, FrameType::Notice);
  std::unique_ptr<DpMsg> notice = decodeMessage(frame.type, frame.payload);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->isA(), kServerTakesSingleWrites);

  ASSERT_TRUE(encodeWriteValue(raw.output(), u1, Bit32Var(Bit32(7))));
  ASSERT_TRUE(encodeRequestValue(raw.output(), RequestValueFrame{1, u1, false}));
  ASSERT_TRUE(raw.flush(error)) << error;
  ASSERT_TRUE(nextFrameOf(raw, frame));
  ASSERT_EQ(frame.type, FrameType::Answer);
  std::unique_ptr<DpMsg> answer = decodeMessage(frame.type, frame.payload);
  ASSERT_NE(answer, nullptr);
  const AnswerGroup* group = static_cast<const DpMsgAnswer&>(*answer).getFirstGroup();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->getFirstItem()->getValuePtr()->formatValue(), "7");
}

// Single writes that would take a frame past the payload limit start the
// next frame; every write is made.
TEST_F(DpServerTest, SingleWritesPastTheFrameLimitStartANewFrame) {
  startServer();
  auto m = manager(1, "m");
  ASSERT_NE(m, nullptr);
  DpIdentifier text;
  ASSERT_EQ(m->identification().getId("u1.Text", text), 1);
  const ConnectionCounters before = countersOf(*server_, "m");
  const size_t size = kMaxFramePayload / 3 - 64;  // three fit in a frame, four do not
  for (char fill : {'a', 'b', 'c', 'd'})
    ASSERT_EQ(m->writeValue(text, TextVar(std::string(size, fill).c_str())), 1);
  ASSERT_TRUE(m->flush(kTimeoutUs));
  auto c = client();
  std::vector<std::unique_ptr<Variable>> got;
  std::string error;
  ASSERT_TRUE(c->get({text}, got, kTimeoutUs, error)) << error;
  EXPECT_TRUE(*got[0] == TextVar(std::string(size, 'd').c_str()));
  const ConnectionCounters after = countersOf(*server_, "m");
  EXPECT_EQ(after.framesIn - before.framesIn, 2u);
  EXPECT_EQ(after.writes - before.writes, 4u);
}

TEST_F(DpServerTest, ManagerWhoseNumberIsTakenIsRefusedAndTheFirstServedOn) {
  startServer();
  auto first = manager(1, "first");
  ASSERT_NE(first, nullptr);
  std::string error;
  bool refused = false;
  auto second =
      RemoteSession::open(address_, ManagerIdentifier(API_MAN, 1, 0), "second", error, refused);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(refused);
  EXPECT_NE(error.find("already"), std::string::npos) << error;
  auto other = manager(2, "other");
  EXPECT_NE(other, nullptr);

  DpIdentifier reg;
  ASSERT_EQ(first->identification().getId("u1.Reg", reg), 1);
  ASSERT_EQ(first->requestValue(1, reg, false), 1);
  std::vector<std::unique_ptr<DpMsg>> msgs;
  for (int i = 0; i < 50 && msgs.empty(); ++i)
    first->receive(100000, msgs);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]->isA(), DP_MSG_ANSWER);
  std::string log = stopServer();
  EXPECT_NE(log.find("refused manager 8/1 (second"), std::string::npos) << log;
}

TEST_F(DpServerTest, BadFramesCloseOnlyTheirOwnConnection) {
  std::vector<uint8_t> hello;
  encodeHello(hello, HelloFrame{ManagerIdentifier(CLIENT_MAN, 0, 0), "raw", ""});
  std::vector<uint8_t> write;
  DpIdValueList values;
  values.appendItem(DpIdentifier(1, 1, 1), UIntegerVar(1));
  encodeWrite(write, values);
  std::vector<uint8_t> welcome;
  encodeRefused(welcome, "x");  // a frame only the server sends
  std::vector<uint8_t> helloThenServerFrame = hello;
  helloThenServerFrame.insert(helloThenServerFrame.end(), welcome.begin(), welcome.end());

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"bad magic", {'X', 'D', 1, 1, 0, 0, 0, 0}, "malformed frame: bad frame magic"},
      {"unknown type", {'Q', 'D', 1, 200, 0, 0, 0, 0}, "unknown frame type 200"},
      {"oversized", {'Q', 'D', 1, 8, 0x01, 0x00, 0x00, 0x01}, "16777217 bytes exceeds"},
      {"short Hello", {'Q', 'D', 1, 1, 0, 0, 0, 3, 0, 0, 0}, "malformed Hello frame"},
      {"Hello past its limit",
       {'Q', 'D', 1, 1, 0, 1, 0, 1},
       "65537 bytes exceeds the limit of 65536"},
      {"Write before Hello", write, "first frame is Write"},
      {"server frame from a peer", helloThenServerFrame, "unexpected Refused frame"},
  };
  startServer();
  auto bystander = client();
  DpIdentifier reg = leaf(*bystander, "u2.Reg");
  for (const Case& c : cases) {
    int fd = rawConnect();
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(closedByServer(fd)) << c.what;
    close(fd);
    std::vector<std::unique_ptr<Variable>> got;
    std::string error;
    EXPECT_TRUE(bystander->get({reg}, got, kTimeoutUs, error)) << c.what << ": " << error;
  }
  auto later = client();
  EXPECT_NE(later, nullptr);
  std::string log = stopServer();
  for (const Case& c : cases)
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
}

TEST_F(DpServerTest, SlowPeerIsDisconnectedOthersGoOn) {
  DpServer::Options options;
  options.maxQueuedOutput = 64 * 1024;
  startServer(options);
  auto slow = client();
  auto writer = client();
  DpIdentifier text = leaf(*slow, "u1.Text");
  std::string error;
  ASSERT_TRUE(slow->watch({text}, kTimeoutUs, error)) << error;
  std::string big(256 * 1024, 'x');
  // The socket buffers take a few of these; the bound is passed soon after.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(writer->set(text, TextVar(big.c_str())), 1);
    ASSERT_TRUE(writer->flush(kTimeoutUs));
  }
  std::vector<std::unique_ptr<Variable>> got;
  ASSERT_TRUE(writer->get({text}, got, kTimeoutUs, error)) << error;
  // The slow peer reads what reached it, then the end of the stream.
  std::vector<DpRemoteClient::Change> changes;
  EXPECT_TRUE(readsUntilClosed(*slow, changes));
  EXPECT_LT(changes.size(), 40u);
  std::string log = stopServer();
  EXPECT_NE(log.find("disconnected client 99/1 (test, connection 1): more than 65536 bytes"),
            std::string::npos)
      << log;
}

TEST_F(DpServerTest, StoppingTheServerEndsEverySession) {
  startServer();
  auto m = manager(3, "m");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->connectEvent());
  EXPECT_TRUE(m->isOpen());
  std::string log = stopServer();
  std::vector<std::unique_ptr<DpMsg>> msgs;
  for (int i = 0; i < 50 && m->isOpen(); ++i)
    m->receive(100000, msgs);
  EXPECT_FALSE(m->isOpen());
  EXPECT_NE(log.find("disconnected manager 8/3 (m, connection 1): the server is stopping"),
            std::string::npos)
      << log;
  // The socket file goes with the server.
  EXPECT_NE(access((dir_ + "/s.sock").c_str(), F_OK), 0);
}

TEST_F(DpServerTest, WritesAreCheckedAgainstTheIdentificationBeforeTheyLeave) {
  startServer();
  auto c = client();
  DpIdentifier reg = leaf(*c, "u1.Reg");
  DpIdentifier structure;
  ASSERT_EQ(c->identification().getId("u1.S", structure), 1);
  EXPECT_EQ(c->set(reg, UIntegerVar(5)), 1);
  EXPECT_EQ(c->set(reg, TextVar("5")), 0);  // text converts to text only
  EXPECT_EQ(c->set(structure, IntegerVar(1)), 0);
  EXPECT_EQ(c->set(DpIdentifier(1, 99, 0), IntegerVar(1)), 0);
  DpIdValueList mixed;  // all or nothing: one bad item refuses the list
  mixed.appendItem(reg, UIntegerVar(6));
  mixed.appendItem(structure, IntegerVar(1));
  EXPECT_EQ(c->write(mixed), 0);
  std::vector<std::unique_ptr<Variable>> got;
  std::string error;
  ASSERT_TRUE(c->get({reg}, got, kTimeoutUs, error)) << error;
  EXPECT_TRUE(*got[0] == Bit32Var(Bit32(5)));
  stopServer();
  std::vector<DpRemoteClient::Change> changes;
  for (int i = 0; i < 50 && c->isOpen(); ++i)
    c->waitChanges(100000, changes);
  ASSERT_FALSE(c->isOpen());
  EXPECT_EQ(c->set(reg, UIntegerVar(7)), 0);
}

TEST_F(DpServerTest, RepeatedWritesAreCheckedAsTheFirst) {
  startServer();
  auto c = client();
  const DpIdentifier reg = leaf(*c, "u1.Reg");
  const DpIdentifier text = leaf(*c, "u1.Text");
  const DpIdentifier original(reg.getSystem(), reg.getDp(), reg.getElement(), DP_CONFIG_ORIGINAL,
                              DP_ATTR_VALUE);
  const DpIdentifier configWithoutAttribute(reg.getSystem(), reg.getDp(), reg.getElement(),
                                            DP_CONFIG_ORIGINAL, DP_ATTR_NONE);
  struct Case {
    const char* what;
    DpIdentifier id;
    std::unique_ptr<Variable> value;
    int accepted;
  };
  Case cases[] = {
      {"pattern leaf, number", reg, std::unique_ptr<Variable>(new UIntegerVar(5)), 1},
      {"pattern leaf, text", reg, std::unique_ptr<Variable>(new TextVar("5")), 0},
      {"its original value, number", original, std::unique_ptr<Variable>(new UIntegerVar(6)), 1},
      {"its original value, text", original, std::unique_ptr<Variable>(new TextVar("6")), 0},
      {"a config without attribute", configWithoutAttribute,
       std::unique_ptr<Variable>(new UIntegerVar(7)), 0},
      {"text leaf, text", text, std::unique_ptr<Variable>(new TextVar("t")), 1},
      {"no datapoint", DpIdentifier(1, 99, 0), std::unique_ptr<Variable>(new IntegerVar(1)), 0},
  };
  // The same identifiers again and again, in both orders: what an earlier
  // write found out about one never decides for another.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      const Case& k = cases[round % 2 == 0 ? i : sizeof(cases) / sizeof(cases[0]) - 1 - i];
      EXPECT_EQ(c->set(k.id, *k.value), k.accepted) << k.what << ", round " << round;
    }
  }
  std::vector<std::unique_ptr<Variable>> got;
  std::string error;
  ASSERT_TRUE(c->get({reg, text}, got, kTimeoutUs, error)) << error;
  EXPECT_TRUE(*got[0] == Bit32Var(Bit32(6)));
  EXPECT_TRUE(*got[1] == TextVar("t"));
}

TEST_F(DpServerTest, QueuedWritesLeaveAtTheNextReceiveAndUnsubscribeEndsHotlinks) {
  startServer();
  auto a = manager(1, "a");
  ASSERT_NE(a, nullptr);
  auto watcher = client();
  std::string error;
  DpIdentifier reg;
  ASSERT_EQ(a->identification().getId("u1.Reg", reg), 1);
  ASSERT_TRUE(watcher->watch({reg}, kTimeoutUs, error));

  DpIdValueList v;
  v.appendItem(reg, Bit32Var(Bit32(1)));
  ASSERT_EQ(a->write(v), 1);
  std::vector<DpRemoteClient::Change> changes;
  watcher->waitChanges(200000, changes);
  EXPECT_TRUE(changes.empty()) << "a write left before the next receive";
  std::vector<std::unique_ptr<DpMsg>> msgs;
  a->receive(0, msgs);
  for (int i = 0; i < 50 && changes.empty(); ++i)
    watcher->waitChanges(100000, changes);
  ASSERT_EQ(changes.size(), 1u);

  // Subscribe, unsubscribe, write, read: the read's answer comes after any
  // hotlink the write would have caused, so none may come before it.
  ASSERT_EQ(a->requestValue(1, reg, true), 1);
  ASSERT_EQ(a->unsubscribe(reg), 1);
  EXPECT_EQ(a->unsubscribe(reg), 0);
  ASSERT_EQ(a->write(v), 1);
  ASSERT_EQ(a->requestValue(2, reg, false), 1);
  msgs.clear();
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    a->receive(100000, msgs);
    for (auto& m : msgs) {
      DpMsgAnswer* answer = dynamic_cast<DpMsgAnswer*>(m.get());
      EXPECT_NE(m->isA(), DP_MSG_HOTLINK);
      if (answer != nullptr && answer->getAnswerId() == 2)
        answered = true;
    }
    msgs.clear();
  }
  EXPECT_TRUE(answered);
}

TEST_F(DpServerTest, TcpAddressWithoutHostListensOnLoopback) {
  address_ = "tcp::0";
  startServer();
  std::string bound = server_->boundAddress();
  EXPECT_EQ(bound.rfind("tcp:127.0.0.1:", 0), 0u) << bound;
  address_ = bound;
  auto c = client();
  ASSERT_NE(c, nullptr);
  std::vector<std::unique_ptr<Variable>> got;
  std::string error;
  EXPECT_TRUE(c->get({leaf(*c, "u2.Data")}, got, kTimeoutUs, error)) << error;
  std::string log = stopServer();
  EXPECT_NE(log.find("dpserver: warning: the TCP listener at " + bound +
                     " asks for no auth token: it is open to every local user;"),
            std::string::npos)
      << log;
}

TEST_F(DpServerTest, AuthTokenAdmitsOnlyPeersThatSendIt) {
  const std::string token = "tok-5f2a\x01 9";
  address_ = "tcp::0";
  DpServer::Options options;
  options.authToken = token;
  startServer(options);
  address_ = server_->boundAddress();
  std::string error;
  auto good = DpRemoteClient::connect(address_, "good", token, error);
  ASSERT_NE(good, nullptr) << error;
  bool refused = false;
  auto m =
      RemoteSession::open(address_, ManagerIdentifier(API_MAN, 4, 0), "m", token, error, refused);
  EXPECT_NE(m, nullptr) << error;

  struct Case {
    const char* program;
    std::string token;
    const char* why;
  };
  const Case cases[] = {
      {"none", "", "no auth token"},
      {"wrong", "tok-5f2a\x01 8", "wrong auth token"},
      {"longer", token + "x", "wrong auth token"},
      {"prefix", token.substr(0, 4), "wrong auth token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DpRemoteClient::connect(address_, c.program, c.token, error), nullptr) << c.program;
    EXPECT_EQ(error, std::string("authentication failed: ") + c.why) << c.program;
  }
  refused = false;
  EXPECT_EQ(
      RemoteSession::open(address_, ManagerIdentifier(API_MAN, 5, 0), "m5", "bad", error, refused),
      nullptr);
  EXPECT_TRUE(refused);
  // The admitted ones are served on.
  std::vector<std::unique_ptr<Variable>> got;
  EXPECT_TRUE(good->get({leaf(*good, "u1.Reg")}, got, kTimeoutUs, error)) << error;

  std::string log = stopServer();
  // The first failed Hello has a line of its own; the others of its
  // interval are one line, written at the latest when the server stops.
  EXPECT_NE(log.find("refused client 99/0 (none, connection 3): no auth token"), std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "refused client"), 1u) << log;
  EXPECT_EQ(countOf(log, "refused manager"), 0u) << log;
  EXPECT_NE(log.find("refused 4 more Hellos for their auth token in "), std::string::npos) << log;
  EXPECT_NE(log.find(" (0 without one, 4 with a wrong one), from 127.0.0.1 (4)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok-"), std::string::npos) << log;
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
  EXPECT_NE(log.find("connected manager 8/4 (m, connection 2)"), std::string::npos) << log;
}

TEST_F(DpServerTest, PeerTextsAreLoggedEscapedAndCut) {
  startServer();
  std::string program =
      "x\ndpserver: connected manager 8/9 (forged)\x1b[2J\\" + std::string(300, 'A');
  auto m = manager(9, program.c_str());
  ASSERT_NE(m, nullptr);
  std::string log = stopServer();
  std::string expected = escapePeerText(program);
  EXPECT_NE(log.find("connected manager 8/9 (" + expected + ", connection 1)"), std::string::npos)
      << log;
  EXPECT_NE(expected.find("x\\ndpserver"), std::string::npos) << expected;
  EXPECT_EQ(log.find("\ndpserver: connected manager 8/9 (forged)"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(250, 'A')), std::string::npos) << log;
}

TEST_F(DpServerTest, PeersThatStaySilentAreClosedAfterTheirTimeouts) {
  startServer(steppedClock());
  auto bystander = client();
  ASSERT_NE(bystander, nullptr);
  std::vector<uint8_t> hello;
  encodeHello(hello, HelloFrame{ManagerIdentifier(CLIENT_MAN, 0, 0), "slow", ""});
  int silent = rawConnect();
  int halfHello = rawConnect();
  sendAll(halfHello, std::vector<uint8_t>(hello.begin(), hello.begin() + 10));
  int halfFrame = rawConnect();
  sendAll(halfFrame, hello);
  FrameType type;
  ASSERT_TRUE(readFrame(halfFrame, type));
  ASSERT_EQ(type, FrameType::Welcome);
  std::vector<uint8_t> request;
  encodeRequestValue(request, RequestValueFrame{1, leaf(*bystander, "u1.Reg"), false});
  sendAll(halfFrame, std::vector<uint8_t>(request.begin(), request.begin() + 5));
  twoPasses(*bystander);

  now_ = DpServer::kDefaultHelloTimeoutMs - 1;
  twoPasses(*bystander);
  EXPECT_FALSE(closedNow(silent));
  EXPECT_FALSE(closedNow(halfHello));
  now_ = DpServer::kDefaultHelloTimeoutMs;
  twoPasses(*bystander);
  EXPECT_TRUE(closedNow(silent));
  EXPECT_TRUE(closedNow(halfHello));
  EXPECT_FALSE(closedNow(halfFrame));

  now_ = DpServer::kDefaultFrameTimeoutMs - 1;
  twoPasses(*bystander);
  EXPECT_FALSE(closedNow(halfFrame));
  now_ = DpServer::kDefaultFrameTimeoutMs;
  twoPasses(*bystander);
  EXPECT_TRUE(closedNow(halfFrame));
  for (int fd : {silent, halfHello, halfFrame})
    close(fd);

  std::string log = stopServer();
  EXPECT_NE(log.find("closed connection 2 before it registered: no complete Hello within 5 s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("closed connection 3 before it registered: no complete Hello within 5 s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("disconnected client 99/2 (slow, connection 4): a frame stayed incomplete "
                     "for 30 s"),
            std::string::npos)
      << log;
}

TEST_F(DpServerTest, CompleteFramesKeepTheFrameClockFromRunningOut) {
  startServer(steppedClock());
  auto c = client();
  ASSERT_NE(c, nullptr);
  // A peer that is quiet for longer than the frame timeout, with nothing
  // half sent, is no peer to close.
  now_ = 10 * DpServer::kDefaultFrameTimeoutMs;
  twoPasses(*c);
  EXPECT_TRUE(c->isOpen());
}

TEST_F(DpServerTest, OutOfDescriptorsItServesItsPeersAndAcceptsOnceOneIsFree) {
  DpServer::Options options;
  options.logLevel = LogLevel::Debug;  // the late client's line
  startServer(options);
  auto bystander = client();
  ASSERT_NE(bystander, nullptr);
  DpIdentifier reg = leaf(*bystander, "u1.Reg");
  std::vector<std::unique_ptr<Variable>> got;
  std::string error;
  // The sanitizers check a virtual call's object with a pipe the first time
  // they see its type; with no descriptor left that check would fail, so
  // the server's road is taken once before.
  ASSERT_TRUE(bystander->get({reg}, got, kTimeoutUs, error)) << error;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spare;  // the table filled up to the limit
  for (int fd = dup(0); fd >= 0; fd = dup(0))
    spare.push_back(fd);
  close(spare.back());
  spare.pop_back();
  int waiting = rawConnect();  // queued: the server has no descriptor to take it
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(bystander->get({reg}, got, kTimeoutUs, error)) << error;
    ++answered;
  }
  EXPECT_GT(answered, 0);
  for (int i = 0; i < 3; ++i) {
    close(spare.back());
    spare.pop_back();
  }
  std::vector<uint8_t> hello;
  encodeHello(hello, HelloFrame{ManagerIdentifier(CLIENT_MAN, 0, 0), "late", ""});
  sendAll(waiting, hello);
  FrameType type = FrameType::Hello;
  EXPECT_TRUE(readFrame(waiting, type));
  EXPECT_EQ(type, FrameType::Welcome);
  close(waiting);
  for (int fd : spare)
    close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string log = stopServer();
  size_t lines = 0;
  for (size_t at = log.find("cannot accept"); at != std::string::npos;
       at = log.find("cannot accept", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log.substr(0, 2000);
  EXPECT_NE(log.find("dpserver: cannot accept connections: Too many open files; serving the "
                     "connected peers"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("dpserver: accepting connections again"), std::string::npos) << log;
  EXPECT_NE(log.find("connected client 99/2 (late"), std::string::npos) << log;
}

TEST_F(DpServerTest, PastTheTotalOutputBoundThePeerHoldingTheMostGoesFirst) {
  DpServer::Options options;
  options.maxQueuedOutputTotal = 2 * 1024 * 1024;
  startServer(options);
  std::string error;
  auto most = DpRemoteClient::connect(address_, "most", error);
  auto less = DpRemoteClient::connect(address_, "less", error);
  auto writer = client();
  ASSERT_TRUE(most && less && writer);
  DpIdentifier text1 = leaf(*writer, "u1.Text");
  DpIdentifier text2 = leaf(*writer, "u2.Text");
  ASSERT_TRUE(most->watch({text1, text2}, kTimeoutUs, error)) << error;
  ASSERT_TRUE(less->watch({text2}, kTimeoutUs, error)) << error;
  std::string big(256 * 1024, 'x');
  // Neither reads: both queue the writes of u2, then `most` those of u1 too.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(writer->set(i < 4 ? text2 : text1, TextVar(big.c_str())), 1);
    ASSERT_TRUE(writer->flush(kTimeoutUs));
    std::vector<std::unique_ptr<Variable>> got;
    ASSERT_TRUE(writer->get({text1}, got, kTimeoutUs, error)) << error;
  }
  std::vector<DpRemoteClient::Change> changes;
  EXPECT_TRUE(readsUntilClosed(*most, changes));
  changes.clear();
  for (int i = 0; i < 100 && changes.size() < 4; ++i)
    ASSERT_TRUE(less->waitChanges(100000, changes));
  EXPECT_EQ(changes.size(), 4u);
  EXPECT_TRUE(less->isOpen());
  std::string log = stopServer();
  EXPECT_NE(log.find("disconnected client 99/1 (most, connection 1): the output queued for all "
                     "peers passed 2097152 bytes and this peer held "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("disconnected client 99/2 (less, connection 2): the output"),
            std::string::npos)
      << log;
}

// Runs `body` as uid 65534 in a child process; its exit status.
template <typename Body>
int asAnotherUser(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(10);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST_F(DpServerTest, ClientWithoutAccessToTheSocketIsToldWhoseItIs) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  // Listening is enough: the child is turned away before any accept.
  DpServer owner(*engine_, DpServer::Options());
  std::string error;
  ASSERT_TRUE(owner.listen(address_, error)) << error;
  std::string expected = "cannot connect to dpserver at " + address_ + ": Permission denied; " +
                         dir_ + " is private to its owner, uid 0";
  int status = asAnotherUser([&] {
    std::string childError;
    if (DpRemoteClient::connect(address_, "other", childError) != nullptr)
      return 1;
    return childError.find(expected) == 0 &&
                   childError.find("run this as that user") != std::string::npos
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0) << expected;
}

TEST_F(DpServerTest, SocketThisUserMayNotConnectToIsNotTakenOver) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  // The socket is root's (mode 0600) in a directory of uid 65534, who could
  // remove it: a server of 65534 must leave it alone all the same.
  DpServer owner(*engine_, DpServer::Options());
  std::string error;
  ASSERT_TRUE(owner.listen(address_, error)) << error;
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  int status = asAnotherUser([&] {
    std::ostringstream quiet;
    DpServer::Options options;
    options.log = &quiet;
    DpServer other(*engine_, options);
    std::string otherError;
    if (other.listen(address_, otherError))
      return 1;
    return otherError.find("may be in use (Permission denied); not taking it over") !=
                   std::string::npos
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/s.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DpServerTest, SecondServerOnTheSameSocketIsRefused) {
  startServer();
  DpServer other(*engine_, DpServer::Options{});
  std::string error;
  EXPECT_FALSE(other.listen(address_, error));
  EXPECT_NE(error.find("another server"), std::string::npos) << error;
}

TEST_F(DpServerTest, DefaultSocketLivesInAPrivateDirectory) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old != nullptr ? old : "";
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  address_ = defaultServerAddress();
  EXPECT_EQ(address_, "unix:" + dir_ + "/pvss-qel/dpserver.sock");
  startServer();
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/pvss-qel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/pvss-qel/dpserver.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(client(), nullptr);
  stopServer();

  // A directory that others may enter is not used.
  ASSERT_EQ(chmod((dir_ + "/pvss-qel").c_str(), 0755), 0);
  DpServer other(*engine_, DpServer::Options{});
  std::string error;
  EXPECT_FALSE(other.listen(address_, error));
  EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
  rmdir((dir_ + "/pvss-qel").c_str());
  if (old != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// With a socket group the socket is the group's too (mode 0660), for the
// operators of a packaged server; the owner stays this user.
TEST_F(DpServerTest, SocketGroupLetsTheGroupConnect) {
  DpServer::Options options;
  // This user's own group: one it may give without privileges.
  options.socketGroup = getegid();
  startServer(options);
  struct stat st {};
  const std::string path = address_.substr(std::string("unix:").size());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_NE(client(), nullptr);
}

TEST_F(DpServerTest, ClientRequestEndsAsSoonAsTheServerCloses) {
  // Far longer than any test may take: a wait that runs to it has failed.
  constexpr long long kLongTimeoutUs = 60LL * 1000 * 1000;
  startServer();
  std::unique_ptr<DpRemoteClient> c = client();
  ASSERT_NE(c, nullptr);
  DpIdentifier id;
  VariableType kind = NO_VAR;
  std::string error;
  ASSERT_TRUE(c->resolveLeaf("u1.Reg", id, kind, error)) << error;
  stopServer();  // closes every connection
  std::vector<std::unique_ptr<Variable>> values;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->get({id}, values, kLongTimeoutUs, error));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error.find("connection to dpserver lost"), std::string::npos) << error;
  EXPECT_LT(waited, std::chrono::microseconds(kLongTimeoutUs / 2));
}

// --- What one peer can make the server hold ---

// A peer that announces the largest frame and sends a little of it holds
// about what it sent, not the length it announced.
TEST_F(DpServerTest, AnnouncedFrameLengthBuysNoInputRoom) {
  startServer(steppedClock());
  auto bystander = client();
  ASSERT_NE(bystander, nullptr);
  constexpr int kPeers = 8;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = rawRegistered(ManagerIdentifier(CLIENT_MAN, 0, 0), "announcer");
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes = frameHeader(FrameType::Write, kMaxFramePayload);
    bytes.resize(bytes.size() + 1024, 0x5A);
    sendAll(fd, bytes);
    peers.push_back(fd);
  }
  twoPasses(*bystander);
  const DpServer::Accounting held = server_->accounting();
  // Each holds its 1 KiB and at most as much again; the bystander its
  // small room. Sized by the announced length it would be 8 x 16 MiB.
  EXPECT_LE(held.inputRoom, kPeers * 2 * 1032u + 64 * 1024) << held.inputRoom;
  EXPECT_LE(held.peakInputRoom, kPeers * 2 * 1032u + 64 * 1024) << held.peakInputRoom;
  for (int fd : peers) {
    EXPECT_FALSE(closedNow(fd));
    close(fd);
  }
}

// Past the bound of all peers' input room the peer holding the most goes,
// with one line; the others are served on.
TEST_F(DpServerTest, PastTheTotalInputBoundThePeerHoldingTheMostGoesFirst) {
  DpServer::Options options = steppedClock();
  options.maxInputTotal = 1024 * 1024;
  startServer(options);
  auto bystander = client();
  ASSERT_NE(bystander, nullptr);
  struct Sender {
    const char* program;
    uint32_t announced;
    size_t sent;
    int fd;
  };
  // Rooms of about 128 KiB, 256 KiB and 1 MiB: together past the bound,
  // without the largest within it.
  Sender senders[] = {{"small", 200 * 1024, 100 * 1024, -1},
                      {"mid", 1024 * 1024, 200 * 1024, -1},
                      {"big", 2 * 1024 * 1024, 700 * 1024, -1}};
  for (Sender& s : senders) {
    s.fd = rawRegistered(ManagerIdentifier(CLIENT_MAN, 0, 0), s.program);
    ASSERT_GE(s.fd, 0) << s.program;
  }
  for (Sender& s : senders) {
    std::vector<uint8_t> bytes = frameHeader(FrameType::Write, s.announced);
    bytes.resize(bytes.size() + s.sent, 0x33);
    bool whole = sendWhileOpen(s.fd, bytes);
    EXPECT_TRUE(whole || std::string(s.program) == "big") << s.program;
  }
  twoPasses(*bystander);
  const DpServer::Accounting held = server_->accounting();
  EXPECT_EQ(held.droppedForInput, 1u);
  EXPECT_LE(held.inputRoom, options.maxInputTotal);
  EXPECT_TRUE(closedNow(senders[2].fd));
  EXPECT_FALSE(closedNow(senders[0].fd));
  EXPECT_FALSE(closedNow(senders[1].fd));
  for (Sender& s : senders)
    close(s.fd);
  const std::string log = stopServer();
  EXPECT_NE(log.find("(big, connection 4): the input room held for all peers passed 1048576 "
                     "bytes and this peer held "),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "the input room held for all peers"), 1u) << log;
}

// A 2 MB value written to peers that do not read, each bound to 1 MiB: no
// peer's share is encoded, each is dropped before, with its line.
TEST_F(DpServerTest, OutputPastAPeersBoundIsNeverEncoded) {
  DpServer::Options options = steppedClock();
  options.maxQueuedOutput = 1024 * 1024;
  startServer(options);
  auto writer = client();
  ASSERT_NE(writer, nullptr);
  const DpIdentifier data = leaf(*writer, "u1.Data");
  constexpr int kWatchers = 4;
  std::vector<int> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    int fd = rawRegistered(ManagerIdentifier(CLIENT_MAN, 0, 0), "deaf");
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> request;
    encodeRequestValue(request, RequestValueFrame{1, data, true});
    sendAll(fd, request);
    FrameType type = FrameType::Hello;
    ASSERT_TRUE(readFrame(fd, type));  // the answer; nothing more is read
    ASSERT_EQ(type, FrameType::Answer);
    watchers.push_back(fd);
  }
  DynVar big(UINTEGER_VAR);
  for (unsigned int i = 0; i < 250000; ++i)
    big.append(UIntegerVar(i));
  ASSERT_GT(encodedVariableSize(big), 2000000u);
  ASSERT_EQ(writer->set(data, big), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));
  twoPasses(*writer);
  const DpServer::Accounting held = server_->accounting();
  EXPECT_EQ(held.droppedForOutput, static_cast<unsigned long long>(kWatchers));
  EXPECT_LE(held.peakPeerOutput, options.maxQueuedOutput) << held.peakPeerOutput;
  EXPECT_LE(held.peakQueuedOutput, options.maxQueuedOutput) << held.peakQueuedOutput;
  for (int fd : watchers)
    close(fd);
  const std::string log = stopServer();
  EXPECT_EQ(countOf(log, "more than 1048576 bytes of output queued unread (slow peer)"),
            static_cast<size_t>(kWatchers))
      << log;
}

// The same value, bounded by the total: a share that would take the total
// past its bound is not encoded; the peers that would hold the most go.
TEST_F(DpServerTest, OutputPastTheTotalBoundIsNeverEncoded) {
  DpServer::Options options = steppedClock();
  options.maxQueuedOutputTotal = 3 * 1024 * 1024;
  startServer(options);
  auto writer = client();
  ASSERT_NE(writer, nullptr);
  const DpIdentifier data = leaf(*writer, "u1.Data");
  constexpr int kWatchers = 4;
  std::vector<int> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    int fd = rawRegistered(ManagerIdentifier(CLIENT_MAN, 0, 0), "deaf");
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> request;
    encodeRequestValue(request, RequestValueFrame{1, data, true});
    sendAll(fd, request);
    FrameType type = FrameType::Hello;
    ASSERT_TRUE(readFrame(fd, type));
    watchers.push_back(fd);
  }
  DynVar big(UINTEGER_VAR);
  for (unsigned int i = 0; i < 250000; ++i)
    big.append(UIntegerVar(i));
  ASSERT_EQ(writer->set(data, big), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));
  twoPasses(*writer);
  const DpServer::Accounting held = server_->accounting();
  EXPECT_LE(held.peakQueuedOutput, options.maxQueuedOutputTotal) << held.peakQueuedOutput;
  EXPECT_EQ(held.droppedForOutput, static_cast<unsigned long long>(kWatchers - 1));
  int open = 0;
  for (int fd : watchers) {
    open += closedNow(fd) ? 0 : 1;
    close(fd);
  }
  EXPECT_EQ(open, 1);
  const std::string log = stopServer();
  EXPECT_EQ(countOf(log,
                    "the output queued for all peers would pass 3145728 bytes and this peer "
                    "would hold "),
            static_cast<size_t>(kWatchers - 1))
      << log;
}

// Past the bound of connections waiting for their Hello, new ones are
// closed at once, with one line for the episode.
TEST_F(DpServerTest, ConnectionsPastTheUnregisteredBoundAreClosedAtOnce) {
  DpServer::Options options = steppedClock();  // no Hello timeout runs out
  options.maxUnregistered = 4;
  startServer(options);
  auto bystander = client();
  ASSERT_NE(bystander, nullptr);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(rawConnect());
  twoPasses(*bystander);
  std::vector<int> turnedAway;
  for (int i = 0; i < 3; ++i) {
    turnedAway.push_back(rawConnect());
    EXPECT_TRUE(closedByServer(turnedAway.back())) << i;
  }
  twoPasses(*bystander);
  DpServer::Accounting held = server_->accounting();
  EXPECT_EQ(held.closedAtAccept, 3u);
  EXPECT_EQ(held.unregistered, 4u);
  for (int fd : waiting)
    EXPECT_FALSE(closedNow(fd));

  // Once they have gone, a new connection registers.
  for (int fd : waiting)
    close(fd);
  twoPasses(*bystander);
  int late = rawRegistered(ManagerIdentifier(CLIENT_MAN, 0, 0), "late");
  EXPECT_GE(late, 0);
  // A second flood is a second episode.
  for (int i = 0; i < 5; ++i)
    turnedAway.push_back(rawConnect());
  twoPasses(*bystander);
  held = server_->accounting();
  EXPECT_EQ(held.closedAtAccept, 4u);  // four of the five wait, the fifth is closed
  for (int fd : turnedAway)
    close(fd);
  close(late);
  const std::string log = stopServer();
  EXPECT_EQ(countOf(log,
                    "4 connections are waiting for their Hello, the most allowed "
                    "(--max-unregistered): closing new connections at once"),
            2u)
      << log;
}

// A source that keeps sending wrong tokens gets its refusals later and
// later, one at a time, and its failures are one log line per interval.
TEST_F(DpServerTest, FailingSourceIsSlowedDownAndLoggedOncePerInterval) {
  DpServer::Options options = steppedClock();
  options.authToken = "the-right-token-0123456789";
  startServer(options);
  std::string error;
  auto good = DpRemoteClient::connect(address_, "good", options.authToken, error);
  ASSERT_NE(good, nullptr) << error;
  const auto wrongHello = [this]() {
    int fd = rawConnect();
    std::vector<uint8_t> hello;
    encodeHello(hello, HelloFrame{ManagerIdentifier(CLIENT_MAN, 0, 0), "guess", "wrong-guess"});
    sendAll(fd, hello);
    return fd;
  };
  // Answered at once, as a misconfigured peer needs to learn.
  for (unsigned int i = 0; i < DpServer::kFreeHelloFailures; ++i) {
    int fd = wrongHello();
    FrameType type = FrameType::Hello;
    ASSERT_TRUE(readFrame(fd, type)) << i;
    EXPECT_EQ(type, FrameType::Refused);
    close(fd);
  }
  // The next two, sent together, wait 100 ms and then 200 ms more.
  int fourth = wrongHello();
  int fifth = wrongHello();
  twoPasses(*good);
  EXPECT_FALSE(closedNow(fourth));
  EXPECT_FALSE(closedNow(fifth));
  now_ += DpServer::kFirstHelloFailureDelayMs - 1;
  twoPasses(*good);
  EXPECT_FALSE(closedNow(fourth));
  now_ += 1;
  twoPasses(*good);
  FrameType type = FrameType::Hello;
  EXPECT_TRUE(readFrame(fourth, type));
  EXPECT_EQ(type, FrameType::Refused);
  EXPECT_FALSE(closedNow(fifth));
  now_ += 2 * DpServer::kFirstHelloFailureDelayMs;
  twoPasses(*good);
  EXPECT_TRUE(readFrame(fifth, type));
  EXPECT_EQ(type, FrameType::Refused);
  close(fourth);
  close(fifth);
  // Later ones wait up to a second: a steady guesser is held to about one
  // answer a second.
  for (int i = 0; i < 5; ++i) {
    int fd = wrongHello();
    twoPasses(*good);
    now_ += DpServer::kMaxHelloFailureDelayMs;
    twoPasses(*good);
    EXPECT_TRUE(readFrame(fd, type)) << i;
    close(fd);
  }
  DpServer::Accounting held = server_->accounting();
  EXPECT_EQ(held.failedHellos, DpServer::kFreeHelloFailures + 7u);
  EXPECT_EQ(held.heldRefusals, 7u);
  // The right token is never held back.
  auto late = DpRemoteClient::connect(address_, "late", options.authToken, error);
  EXPECT_NE(late, nullptr) << error;

  now_ += DpServer::kHelloFailureLogIntervalMs;
  twoPasses(*good);
  const std::string uid = "uid " + std::to_string(geteuid());
  const std::string log = stopServer();
  EXPECT_EQ(countOf(log, "refused client 99/0 (guess"), 1u) << log;
  EXPECT_EQ(countOf(log, "more Hellos for their auth token"), 1u) << log;
  EXPECT_NE(log.find("refused " + std::to_string(DpServer::kFreeHelloFailures + 6) +
                     " more Hellos for their auth token in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" with a wrong one), from " + uid + " (" +
                     std::to_string(DpServer::kFreeHelloFailures + 6) + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos) << log;
}

// The server stalled while a manager was connecting: the attempt that gave
// up waiting is still in the backlog, with its Hello, ahead of the live
// one. It must not take the number from the live attempt.
TEST_F(DpServerTest, ManagerThatClosedBeforeItsHelloWasHandledNeverRegisters) {
  listenOnly();
  std::vector<uint8_t> hello;
  encodeHello(hello, HelloFrame{ManagerIdentifier(API_MAN, 1, 0), "given-up", ""});
  int abandoned = rawConnect();
  sendAll(abandoned, hello);
  close(abandoned);
  hello.clear();
  encodeHello(hello, HelloFrame{ManagerIdentifier(API_MAN, 1, 0), "live", ""});
  int live = rawConnect();
  sendAll(live, hello);
  runServer();  // the stall ends
  FrameType type = FrameType::Hello;
  ASSERT_TRUE(readFrame(live, type));
  EXPECT_EQ(type, FrameType::Welcome);
  close(live);
  const std::string log = stopServer();
  EXPECT_EQ(server_->accounting().closedBeforeHello, 1u);
  EXPECT_NE(log.find("closed manager 8/1 (given-up, connection 1) before it registered: the "
                     "peer had closed its end before its Hello was handled"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("connected manager 8/1 (live, connection 2)"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
}

// A manager that has closed, its end not yet seen by the server, still holds
// its number when its successor's Hello comes: the holder is found gone,
// what it sent before is handled, and the number goes to the successor.
// Both orders: the holder's end seen earlier in the same pass (its session
// is still open until the pass ends), or not seen yet (the Hello finds it
// hung up, and its last write is handled before it goes).
TEST_F(DpServerTest, NumberOfAHolderThatHasClosedGoesToTheNextHello) {
  for (bool holderFirst : {true, false}) {
    SCOPED_TRACE(holderFirst ? "holder's end seen first" : "successor's Hello seen first");
    GateLog gate;
    std::ostream log(&gate);
    DpServer::Options options;
    options.log = &log;
    std::string error;
    engine_ = loadProjectText(kProject, "test.json", error);
    ASSERT_NE(engine_, nullptr) << error;
    startServer(options);
    auto bystander = client();
    ASSERT_NE(bystander, nullptr);
    const DpIdentifier reg = leaf(*bystander, "u1.Reg");
    int successor = -1, holder = -1;
    if (!holderFirst)
      successor = rawConnect();
    holder = rawRegistered(ManagerIdentifier(API_MAN, 1, 0), "holder");
    ASSERT_GE(holder, 0);
    if (holderFirst)
      successor = rawConnect();
    twoPasses(*bystander);

    // Held at its next log line, the server sees nothing of what follows.
    gate.shut();
    int bad = rawConnect();
    sendAll(bad, {'X', 'D', 1, 1, 0, 0, 0, 0});
    ASSERT_TRUE(gate.waitHeld());
    if (!holderFirst) {
      std::vector<uint8_t> last;
      DpIdValueList values;
      values.appendItem(reg, Bit32Var(Bit32(77)));
      encodeWrite(last, values);
      sendAll(holder, last);  // its last write, then it ends
    }
    close(holder);
    std::vector<uint8_t> hello;
    encodeHello(hello, HelloFrame{ManagerIdentifier(API_MAN, 1, 0), "successor", ""});
    sendAll(successor, hello);
    gate.open();

    FrameType type = FrameType::Hello;
    EXPECT_TRUE(readFrame(successor, type));
    EXPECT_EQ(type, FrameType::Welcome);
    std::vector<std::unique_ptr<Variable>> got;
    ASSERT_TRUE(bystander->get({reg}, got, kTimeoutUs, error)) << error;
    EXPECT_TRUE(*got[0] == Bit32Var(Bit32(holderFirst ? 0 : 77)));
    close(successor);
    close(bad);
    bystander.reset();
    stopServer();
    const std::string text = gate.str();
    EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    const size_t gone = text.find("disconnected manager 8/1 (holder, connection ");
    const size_t next = text.find("connected manager 8/1 (successor, connection ");
    EXPECT_NE(gone, std::string::npos) << text;
    EXPECT_NE(next, std::string::npos) << text;
    EXPECT_LT(gone, next) << text;
    EXPECT_EQ(server_->accounting().deadHoldersClosed, 1u);
    server_.reset();
  }
}

// Stands in for a store of the values (StateKeeper): numbers every value
// the engine stores, and at each storeWrites commits all noted so far,
// taking its time as a disk's commit does, so that output sent before it
// would reach a peer well before it ends.
class Ledger {
 public:
  static constexpr int kCommitMs = 10;

  // The server's thread calls into the ledger until it stops: `detach`
  // stops it and takes the engine's sink away, and runs before the ledger
  // goes, however the test ends.
  explicit Ledger(std::function<void()> detach) : detach_(std::move(detach)) {}
  ~Ledger() { detach_(); }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  void attach(DpEngine& engine, DpServer::Options& options) {
    engine.setStoredValueSink([this](uint32_t dp, uint32_t element, const Variable& value) {
      std::lock_guard<std::mutex> lock(mutex_);
      numberOf_[key(DpIdentifier(1, dp, element), value)] = ++noted_;
    });
    options.storeWrites = [this] {
      long long noted;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        noted = noted_;
        if (noted == committed_)
          return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kCommitMs));
      std::lock_guard<std::mutex> lock(mutex_);
      committed_ = noted;
    };
  }
  // Whether this value of the leaf was noted and committed.
  bool committed(const DpIdentifier& id, const Variable& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = numberOf_.find(key(id, value));
    return it != numberOf_.end() && it->second <= committed_;
  }

 private:
  static std::string key(const DpIdentifier& id, const Variable& value) {
    return std::to_string(id.getDp()) + "." + std::to_string(id.getElement()) + " " +
           value.formatValue();
  }
  std::function<void()> detach_;
  std::mutex mutex_;
  long long noted_ = 0;
  long long committed_ = 0;
  std::map<std::string, long long> numberOf_;  // "dp.element value" -> number of its note
};

TEST_F(DpServerTest, HotlinksAndAnswersLeaveOnlyOnceTheirWritesAreCommitted) {
  Ledger ledger(detachLedger());
  DpServer::Options options;
  ledger.attach(*engine_, options);
  startServer(options);
  auto watcher = client();
  auto writer = client();
  DpIdentifier reg = leaf(*watcher, "u1.Reg");
  DpIdentifier text = leaf(*watcher, "u1.Text");
  std::string error;
  ASSERT_TRUE(watcher->watch({reg, text}, kTimeoutUs, error)) << error;
  // One pass: a hotlink past the eager flush (16 KiB), which leaves inside
  // the write that makes it, with the engine's lock held; then many small ones.
  const std::string longText(40 * 1024, 'x');
  ASSERT_EQ(writer->set(text, TextVar(longText.c_str())), 1);
  constexpr unsigned int kWrites = 200;
  for (unsigned int v = 1; v <= kWrites; ++v)
    ASSERT_EQ(writer->set(reg, Bit32Var(Bit32(v))), 1);
  std::vector<std::unique_ptr<Variable>> values;
  ASSERT_TRUE(writer->get({reg}, values, kTimeoutUs, error)) << error;
  EXPECT_TRUE(ledger.committed(reg, Bit32Var(Bit32(kWrites))));

  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen < kWrites + 1 && std::chrono::steady_clock::now() < deadline) {
    std::vector<DpRemoteClient::Change> changes;
    ASSERT_TRUE(watcher->waitChanges(100000, changes));
    for (const DpRemoteClient::Change& c : changes) {
      EXPECT_TRUE(ledger.committed(c.id, *c.value))
          << "shown before it was committed: element " << c.id.getElement() << " "
          << c.value->formatValue().substr(0, 20);
    }
    seen += changes.size();
  }
  EXPECT_EQ(seen, kWrites + 1);
}

TEST_F(DpServerTest, AWriteThatShowsNobodyAnythingIsCommittedInItsPass) {
  Ledger ledger(detachLedger());
  DpServer::Options options;
  ledger.attach(*engine_, options);
  startServer(options);
  auto writer = client();
  DpIdentifier reg = leaf(*writer, "u2.Reg");
  ASSERT_EQ(writer->set(reg, Bit32Var(Bit32(77))), 1);
  ASSERT_TRUE(writer->flush(kTimeoutUs));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ledger.committed(reg, Bit32Var(Bit32(77))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ledger.committed(reg, Bit32Var(Bit32(77))));
}

// A store's upkeep that asks to be called again is, idle, with nobody
// doing anything; once it asks for nothing it is left alone.
TEST_F(DpServerTest, BetweenPassesIsCalledAgainIdleWhenItAsks) {
  DpServer::Options options;
  std::atomic<int> idleCalls{0};
  options.betweenPasses = [&idleCalls](bool idle) -> long long {
    if (idle)
      ++idleCalls;
    return idleCalls < 3 ? 5 : -1;
  };
  startServer(options);
  auto quiet = client();  // its connection is a pass
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (idleCalls < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(idleCalls, 3);
}

}  // namespace
