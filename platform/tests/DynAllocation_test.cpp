// The allocations of copying, storing and sending dyn values: a dyn value
// of a plain element kind keeps its elements in one block, so none of these
// allocates per element.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "DpEngine.h"
#include "PlatformFixture.h"
#include "Variable.h"
#include "net/WireCodec.h"

namespace {

using qeltest::allocationsOf;

// A dyn value of `length` elements, each a copy of `element`.
DynVar dynOf(const Variable& element, unsigned int length) {
  DynVar d(element.isA());
  for (unsigned int i = 0; i < length; ++i)
    d.append(element);
  return d;
}

std::vector<std::unique_ptr<Variable>> everyPlainKind() {
  std::vector<std::unique_ptr<Variable>> kinds;
  kinds.emplace_back(new IntegerVar(-3));
  kinds.emplace_back(new UIntegerVar(0x1005));
  kinds.emplace_back(new BitVar(1));
  kinds.emplace_back(new Bit32Var(Bit32(0xA5u)));
  kinds.emplace_back(new FloatVar(0.5));
  kinds.emplace_back(new CharVar('c'));
  kinds.emplace_back(new TimeVar(PVSSTime(1700000000, 5)));
  return kinds;
}

// A register dump's length and a short one: what a copy costs must not
// depend on which.
constexpr unsigned int kShort = 4;
constexpr unsigned int kDump = 300;

TEST(DynAllocation, CopiesOfAPlainDynAllocateOneBlockAndAssignmentsNone) {
  for (const auto& element : everyPlainKind()) {
    SCOPED_TRACE(element->formatValue());
    for (unsigned int length : {kShort, kDump}) {
      const DynVar dump = dynOf(*element, length);
      EXPECT_EQ(allocationsOf([&] { DynVar copy(dump); }), 1u) << length;
      EXPECT_EQ(allocationsOf([&] { std::unique_ptr<Variable>(dump.clone()); }), 2u) << length;
      DynVar held = dynOf(*element, length);
      EXPECT_EQ(allocationsOf([&] { held = dump; }), 0u) << length;
    }
  }
}

// A leaf that held a dump of the length takes the next one into its own
// block; the hotlink to a subscribed session carries one copy.
TEST(DynAllocation, EngineStoresAndSendsADumpWithoutAnAllocationPerElement) {
  for (const auto& element : everyPlainKind()) {
    SCOPED_TRACE(element->formatValue());
    DpEngine engine;
    definePlantDatapoints(engine);
    std::vector<std::unique_ptr<DpMsg>> inbox;
    const DpEngine::SessionId session = engine.openSession(
        ManagerIdentifier(API_MAN, 1, 0),
        [&inbox](std::unique_ptr<DpMsg> msg) { inbox.push_back(std::move(msg)); });
    const std::string leaf = std::string("Plant1.Dyn.") + (element->isA() == INTEGER_VAR    ? "Int"
                                                           : element->isA() == UINTEGER_VAR ? "UInt"
                                                           : element->isA() == BIT_VAR      ? "Bool"
                                                           : element->isA() == BIT32_VAR ? "Bit32"
                                                           : element->isA() == FLOAT_VAR ? "Float"
                                                           : element->isA() == CHAR_VAR  ? "Char"
                                                                                         : "Time");
    DpIdentifier id;
    ASSERT_EQ(engine.identification().getId(leaf.c_str(), id), 1);
    ASSERT_EQ(engine.requestValue(session, 1, id, true), 1);
    inbox.reserve(8);
    std::vector<unsigned long long> counts;
    for (unsigned int length : {kShort, kDump}) {
      const DynVar dump = dynOf(*element, length);
      ASSERT_EQ(engine.write(session, id, dump), 1);  // the leaf's room for the length
      inbox.clear();
      counts.push_back(allocationsOf([&] { ASSERT_EQ(engine.write(session, id, dump), 1); }));
      ASSERT_EQ(inbox.size(), 1u);
      const auto& hotlink = static_cast<const DpMsgHotLink&>(*inbox.back());
      EXPECT_TRUE(*hotlink.getFirstGroup()->getFirstItem()->getValuePtr() == dump);
      EXPECT_TRUE(*engine.get(id) == dump);
    }
    EXPECT_EQ(counts[0], counts[1]);
    // Without a subscriber the write is the store alone.
    ASSERT_EQ(engine.unsubscribe(session, id), 1);
    const DynVar dump = dynOf(*element, kDump);
    EXPECT_EQ(allocationsOf([&] { ASSERT_EQ(engine.write(session, id, dump), 1); }), 0u);
  }
}

TEST(DynAllocation, WireEncodesAndDecodesADumpWithoutAnAllocationPerElement) {
  for (const auto& element : everyPlainKind()) {
    SCOPED_TRACE(element->formatValue());
    std::vector<unsigned long long> encoding, decoding;
    for (unsigned int length : {kShort, kDump}) {
      const DynVar dump = dynOf(*element, length);
      std::vector<uint8_t> bytes;
      bytes.reserve(encodedVariableSize(dump));
      WireWriter w(bytes);
      encoding.push_back(allocationsOf([&] { ASSERT_TRUE(writeVariable(w, dump)); }));
      std::unique_ptr<Variable> back;
      decoding.push_back(allocationsOf([&] {
        WireReader r(bytes.data(), bytes.size());
        back = readVariable(r);
      }));
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(*back == dump);
    }
    EXPECT_EQ(encoding[0], encoding[1]);
    EXPECT_EQ(decoding[0], decoding[1]);
  }
}

}  // namespace
