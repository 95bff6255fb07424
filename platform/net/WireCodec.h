#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "DpIdentification.h"
#include "DpIdentifier.h"
#include "DpMsg.h"
#include "ManagerIdentifier.h"
#include "Variable.h"
#include "WireFrame.h"

// Payloads of the frames of WireFrame.h. Every encoder appends a whole frame
// to `out` and returns false (appending nothing) when the payload would be
// larger than kMaxFramePayload or holds a value kind the wire has no form
// for. Every decoder reads a whole payload and returns false (or null) when
// it is short, has bytes left over, or holds numbers that name nothing;
// the caller then drops the connection.

// Nested dyn values deeper than this are refused; bounds the decoder's recursion.
constexpr int kMaxValueDepth = 8;
// Type trees deeper than this are refused; bounds the decoder's recursion.
constexpr int kMaxTypeDepth = 64;

// --- Building blocks ---
// False for a value the wire has no form for; the writer then holds part of
// it and is to be dropped.
bool writeVariable(WireWriter& w, const Variable& value);
// A new value, or null when the bytes do not hold one.
std::unique_ptr<Variable> readVariable(WireReader& r, int depth = 0);
void writeIdentifier(WireWriter& w, const DpIdentifier& id);
// The bytes that writeVariable and writeValueItem write, known from the
// value without writing it (a dyn value of a plain element kind in one
// step); kNoWireForm for a value the wire has no form for. So a sender can
// hold output to its bounds before it encodes.
constexpr size_t kNoWireForm = static_cast<size_t>(-1);
size_t encodedVariableSize(const Variable& value);
size_t encodedValueItemSize(const Variable* value);
DpIdentifier readIdentifier(WireReader& r);
// One item of a value list, a hotlink group or an answer group: the
// identifier, a flag and, when the value is not null, the value.
bool writeValueItem(WireWriter& w, const DpIdentifier& id, const Variable* value);
// A list of that one item, as a hotlink of one write is: for a value of a
// plain kind, the count and the item go in one step.
bool writeSingleItemGroup(WireWriter& w, const DpIdentifier& id, const Variable* value);
bool writeValueList(WireWriter& w, const DpIdValueList& list);
bool readValueList(WireReader& r, DpIdValueList& list);
void writeIdentification(WireWriter& w, const DpIdentification& identification);
// Rebuilds the identification by defining the same types and datapoints in
// the same order, so every identifier means the same on both sides.
std::unique_ptr<DpIdentification> readIdentification(WireReader& r);

// --- Frames ---
// A Hello from an older peer ends after the program name; the token is
// sent only when there is one, so a peer without a token speaks the Hello
// of every server that asks for none.
struct HelloFrame {
  ManagerIdentifier who;
  std::string program;  // for the server's log
  std::string token;    // empty: none; at most kMaxAuthTokenLength bytes
};
bool encodeHello(std::vector<uint8_t>& out, const HelloFrame& hello);
bool decodeHello(const std::vector<uint8_t>& payload, HelloFrame& hello);

// `sessionNumber` is the manager number the server registered the peer
// under (a client that asked for number 0 gets one of its own).
bool encodeWelcome(std::vector<uint8_t>& out, int sessionNumber,
                   const DpIdentification& identification);
std::unique_ptr<DpIdentification> decodeWelcome(const std::vector<uint8_t>& payload,
                                                int& sessionNumber);

bool encodeRefused(std::vector<uint8_t>& out, const std::string& reason);
bool decodeRefused(const std::vector<uint8_t>& payload, std::string& reason);

bool encodeConnectEvent(std::vector<uint8_t>& out);
bool encodeEventConnected(std::vector<uint8_t>& out, bool connected);
bool decodeEventConnected(const std::vector<uint8_t>& payload, bool& connected);

struct RequestValueFrame {
  unsigned int answerId = 0;
  DpIdentifier id;
  bool subscribe = false;
};
bool encodeRequestValue(std::vector<uint8_t>& out, const RequestValueFrame& request);
bool decodeRequestValue(const std::vector<uint8_t>& payload, RequestValueFrame& request);

bool encodeUnsubscribe(std::vector<uint8_t>& out, const DpIdentifier& id);
bool decodeUnsubscribe(const std::vector<uint8_t>& payload, DpIdentifier& id);

