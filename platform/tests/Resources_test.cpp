#include "Resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformFixture.h"

namespace {

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { Manager::setExitHandler(throwOnExit); }
  void TearDown() override {
    Manager::setExitHandler(nullptr);
    Resources::reset();
  }

  // Runs init on a copy of `args` (the program name first) and returns
  // what is left for the program.
  std::vector<std::string> init(std::vector<std::string> args) {
    storage_ = args;
    std::vector<char*> argv;
    for (std::string& a : storage_)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage_.size());
    Resources::init(argc, argv.data());
    EXPECT_EQ(argv[argc], nullptr);
    return std::vector<std::string>(argv.begin(), argv.begin() + argc);
  }

  std::vector<std::string> storage_;
};

using Args = std::vector<std::string>;

TEST_F(ResourcesTest, TakesItsOwnOptionsAndKeepsTheRestInOrder) {
  EXPECT_EQ(init({"qel", "-qel_config", "cfg", "-num", "7", "-first_ID", "V2_01", "-event",
                  "tcp:localhost:4999", "-last_ID", "V2_03"}),
            (Args{"qel", "-qel_config", "cfg", "-first_ID", "V2_01", "-last_ID", "V2_03"}));
  EXPECT_EQ(Resources::getManNum(), 7);
  EXPECT_EQ(Resources::getEventAddress(), "tcp:localhost:4999");
}

TEST_F(ResourcesTest, DefaultsWithoutOptions) {
  EXPECT_EQ(init({"qel", "x"}), (Args{"qel", "x"}));
  EXPECT_EQ(Resources::getManNum(), 1);
  EXPECT_EQ(Resources::getEventAddress(), defaultServerAddress());
}

TEST_F(ResourcesTest, ManagerNumberBounds) {
  EXPECT_EQ(init({"qel", "-num", "0"}), (Args{"qel"}));
  EXPECT_EQ(Resources::getManNum(), 0);
  EXPECT_EQ(init({"qel", "-num", "255"}), (Args{"qel"}));
  EXPECT_EQ(Resources::getManNum(), 255);
}

TEST_F(ResourcesTest, BadValuesEndTheProcessWithOne) {
  const Args bad[] = {{"qel", "-num", "256"}, {"qel", "-num", "-1"}, {"qel", "-num", "4x"},
                      {"qel", "-num", ""},    {"qel", "-num"},       {"qel", "-event"},
                      {"qel", "-event", ""}};
  for (const Args& args : bad) {
    SCOPED_TRACE(args.back());
    testing::internal::CaptureStderr();
    try {
      init(args);
      ADD_FAILURE() << "accepted";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(Resources::getManNum(), 1);
  }
}

}  // namespace
