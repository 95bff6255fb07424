#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DpIdentification.h"
#include "DpIdentifier.h"
#include "DpMsg.h"
#include "ManagerIdentifier.h"
#include "Variable.h"
#include "WaitForAnswer.h"

class DpEngine;
class DpSession;

// Manager states, as getManagerState() reports them.
enum ManagerState : int {
  STATE_INIT = 0,        // before connectToData
  STATE_CONNECTING = 1,  // the data connection is being made
  STATE_ADJUST = 2,      // connected to data: ready to connect to the event manager
  STATE_RUNNING = 3,     // connected to the event manager
};

// Base class of a manager process: its connection to the datapoint engine,
// in this process (tests, see useLocalEngine) or in a dpserver process
// (the -event option of Resources).
//
// One manager is current at a time: the one constructed last. The static
// operations act on it. Everything runs on the thread that calls dispatch();
// answers and hotlinks are delivered only inside dispatch(), never inside the
// request that caused them.
class Manager {
 public:
  // Destinations of requests.
  enum Destination : int { eventId = 1, dataId = 2 };

  explicit Manager(const ManagerIdentifier& id);
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Opens the data connection: state 2 once it stands. `flags` and
  // `configList` are accepted for the platform's form and not used.
  // Returns 1 when connected, else 0 (the state stays 1, and dispatch
  // tries again: about once a second when no dpserver answers, in every
  // dispatch while a local engine holds managers at state 1). A refusal
  // prints the reason on standard error and ends the process with exit(1).
  // A caught SIGINT or SIGTERM ends the wait for the server's answer at
  // once, without a line: 0, and the next try a second later.
  int connectToData(int flags, const void* configList, int options);
  // Connects to the event manager: state 3. Returns 1, or 0 while the engine
  // holds managers at state 2.
  int connectToEvent(int options);
  // 1 while the event connection stands, 0 once it is lost (or never made).
  int isEvConnOpen() const;
  // Why the connection was lost, in words for a log line: the server
  // closed it, reset it or stopped, it stopped answering, or it refused
  // the manager, and for what. Empty while it stands or before it is made.
  std::string getConnectionLostReason() const;
  int getManagerState() const;

  // Waits at most sec seconds and usec microseconds for messages and handles
  // every message that has arrived: answers go to their WaitForAnswer
  // callbacks (the answer objects are destroyed afterwards), every other
  // message to doReceive(). Returns as soon as it has handled what was
  // pending, without waiting out the timeout.
  void dispatch(long& sec, long& usec);

  // Called when the server refuses the manager's registration, with its
  // reason, just before the refusal is printed on standard error and the
  // process ends with exit(1). Empty here; a manager logs it its own way.
  virtual void onConnectionRefused(const std::string& reason);

  // The platform's handling of a message that reaches the manager; derived
  // managers override it and pass on what they do not handle themselves.
  // The base counts the messages (see platformMessageCount).
  virtual void doReceive(DpMsg& msg);

  // Ends the process with `code`. First the session sends every write it
  // still queues, waiting at most kExitFlushTimeoutUs for the connection to
  // take them; then stdout and stderr are flushed.
  [[noreturn]] static void exit(int code);
  // Long enough for a busy server to read a full socket buffer, short
  // enough that a stop signal still ends the process promptly.
  static constexpr long long kExitFlushTimeoutUs = 2 * 1000 * 1000;

  static const ManagerIdentifier& getMyManagerId();
  static unsigned int getUserId();

  // Name resolution; 0 when there is no current manager or data connection.
  static int getId(const char* name, DpIdentifier& id);
  // A new canonical name text (new[]) that the caller releases with delete[];
  // name stays null and the result is 0 when the identifier names nothing.
  static int getName(const DpIdentifier& id, char*& name);
  // A new array (new[]) of the identifiers that match, which the caller
  // releases with delete[] (null when count is 0). Returns 1, or 0 for a
  // pattern that cannot be read. `typeFilter` is accepted and not used.
  static int getIdSet(const char* pattern, DpIdentifier*& ids, long& count, int typeFilter);
  // The current manager's identification, null while it has no data
  // connection or there is no current manager. Inline: ApiLib's setters ask
  // on every write (apilib_overhead_bench, "typed setters, names ready").
  static const DpIdentification* getDpIdentificationPtr() { return currentIdentification_; }

