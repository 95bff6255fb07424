#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DpEngine.h"
#include "DpIdentification.h"
#include "Variable.h"
#include "net/DpRemoteClient.h"

// Where qelcheck reads the datapoints from: a project file loaded into an
// engine of its own, or a running dpserver. Either way the names and types
// come from the platform's own DpIdentification, so a name resolves for the
// tool exactly as it resolves for the manager.
class DatapointSource {
 public:
  virtual ~DatapointSource() = default;
  DatapointSource(const DatapointSource&) = delete;
  DatapointSource& operator=(const DatapointSource&) = delete;

  // Borrowed; valid while the source lives.
  virtual const DpIdentification& identification() const = 0;
  // The current values of the leaves, in order; null for one that has none.
  // False with `error` set when the values cannot be read at all.
  virtual bool values(const std::vector<DpIdentifier>& ids,
                      std::vector<std::unique_ptr<Variable>>& out, std::string& error) = 0;

 protected:
  DatapointSource() = default;
};

// The datapoints of a project file, or null with `error` set to the
// loader's one line (file, place, problem).
std::unique_ptr<DatapointSource> openProjectSource(const std::string& path, std::string& error);
// The same for a project text; for tests.
std::unique_ptr<DatapointSource> openProjectText(const std::string& text,
                                                 const std::string& fileName, std::string& error);
// The datapoints of an engine built in process, which the source owns.
std::unique_ptr<DatapointSource> openEngineSource(std::unique_ptr<DpEngine> engine);
// The datapoints a dpserver serves, or null with `error` set when there is
// no server or it refuses the client. `token` (empty: none) is the auth
// token the server may ask for.
std::unique_ptr<DatapointSource> openServerSource(const std::string& address,
                                                  const std::string& token, std::string& error);
// The datapoints that an open client reads. `client` is borrowed: it must
// outlive the source, and only the source's thread may use it meanwhile.
std::unique_ptr<DatapointSource> clientSource(DpRemoteClient& client);
