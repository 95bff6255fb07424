/*
 * Checks what a page's stream receives from ViewHub: the whole view first, then only changes to
 * its instance, each wait ending on a change, on stop() or on its timeout. The fixture fills one
 * hub with a view of two instances and gives it a clock that stands still unless a test moves it.
 * Tests feed changes in through write() and read them back as event text through nextEvents(),
 * whose Stream remembers how far that page has got. Most tests therefore drain the first full view
 * before they look at a change.
 */
#include "ViewHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ViewFixture.h"

namespace {

using namespace qelview_test;

// Long enough that a wait which should end at once is seen to, short
// enough that a wait which should time out does not slow the suite.
constexpr long long kShortWaitMs = 200;

// Two instances are loaded, V2_01 and V2_02, so that a test can change one that the page does not
// follow.
class ViewHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    source_ = openTestProject(error);
    ASSERT_NE(source_, nullptr) << error;
    std::unique_ptr<ViewModel> model = testView(*source_, error, "V2_02");
    ASSERT_NE(model, nullptr) << error;
    hub_.setLink(true, "unix:/test.sock");
    hub_.setModel(std::move(model));
  }

  // The value is a Bit32Var whatever the element's kind. The id check is an EXPECT because ASSERT
  // macros only work in functions that return void.
  DpRemoteClient::Change change(const std::string& element, unsigned int value,
                                const char* instance = kInstance) {
    DpRemoteClient::Change c;
    EXPECT_EQ(source_->identification().getId((std::string(instance) + element).c_str(), c.id), 1);
    c.value.reset(new Bit32Var(Bit32(value)));
    return c;
  }
  void write(const std::string& element, unsigned int value, const char* instance = kInstance) {
    std::vector<DpRemoteClient::Change> changes;
    changes.push_back(change(element, value, instance));
    hub_.apply(changes);
  }
  // The newline in the search text makes the name match whole, so a longer event name with the
  // same beginning is not counted.
  static int count(const std::string& events, const std::string& name) {
    int n = 0;
    for (size_t at = events.find("event: " + name + "\n"); at != std::string::npos;
         at = events.find("event: " + name + "\n", at + 1))
      ++n;
    return n;
  }

  // Declared before hub_, whose clock reads it, and atomic because tests also write from a second
  // thread.
  std::atomic<long long> now_{1000000};
  ViewHub hub_{[this] { return now_.load(); }};
  std::unique_ptr<DatapointSource> source_;
};

TEST_F(ViewHubTest, APageGetsTheWholeViewFirstAndThenOnlyWhatChanged) {
  ViewHub::Stream stream;
  std::string events;
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  EXPECT_EQ(count(events, "link"), 1);
  EXPECT_EQ(count(events, "layout"), 1);
  EXPECT_EQ(count(events, "state"), 1);
  EXPECT_NE(events.find("\"full\":true"), std::string::npos);

  EXPECT_FALSE(hub_.nextEvents(stream, kShortWaitMs, events));  // nothing new
  write(".Register.Readings.Q1.R006", 0x7, kOtherInstance);
  EXPECT_FALSE(hub_.nextEvents(stream, kShortWaitMs, events));  // nothing of this instance

  write(".Register.Readings.Q1.R006", 0x7);
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  EXPECT_EQ(count(events, "state"), 1);
  EXPECT_EQ(count(events, "layout"), 0);
  EXPECT_NE(events.find("\"full\":false"), std::string::npos);
  // Index 1 is R006, the register written; R005 at index 0 did not change and must be absent.
  EXPECT_NE(events.find("\"i\":1,"), std::string::npos);
  EXPECT_EQ(events.find("\"i\":0,"), std::string::npos);

  hub_.setLink(false, "connection to dpserver lost: the server closed the connection");
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  EXPECT_EQ(count(events, "link"), 1);
  EXPECT_NE(events.find("\"connected\":false"), std::string::npos);
}

// A change wakes a waiting page at once, and stop() ends every wait.
TEST_F(ViewHubTest, AChangeWakesAWaitingPageAndStopEndsTheWait) {
  ViewHub::Stream stream;
  std::string events;
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  std::thread writer([this] {
    // The pause gives the main thread time to be waiting already when the change arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write(".Register.Readings.Q1.R005", 0x1);
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub_.nextEvents(stream, 60 * 1000, events));
  writer.join();
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub_.stop();
  });
  EXPECT_FALSE(hub_.nextEvents(stream, 60 * 1000, events));
  stopper.join();
  // Both waits allow a minute, so finishing within ten seconds shows that they were woken and did
  // not time out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// A mark that turns stale with time alone is sent again when its grace
// runs out, without a change.
TEST_F(ViewHubTest, APendingWriteIsSentAgainWhenItTurnsStale) {
  ViewHub::Stream stream;
  std::string events;
  write(".Parameter.Readings.G.Low", 0x9);
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  write(".Register.Readings.Q1.R005", 0x1);  // Low decodes to 1 now
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  EXPECT_NE(events.find("\"m\":\"pending\""), std::string::npos);
  // Real time passes in this wait but now_ does not, so the mark stays pending and nothing is
  // sent.
  EXPECT_FALSE(hub_.nextEvents(stream, kShortWaitMs, events));
  // Moving the clock by exactly the grace is enough: the limit itself already counts as stale.
  now_ += ViewModel::kStaleGraceMs;
  ASSERT_TRUE(hub_.nextEvents(stream, kShortWaitMs, events));
  EXPECT_NE(events.find("\"m\":\"stale\""), std::string::npos);
}

TEST_F(ViewHubTest, PagesOfOneInstanceShareOneRenderingOfAChange) {
  ViewHub::Stream a, b;
  std::string events;
  ASSERT_TRUE(hub_.nextEvents(a, kShortWaitMs, events));
  ASSERT_TRUE(hub_.nextEvents(b, kShortWaitMs, events));
  // Read after both pages have had their full view, so that the difference below counts the
  // renderings of this one change alone.
  const long long before = hub_.renders();
  write(".Register.Readings.Q1.R005", 0x1);
  std::string first, second;
  ASSERT_TRUE(hub_.nextEvents(a, kShortWaitMs, first));
  ASSERT_TRUE(hub_.nextEvents(b, kShortWaitMs, second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(hub_.renders(), before + 1);
}

}  // namespace
