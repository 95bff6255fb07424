/*
 * Puts two ways of reading datapoints behind one interface: an engine held in process, and a
 * client connected to a server. The open functions build the backend and wrap it, passing a null
 * backend on as a null source, so callers test the pointer before use. Names and types come
 * straight from the backend's own identification, and only the server path can fail while reading
 * values.
 */
#include "DatapointSource.h"

#include "ProjectFile.h"

namespace {

// How long the server may take to answer all the reads of one call.
constexpr long long kAnswerTimeoutUs = 10 * 1000 * 1000;

class EngineSource : public DatapointSource {
 public:
  explicit EngineSource(std::unique_ptr<DpEngine> engine) : engine_(std::move(engine)) {}

  const DpIdentification& identification() const override { return engine_->identification(); }

  bool values(const std::vector<DpIdentifier>& ids, std::vector<std::unique_ptr<Variable>>& out,
              std::string&) override {
    out.clear();
    // One entry is pushed per id, so results line up with `ids` by index.
    for (const DpIdentifier& id : ids)
      out.push_back(engine_->get(id));
    return true;
  }

 private:
  std::unique_ptr<DpEngine> engine_;
};

class ServerSource : public DatapointSource {
 public:
  // `owned` is null for a borrowed client.
  ServerSource(DpRemoteClient& client, std::unique_ptr<DpRemoteClient> owned)
      : owned_(std::move(owned)), client_(&client) {}

  const DpIdentification& identification() const override { return client_->identification(); }

  bool values(const std::vector<DpIdentifier>& ids, std::vector<std::unique_ptr<Variable>>& out,
              std::string& error) override {
    out.clear();
    // With nothing to read, the call succeeds without asking the server.
    if (ids.empty())
      return true;
    return client_->get(ids, out, kAnswerTimeoutUs, error);
  }

 private:
  // Held only to keep an owned client alive as long as the source; all calls go through client_,
  // so owned and borrowed clients work alike.
  std::unique_ptr<DpRemoteClient> owned_;
  DpRemoteClient* client_;
};

std::unique_ptr<DatapointSource> fromEngine(std::unique_ptr<DpEngine> engine) {
  if (engine == nullptr)
    return nullptr;
  return std::unique_ptr<DatapointSource>(new EngineSource(std::move(engine)));
}

}  // namespace

std::unique_ptr<DatapointSource> openEngineSource(std::unique_ptr<DpEngine> engine) {
  return fromEngine(std::move(engine));
}

std::unique_ptr<DatapointSource> openProjectSource(const std::string& path, std::string& error) {
  return fromEngine(loadProjectFile(path, error));
}

std::unique_ptr<DatapointSource> openProjectText(const std::string& text,
                                                 const std::string& fileName, std::string& error) {
  return fromEngine(loadProjectText(text, fileName, error));
}

std::unique_ptr<DatapointSource> openServerSource(const std::string& address,
                                                  const std::string& token, std::string& error) {
  std::unique_ptr<DpRemoteClient> client =
      DpRemoteClient::connect(address, "qelcheck", token, error);
  if (client == nullptr)
    return nullptr;
  // The reference is taken before the move, because the order in which arguments are evaluated is
  // not fixed and `client` could already be empty. The client object itself stays where it is when
  // its owner changes.
  DpRemoteClient& borrowed = *client;
  return std::unique_ptr<DatapointSource>(new ServerSource(borrowed, std::move(client)));
}

std::unique_ptr<DatapointSource> clientSource(DpRemoteClient& client) {
  return std::unique_ptr<DatapointSource>(new ServerSource(client, nullptr));
}
