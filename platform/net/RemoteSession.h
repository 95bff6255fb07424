#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DpSession.h"
#include "FrameSocket.h"

// The kind of value of the leaf that an identifier's element is (its config
// part ignored), or NO_VAR for a structure, a leaf without a kind of its
// own, or an identifier that names nothing.
VariableType leafKindOf(const DpIdentification& identification, const DpIdentifier& id);

// Microseconds on the monotonic clock, for the deadlines of waits.
long long monotonicMicros();

// The words for a connection found gone, as RemoteSession::lostReason()
// gives them: `socketError` is the errno the socket saw (0 for an orderly
// close), `serverStopping` whether the server said it stops, `error` the
// failure's text.
std::string connectionLossReason(int socketError, bool serverStopping, const std::string& error);

// A session with a dpserver over a socket. The server sends the whole
// identification when the manager registers, so names resolve here without
// a round trip. Requests and writes are queued as frames and sent in one go
// at the start of the next receive() (or flush()), so the writes of one
// dispatch pass leave in as few socket writes as the socket allows. Single
// writes that follow each other in the queue go as one SingleWrites frame,
// which the server handles as that many frames of one write: a dump's
// hundreds of writes cost the server one frame (roundtrip_bench). Only a
// server that says it takes them (kServerTakesSingleWrites) gets such
// frames; an older one gets a Write frame per single write.
class RemoteSession : public DpSession {
 public:
  // Connects to `address`, registers `who` and waits at most
  // kHandshakeTimeoutUs for the server's welcome. Null with `error` set when
  // there is no server, the address cannot be read, the server does not
  // answer ("dpserver at ADDRESS did not answer ..."), or it refuses the
  // manager (then `refused` is set and `error` is the server's reason).
  // SIGINT or SIGTERM caught by a handler ends the wait for the welcome at
  // once (then `*interrupted` is set, when given): the caller, whose handler
  // it is, decides what follows.
  // A manager number 0 of a CLIENT_MAN asks the server for a number of its own.
  // `token` (empty: none) goes in the Hello, for a server that asks for one.
  static std::unique_ptr<RemoteSession> open(const std::string& address,
                                             const ManagerIdentifier& who,
                                             const std::string& program, const std::string& token,
                                             std::string& error, bool& refused,
                                             bool* interrupted = nullptr);
  // The same without a token.
  static std::unique_ptr<RemoteSession> open(const std::string& address,
                                             const ManagerIdentifier& who,
                                             const std::string& program, std::string& error,
                                             bool& refused) {
    return open(address, who, program, std::string(), error, refused);
  }
  ~RemoteSession() override;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  const DpIdentification& identification() const override { return *identification_; }
  bool isOpen() const override { return socket_ != nullptr; }
  // Asks the server and waits at most kHandshakeTimeoutUs for its answer;
  // messages arriving meanwhile are kept for the next receive(). A caught
  // SIGINT or SIGTERM ends the wait, as in open().
  bool connectEvent() override;
  // Checked here against the identification: 0 for an identifier that names
  // no leaf, and when the connection is closed.
  int requestValue(unsigned int answerId, const DpIdentifier& id, bool subscribe) override;
  // 0 when this session holds no subscription of the element.
  int unsubscribe(const DpIdentifier& id) override;
  // 1 when every identifier names a leaf and every value converts to its
  // leaf's kind, which is what the server accepts; 0 otherwise or when the
  // connection is closed. Nothing is queued on 0.
  int write(const DpIdValueList& values) override;
  // The same checks for one value, sent without a list: added to the
  // SingleWrites frame at the end of the queue while nothing else has been
  // queued or sent since it began, else in a new one; in a Write frame of
  // its own while the server has not said it takes SingleWrites frames.
  int writeValue(const DpIdentifier& id, const Variable& value) override;
  void receive(long long timeoutUs, std::vector<std::unique_ptr<DpMsg>>& out) override {
    receive(timeoutUs, out, kMaxMessagesPerReceive);
  }
  // The same, handing out at most `maxMessages` of those waiting. A client
  // that only collects what arrives takes them all at once.
  void receive(long long timeoutUs, std::vector<std::unique_ptr<DpMsg>>& out, size_t maxMessages);

