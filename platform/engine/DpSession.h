#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DpIdentification.h"
#include "DpMsg.h"
#include "ManagerIdentifier.h"

class DpEngine;

// A manager's connection to the datapoint engine, in this process or in a
// dpserver process. The Manager talks to the engine only through this.
class DpSession {
 public:
  virtual ~DpSession() = default;

  // The system's names and types; valid while the session lives.
  virtual const DpIdentification& identification() const = 0;
  // False once the connection is lost.
  virtual bool isOpen() const = 0;
  // Why the connection was lost, in words for a log line ("dpserver is
  // stopping"); empty while it stands. Valid while the session lives.
  virtual const std::string& lostReason() const {
    static const std::string none;
    return none;
  }
  // Registers the manager with the event manager. False while the engine
  // holds managers before the running state.
  virtual bool connectEvent() = 0;

  // Asks for the current value of an element, and with `subscribe` for a
  // hotlink on every later accepted write. The answer (a DpMsgAnswer with
  // `answerId`) arrives through receive(). Returns 1 when sent.
  virtual int requestValue(unsigned int answerId, const DpIdentifier& id, bool subscribe) = 0;
  // Ends one subscription of the element. Returns 1 when sent.
  virtual int unsubscribe(const DpIdentifier& id) = 0;
  // Writes every item of the list, all or nothing. Returns 1 when accepted.
  virtual int write(const DpIdValueList& values) = 0;
  // Writes one value: the same as write() with a list of that one item.
  // Sessions that can do without the list override it.
  virtual int writeValue(const DpIdentifier& id, const Variable& value) {
    DpIdValueList list;
    list.appendItem(id, value);
    return write(list);
  }

  // Sends what is queued, waits at most `timeoutUs` microseconds for
  // messages and appends every message that has arrived to `out`. Returns
  // at once when messages are already waiting.
  virtual void receive(long long timeoutUs, std::vector<std::unique_ptr<DpMsg>>& out) = 0;

  // Called once, when the process ends: sends every request and write still
  // queued and waits at most `timeoutUs` until the connection has taken
  // them. True when nothing queued was left behind. A session behind a
  // socket ends its connection here; nothing is sent after it.
  virtual bool finish(long long timeoutUs) = 0;
};

// A session with an engine in this process. Null with `error` set when the
// engine refuses the manager.
std::unique_ptr<DpSession> openLocalSession(DpEngine& engine, const ManagerIdentifier& manager,
                                            std::string& error);
// A session with a dpserver at `address` (unix:PATH or tcp:HOST:PORT). Null
// with `error` set when there is no server or it refuses the manager; a
// refusal sets `refused`, a wait for the server's answer that a caught
// SIGINT or SIGTERM ended sets `*interrupted` (when given).
std::unique_ptr<DpSession> openRemoteSession(const std::string& address,
                                             const ManagerIdentifier& manager, std::string& error,
                                             bool& refused, bool* interrupted = nullptr);
