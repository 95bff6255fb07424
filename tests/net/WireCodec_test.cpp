/*
 * Checks the binary form of values, messages and handshake frames, and the socket class that
 * queues frames and cuts them out of a byte stream, mostly by writing something, reading it back
 * and comparing. Helpers build sample values, encode them into a frame and strip the header,
 * because the decoders take the payload alone and learn the frame type separately. Damaged input
 * is usually a good payload that is cut, lengthened by a byte or changed in its last bytes; the
 * decoder has to refuse it whole and hand on nothing. The FrameSocket tests drive both ends of a
 * socket pair from one thread, so a read with nothing waiting has to return instead of blocking.
 */
#include "net/WireCodec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "net/AuthToken.h"
#include "net/FrameSocket.h"

namespace {

// Writes the value, reads it from the same bytes and returns the result, which is null when the
// reader refuses it, so callers check for null before they dereference. The checks are EXPECT and
// not ASSERT because a fatal gtest assertion can only stand in a function returning void.
std::unique_ptr<Variable> roundTrip(const Variable& value) {
  WireWriter w;
  EXPECT_TRUE(writeVariable(w, value));
  WireReader r(w.bytes().data(), w.size());
  std::unique_ptr<Variable> back = readVariable(r);
  // A reader that stops short would still return a value that looks right, but whatever follows it
  // in a frame would then be read from the wrong offset.
  EXPECT_TRUE(r.atEnd());
  return back;
}

// Builds a dyn from pointers made with new, in the order given. The pointers themselves go to
// DynVar::append and are not deleted here, so each one has to be a fresh object that nothing else
// owns.
DynVar dynOf(VariableType element, std::vector<Variable*> items) {
  DynVar dyn(element);
  for (Variable* v : items)
    dyn.append(v);
  return dyn;
}

// One value of every plain kind, each at an edge of its range.
std::vector<std::unique_ptr<Variable>> plainValues() {
  std::vector<std::unique_ptr<Variable>> values;
  // The smallest 32-bit int is written as a subtraction because 2147483648 does not fit an int;
  // the plain literal with a minus sign would have a wider type.
  values.emplace_back(new IntegerVar(-2147483647 - 1));
  values.emplace_back(new UIntegerVar(0xFFFFFFFFu));
  values.emplace_back(new BitVar(1));
  values.emplace_back(new Bit32Var(Bit32(0xA5F0)));
  values.emplace_back(new FloatVar(-0.1));
  values.emplace_back(new CharVar(static_cast<char>(0xFF)));
  // 999 is the largest millisecond part the reader takes; the forged time further down carries
  // 1000 and is refused.
  values.emplace_back(new TimeVar(PVSSTime(1700000000, 999)));
  return values;
}

// Compares the kind before the value, so a value that comes back as another kind is reported as
// such. The list mixes plain kinds, texts and dyns, among them an untyped dyn without elements and
// a dyn whose last text is empty.
TEST(WireCodec, EveryKindOfValueRoundTrips) {
  DynVar empty(NOTYPE_VAR);
  DynVar uints = dynOf(UINTEGER_VAR,
                       {new UIntegerVar(1), new UIntegerVar(0x1005), new UIntegerVar(0xFFFFFFFF)});
  DynVar texts = dynOf(TEXT_VAR, {new TextVar("4101,0,12,Param1,Group1,8,4"), new TextVar("")});
  DynVar bits = dynOf(BIT_VAR, {new BitVar(1), new BitVar(0)});
  DynVar times = dynOf(TIME_VAR, {new TimeVar(PVSSTime(1, 2))});
  std::vector<std::unique_ptr<Variable>> values;
  values.emplace_back(new TextVar("text with\ttab"));
  for (auto& v : plainValues())
    values.push_back(std::move(v));
  // The vector owns its values through unique_ptr, so the dyns built on the stack go in as heap
  // copies.
  values.emplace_back(empty.clone());
  values.emplace_back(uints.clone());
  values.emplace_back(texts.clone());
  values.emplace_back(bits.clone());
  values.emplace_back(times.clone());
  for (const auto& v : values) {
    std::unique_ptr<Variable> back = roundTrip(*v);
    ASSERT_NE(back, nullptr) << v->formatValue();
    EXPECT_EQ(back->isA(), v->isA()) << v->formatValue();
    EXPECT_TRUE(*back == *v) << v->formatValue() << " came back as " << back->formatValue();
  }
}

// What a value, an item and a message will take is known before they are
// written, to the byte.
TEST(WireCodec, EncodedSizesAreKnownBeforeWriting) {
  std::vector<std::unique_ptr<Variable>> values;
  values.emplace_back(new TextVar(""));
  values.emplace_back(new TextVar("text with\ttab"));
  for (auto& v : plainValues())
    values.push_back(std::move(v));
  values.emplace_back(DynVar(NOTYPE_VAR).clone());
  values.emplace_back(dynOf(TEXT_VAR, {new TextVar("a,b"), new TextVar("")}).clone());
  // Each plain kind also goes in as a dyn of 300 equal elements, so an error of one byte per
  // element shows up 300-fold. A dyn of uints takes 12 bytes for its two kinds and its count and 8
  // per element: 12 + 300 * 8 = 2412 bytes.
  for (const auto& element : plainValues()) {
    DynVar dyn(element->isA());
    for (int i = 0; i < 300; ++i)
      dyn.append(*element);
    values.emplace_back(dyn.clone());
  }
  for (const auto& v : values) {
    WireWriter w;
    ASSERT_TRUE(writeVariable(w, *v)) << v->formatValue();
    EXPECT_EQ(encodedVariableSize(*v), w.size()) << v->formatValue();
    // The size function for an item takes only the value, not the identifier. This works only as
    // long as an identifier takes the same number of bytes whatever numbers it holds.
    WireWriter item;
    ASSERT_TRUE(writeValueItem(item, DpIdentifier(1, 2, 3), v.get()));
    EXPECT_EQ(encodedValueItemSize(v.get()), item.size()) << v->formatValue();
  }
  // An item may carry no value at all. It is still written, and its size is asked for with a null
  // pointer.
  WireWriter none;
  ASSERT_TRUE(writeValueItem(none, DpIdentifier(1, 2, 3), nullptr));
  EXPECT_EQ(encodedValueItemSize(nullptr), none.size());

  // The answer covers both forms of a group: one that holds only an error, and one with 18 values
  // and a last item without a value. Groups and items are made with new and handed over by
  // pointer, so the test does not delete them.
  DpMsgAnswer answer(7);
  AnswerGroup* failed = new AnswerGroup();
  failed->setError(ErrClass(3, "no such element"));
  answer.appendGroup(failed);
  AnswerGroup* good = new AnswerGroup();
  // Each item gets a clone because the same values are used again for the hotlink below and stay
  // owned by the vector.
  for (const auto& v : values)
    good->appendItem(new AnswerItem(DpIdentifier(1, 2, 3), v->clone()));
  good->appendItem(new AnswerItem(DpIdentifier(1, 2, 4), nullptr));
  answer.appendGroup(good);
  DpMsgHotLink hotlink;
  for (const auto& v : values) {
    DpIdValueList* list = new DpIdValueList();
    list->appendItem(DpIdentifier(1, 5, 6), *v);
    list->appendItem(new DpVCItem(DpIdentifier(1, 5, 7), static_cast<Variable*>(nullptr)));
    hotlink.appendGroup(list);
  }
  // A plain DpMsg whose type number is not that of a hotlink, next to a hotlink without groups:
  // the size has to be right for messages that carry no items too.
  const DpMsg notice(DP_MSG_HOTLINK + 1000);
  const DpMsgHotLink empty;
  // The vector type is spelled out because the pointers have different types, from which a bare
  // braced list could not be deduced.
  for (const DpMsg* msg : std::vector<const DpMsg*>{&answer, &hotlink, &notice, &empty}) {
    std::vector<uint8_t> frame = {1, 2, 3};  // behind what a queue holds
    ASSERT_TRUE(encodeMessage(frame, *msg));
    // The three bytes put in beforehand are taken off again, so the check fails if the encoder
    // overwrites them or counts them. The size includes the frame header, which encodeMessage
    // writes as well.
    EXPECT_EQ(encodedMessageSize(*msg), frame.size() - 3) << msg->isA();
  }
}

// Each case is a value whose bytes contradict themselves, and the reader has to answer with null.
// A count or length must be held against the bytes that are left before it is used, or a few bytes
// of input could ask for a huge allocation.
TEST(WireCodec, ForgedCountsAndKindsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Numbers are big-endian and a value starts with its four-byte kind. The text claims 0x1000 =
  // 4096 characters and has one; the first dyn claims 4294967295 elements with four bytes left;
  // the time ends in 0x03E8 = 1000 milliseconds. The dyn of the wrong element kind has a count of
  // 0, so the mismatch alone must be enough to refuse it.
  const Case cases[] = {
      {"dyn uint claiming 2^32-1 elements",
       {0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"text longer than the payload", {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 'a'}},
      {"unknown kind", {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}},
      {"bit that is neither 0 nor 1", {0x00, 0x04, 0x00, 0x00, 0x02}},
      {"time with 1000 milliseconds",
       {0x00, 0x03, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x03, 0xE8}},
      {"dyn uint whose element kind is int",
       {0x00, 0x10, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0, 0, 0, 0}},
      {"dyn uint holding an int", {0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0, 0,
                                   0,    1,    0x00, 0x05, 0x00, 0x00, 0,    0,    0, 1}},
      {"untyped dyn claiming an element", {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0,
                                           0,    1,    0x00, 0x06, 0x00, 0x00, 0,    0,    0, 1}},
  };
  for (const Case& c : cases) {
    WireReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(readVariable(r), nullptr) << c.what;
  }
}

TEST(WireCodec, MessagesRoundTrip) {
  DpMsgAnswer answer(42);
  AnswerGroup* failed = new AnswerGroup();
  failed->setError(ErrClass(7, "no such element"));
  answer.appendGroup(failed);
  AnswerGroup* good = new AnswerGroup();
  good->appendItem(new AnswerItem(DpIdentifier(1, 2, 3, DP_CONFIG_ONLINE, DP_ATTR_VALUE),
                                  new Bit32Var(Bit32(0xFF))));
  good->appendItem(new AnswerItem(DpIdentifier(1, 2, 4), nullptr));
  answer.appendGroup(good);

  std::vector<uint8_t> frame;
  ASSERT_TRUE(encodeMessage(frame, answer));
  FrameHeader header;
  std::string error;
  // The header supplies the type that decodeMessage needs, since the payload does not name it.
  ASSERT_TRUE(decodeFrameHeader(frame.data(), header, error)) << error;
  EXPECT_EQ(header.type, FrameType::Answer);
  std::vector<uint8_t> payload(frame.begin() + kFrameHeaderSize, frame.end());
  std::unique_ptr<DpMsg> msg = decodeMessage(header.type, payload);
  DpMsgAnswer* back = dynamic_cast<DpMsgAnswer*>(msg.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getAnswerId(), 42u);
  ASSERT_EQ(back->getNrOfGroups(), 2u);
  // The groups are walked with a position kept inside the message: getFirstGroup starts the walk
  // and getNextGroup moves on from there. The calls therefore have to stay in this order, and the
  // same holds for the items of a group.
  AnswerGroup* g1 = back->getFirstGroup();
  ASSERT_NE(g1->getError(), nullptr);
  EXPECT_EQ(g1->getError()->getErrorId(), 7);
  EXPECT_STREQ(g1->getError()->getErrorText(), "no such element");
  AnswerGroup* g2 = back->getNextGroup();
  ASSERT_EQ(g2->getNumberOfItems(), 2u);
  AnswerItem* item = g2->getFirstItem();
  EXPECT_EQ(item->getDpIdentifier(), DpIdentifier(1, 2, 3, DP_CONFIG_ONLINE, DP_ATTR_VALUE));
  EXPECT_TRUE(*item->getValuePtr() == Bit32Var(Bit32(0xFF)));
  // An item without a value must come back with a null pointer and not with some default value.
  EXPECT_EQ(g2->getNextItem()->getValuePtr(), nullptr);

  DpMsgHotLink hotlink;
  // Identifiers and values both encode group and index, so a swapped or lost item cannot go
  // unnoticed: item 2 of group 1 has the element number 10 * 1 + 2 = 12 and the value 1 * 100 + 2
  // = 102.
  for (int g = 0; g < 2; ++g) {
    DpIdValueList* list = new DpIdValueList();
    for (int i = 0; i < 3; ++i)
      list->appendItem(DpIdentifier(1, 5, 10 * g + i), UIntegerVar(g * 100 + i));
    hotlink.appendGroup(list);
  }
  // encodeMessage appends, so without the clear the answer's frame would still stand in front and
  // the payload would be taken from the wrong place.
  frame.clear();
  ASSERT_TRUE(encodeMessage(frame, hotlink));
  payload.assign(frame.begin() + kFrameHeaderSize, frame.end());
  msg = decodeMessage(FrameType::HotLink, payload);
  DpMsgHotLink* hl = dynamic_cast<DpMsgHotLink*>(msg.get());
  ASSERT_NE(hl, nullptr);
  int seen = 0;
  for (DpIdValueList* g = hl->getFirstGroup(); g != nullptr; g = hl->getNextGroup()) {
    for (DpVCItem* it = g->getFirstItem(); it != nullptr; it = g->getNextItem()) {
      // The running number gives back the place at which an item was put in: seen = 5 is group 5 /
      // 3 = 1, index 5 % 3 = 2, hence element 12 and value 102.
      int group = seen / 3, index = seen % 3;
      EXPECT_EQ(it->getDpIdentifier(), DpIdentifier(1, 5, 10 * group + index));
      EXPECT_TRUE(*it->getValuePtr() == UIntegerVar(group * 100 + index));
      ++seen;
    }
  }
  // Without the total, a message that came back with too few items would pass, because the loops
  // would simply end early.
  EXPECT_EQ(seen, 6);

  // Every cut of the payload and every extra byte is refused.
  for (size_t n = 0; n < payload.size(); ++n) {
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decodeMessage(FrameType::HotLink, cut), nullptr) << "cut at " << n;
  }
  payload.push_back(0);
  EXPECT_EQ(decodeMessage(FrameType::HotLink, payload), nullptr);
}

TEST(WireCodec, LongDynsOfEveryPlainKindRoundTrip) {
  // Long enough that the elements are written in several pieces.
  constexpr unsigned int kLength = 1000;
  // A dyn of 1000 uints takes 12 + 1000 * 8 = 8012 bytes. An element lost or doubled where one
  // piece ends and the next begins would make the dyns differ.
  for (const auto& element : plainValues()) {
    DynVar dyn(element->isA());
    for (unsigned int i = 0; i < kLength; ++i)
      ASSERT_EQ(dyn.append(*element), 1);
    std::unique_ptr<Variable> back = roundTrip(dyn);
    ASSERT_NE(back, nullptr) << element->formatValue();
    EXPECT_TRUE(*back == dyn) << "dyn of " << element->formatValue();
  }
}

// A dyn value of a plain kind is written element by element, each its kind
// and its value, as state files and peers of older builds hold it; read
// back, it writes the same bytes, whatever == makes of them (a NaN, -0).
TEST(WireCodec, DynValuesReadBackToTheirOwnBytes) {
  DynVar dump(UINTEGER_VAR);
  dump.append(UIntegerVar(0x1005));
  dump.append(UIntegerVar(0xFFFFFFFFu));
  WireWriter w;
  ASSERT_TRUE(writeVariable(w, dump));
  // The bytes are spelled out because a round trip alone would also pass if writer and reader
  // changed together, while data already stored in this form could no longer be read. The whole
  // dyn takes 12 + 2 * 8 = 28 bytes.
  const std::vector<uint8_t> expected = {
      0x00, 0x10, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // kinds, count
      0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x10, 0x05,                          // 0x1005
      0x00, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};                         // 0xFFFFFFFF
  EXPECT_EQ(w.bytes(), expected);

  std::vector<std::unique_ptr<Variable>> elements = plainValues();
  // As doubles, a NaN differs from itself and -0.0 equals 0.0, so a comparison of values would
  // reject a correct NaN and miss a lost sign. Writing the value a second time and comparing bytes
  // catches both.
  elements.emplace_back(new FloatVar(std::numeric_limits<double>::quiet_NaN()));
  elements.emplace_back(new FloatVar(-0.0));
  elements.emplace_back(new TextVar("x"));
  for (const auto& element : elements) {
    DynVar dyn(element->isA());
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(dyn.append(*element), 1);
    WireWriter first;
    ASSERT_TRUE(writeVariable(first, dyn));
    WireReader r(first.bytes().data(), first.size());
    std::unique_ptr<Variable> back = readVariable(r);
    ASSERT_NE(back, nullptr) << element->formatValue();
    EXPECT_TRUE(r.atEnd());
    WireWriter again;
    ASSERT_TRUE(writeVariable(again, *back));
    EXPECT_EQ(again.bytes(), first.bytes()) << element->formatValue();
  }
}

// The payload of a hotlink frame with one group per value, the first item
// of group g being (1, 7, g) with values[g].
std::vector<uint8_t> hotLinkPayload(const std::vector<std::unique_ptr<Variable>>& values) {
  DpMsgHotLink hotlink;
  for (size_t g = 0; g < values.size(); ++g) {
    DpIdValueList* list = new DpIdValueList();
    list->appendItem(DpIdentifier(1, 7, static_cast<uint32_t>(g)), *values[g]);
    // Group 0 gets a second item, numbered 99 and without a value. The tests that use this payload
    // count on it: they expect two items in the first group, or one item more than there are
    // values.
    if (g == 0)
      list->appendItem(new DpVCItem(DpIdentifier(1, 7, 99), static_cast<Variable*>(nullptr)));
    hotlink.appendGroup(list);
  }
  std::vector<uint8_t> frame;
  EXPECT_TRUE(encodeMessage(frame, hotlink));
  return std::vector<uint8_t>(frame.begin() + kFrameHeaderSize, frame.end());
}

// The decoder turns one frame into separate messages and appends them to the queue it is given.
// With 9 values and one message already waiting, the queue ends at 10, and group g is found at
// out[g + 1].
TEST(WireCodec, HotLinkFrameSplitsIntoOneMessagePerGroup) {
  std::vector<std::unique_ptr<Variable>> values = plainValues();
  values.emplace_back(new TextVar("a text"));
  values.emplace_back(dynOf(UINTEGER_VAR, {new UIntegerVar(1), new UIntegerVar(2)}).clone());
  const std::vector<uint8_t> payload = hotLinkPayload(values);

  std::deque<std::unique_ptr<DpMsg>> out;
  out.emplace_back(new DpMsg());  // what was waiting before stays first
  ASSERT_TRUE(decodeHotLinkGroups(payload, out));
  ASSERT_EQ(out.size(), values.size() + 1);
  for (size_t g = 0; g < values.size(); ++g) {
    DpMsgHotLink* hotlink = dynamic_cast<DpMsgHotLink*>(out[g + 1].get());
    ASSERT_NE(hotlink, nullptr) << "group " << g;
    ASSERT_EQ(hotlink->getNrOfGroups(), 1u);
    DpIdValueList* group = hotlink->getFirstGroup();
    // Only group 0 has the additional item without a value; a group is never split further into
    // its items.
    ASSERT_EQ(group->getNumberOfItems(), g == 0 ? 2u : 1u);
    DpVCItem* item = group->getFirstItem();
    EXPECT_EQ(item->getDpIdentifier(), DpIdentifier(1, 7, static_cast<uint32_t>(g)));
    ASSERT_NE(item->getValuePtr(), nullptr);
    EXPECT_EQ(item->getValuePtr()->isA(), values[g]->isA());
    EXPECT_TRUE(*item->getValuePtr() == *values[g]) << values[g]->formatValue();
    if (g == 0) {
      EXPECT_EQ(group->getNextItem()->getValuePtr(), nullptr);
    }
  }

  // A frame of no group is one empty hotlink.
  std::vector<uint8_t> none = {0, 0, 0, 0};
  out.clear();
  ASSERT_TRUE(decodeHotLinkGroups(none, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(static_cast<DpMsgHotLink&>(*out[0]).getNrOfGroups(), 0u);
}

// The counterpart to the split above: all groups are merged into a single one, and the items keep
// the order they had in the frame. The 8 values and the valueless item give 9 items.
TEST(WireCodec, HotLinkFrameGathersEveryItemIntoOneGroup) {
  std::vector<std::unique_ptr<Variable>> values = plainValues();
  values.emplace_back(new TextVar("a text"));
  std::unique_ptr<DpMsgHotLink> hotlink = decodeHotLinkItems(hotLinkPayload(values));
  ASSERT_NE(hotlink, nullptr);
  ASSERT_EQ(hotlink->getNrOfGroups(), 1u);
  DpIdValueList* items = hotlink->getFirstGroup();
  // The first group holds a second item, without a value.
  ASSERT_EQ(items->getNumberOfItems(), values.size() + 1);
  DpVCItem* item = items->getFirstItem();
  for (size_t g = 0; g < values.size(); ++g, item = items->getNextItem()) {
    EXPECT_EQ(item->getDpIdentifier(), DpIdentifier(1, 7, static_cast<uint32_t>(g)));
    ASSERT_NE(item->getValuePtr(), nullptr);
    EXPECT_TRUE(*item->getValuePtr() == *values[g]) << values[g]->formatValue();
    // The valueless item sits between values 0 and 1, so the body takes one step more in the first
    // round, and the loop header then moves on to value 1. The element numbers run 0, 99, 1, 2 and
    // so on.
    if (g == 0) {
      item = items->getNextItem();
      EXPECT_EQ(item->getDpIdentifier(), DpIdentifier(1, 7, 99));
      EXPECT_EQ(item->getValuePtr(), nullptr);
    }
  }

  // Here a frame without groups gives a message without groups, not null, so that null is left to
  // mean a refused payload.
  std::vector<uint8_t> none = {0, 0, 0, 0};
  hotlink = decodeHotLinkItems(none);
  ASSERT_NE(hotlink, nullptr);
  EXPECT_EQ(hotlink->getNrOfGroups(), 0u);
}

// A cut late in the payload leaves several complete groups before the damage. None of them may
// stay in the queue: after each attempt it holds just the message that was waiting, and the
// gathering decoder returns null.
TEST(WireCodec, MalformedHotLinkFrameIsRefusedWhole) {
  std::vector<std::unique_ptr<Variable>> values = plainValues();
  values.emplace_back(new TextVar("a text"));
  std::vector<uint8_t> payload = hotLinkPayload(values);
  std::deque<std::unique_ptr<DpMsg>> out;
  out.emplace_back(new DpMsg());
  for (size_t n = 0; n < payload.size(); ++n) {
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(decodeHotLinkGroups(cut, out)) << "cut at " << n;
    EXPECT_EQ(out.size(), 1u) << "cut at " << n;
    EXPECT_EQ(decodeHotLinkItems(cut), nullptr) << "cut at " << n;
  }
  payload.push_back(0);
  EXPECT_FALSE(decodeHotLinkGroups(payload, out));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(decodeHotLinkItems(payload), nullptr);
}

// writeSingleItemGroup writes an item directly, without a DpIdValueList. Its bytes must equal
// those of the list form, or a reader of value lists could not read them; a null value stands for
// an item without one.
TEST(WireCodec, SingleItemGroupIsWrittenAsAListOfOneItem) {
  std::vector<std::unique_ptr<Variable>> values = plainValues();
  values.emplace_back(new TextVar("a text"));
  values.emplace_back(dynOf(UINTEGER_VAR, {new UIntegerVar(3)}).clone());
  values.emplace_back(nullptr);  // an item without a value
  const DpIdentifier id(1, 2, 3, DP_CONFIG_ONLINE, DP_ATTR_VALUE);
  for (const auto& value : values) {
    // The text for failure messages is made up front, because the last entry is null and has no
    // formatValue to call.
    const std::string what = value != nullptr ? value->formatValue() : "no value";
    DpIdValueList list;
    if (value != nullptr) {
      list.appendItem(id, *value);
    } else {
      list.appendItem(new DpVCItem(id, static_cast<Variable*>(nullptr)));
    }
    WireWriter asList;
    ASSERT_TRUE(writeValueList(asList, list)) << what;
    WireWriter single;
    ASSERT_TRUE(writeSingleItemGroup(single, id, value.get())) << what;
    EXPECT_EQ(single.bytes(), asList.bytes()) << what;
  }
}

TEST(WireCodec, ItemValueFlagOtherThanZeroOrOneIsRefused) {
  // A write and an answer, each ending in an item without a value, so the
  // payload's last byte is that item's value flag.
  std::vector<uint8_t> write;
  DpIdValueList values;
  values.appendItem(new DpVCItem(DpIdentifier(1, 2, 3), nullptr));
  ASSERT_TRUE(encodeWrite(write, values));
  std::vector<uint8_t> answerFrame;
  DpMsgAnswer answer(5);
  AnswerGroup* group = new AnswerGroup();
  group->appendItem(new AnswerItem(DpIdentifier(1, 2, 3), nullptr));
  answer.appendGroup(group);
  ASSERT_TRUE(encodeMessage(answerFrame, answer));

  for (std::vector<uint8_t>* frame : {&write, &answerFrame}) {
    std::vector<uint8_t> payload(frame->begin() + kFrameHeaderSize, frame->end());
    // Confirms that the payload really ends in the flag before it is forged. If the layout
    // changed, the test would otherwise change some other byte and prove nothing.
    ASSERT_EQ(payload.back(), 0);
    bool isWrite = frame == &write;
    // Puts both decoders behind one yes-or-no answer. The list is created anew in each call, so
    // items from the valid payload cannot mix with those of the forged one.
    auto decodes = [&](const std::vector<uint8_t>& bytes) {
      DpIdValueList back;
      return isWrite ? decodeWrite(bytes, back)
                     : decodeMessage(FrameType::Answer, bytes) != nullptr;
    };
    EXPECT_TRUE(decodes(payload)) << (isWrite ? "write" : "answer");
    payload.back() = 2;
    EXPECT_FALSE(decodes(payload)) << (isWrite ? "write" : "answer");
  }
}

// The payload of a Write frame as the encoder makes it.
std::vector<uint8_t> writePayload(const std::vector<uint8_t>& frame) {
  return std::vector<uint8_t>(frame.begin() + kFrameHeaderSize, frame.end());
}

// What decodeSingleWrite hands on, or nothing when it declines the payload.
struct SingleWrite {
  bool taken = false;
  DpIdentifier id;
  std::unique_ptr<Variable> value;
};

// Records what the callback receives and counts its calls. The callback sees the value only as a
// const reference, so a clone is kept for the caller to compare after decoding has ended.
SingleWrite readSingle(const std::vector<uint8_t>& payload) {
  SingleWrite got;
  int calls = 0;
  got.taken = decodeSingleWrite(payload, [&](const DpIdentifier& id, const Variable& value) {
    ++calls;
    got.id = id;
    got.value.reset(value.clone());
  });
  // One call when the payload is taken, none when it is declined. A decoder that called first and
  // found the damage afterwards would have made a write from a payload it then refuses.
  EXPECT_EQ(calls, got.taken ? 1 : 0);
  return got;
}

// A single write of a plain kind reads back as the same identifier and
// value without a list; every cut and extra byte, and a forged value, is
// declined with no call, as decodeWrite refuses them.
TEST(WireCodec, SingleWritesOfPlainKindsReadWithoutAList) {
  const DpIdentifier id(1, 7, 9, DP_CONFIG_ORIGINAL, DP_ATTR_VALUE);
  for (const auto& v : plainValues()) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(encodeWriteValue(frame, id, *v));
    std::vector<uint8_t> payload = writePayload(frame);
    SingleWrite got = readSingle(payload);
    ASSERT_TRUE(got.taken) << v->formatValue();
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.value->isA(), v->isA());
    EXPECT_TRUE(*got.value == *v) << v->formatValue() << " came back as "
                                  << got.value->formatValue();
    for (size_t n = 0; n < payload.size(); ++n) {
      std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(readSingle(cut).taken) << v->formatValue() << " cut at " << n;
    }
    payload.push_back(0);
    EXPECT_FALSE(readSingle(payload).taken) << v->formatValue() << " with a byte more";
  }
  std::vector<uint8_t> frame;
  ASSERT_TRUE(encodeWriteValue(frame, id, BitVar(1)));
  std::vector<uint8_t> forged = writePayload(frame);
  // The value is the last thing in the payload, so for a bit the last byte is the bit itself.
  forged.back() = 2;
  EXPECT_FALSE(readSingle(forged).taken) << "bit that is neither 0 nor 1";
  frame.clear();
  ASSERT_TRUE(encodeWriteValue(frame, id, TimeVar(PVSSTime(1, 0))));
  forged = writePayload(frame);
  // The time was written with 0 milliseconds. Setting the last two bytes to 0x03 and 0xE8 makes
  // that 3 * 256 + 232 = 1000, one more than the largest part allowed.
  forged.back() = 0xE8;
  forged[forged.size() - 2] = 0x03;
  EXPECT_FALSE(readSingle(forged).taken) << "time with 1000 milliseconds";
}

// Lists of more than one item, items without a value, texts and dyn values
// are left to decodeWrite, which still reads them.
TEST(WireCodec, OtherWritesAreLeftToTheListDecoder) {
  const DpIdentifier id(1, 7, 9);
  // Failures print only the index: 0 is the list of two items, 1 the item without a value, 2 the
  // text and 3 the dyn.
  std::vector<std::vector<uint8_t>> frames(4);
  DpIdValueList two;
  two.appendItem(id, UIntegerVar(1));
  two.appendItem(id, UIntegerVar(2));
  ASSERT_TRUE(encodeWrite(frames[0], two));
  DpIdValueList none;
  none.appendItem(new DpVCItem(id, nullptr));
  ASSERT_TRUE(encodeWrite(frames[1], none));
  ASSERT_TRUE(encodeWriteValue(frames[2], id, TextVar("text")));
  ASSERT_TRUE(encodeWriteValue(frames[3], id, dynOf(UINTEGER_VAR, {new UIntegerVar(5)})));
  // Declining is not refusing: the payloads are well formed, and a caller is expected to fall back
  // on decodeWrite when the single-write decoder returns false.
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<uint8_t> payload = writePayload(frames[i]);
    EXPECT_FALSE(readSingle(payload).taken) << i;
    DpIdValueList back;
    EXPECT_TRUE(decodeWrite(payload, back)) << i;
  }
}

