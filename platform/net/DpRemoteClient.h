#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DpIdentification.h"
#include "RemoteSession.h"
#include "Variable.h"

// The leaves a name or pattern ('*', '?') stands for in `identification`,
// in datapoint and definition order: a structure stands for every leaf
// below it. False with `error` for a name that resolves to nothing or a
// pattern that cannot be read.
bool expandLeaves(const DpIdentification& identification, const std::string& nameOrPattern,
                  std::vector<DpIdentifier>& leaves, std::string& error);

// Another party of a dpserver, for tools, tests and benchmarks: reads,
// writes and watches leaves without being a manager (type CLIENT_MAN, with
// a number the server picks). A caught SIGINT or SIGTERM ends every wait of
// a client at once (connect, get and watch fail, waitChanges returns), so
// that a tool that catches them stops at once. Not thread-safe; one thread
// per client.
class DpRemoteClient {
 public:
  struct Change {
    DpIdentifier id;  // as the server sent it
    std::unique_ptr<Variable> value;
  };

  // Null with `error` set when there is no server or it refuses the client.
  // `token` (empty: none) is the auth token the server may ask for.
  static std::unique_ptr<DpRemoteClient> connect(const std::string& address,
                                                 const std::string& program,
                                                 const std::string& token, std::string& error);
  static std::unique_ptr<DpRemoteClient> connect(const std::string& address,
                                                 const std::string& program, std::string& error) {
    return connect(address, program, std::string(), error);
  }
  ~DpRemoteClient();
  DpRemoteClient(const DpRemoteClient&) = delete;
  DpRemoteClient& operator=(const DpRemoteClient&) = delete;

  // Borrowed; valid while the client lives.
  const DpIdentification& identification() const { return session_->identification(); }
  bool isOpen() const { return session_->isOpen(); }
  const std::string& lostReason() const { return session_->lostReason(); }

  // Resolves a name to a leaf and its kind. False with `error` ("unknown
  // element NAME" or "NAME is a structure") otherwise.
  bool resolveLeaf(const std::string& name, DpIdentifier& id, VariableType& kind,
                   std::string& error) const;
  // The leaves a name or pattern ('*', '?') stands for, in datapoint and
  // definition order: a structure stands for every leaf below it. False with
  // `error` for a name that resolves to nothing or a pattern that cannot be read.
  bool expandLeaves(const std::string& nameOrPattern, std::vector<DpIdentifier>& leaves,
                    std::string& error) const;
  // The kind of value of a leaf, or NO_VAR.
  VariableType kindOf(const DpIdentifier& id) const;
  // The canonical name, or empty.
  std::string nameOf(const DpIdentifier& id) const;

  // Queues a write of the list, all or nothing; the next call that talks to
  // the server sends it. 1 when the server will accept it, 0 when an
  // identifier names no leaf, a value does not convert, or the connection
  // is closed.
  int write(const DpIdValueList& values);
  int set(const DpIdentifier& id, const Variable& value);
  // Sends what is queued; waits at most `timeoutUs`.
  bool flush(long long timeoutUs);

  // The current values of the leaves, in order. Writes queued before are
  // applied first, since the server handles a connection's frames in order.
  // Waits at most `timeoutUs` in all; false with `error` on a timeout, an
  // answer with an error, or a lost connection. Changes of watched leaves
  // arriving meanwhile are kept for waitChanges().
  bool get(const std::vector<DpIdentifier>& ids, std::vector<std::unique_ptr<Variable>>& values,
           long long timeoutUs, std::string& error);
  // Subscribes to the leaves and waits (at most `timeoutUs`) until the
  // server has answered every subscription, so no later change is missed.
  // The current values are not reported as changes; with `values` they are
  // set there, in order (null where the server sent none).
  bool watch(const std::vector<DpIdentifier>& ids, long long timeoutUs, std::string& error,
             std::vector<std::unique_ptr<Variable>>* values = nullptr);
  // The server's status, a JSON object (StatusCodec.h); waits at most
  // `timeoutUs`. False with `error` on a timeout or a lost connection (a
  // server older than the status frames closes it).
  bool status(long long timeoutUs, std::string& json, std::string& error);
  // Waits at most `timeoutUs` for changes of watched leaves and appends what
  // has arrived, one entry per item of every hotlink, returning as soon as
  // there is any. False when the connection is lost and nothing is left.
  bool waitChanges(long long timeoutUs, std::vector<Change>& out);

 private:
  explicit DpRemoteClient(std::unique_ptr<RemoteSession> session);
  // Sends one request per id and collects the answers.
  bool request(const std::vector<DpIdentifier>& ids, bool subscribe,
               std::vector<std::unique_ptr<Variable>>* values, long long timeoutUs,
               std::string& error);
  void keepHotLink(DpMsg& msg);

  std::unique_ptr<RemoteSession> session_;
  unsigned int nextAnswerId_ = 1;
  std::vector<Change> changes_;
};