  // Sends what is queued, waiting at most `timeoutUs`; messages arriving
  // meanwhile are kept for receive(). True when everything is sent.
  bool flush(long long timeoutUs);
  // Asks the server for its status and waits at most `timeoutUs` for the
  // answer (StatusCodec.h): true with `json` set, or false (the connection
  // then lost, with lostReason(), or the wait over).
  bool requestStatus(long long timeoutUs, std::string& json);
  // Sends what is queued, then ends the stream and waits for the server to
  // close its end, all within `timeoutUs`; the connection is closed
  // afterwards. True when everything queued was sent. A lost connection
  // returns false at once.
  bool finish(long long timeoutUs) override;
  // A hotlink frame of several groups is handed out as one message of one
  // group holding all their items in order, instead of one hotlink per
  // group, for a client that only collects the changes: a group of its own
  // per change cost such a client more than the change itself.
  void keepHotLinkFramesWhole() { splitHotLinks_ = false; }
  // From now on a caught SIGINT or SIGTERM ends every wait of this session
  // (receive, flush, finish) at once, not only the handshakes: for a client
  // that stops on them.
  void stopWaitsOnSignal() { stopWaitsOnSignal_ = true; }
  // Whether a caught signal has ended a wait that it stops.
  bool stoppedBySignal() const { return stoppedBySignal_; }
  // The manager number the server registered this session under.
  int sessionNumber() const { return sessionNumber_; }
  // Why the connection ended; empty while it stands. What the socket saw
  // names the cause: "dpserver closed the connection", "dpserver is
  // stopping" (it sent kServerStoppingNotice first), "the connection to
  // dpserver was reset", "dpserver stopped answering (the keepalive gave
  // up: ...)", "dpserver refused the manager: REASON".
  const std::string& lostReason() const override { return lostReason_; }

  // A burst of messages is handed out in slices of this many, so the
  // writes that the first ones cause leave (at the next receive) while the
  // rest are still being handled, and the server works in parallel with
  // this process instead of after it. Each slice costs a socket write and a
  // server pass: a few hundred writes a slice keep both sides busy.
  static constexpr size_t kMaxMessagesPerReceive = 32;
  // How long the welcome and the event registration may take.
  static constexpr long long kHandshakeTimeoutUs = 5 * 1000 * 1000;

 private:
  enum class Awaiting { Nothing, Welcome, EventConnected, Status };
  RemoteSession(std::unique_ptr<FrameSocket> socket);
  // Reads, writes and cuts frames until `until()` holds or the deadline
  // passes. `until` is checked between steps. With `stopOnSignal` (or after
  // stopWaitsOnSignal()) a caught SIGINT or SIGTERM ends it too.
  template <typename Done>
  void pump(long long deadlineUs, Done until, bool stopOnSignal = false);
  void readFrames();
  void handleFrame(FrameSocket::Frame& frame);
  void lose(const std::string& reason);
  // lose() for a read or flush that found the connection gone, with what
  // the socket's error says of the cause; `error` is the failure's text.
  void loseConnection(const std::string& error);
  // The kind of value of the leaf that `id` names with its config part, as
  // the server takes it for a write, or NO_VAR when it names no leaf.
  VariableType writableKind(const DpIdentifier& id);
  bool acceptable(const DpIdentifier& id, const Variable* value);

  std::unique_ptr<FrameSocket> socket_;  // null once the connection is lost
  std::unique_ptr<DpIdentification> identification_;
  int sessionNumber_ = 0;
  std::string lostReason_;
  std::deque<std::unique_ptr<DpMsg>> inbox_;
  // Kept from read to read, so that its payload's room is allocated once
  // and not for every burst.
  FrameSocket::Frame frame_;
  // The frame that the next single write joins, while it is open.
  FrameSocket::OpenFrame singleWrites_;
  std::map<DpIdentifier, int> subscriptions_;  // subscription count per element
  // Kinds of the leaves written to, found by the identifier's hash: every
  // write is checked, and a manager writes the same few hundred elements
  // over and over. A slot holds the last identifier that hashed to it.
  struct KnownKind {
    DpIdentifier id;
    VariableType kind = NO_VAR;  // NO_VAR: empty
  };
  static constexpr size_t kKnownKinds = 2048;
  std::vector<KnownKind> knownKinds_;  // made at the first write
  Awaiting awaiting_ = Awaiting::Nothing;
  bool eventConnected_ = false;
  bool splitHotLinks_ = true;
  bool stopWaitsOnSignal_ = false;
  bool stoppedBySignal_ = false;
  bool gotReply_ = false;
  bool serverStopping_ = false;  // the server said it is stopping
  // The server said it takes SingleWrites frames (kServerTakesSingleWrites).
  bool serverTakesSingleWrites_ = false;
  bool refused_ = false;
  std::string refusal_;
  std::string status_;  // the last Status frame's text
};
