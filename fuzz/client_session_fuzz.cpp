// Feeds bytes, as a server's stream, to the client side: a fake server on a
// Unix socket in this process sends them to a DpRemoteClient and
// half-closes. The client does what dpctl does with a server: resolves the
// leaves of the identification it got, reads them, watches them, and shows
// what arrives as dpctl prints it.
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSocket.h"
#include "ValueText.h"
#include "net/DpRemoteClient.h"

namespace {

// A stream that ends answers every wait at once; these only bound a stall.
constexpr long long kAnswerTimeoutUs = 2 * 1000 * 1000;
constexpr size_t kMaxLeaves = 16;
constexpr int kMaxWaits = 8;

// Accepts one connection per input, sends the input and half-closes, then
// drops what the client sends until the client closes.
class FakeServer {
 public:
  FakeServer() {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fuzzSocketPath().c_str());
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 4) != 0) {
      std::abort();
    }
    std::thread([this] { loop(); }).detach();
  }

  std::string address() const { return "unix:" + fuzzSocketPath(); }

  // Lets the next connection get `data`; finish() waits until it is served.
  void serve(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = data;
    size_ = size;
    pending_ = true;
    changed_.notify_all();
  }
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void loop() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_; });
      }
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        exchangeInput(fd, data_, size_, -1);
        close(fd);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = false;
      changed_.notify_all();
    }
  }

  int listenFd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool pending_ = false;
};

FakeServer* server = nullptr;

// Builds what dpctl prints for one element: its --json line must be JSON
// whatever the server sent.
void show(const DpRemoteClient& client, const DpIdentifier& id, const Variable* value) {
  nlohmann::ordered_json line;
  line["name"] = client.nameOf(id);
  line["kind"] = kindName(client.kindOf(id));
  if (value != nullptr) {
    line["value"] = variableToJson(*value);
    formatPlain(*value);
  }
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (nlohmann::ordered_json::parse(text, nullptr, false).is_discarded())
    __builtin_trap();
}

void useClient(DpRemoteClient& client) {
  std::vector<DpIdentifier> leaves;
  std::string error;
  if (!client.expandLeaves("*", leaves, error))
    return;
  if (leaves.size() > kMaxLeaves)
    leaves.resize(kMaxLeaves);
  std::vector<std::unique_ptr<Variable>> values;
  if (client.get(leaves, values, kAnswerTimeoutUs, error)) {
    if (values.size() != leaves.size())
      __builtin_trap();
    for (size_t i = 0; i < leaves.size(); ++i)
      show(client, leaves[i], values[i].get());
  }
  if (!client.watch(leaves, kAnswerTimeoutUs, error))
    return;
  std::vector<DpRemoteClient::Change> changes;
  for (int i = 0; i < kMaxWaits && client.waitChanges(kAnswerTimeoutUs, changes); ++i) {
    for (const DpRemoteClient::Change& change : changes)
      show(client, change.id.elementOnly(), change.value.get());
    changes.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (server == nullptr) {
    server = new FakeServer;  // lives for the whole fuzzing process
  }
  server->serve(data, size);
  std::string error;
  std::unique_ptr<DpRemoteClient> client =
      DpRemoteClient::connect(server->address(), "fuzz", "", error);
  if (client != nullptr)
    useClient(*client);
  client.reset();  // closes the socket, so the fake server's turn ends
  server->finish();
  return 0;
}
