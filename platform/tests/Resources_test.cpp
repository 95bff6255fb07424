#include "Resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

  // Runs init on `args`, which must end the process with `status`; what
  // it wrote to standard error.
  std::string initFails(const std::vector<std::string>& args, int status) {
    testing::internal::CaptureStderr();
    try {
      init(args);
      ADD_FAILURE() << "accepted";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, status);
    }
    return testing::internal::GetCapturedStderr();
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

// A command line that cannot be read is a usage error: one line naming the
// program, the option and the value, and status 2, at once. A malformed
// address is never tried.
TEST_F(ResourcesTest, BadValuesAreUsageErrors) {
  const struct {
    Args args;
    const char* line;
  } cases[] = {
      {{"qel", "-num", "256"},
       "qel: bad value \"256\" of -num: expected a manager number from 0 to 255\n"},
      {{"qel", "-num", "-1"}, "of -num"},
      {{"qel", "-num", "4x"}, "of -num"},
      {{"qel", "-num", ""}, "of -num"},
      {{"qel", "-num"}, "qel: bad value \"\" of -num: a manager number is missing\n"},
      {{"qel", "-event"}, "of -event: an address is missing"},
      {{"qel", "-event", ""}, "of -event: an address is missing"},
      {{"qel", "-event", "qel.sock"},
       "qel: bad value \"qel.sock\" of -event: address \"qel.sock\" is neither unix:PATH nor "
       "tcp:HOST:PORT\n"},
      {{"qel", "-event", "tcp:localhost"}, "lacks the port"},
      {{"qel", "-event", "unix:"}, "empty socket path"},
      {{"qel", "-event", "-qel_config", "Pump"}, "bad value \"-qel_config\" of -event"},
      {{"qel", "-token_file"}, "of -token_file: a file name is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::string err = initFails(c.args, 2);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(Resources::getManNum(), 1);
  }
}

TEST_F(ResourcesTest, TokenFileIsReadAtStartAndItsOptionTaken) {
  char dir[] = "/tmp/resources-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/token";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("t0ken-of-resources\n", f);
  std::fclose(f);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(init({"qel", "-token_file", path, "-first_ID", "V2_01"}),
            (Args{"qel", "-first_ID", "V2_01"}));
  EXPECT_EQ(Resources::getAuthToken(), "t0ken-of-resources");
  Resources::reset();
  EXPECT_EQ(Resources::getAuthToken(), "");

  // A file others may read and a missing file end the process with status 1
  // (a failure, not a usage error) and one line that never shows the token.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const Args bad[] = {{"qel", "-token_file", path}, {"qel", "-token_file", path + ".none"}};
  for (const Args& args : bad) {
    SCOPED_TRACE(args.back());
    std::string err = initFails(args, 1);
    EXPECT_NE(err.find("-token_file"), std::string::npos) << err;
    EXPECT_EQ(err.find("t0ken"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