// The items that decodeSingleWrites hands on, in order, as one list; its
// calls must be all or none.
struct SingleWrites {
  bool taken = false;
  DpIdValueList items;
};

// Gathers what the callback is given and then decodes the same payload with
// decodeSingleWritesList, so every payload tried here also checks that both decoders accept and
// refuse the same frames.
SingleWrites readSingleWrites(const std::vector<uint8_t>& payload) {
  SingleWrites got;
  got.taken = decodeSingleWrites(payload, [&](const DpIdentifier& id, const Variable& value) {
    got.items.appendItem(id, value);
  });
  if (!got.taken) {
    EXPECT_EQ(got.items.getNumberOfItems(), 0u) << "items handed on from a refused frame";
  }
  DpIdValueList listed;
  EXPECT_EQ(decodeSingleWritesList(payload, listed), got.taken);
  return got;
}

// One item of every kind a manager writes, each to an element of its own:
// a text, every plain kind, a dyn value and a plain kind again, so that
// plain items come before and after the others.
DpIdValueList writesOfEveryKind() {
  DpIdValueList values;
  // The number goes up with each item: the text is element 1, the seven plain values are 2 to 8,
  // the dyn is 9 and the last uint is 10.
  unsigned int element = 1;
  values.appendItem(DpIdentifier(1, 7, element++), TextVar("text"));
  for (const auto& v : plainValues())
    values.appendItem(DpIdentifier(1, 7, element++), *v);
  values.appendItem(DpIdentifier(1, 7, element++),
                    dynOf(UINTEGER_VAR, {new UIntegerVar(5), new UIntegerVar(6)}));
  values.appendItem(DpIdentifier(1, 7, element++), UIntegerVar(7));
  return values;
}

