#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DpIdentification.h"
#include "DpMsg.h"
#include "ErrHdl.h"
#include "ManagerIdentifier.h"
#include "Variable.h"

// The datapoint engine: datapoint types and datapoints, the current value of
// every leaf, and subscriptions. Managers reach it through sessions
// (DpSession); dpserver serves it to other processes; tests and tools use it
// directly as another party. Thread-safe: every operation takes the engine's
// own lock.
//
// Every leaf holds one value of its kind, the kind's default until written.
// A write to a leaf (its ":_original.._value", its ":_online.._value" or the
// element itself) stores the value, converted to the leaf's kind, as the
// online value, and sends a hotlink to every session subscribed to that leaf,
// one message per write and session, also when the value did not change.
class DpEngine {
 public:
  using SessionId = unsigned int;
  // Receives the messages of a session. Called with the engine's lock held:
  // it must queue the message and not call back into the engine.
  using MessageSink = std::function<void(std::unique_ptr<DpMsg>)>;
  // One item of a hotlink, borrowed for the call that hands it over.
  struct HotLinkItem {
    DpIdentifier id;
    const Variable* value;
  };
  // Receives the hotlinks of a session instead of its MessageSink: the
  // items of one hotlink message (its one group), in order, borrowed for
  // the call. For a session that encodes them at once (dpserver), so that a
  // write costs it no message objects. Called with the engine's lock held,
  // like the MessageSink.
  using HotLinkSink = std::function<void(const HotLinkItem* items, size_t count)>;
  // Receives every value a write stores, as the leaf now holds it (of the
  // leaf's kind), borrowed for the call: the datapoint and element number
  // of the leaf. Called with the engine's lock held, after the value is
  // stored and before any hotlink of that write is sent, so that whatever
  // the hotlinks make leave the process can find the value already noted.
  // It must not call back into the engine.
  using StoredValueSink = std::function<void(uint32_t dp, uint32_t element, const Variable& value)>;

  explicit DpEngine(std::string systemName = "System1", unsigned int systemNumber = 1);
  ~DpEngine();
  DpEngine(const DpEngine&) = delete;
  DpEngine& operator=(const DpEngine&) = delete;

  // --- Definitions ---
  // See DpIdentification::defineType. Returns the type number, or 0.
  unsigned int defineType(const DpTypeNode& root);
  // Creates a datapoint with default values. Returns its number, or 0.
  unsigned int createDatapoint(const std::string& name, const std::string& typeName);
  // Borrowed, and read without the engine's lock by the sessions in this
  // process: types and datapoints are added before the first session opens
  // (checked in debug builds).
  const DpIdentification& identification() const;

  // --- Sessions ---
  // Opens a session for a manager (or a client, type CLIENT_MAN). A manager
  // whose type and number already have an open session is refused: 0, with
  // `error` set.
  SessionId openSession(const ManagerIdentifier& who, MessageSink sink,
                        std::string* error = nullptr);
  // Ends the session's subscriptions; its sink is not called again.
  void closeSession(SessionId session);
  // From now on the session's hotlinks go to `sink`; answers and other
  // messages still go to its MessageSink.
  void setHotLinkSink(SessionId session, HotLinkSink sink);
  // Answers with the current value (a DpMsgAnswer with `answerId`, one group,
  // one item) through the session's sink; with `subscribe` the session also
  // gets a hotlink for every later write. Returns 1, or 0 for an identifier
  // that names no leaf (then nothing is sent).
  int requestValue(SessionId session, unsigned int answerId, const DpIdentifier& id,
                   bool subscribe);
  // Ends one subscription of the session to the leaf. Returns 1, or 0 when
  // the session had none.
  int unsubscribe(SessionId session, const DpIdentifier& id);
  // Writes the list, all or nothing: 1 when accepted, 0 when an identifier
  // names no leaf, a value does not convert, the list is empty, the writer's
  // connection is lost, or the write is refused by refuseWrites(). `writer`
  // 0 is a write by no session.
  int write(SessionId writer, const DpIdValueList& values);
  // Writes one value: the same as write() with a list of that one item,
  // without the list.
  int write(SessionId writer, const DpIdentifier& id, const Variable& value);
  // From now on every stored value also goes to `sink` (empty: to none).
  void setStoredValueSink(StoredValueSink sink);

  // --- Another party ---
  int set(const char* name, const Variable& value);
  // A copy of the current value of a leaf, or null.
  std::unique_ptr<Variable> get(const char* name) const;
  std::unique_ptr<Variable> get(const DpIdentifier& id) const;

  // --- Faults, for tests ---
  // The write faults and writeCount() concern writes by manager sessions:
  // what another party writes (set(), DpClient, a CLIENT_MAN session) is
  // never refused and not counted, so a test can stimulate a manager while
  // its writes are refused.
  // The next `count` manager writes (a single value or a list each) are refused.
  void refuseWrites(int count);
  // The first group of the next answer carries this error and no item.
  void failNextAnswer(const ErrClass& error);
  // 0: no hold; 1: managers stay in state 1; 2: they stay in state 2.
  void holdManagerState(int state);
  int heldManagerState() const;
  // Every manager session sees its event connection lost.
  void loseEventConnections();
  bool isConnectionLost(SessionId session) const;
  // The flag behind isConnectionLost(), for a session that asks on every
  // write and should not take the engine's lock for it: true once the
  // connection is lost. Null for a session that is not open.
  std::shared_ptr<const std::atomic<bool>> connectionLostFlag(SessionId session) const;
  // Manager writes asked for so far, accepted or not (single and list writes
  // count 1 each).
  int writeCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
