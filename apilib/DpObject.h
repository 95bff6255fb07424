#pragma once

#include "ApiManager.h"
#include "DpIdentifier.h"
#include "DpMsg.h"
#include "ElementItem.h"
#include "ValueTypeCode.h"
#include "Variable.h"

class ResolvedNames;

// Base of every object bound to one datapoint. It resolves its datapoint's
// name at construction, reads and subscribes to elements, writes values and
// lists leaves; every value it asked for arrives through onValue().
//
// Element texts begin with '.' and are appended to the datapoint's canonical
// name with nothing between them. Full names hold at most kMaxFullName
// characters: a longer one is refused (result 0, nothing sent, registered or
// queued; the setters also write one stamped log line).
class DpObject {
 public:
  static constexpr int kMaxFullName = 255;  // fixed 256-byte name buffers

  // `manager` is not owned and outlives the object. getDpName() is the
  // canonical name, or "" when `dpName` does not resolve.
  DpObject(const char* dpName, ApiManager* manager);
  // Ends what the object still has open: every subscription (its record
  // leaves the subscription table and the platform is told, one
  // dpDisconnect per record) and every read whose answer has not come (the
  // answer then delivers nothing). Then releases the name. Safe inside a
  // delivery, also from the object's own onValue: no value reaches it
  // afterwards. REQUIRES: the manager is still alive.
  virtual ~DpObject();
  DpObject(const DpObject&) = delete;
  DpObject& operator=(const DpObject&) = delete;

  // Receives every delivered value. REQUIRES: the item's value is read only
  // during this call. Empty here.
  virtual void onValue(ElementItem* item);

  const char* getDpName() const { return dpName_; }
  ApiManager* getManager() const { return manager_; }

  // --- Reading and subscribing ---
  // One-name forms work on this object's datapoint; two-name forms join
  // `dp` and `element`, adding ":_online.._value" unless the joined text has
  // two ':' already. A two-name subscription is filed, and found again by
  // dpDisconnect, under the canonical name of what the joined text resolves
  // to (with the system prefix), the name its hotlinks come under. Results:
  // the platform's, or 0 when the name does not resolve or is too long (for
  // a two-name dpConnect or dpDisconnect, also when only the canonical name
  // is).
  // One-shot read: the value arrives once at onValue.
  unsigned int dpGet(const char* element);
  unsigned int dpGet(const char* dp, const char* element);
  // Subscription: the current value, then every change, arrive at onValue.
  unsigned int dpConnect(const char* element);
  unsigned int dpConnect(const char* dp, const char* element);
  // Ends this object's first subscription filed under the name (the one
  // it made first); the subscriptions of other objects stay. Without one
  // of its own, the platform is asked only when no object is subscribed
  // under the name; else the result is 0 and nothing changes.
  unsigned int dpDisconnect(const char* element);
  unsigned int dpDisconnect(const char* dp, const char* element);

  // --- Writing ---
  // Writes one value to a full element name (with its config part): queued
  // while the manager has a batch open, else up to 5 attempts. Returns 1 when
  // written or queued, 0 when the name does not resolve ("dpSet: NAME Does
  // Not Exist" is logged), else the last attempt's result (after
  // "... returned PVSS_FALSE, Exiting..." and an exit request).
  int dpSet(const char* name, const Variable& value);
  // One attempt with a list the caller built and keeps.
  int dpSetMultipleAttributes(const DpIdValueList& list);

  // --- Typed setters. The (element) forms keep the identifier an element
  // text resolved to, under the address of the caller's text and the text
  // it read there, and find it again only while the text at that address
  // reads the same: a caller that passes the same texts at the same
  // addresses (constants, names it keeps, or one buffer it formats each
  // name into) writes without a name lookup from each text's second write
  // on, for as many texts as an object writes in practice; a text at an
  // address it was never passed at, or one the address did not hold when
  // it was kept, is resolved by name. Each text is read only up to its terminator. Pinned by
  // getNameLookupCount() in the setter tests and the handler's tests.
  // Forms: (element) on this datapoint's
  // ":_original.._value"; (dp, element) on another datapoint's; (element,
  // attribute) and (dp, element, attribute) with the caller's attribute text
  // instead. Arrays are (pointer, count). queue* always queue in the batch
  // table and return 1 when the name resolved, else 0 (nothing logged). ---
  int setText(const char* element, const char* text);
  int setText(const char* dp, const char* element, const char* text);
  int setTextAttr(const char* element, const char* attribute, const char* text);
  int setTextAttr(const char* dp, const char* element, const char* attribute, const char* text);
  int queueText(const char* element, const char* text);

  int setTextArray(const char* element, const char* const* texts, int count);
  int setTextArray(const char* dp, const char* element, const char* const* texts, int count);
  int queueTextArray(const char* element, const char* const* texts, int count);