// The items of a SingleWrites frame come back in order, each with its own
// identifier and value, and a frame built item by item in an output queue
// is the one encodeSingleWrites makes.
TEST(WireCodec, SingleWritesFrameHandsOnEveryItemInOrder) {
  const DpIdValueList values = writesOfEveryKind();
  std::vector<uint8_t> frame;
  ASSERT_TRUE(encodeSingleWrites(frame, values));
  SingleWrites got = readSingleWrites(writePayload(frame));
  ASSERT_TRUE(got.taken);
  // Equal counts are required before the walk, since the loop ends with the received list only and
  // dereferences the wanted item without a check for null.
  ASSERT_EQ(got.items.getNumberOfItems(), values.getNumberOfItems());
  const DpVCItem* want = values.getFirstItem();
  for (const DpVCItem* item = got.items.getFirstItem(); item != nullptr;
       item = got.items.getNextItem(), want = values.getNextItem()) {
    EXPECT_EQ(item->getDpIdentifier(), want->getDpIdentifier());
    EXPECT_TRUE(*item->getValuePtr() == *want->getValuePtr())
        << want->getValuePtr()->formatValue() << " came back as "
        << item->getValuePtr()->formatValue();
  }

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Nothing is flushed in this test; only the queued bytes are looked at, so the other end of the
  // pair is not needed.
  close(fds[1]);
  FrameSocket queue(fds[0]);
  // The frame is opened once and the items are then added to it one at a time, each written by its
  // own callback. A result other than Added would mean that the item did not go into this frame.
  const FrameSocket::OpenFrame open = queue.openFrame(FrameType::SingleWrites);
  for (const DpVCItem* item = values.getFirstItem(); item != nullptr; item = values.getNextItem()) {
    ASSERT_EQ(queue.addItem(open,
                            [item](WireWriter& w) {
                              return writeValueItem(w, item->getDpIdentifier(),
                                                    item->getValuePtr());
                            }),
              FrameSocket::AddResult::Added);
  }
  // The comparison covers the header and the item count as well. No call closes the frame, so both
  // must already be right after the last addItem.
  EXPECT_EQ(queue.output(), frame);
}

