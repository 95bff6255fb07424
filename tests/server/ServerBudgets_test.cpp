// The budgets alone, without sockets: whom a passed total drops, in which
// order, and the totals and peaks they count.
#include "ServerBudgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Holding = ServerBudgets::Holding;

// The peers' names in the order they go, e.g. "2 0".
std::string order(const std::vector<Holding>& going) {
  // Gives the peer numbers alone, and an empty text when nobody goes, so that a case can state its
  // outcome as one string.
  std::string text;
  for (const Holding& h : going)
    text += (text.empty() ? "" : " ") + std::to_string(h.peer);
  return text;
}

TEST(ServerBudgetsTest, PastTheTotalThePeersHoldingTheMostGoFirstTiesInConnectionOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> held;  // by peer, in connection order
    // Given apart from `held` and not always its sum. In the last case the total is 50 but the
    // peers hold 5, so it stays past the bound after peer 1 goes, and the peers holding 0 are
    // still left alone.
    size_t total;
    size_t bound;
    const char* going;
  };
  // The bound itself is allowed. Holding 10, 60 and 30 with a bound of 10, the total falls from
  // 100 to 40 and then to 10, and it stops there; with a bound of 9 the peer holding 10 goes too.
  const Case cases[] = {
      {"within the bound nobody goes", {50, 60}, 110, 110, ""},
      {"the one holding the most is enough", {10, 60, 30}, 100, 90, "1"},
      {"the most first until within", {10, 60, 30}, 100, 9, "1 2 0"},
      {"stops as soon as it is within", {10, 60, 30}, 100, 10, "1 2"},
      {"a tie goes in connection order", {40, 40, 20}, 100, 70, "0"},
      {"both of a tie when needed", {20, 40, 40}, 100, 30, "1 2"},
      {"a peer holding nothing never goes", {0, 5, 0}, 50, 0, "1"},
  };
  for (const Case& c : cases) {
    std::vector<Holding> holdings;
    for (size_t i = 0; i < c.held.size(); ++i)
      holdings.push_back({i, c.held[i]});
    EXPECT_EQ(order(ServerBudgets::whoGoes(holdings, c.total, c.bound)), c.going) << c.what;
  }
}

TEST(ServerBudgetsTest, TheDropsChosenAreCountedAndTellWhatEachHeld) {
  // The bounds are, in order, one peer's queued output, the output of all peers and the input room
  // of all peers.
  ServerBudgets budgets({100, 1000, 100});
  size_t first = 0;
  size_t second = 0;
  budgets.countInput(first, 70);
  budgets.countInput(second, 50);
  ASSERT_TRUE(budgets.inputPastTotal());
  // 70 + 50 is 120, past 100; without peer 0 it is 50, so one drop is enough. The call also counts
  // the drop, as the figure below shows.
  const std::vector<Holding> going = budgets.inputToDrop({{0, first}, {1, second}});
  ASSERT_EQ(order(going), "0");
  EXPECT_EQ(going[0].held, 70u);
  EXPECT_EQ(budgets.figures().droppedForInput, 1u);

  EXPECT_EQ(order(budgets.outputToDrop({{0, 600}, {1, 500}}, 1100)), "0");
  // Adds one drop without choosing a peer, on top of the one outputToDrop counted.
  budgets.countOutputDrop();
  EXPECT_EQ(budgets.figures().droppedForOutput, 2u);
}

TEST(ServerBudgetsTest, TheTotalsFollowWhatThePeersHoldAndThePeaksKeepTheMost) {
  ServerBudgets budgets({100, 1000, 100});
  size_t counted = 0;
  budgets.countInput(counted, 80);
  // The second argument is the peer's new holding, not an addition: the total moves by the
  // difference from `counted`, so 80 becomes 30 and not 110.
  budgets.countInput(counted, 30);
  EXPECT_EQ(counted, 30u);
  EXPECT_EQ(budgets.inputRoom(), 30u);
  EXPECT_EQ(budgets.figures().peakInputRoom, 80u);

  size_t peerPeakA = 0;
  size_t peerPeakB = 0;
  // Takes the peer's queue before and after, and adds the difference to the total. Each peer keeps
  // its own peak, while the figures keep the highest of any peer, here 400.
  budgets.countQueued(0, 400, peerPeakA);
  budgets.countQueued(0, 300, peerPeakB);
  EXPECT_EQ(budgets.figures().peakQueuedOutput, 700u);
  EXPECT_EQ(budgets.figures().peakPeerOutput, 400u);
  EXPECT_EQ(peerPeakB, 300u);
  // 700 queued plus 300 is exactly 1000, which is still within the bound; one byte more passes it.
  EXPECT_FALSE(budgets.passesOutputTotal(300));
  EXPECT_TRUE(budgets.passesOutputTotal(301));

  // A recount replaces the total; the peaks stay.
  budgets.countOutput(100);
  EXPECT_EQ(budgets.queuedOutput(), 100u);
  EXPECT_FALSE(budgets.passesOutputTotal(900));
  // Growing from 300 to 350 adds 50 to the recounted 100, so 851 more makes 1001.
  budgets.countQueued(300, 350, peerPeakB);
  EXPECT_TRUE(budgets.passesOutputTotal(851));
  EXPECT_EQ(peerPeakB, 350u);
  EXPECT_EQ(budgets.figures().peakQueuedOutput, 700u);
}

TEST(ServerBudgetsTest, APeersBoundCountsWhatTheSocketTakesAtOnce) {
  ServerBudgets budgets({100, 1000, 100});
  EXPECT_TRUE(budgets.fitsPeer(60, 40));
  EXPECT_FALSE(budgets.fitsPeer(60, 41));
  // The last argument is what the socket takes at once: 60 + 41 - 1 is 100, which just fits.
  EXPECT_TRUE(budgets.fitsPeer(60, 41, 1));
  // A peer bound below the burst size is flushed at its own bound.
  EXPECT_FALSE(budgets.flushesEagerly(99));
  EXPECT_TRUE(budgets.flushesEagerly(100));
  // With a peer bound this large the burst size decides when to flush, not the peer's bound.
  ServerBudgets roomy({1u << 20, 1u << 22, 100});
  EXPECT_FALSE(roomy.flushesEagerly(ServerBudgets::kEagerFlushBytes - 1));
  EXPECT_TRUE(roomy.flushesEagerly(ServerBudgets::kEagerFlushBytes));
}

}  // namespace
