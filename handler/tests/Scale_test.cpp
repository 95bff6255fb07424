/*
 * Runs the handler at its full size in one process: 26 instances with 75 decoders each. The test
 * waits until the first values have settled, sends a register dump to instance 13 alone, and
 * compares the 2400 parameters of that instance with the values ScaleConfiguration works out for
 * the same registers.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ScaleConfiguration.h"

namespace {

using qeltest::Sandbox;
using Scale = qeltest::ScaleConfiguration;

TEST(ScaleTest, LargestConfigurationSettlesAndDecodesAFullDumpSlow) {
  Sandbox box;
  Scale::build(box.engine());
  QELHandler& handler = box.startHandler("", "V2_01", "V2_26");
  QELConfig* config = handler.getConfig();
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->getReceiverCount(), 26);
  ASSERT_TRUE(box.pumpUntil([&] { return Scale::settled(*config); }));
  EXPECT_EQ(config->getDecoderCount(), 1950);

  const int id = 13;
  const std::vector<const RegisterDecoder*> decoders = Scale::decodersOf(*config, id);
  ASSERT_EQ(decoders.size(), static_cast<size_t>(Scale::kLeaves));
  // The counts are taken after settling and before the write, so that one further decode per
  // register marks the dump as processed.
  std::vector<long> before;
  for (const RegisterDecoder* d : decoders) {
    before.push_back(d->getDecodeCount());
  }
  const unsigned int round = 7;
  ASSERT_EQ(box.engine().set((Scale::instance(id) + ".Action.UpdateRegisters.Data").c_str(),
                             *Scale::dump(round)),
            1);
  ASSERT_TRUE(box.pumpUntil([&] {
    for (size_t i = 0; i < decoders.size(); ++i) {
      // The test is for equality, so a decoder that is already two ahead does not pass.
      if (decoders[i]->getDecodeCount() != before[i] + 1) {
        return false;
      }
    }
    return true;
  }));

  int wrong = 0;
  for (int r = 0; r < Scale::kLeaves; ++r) {
    const unsigned int value = Scale::registerValue(r, round);
    for (int k = 0; k < Scale::kRecords; ++k) {
      if (Scale::actual(box.engine(), id, r, k) != Scale::expected(k, value)) {
        // Only the first ten mismatches are printed while the count goes on, which keeps a broad
        // failure readable.
        if (++wrong <= 10)
          ADD_FAILURE() << Scale::parameter(id, r, k) << " holds "
                        << Scale::actual(box.engine(), id, r, k) << ", expected "
                        << Scale::expected(k, value);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // The dump went to its own instance only.
  EXPECT_EQ(
      qeltest::valueOf<Bit32Var>(box.engine(), Scale::instance(id) + ".Register.Readings.Q1.R000"),
      Scale::registerValue(0, round));
  EXPECT_EQ(
      qeltest::valueOf<Bit32Var>(box.engine(), Scale::instance(12) + ".Register.Readings.Q1.R000"),
      0u);
}

}  // namespace