// A SingleWrites frame that is cut, has a byte more, holds no item, an item
// without a value, or a forged value in its last item hands on nothing:
// none of its writes is made.
TEST(WireCodec, MalformedSingleWritesFrameHandsOnNothing) {
  DpIdValueList values;
  values.appendItem(DpIdentifier(1, 7, 1), UIntegerVar(1));
  values.appendItem(DpIdentifier(1, 7, 2), TextVar("two"));
  values.appendItem(DpIdentifier(1, 7, 3), BitVar(1));
  std::vector<uint8_t> frame;
  ASSERT_TRUE(encodeSingleWrites(frame, values));
  const std::vector<uint8_t> payload = writePayload(frame);
  // The undamaged payload has to be accepted first, or the refusals below could have some other
  // cause.
  ASSERT_TRUE(readSingleWrites(payload).taken);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  for (size_t n = 0; n < payload.size(); ++n)
    cases.emplace_back("cut at " + std::to_string(n),
                       std::vector<uint8_t>(payload.begin(), payload.begin() + n));
  std::vector<uint8_t> more = payload;
  more.push_back(0);
  cases.emplace_back("a byte more", more);
  cases.emplace_back("no item", std::vector<uint8_t>{0, 0, 0, 0});
  std::vector<uint8_t> forged = payload;
  // The last item is a bit, so the last byte of the payload is its value. The two items before it
  // are intact and still must not be handed on.
  forged.back() = 2;
  cases.emplace_back("a bit that is neither 0 nor 1 in the last item", forged);
  std::vector<uint8_t> counted = payload;
  // The first four bytes are the item count, big-endian, so byte 3 is its low byte. It goes from 3
  // to 4, and the decoder runs out of bytes looking for the fourth item.
  counted[3] = 4;
  cases.emplace_back("a count of one more", counted);
  DpIdValueList none;
  none.appendItem(DpIdentifier(1, 7, 1), UIntegerVar(1));
  none.appendItem(new DpVCItem(DpIdentifier(1, 7, 2), nullptr));
  std::vector<uint8_t> list;
  // This payload is built with encodeWrite, which does accept an item without a value.
  ASSERT_TRUE(encodeWrite(list, none));
  cases.emplace_back("an item without a value", writePayload(list));
  for (const auto& c : cases)
    EXPECT_FALSE(readSingleWrites(c.second).taken) << c.first;
  EXPECT_FALSE(encodeSingleWrites(frame, DpIdValueList())) << "a frame of no item";
}

