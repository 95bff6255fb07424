#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DpEngine.h"
#include "Variable.h"

// Another party of an engine in this process: writes, reads and watches
// values without being a manager.
class DpClient {
 public:
  struct Change {
    std::string name;  // canonical name of the element
    std::unique_ptr<Variable> value;
  };

  explicit DpClient(DpEngine& engine);
  ~DpClient();
  DpClient(const DpClient&) = delete;
  DpClient& operator=(const DpClient&) = delete;

  // A write of this client; hotlinks go to every subscriber. Returns 1, or 0.
  int set(const char* name, const Variable& value);
  std::unique_ptr<Variable> get(const char* name) const;
  // Subscribes to a leaf; its changes collect until takeChanges(). Returns 1, or 0.
  int watch(const char* name);
  // The changes seen since the last call, in order.
  std::vector<Change> takeChanges();

 private:
  struct Inbox;
  DpEngine& engine_;
  std::shared_ptr<Inbox> inbox_;
  DpEngine::SessionId session_;
};