bool encodeWrite(std::vector<uint8_t>& out, const DpIdValueList& values);
// The same for a list of the one value, without the list.
bool encodeWriteValue(std::vector<uint8_t>& out, const DpIdentifier& id, const Variable& value);
bool decodeWrite(const std::vector<uint8_t>& payload, DpIdValueList& values);
// A borrowed callable of an identifier and a value, as decodeSingleWrite
// hands its item on: a pointer to the caller's callable and a function that
// calls it. Unlike a std::function it never allocates, whatever the
// callable captures. Valid only during the call it is passed to.
class ValueItemUse {
 public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same<std::decay_t<F>, ValueItemUse>::value>>
  ValueItemUse(F&& use)  // NOLINT: converts from any callable, as std::function does
      : callable_(const_cast<void*>(static_cast<const void*>(&use))),
        call_([](void* callable, const DpIdentifier& id, const Variable& value) {
          (*static_cast<std::remove_reference_t<F>*>(callable))(id, value);
        }) {}
  void operator()(const DpIdentifier& id, const Variable& value) const {
    call_(callable_, id, value);
  }

 private:
  void* callable_;
  void (*call_)(void*, const DpIdentifier&, const Variable&);
};

// A Write frame of one item with a value of a plain kind (no text, no dyn
// value), the frame of every single write: read without a list and without
// the heap, and handed to `use` (borrowed for the call) once the whole
// payload is known to be sound. False, without a call, for any other
// payload, which decodeWrite then reads or refuses. It and decodeWrite
// read every payload alike (fuzz/wire_frame_fuzz.cpp).
bool decodeSingleWrite(const std::vector<uint8_t>& payload, ValueItemUse use);

// A SingleWrites frame: a count (at least 1) and that many items, each an
// identifier and a value, as in a value list; unlike a Write of a list,
// each item is a write of its own, accepted or refused on its own, in
// order. A sender adds the single writes that follow each other to one
// such frame (FrameSocket::OpenFrame, writeValueItem for each item).
// `values` holds at least one item and a value in each.
bool encodeSingleWrites(std::vector<uint8_t>& out, const DpIdValueList& values);
// Hands every item to `use` (borrowed for the call) in order, once the
// whole payload is known to be sound; a value of a plain kind is read onto
// the stack, without the heap. False, without a call, for a payload that
// is short, has bytes left over, holds no item or an item without a value.
// It and decodeSingleWritesList read every payload alike
// (fuzz/wire_frame_fuzz.cpp).
bool decodeSingleWrites(const std::vector<uint8_t>& payload, ValueItemUse use);
// The same into `values` (empty on entry), for a party that wants the
// items as a list.
bool decodeSingleWritesList(const std::vector<uint8_t>& payload, DpIdValueList& values);

// The type of the Notice a server sends every registered peer as it stops,
// just before it closes the connection, so that the peer can tell a stop
// from a close for another reason. Peers that do not know it take it as a
// message of a type they do not handle and pass it over.
constexpr MsgType kServerStoppingNotice = 1001;
// The type of the Notice a server sends right after its Welcome when it
// takes SingleWrites frames. A client sends them only once it has seen
// this notice, and a Write frame per single write before that and to a
// server that never sends it: an older server takes a SingleWrites frame
// for an unknown type and closes the connection. Older clients pass the
// notice over as they do kServerStoppingNotice.
constexpr MsgType kServerTakesSingleWrites = 1002;

// A message of the engine to a session: an answer, a hotlink, or any other
// message as a Notice of its type.
bool encodeMessage(std::vector<uint8_t>& out, const DpMsg& message);
// The bytes that encodeMessage would append for `message`, its frame header
// included, or kNoWireForm when it holds a value the wire has no form for.
// A size over kFrameHeaderSize + kMaxFramePayload does not fit in a frame.
size_t encodedMessageSize(const DpMsg& message);
// REQUIRES: type is Answer, HotLink or Notice (else null).
std::unique_ptr<DpMsg> decodeMessage(FrameType type, const std::vector<uint8_t>& payload);
// A HotLink frame as a manager next to the engine gets it: each group a
// hotlink message of its own, appended to `out` in order (a frame of no
// group gives one empty hotlink). False, with nothing appended, when the
// payload is malformed.
bool decodeHotLinkGroups(const std::vector<uint8_t>& payload,
                         std::deque<std::unique_ptr<DpMsg>>& out);
// A HotLink frame for a party that only collects the changes: one message
// whose one group holds the items of every group of the frame, in order (no
// group for a frame of none). Null when the payload is malformed.
std::unique_ptr<DpMsgHotLink> decodeHotLinkItems(const std::vector<uint8_t>& payload);