// The Welcome frame carries the types and datapoints themselves. The receiver builds its own
// identification from them, and a name must then resolve to the same numbers on both sides.
TEST(WireCodec, IdentificationRebuildsTheSameIdentifiers) {
  DpIdentification ident("SysA", 3);
  ASSERT_EQ(ident.defineType(DpTypeNode::structure(
                "Unit", {DpTypeNode::structure("Register", {DpTypeNode::leaf("R1", DPEL_BIT32),
                                                            DpTypeNode::leaf("R2", DPEL_BIT32)}),
                         DpTypeNode::leaf("Data", DPEL_DYN_UINT)})),
            1u);
  ASSERT_EQ(ident.defineType(DpTypeNode::structure("Beat", {DpTypeNode::leaf("n", DPEL_INT)})), 2u);
  ASSERT_EQ(ident.createDatapoint("A/unit1", 1), 1u);
  ASSERT_EQ(ident.createDatapoint("beat", 2), 2u);
  // The second argument is the number defineType returned, so this datapoint shares type 1 with
  // the first. The types alternate between 1 and 2, which would show up if datapoints were
  // regrouped by type.
  ASSERT_EQ(ident.createDatapoint("unit2", 1), 3u);

  std::vector<uint8_t> frame;
  ASSERT_TRUE(encodeWelcome(frame, 17, ident));
  std::vector<uint8_t> payload(frame.begin() + kFrameHeaderSize, frame.end());
  int number = 0;
  std::unique_ptr<DpIdentification> back = decodeWelcome(payload, number);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(number, 17);
  EXPECT_EQ(back->getSystemName(), "SysA");
  EXPECT_EQ(back->getDefaultSystem(), 3u);
  // The names reach a nested element, elements directly below a datapoint, a datapoint alone, and
  // an element with a config and attribute behind the colon.
  for (const char* name : {"A/unit1.Register.R2", "unit2.Data", "beat.n", "unit2",
                           "A/unit1.Register.R1:_original.._value"}) {
    DpIdentifier a, b;
    ASSERT_EQ(ident.getId(name, a), 1) << name;
    ASSERT_EQ(back->getId(name, b), 1) << name;
    EXPECT_EQ(a, b) << name;
  }
}