  // setBool and the (element, attribute) setBoolAttr take bit 0 of the flag;
  // the (dp, element, attribute) setBoolAttr and queueBoolAttr take flag != 0.
  int setBool(const char* element, unsigned char flag);
  int setBool(const char* dp, const char* element, unsigned char flag);
  int setBoolAttr(const char* element, const char* attribute, unsigned char flag);
  int setBoolAttr(const char* dp, const char* element, const char* attribute, unsigned char flag);
  int queueBoolAttr(const char* dp, const char* element, const char* attribute, unsigned char flag);
  int setBoolArray(const char* dp, const char* element, const unsigned char* flags, int count);

  int setBit32(const char* element, unsigned int bits);
  int setBit32(const char* dp, const char* element, unsigned int bits);
  int setBit32Array(const char* dp, const char* element, const unsigned int* bits, int count);

  // Whole seconds, 0 milliseconds.
  int setTime(const char* element, int seconds);
  int setTime(const char* dp, const char* element, int seconds);
  // A default TimeVar (0 seconds, 0 milliseconds).
  int setDefaultTime(const char* element);
  int setDefaultTime(const char* dp, const char* element);
  int setTimeArray(const char* dp, const char* element, const int* seconds, int count);

  int setInt(const char* element, int value);
  int setInt(const char* dp, const char* element, int value);
  int setIntAttr(const char* element, const char* attribute, int value);
  int setIntAttr(const char* dp, const char* element, const char* attribute, int value);
  int setIntArray(const char* element, const int* values, int count);
  int setIntArray(const char* dp, const char* element, const int* values, int count);
  int setIntArrayAttr(const char* element, const char* attribute, const int* values, int count);
  int setIntArrayAttr(const char* dp, const char* element, const char* attribute, const int* values,
                      int count);

  int setUInt(const char* element, unsigned int value);
  int setUInt(const char* dp, const char* element, unsigned int value);
  int setUIntArray(const char* element, const unsigned int* values, int count);
  int setUIntArray(const char* dp, const char* element, const unsigned int* values, int count);

  // Widened to double.
  int setFloat(const char* element, float value);
  int setFloat(const char* dp, const char* element, float value);
  int setFloatAttr(const char* element, const char* attribute, float value);
  int setFloatAttr(const char* dp, const char* element, const char* attribute, float value);
  int setFloatArray(const char* element, const float* values, int count);
  int setFloatArray(const char* dp, const char* element, const float* values, int count);
  int setFloatArrayAttr(const char* element, const char* attribute, const float* values, int count);
  int setFloatArrayAttr(const char* dp, const char* element, const char* attribute,
                        const float* values, int count);

  int setDouble(const char* element, double value);
  int setDouble(const char* dp, const char* element, double value);
  int setDoubleArray(const char* element, const double* values, int count);
  int setDoubleArray(const char* dp, const char* element, const double* values, int count);

  int setChar(const char* dp, const char* element, char value);
  int setCharArray(const char* dp, const char* element, const char* bytes, int count);

  // --- Element enumeration ---
  // The code of an element, or of an attribute when `name` holds ':' twice.
  ValueTypeCode typeCodeOf(const DpIdentifier& id, const char* name);
  // Number of leaves that the pattern (names joined by ';') covers.
  int countElements(const char* pattern);
  // Lists the leaves: codes[codeCount..] and the NUL-terminated canonical
  // names packed at names (namesSize counts the bytes). Pass both counters
  // as 0. A leaf of no known kind is listed with VTC_UNSUPPORTED and the
  // leaves after it are listed too. REQUIRES: room for what
  // countElements(pattern) announces, 128 bytes of names per leaf at most;
  // nothing is checked.
  void collectElements(const char* pattern, ValueTypeCode* codes, int& codeCount, char* names,
                       int& namesSize);
  // The same, never writing past `codeRoom` codes or `namesRoom` bytes of
  // names: listing stops at the first leaf that does not fit. Returns 1 when
  // every leaf was listed, 0 when it stopped for want of room.
  int collectElements(const char* pattern, ValueTypeCode* codes, int codeRoom, int& codeCount,
                      char* names, int namesRoom, int& namesSize);

 private:
  friend class ElementItem;
  // The list of the records made for this object, kept by ElementItem's
  // constructor and destructor.
  void adoptRecord(ElementItem* record);
  void releaseRecord(ElementItem* record);

  // The own-element setters: dpSet of dpName_ + element + ":_original.._value",
  // with the identifier kept for the element's text at its address.
  int writeOwnElement(const char* element, const Variable& value);
  // writeOwnElement for a text with nothing kept: by name, keeping the
  // identifier it resolves to.
  int writeOwnElementByName(const char* element, const Variable& value);
  // dpSet from step 3 on, for a name that resolved to `id`. `name` is the
  // full name, or null for dpName_ + element + ":_original.._value", which
  // is then composed only where a queued write or a log line needs it.
  // `attemptsMade` direct attempts were refused already.
  // REQUIRES: the caller holds the process lock.
  int writeResolved(const DpIdentifier& id, const char* name, const char* element,
                    const Variable& value, int attemptsMade = 0) REQUIRES(ruvProcessLock);

  ApiManager* manager_;
  char* dpName_;
  ResolvedNames* resolved_ = nullptr;  // made by the first own-element write
  ElementItem* records_ = nullptr;     // read and subscription records that name it
};
