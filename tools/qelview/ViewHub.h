#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ViewModel.h"
#include "net/DpRemoteClient.h"

// Where the server link and the pages meet: the current ViewModel, the
// state of the connection to dpserver, and the events each open page is
// sent. The link thread puts changes in; every page's stream thread takes
// its events out. Thread-safe.
class ViewHub {
 public:
  // Wall-clock milliseconds since the epoch; tests step it.
  using Clock = std::function<long long()>;

  // A page's stream never gets two events closer than this: a dump's
  // hundreds of changes reach the page as a few events, not hundreds.
  static constexpr long long kMinEventGapMs = 40;
  // After the first change of a burst, the stream waits this long for the
  // rest of it before it sends.
  static constexpr long long kSettleMs = 5;

  explicit ViewHub(Clock clock);
  ViewHub(const ViewHub&) = delete;
  ViewHub& operator=(const ViewHub&) = delete;

  long long now() const { return clock_(); }

  // --- The link thread ---
  // A new view (after each connect): every page is sent the new layout and
  // state. `model` holds the values the subscriptions answered with.
  void setModel(std::unique_ptr<ViewModel> model);
  // The connection came up or was lost; `text` is the address when it came
  // up, the reason when it was lost.
  void setLink(bool connected, const std::string& text);
  // Takes the changes that arrived; their values move into the model.
  void apply(std::vector<DpRemoteClient::Change>& changes);

  // --- The pages ---
  // One page's position in what it has been sent.
  struct Stream {
    std::string instance;  // as the page asked for it; empty: the first
    uint64_t generation = 0;
    uint64_t seq = 0;
    uint64_t linkVersion = 0;
    long long lastSentMs = 0;
    long long recheckAtMs = 0;
  };
  // Waits at most `waitMs` for something the page has not been sent and
  // gives it as Server-Sent Events text ("event: state\ndata: {...}\n\n",
  // one or more). False when nothing came in time, or stop() was called.
  bool nextEvents(Stream& stream, long long waitMs, std::string& events);
  // Ends every wait of nextEvents at once, for good.
  void stop();
  bool stopped() const;

  // The JSON texts of the HTTP API; false when there is no such instance,
  // register or record, or no view yet.
  bool layout(std::string& json) const;
  bool state(const std::string& instance, std::string& json) const;
  bool trace(const std::string& instance, const std::string& leaf, int record,
             std::string& json) const;

  // How many states the streams have had rendered: pages of one instance
  // at the same place share one rendering (for the test that pins it).
  long long renders() const;

 private:
  // REQUIRES: mutex_ held.
  int instanceOf(const std::string& name) const;
  std::string linkJson() const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ViewModel> model_;
  uint64_t generation_ = 0;
  bool connected_ = false;
  std::string linkText_;
  long long linkSinceMs_ = 0;
  uint64_t linkVersion_ = 1;
  bool stopping_ = false;
  // The last delta rendered, for the other pages of the same instance that
  // ask for the same thing: one rendering per change, not one per page.
  struct Rendered {
    uint64_t generation = 0;
    int instance = -1;
    uint64_t since = 0;
    uint64_t seq = 0;
    std::string text;
    long long recheckAtMs = 0;
  };
  Rendered cache_;
  long long renders_ = 0;
};