TEST(WireCodec, HelloCarriesTheTokenOnlyWhenThereIsOne) {
  // The three cases are no token, a token with a line break and a control character, and a token
  // of exactly the longest length allowed together with an empty program name.
  const HelloFrame cases[] = {
      {ManagerIdentifier(API_MAN, 7, 0), "PVSS00qel", ""},
      {ManagerIdentifier(CLIENT_MAN, 0, 2), "dpctl", "s3cret token\n with any bytes\x01"},
      {ManagerIdentifier(API_MAN, 1, 0), "", std::string(kMaxAuthTokenLength, 't')},
  };
  for (const HelloFrame& hello : cases) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(encodeHello(frame, hello)) << hello.program;
    std::vector<uint8_t> payload(frame.begin() + kFrameHeaderSize, frame.end());
    HelloFrame back;
    // The target starts with an old token, so the first case proves that decoding a Hello without
    // one empties the field.
    back.token = "left over";
    ASSERT_TRUE(decodeHello(payload, back)) << hello.program;
    EXPECT_EQ(back.who.getManType(), hello.who.getManType());
    EXPECT_EQ(back.who.getManNum(), hello.who.getManNum());
    EXPECT_EQ(back.who.getReplica(), hello.who.getReplica());
    EXPECT_EQ(back.program, hello.program);
    EXPECT_EQ(back.token, hello.token);
    // Every cut that ends inside a field, and every extra byte, is refused.
    // Without a token the Hello is the older one, which ends after the program.
    size_t programEnd = 12 + 4 + hello.program.size();
    for (size_t n = 0; n < payload.size(); ++n) {
      std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(decodeHello(cut, back), n == programEnd) << hello.program << " cut at " << n;
    }
    payload.push_back(0);
    EXPECT_FALSE(decodeHello(payload, back)) << hello.program;
  }
  // A token longer than any token file holds is neither sent nor taken.
  HelloFrame tooLong{ManagerIdentifier(API_MAN, 1, 0), "p",
                     std::string(kMaxAuthTokenLength + 1, 't')};
  std::vector<uint8_t> frame;
  EXPECT_FALSE(encodeHello(frame, tooLong));
  // A refused Hello must leave nothing behind, since a half-written frame in an output queue would
  // spoil the ones after it.
  EXPECT_TRUE(frame.empty());
  // The payload is put together by hand because encodeHello will not produce it, and the decoder
  // has to apply the limit on its own.
  WireWriter w;
  w.i32(API_MAN);
  w.i32(1);
  w.i32(0);
  w.text("p");
  w.text(tooLong.token);
  HelloFrame back;
  EXPECT_FALSE(decodeHello(w.bytes(), back));
}

