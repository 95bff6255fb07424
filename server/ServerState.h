#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "DpEngine.h"
#include "LogPrefix.h"
#include "SqliteValueStore.h"
#include "StateKeeper.h"

// dpserver's state file: what the --state options ask for, and the store
// and keeper they make. Without a file the server keeps its values in
// memory only.
struct ServerStateOptions {
  std::string file;  // empty: none
  SqliteValueStore::Sync sync = SqliteValueStore::Sync::Normal;
  bool prune = false;    // --state-prune
  bool reset = false;    // --state-reset
  bool verbose = false;  // --verbose: every stored value that is not restored, one line each
  LogForm logForm = LogForm::Plain;  // how the state's lines begin, as dpserver's others do
};

class ServerState {
 public:
  ServerState() = default;
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Opens the file and puts its values back into `engine` (borrowed; it
  // must outlive this), logging to `log` (null: standard output) a line
  // for a file moved aside and one for stored values that are not
  // restored, with one more line for each of them under `verbose`.
  // Without a file it does nothing. False with `error` set to one line
  // when the file is refused; the file is then left as it was.
  bool open(const ServerStateOptions& options, DpEngine& engine, std::string& error,
            std::ostream* log = nullptr);
  // The rest of dpserver's start line: where the values live and how many
  // came back.
  std::string startText() const;
  // Commits the values noted since the last call; DpServer::Options::storeWrites.
  void storeWrites() {
    if (keeper_ != nullptr)
      keeper_->commit();
  }
  // DpServer::Options::betweenPasses: StateKeeper::betweenPasses.
  long long betweenPasses(bool idle) {
    return keeper_ != nullptr ? keeper_->betweenPasses(idle) : -1;
  }
  // Whether values are stored: false from a failed commit to the next good one.
  bool storing() const { return keeper_ == nullptr || keeper_->storing(); }
  bool active() const { return keeper_ != nullptr; }
  // Borrowed; null without a file. The file, its size and its last commit.
  const ValueStore* store() const { return store_.get(); }

 private:
  std::string file_;
  long long restored_ = 0;
  std::unique_ptr<SqliteValueStore> store_;
  std::unique_ptr<StateKeeper> keeper_;  // declared after the store it uses
};
