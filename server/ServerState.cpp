/*
 * Brings the stored values back at start in two steps, first the SQLite store and then the keeper
 * that restores from it into the engine, and words the outcome for the log and the start line.
 */
#include "ServerState.h"

#include <iostream>

bool ServerState::open(const ServerStateOptions& options, DpEngine& engine, std::string& error,
                       std::ostream* log) {
  if (options.file.empty())
    return true;
  std::ostream& out = log != nullptr ? *log : std::cout;
  SqliteValueStore::Options storeOptions;
  storeOptions.sync = options.sync;
  storeOptions.reset = options.reset;
  std::string note;
  store_ = SqliteValueStore::open(options.file, storeOptions, error, &note);
  const auto begin = [&options](LogLevel level) {
    return logPrefix(options.logForm, level, wallClockMs());
  };
  // Comes before the null check because a reset can move the old file aside and the opening still
  // fail; the note is then what tells where that file went.
  if (!note.empty())
    out << begin(LogLevel::Info) << "dpserver: " << note << std::endl;
  if (store_ == nullptr)
    return false;
  keeper_.reset(new StateKeeper(engine, *store_, log, StateKeeper::WallClock(), options.logForm));
  StateKeeper::Restored restored;
  if (!keeper_->restore(options.prune, restored, error)) {
    // The keeper was built on a reference to the store, so it goes first. With both null,
    // storeWrites() and betweenPasses() do nothing, as without a file.
    keeper_.reset();
    store_.reset();
    return false;
  }
  if (!restored.unusable.empty()) {
    const size_t count = restored.unusable.size();
    out << begin(LogLevel::Warning) << "dpserver: the state file " << options.file << " holds "
        << count << (count == 1 ? " stored value of an element" : " stored values of elements")
        << " that no longer exist or changed kind; "
        << (restored.pruned ? "removed (--state-prune)"
                            : "kept in the file (--state-prune removes, --verbose lists "
                              "them)")
        << std::endl;
    if (options.verbose) {
      for (const std::string& line : restored.unusable)
        out << begin(LogLevel::Warning) << "dpserver:   not restored: " << line << std::endl;
    }
  }
  file_ = options.file;
  restored_ = restored.restored;
  keeper_->attach();
  return true;
}

std::string ServerState::startText() const {
  if (keeper_ == nullptr)
    return "values in memory only";
  // One restored value gives "1 value restored from" and the path; zero takes the plural.
  return std::to_string(restored_) + (restored_ == 1 ? " value" : " values") + " restored from " +
         file_;
}