  // Requests the current value of an element; the answer object is taken
  // over (see WaitForAnswer). `deleteAnswer` is accepted for the platform's
  // form; the answer object is always destroyed after its callback.
  // Returns 1 when sent, 0 when refused.
  static int dpGet(const DpIdentifier& id, WaitForAnswer* answer, int deleteAnswer);
  // Subscribes to an element: the answer brings the current value, every
  // later accepted write of the element a hotlink (message type 23).
  static int dpConnect(const DpIdentifier& id, WaitForAnswer* answer, int deleteAnswer);
  // Ends one subscription of the element. Returns 1, or 0.
  static int dpDisconnect(const DpIdentifier& id, int destination);
  // Writes a value; 1 when accepted, 0 when refused (no connection, an
  // element that does not exist, a value that does not convert to the
  // element's kind, or a refusal by the engine).
  static int dpSet(const DpIdentifier& id, const Variable& value, int destination);
  // Writes every item of the list as one write: all or nothing.
  static int dpSet(const DpIdValueList& list, int destination);
  // Sends a message: a DpMsgComplexVC has its groups applied as writes.
  // Returns 1 when accepted, else 0.
  static int send(DpMsg& msg, WaitForAnswer* answer, int deleteAnswer);

  // --- For tests and tools ---
  // The engine that the next connectToData uses instead of a dpserver; null
  // goes back to the server of Resources::getEventAddress().
  static void useLocalEngine(DpEngine* engine);
  // Replaces what exit() does after flushing stdout (default: std::exit).
  // A handler that returns is followed by std::exit.
  static void setExitHandler(void (*handler)(int code));
  // Called at the start of every dispatch() with the timeout it was given.
  static void setDispatchObserver(std::function<void(long sec, long usec)> observer);
  // Queues a message for the next dispatch(), as if it had arrived.
  void injectMessage(std::unique_ptr<DpMsg> msg);
  // Messages the base doReceive() has handled.
  int platformMessageCount() const { return platformMessages_; }
  // The current manager, or null.
  static Manager* current();

 private:
  int sendRequest(const DpIdentifier& id, WaitForAnswer* answer, bool subscribe);
  // The answer object waiting for `answerId`, which is no longer kept; null
  // when none waits.
  WaitForAnswer* takePendingAnswer(unsigned int answerId);
  void handle(std::unique_ptr<DpMsg> msg);
  // One attempt to open the data connection; true when it stands (state 2).
  // A refusal ends the process with exit(1).
  bool tryConnect();
  // The current manager's session, or null.
  static DpSession* currentSession();

  ManagerIdentifier id_;
  int state_ = STATE_INIT;
  std::unique_ptr<DpSession> session_;
  // The session's, kept from the data connection on.
  const DpIdentification* identification_ = nullptr;
  // The current manager's identification_, or null: set whenever the
  // current manager or its identification_ changes, so that
  // getDpIdentificationPtr() is one load.
  static const DpIdentification* currentIdentification_;
  unsigned int nextAnswerId_ = 1;
  // Answer objects of requests sent and not yet answered: the one of answer
  // id firstPendingId_ + i at i, null where the answer came or the request
  // was given up. Ids are handed out in order, so this is a window from the
  // oldest request still waiting on; a start-up that subscribes to every
  // register waits for a great many answers at once.
  std::deque<WaitForAnswer*> pendingAnswers_;
  unsigned int firstPendingId_ = 1;
  // Room for the names that requests check, kept from one request to the next.
  std::string scratchName_;
  std::vector<std::unique_ptr<DpMsg>> injected_;
  int platformMessages_ = 0;
  long long nextConnectAttemptMs_ = 0;
  bool reportedNoServer_ = false;  // the missing server is reported once
  Manager* previous_ = nullptr;
};