TEST(FrameHeader, RefusesWhatIsNotAFrameOfThisProtocol) {
  struct Case {
    const char* what;
    uint8_t bytes[kFrameHeaderSize];
    const char* error;
  };
  // A header is two magic bytes, a version, a type and a four-byte big-endian length. The largest
  // length is 0x01000000 = 16777216, so 0x01000001 is already refused. Each error must contain the
  // given text, which shows that the intended check was the one that failed.
  const Case cases[] = {
      {"bad magic", {'X', 'D', 1, 1, 0, 0, 0, 0}, "magic"},
      {"other version", {'Q', 'D', 2, 1, 0, 0, 0, 0}, "version 2"},
      {"type 0", {'Q', 'D', 1, 0, 0, 0, 0, 0}, "unknown frame type 0"},
      {"type past the last", {'Q', 'D', 1, kLastFrameType + 1, 0, 0, 0, 0}, "unknown frame type"},
      {"one byte over the limit", {'Q', 'D', 1, 8, 0x01, 0x00, 0x00, 0x01}, "exceeds the limit"},
      {"length 2^32-1", {'Q', 'D', 1, 8, 0xFF, 0xFF, 0xFF, 0xFF}, "exceeds the limit"},
  };
  for (const Case& c : cases) {
    FrameHeader header;
    std::string error;
    EXPECT_FALSE(decodeFrameHeader(c.bytes, header, error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  const uint8_t largest[kFrameHeaderSize] = {'Q', 'D', 1, 8, 0x01, 0x00, 0x00, 0x00};
  FrameHeader header;
  std::string error;
  ASSERT_TRUE(decodeFrameHeader(largest, header, error)) << error;
  EXPECT_EQ(header.payloadLength, kMaxFramePayload);
}

// Gives each test two FrameSockets joined by a socket pair: what is flushed or written to the
// descriptor of writer_ can be read from reader_.
class FrameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader_.reset(new FrameSocket(fds[0]));
    writer_.reset(new FrameSocket(fds[1]));
  }
  std::unique_ptr<FrameSocket> reader_;
  std::unique_ptr<FrameSocket> writer_;
};

TEST_F(FrameSocketTest, FrameArrivingByteByByteIsCutWhenComplete) {
  std::vector<uint8_t> frame;
  DpIdValueList values;
  values.appendItem(DpIdentifier(1, 2, 3), TextVar("hello"));
  ASSERT_TRUE(encodeWrite(frame, values));
  std::string error;
  FrameSocket::Frame got;
  // In round i the reader has received exactly i bytes and must ask for more; only then is byte i
  // sent. The last round thus checks the frame with one byte missing. In round 0 nothing has
  // arrived, and readAvailable still has to return Ok.
  for (size_t i = 0; i < frame.size(); ++i) {
    ASSERT_EQ(FrameSocket::ReadResult::Ok, reader_->readAvailable(error));
    ASSERT_EQ(FrameSocket::FrameResult::NeedMore, reader_->nextFrame(got, error))
        << "at byte " << i;
    ASSERT_EQ(write(writer_->fd(), &frame[i], 1), 1);
  }
  ASSERT_EQ(FrameSocket::ReadResult::Ok, reader_->readAvailable(error));
  ASSERT_EQ(FrameSocket::FrameResult::Frame, reader_->nextFrame(got, error));
  EXPECT_EQ(got.type, FrameType::Write);
  DpIdValueList back;
  ASSERT_TRUE(decodeWrite(got.payload, back));
  EXPECT_TRUE(*back.getFirstItem()->getValuePtr() == TextVar("hello"));
}

TEST_F(FrameSocketTest, OversizedFrameIsRefusedBeforeItsPayloadArrives) {
  // The length 0x7FFFFFFF announces 2147483647 bytes, and only the header is sent. The refusal has
  // to come from the header alone, before room for such a payload is set aside.
  const uint8_t header[kFrameHeaderSize] = {'Q', 'D', 1, 8, 0x7F, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(write(writer_->fd(), header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
  std::string error;
  FrameSocket::Frame got;
  ASSERT_EQ(FrameSocket::ReadResult::Ok, reader_->readAvailable(error));
  EXPECT_EQ(FrameSocket::FrameResult::Malformed, reader_->nextFrame(got, error));
  EXPECT_NE(error.find("exceeds"), std::string::npos) << error;
}

TEST_F(FrameSocketTest, InputRoomGrowsWithWhatArrivesAndIsGivenBack) {
  // Idle peers that sent a byte each hold a small room, not a read chunk.
  constexpr int kIdlePeers = 64;
  std::vector<std::unique_ptr<FrameSocket>> readers, writers;
  size_t held = 0;
  for (int i = 0; i < kIdlePeers; ++i) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    readers.emplace_back(new FrameSocket(fds[0]));
    writers.emplace_back(new FrameSocket(fds[1]));
    ASSERT_EQ(write(fds[1], "Q", 1), 1);
    std::string error;
    ASSERT_EQ(FrameSocket::ReadResult::Ok, readers.back()->readAvailable(error));
    EXPECT_EQ(readers.back()->bufferedInput(), 1u);
    held += readers.back()->inputCapacity();
  }
  // The bound is on the sum: 64 sockets may hold 64 * 4096 = 262144 bytes together, an average of
  // 4096 each.
  EXPECT_LE(held, kIdlePeers * 4096u);

  // A frame of a few MiB, sent in pieces, grows the room to take it whole
  // and is cut intact; once it is handled the room goes back.
  std::string blob(3 * 1024 * 1024 + 17, 'b');
  for (size_t i = 0; i < blob.size(); i += 4099)
    blob[i] = static_cast<char>(i);
  DpIdValueList big;
  big.appendItem(DpIdentifier(1, 1, 1), TextVar(blob.c_str()));
  ASSERT_TRUE(encodeWrite(writer_->output(), big));
  std::string error;
  FrameSocket::Frame got;
  FrameSocket::FrameResult r = FrameSocket::FrameResult::NeedMore;
  for (int round = 0; round < 100000 && r == FrameSocket::FrameResult::NeedMore; ++round) {
    ASSERT_TRUE(writer_->flush(error)) << error;
    ASSERT_EQ(FrameSocket::ReadResult::Ok, reader_->readAvailable(error, 100 * 1024));
    r = reader_->nextFrame(got, error);
  }
  ASSERT_EQ(r, FrameSocket::FrameResult::Frame) << error;
  DpIdValueList back;
  ASSERT_TRUE(decodeWrite(got.payload, back));
  EXPECT_TRUE(*back.getFirstItem()->getValuePtr() == TextVar(blob.c_str()));
  EXPECT_EQ(reader_->bufferedInput(), 0u);
  EXPECT_LE(reader_->inputCapacity(), 64u * 1024);
}

TEST_F(FrameSocketTest, PayloadLimitCanBeLowered) {
  reader_->setMaxPayload(kMaxHelloPayload);
  std::vector<uint8_t> frame;
  DpIdValueList values;
  // The text alone is as long as the lowered limit of 65536, so the identifier and the other
  // fields push the payload over it.
  values.appendItem(DpIdentifier(1, 1, 1), TextVar(std::string(kMaxHelloPayload, 'x').c_str()));
  ASSERT_TRUE(encodeWrite(frame, values));
  // The header alone is enough to refuse it.
  ASSERT_EQ(write(writer_->fd(), frame.data(), kFrameHeaderSize),
            static_cast<ssize_t>(kFrameHeaderSize));
  std::string error;
  FrameSocket::Frame got;
  ASSERT_EQ(FrameSocket::ReadResult::Ok, reader_->readAvailable(error));
  EXPECT_EQ(FrameSocket::FrameResult::Malformed, reader_->nextFrame(got, error));
  EXPECT_NE(error.find("exceeds the limit of 65536"), std::string::npos) << error;
  // With the higher limit the same header is acceptable and only its payload is missing. This
  // shows that the refusal neither consumed the header nor put the reader into a lasting error
  // state.
  reader_->setMaxPayload(kMaxFramePayload);
  EXPECT_EQ(FrameSocket::FrameResult::NeedMore, reader_->nextFrame(got, error));
}

TEST_F(FrameSocketTest, OutputLargerThanTheSocketBufferGoesOutInParts) {
  // Many frames queued at once leave in as few writes as the socket takes;
  // whatever does not fit stays queued, in order.
  for (unsigned int i = 0; i < 2000; ++i) {
    RequestValueFrame r{i, DpIdentifier(1, 1, i), false};
    encodeRequestValue(writer_->output(), r);
  }
  std::string blob(300 * 1024, 'x');
  DpIdValueList big;
  big.appendItem(DpIdentifier(1, 1, 1), TextVar(blob.c_str()));
  encodeWrite(writer_->output(), big);
  std::string error;
  unsigned int seen = 0;
  bool gotBlob = false;
  // Writing and reading take turns because one thread serves both ends: without the reads the
  // socket buffer would fill up and the rest of the output could never leave. The limit on rounds
  // turns a stalled transfer into a failed test instead of an endless loop.
  for (int round = 0; round < 10000 && !gotBlob; ++round) {
    ASSERT_TRUE(writer_->flush(error)) << error;
    ASSERT_EQ(FrameSocket::ReadResult::Ok, reader_->readAvailable(error));
    FrameSocket::Frame f;
    // One read can bring in many frames, so all complete ones are taken before the next round.
    while (reader_->nextFrame(f, error) == FrameSocket::FrameResult::Frame) {
      if (f.type == FrameType::RequestValue) {
        RequestValueFrame r;
        ASSERT_TRUE(decodeRequestValue(f.payload, r));
        // The answer ids were given out in the order of queueing, so a lost, doubled or reordered
        // frame breaks the sequence.
        EXPECT_EQ(r.answerId, seen++);
      } else {
        // The large write was queued last and must not overtake any of the 2000 requests.
        EXPECT_EQ(seen, 2000u);
        gotBlob = true;
      }
    }
  }
  EXPECT_TRUE(gotBlob);
  EXPECT_EQ(writer_->pendingOutput(), 0u);
}

}  // namespace
