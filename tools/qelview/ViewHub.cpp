/*
 * Holds the current ViewModel under one mutex and turns its changes into Server-Sent Events text
 * for each page's stream. Writers change the model or the link state, raise a counter and notify;
 * nextEvents compares those counters with the ones in its Stream to find out what the page lacks.
 * Replacing the model raises the generation, which makes every stream start again with a layout
 * and a full state.
 */
#include "ViewHub.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Texts from the server may hold bytes that are no UTF-8; the replace handler writes U+FFFD for
// them where the default would throw. Indent -1 keeps the JSON on one line, as a line break would
// split the event's data field.
std::string dumpJson(const ViewModel::Json& j) {
  return j.dump(-1, ' ', false, ViewModel::Json::error_handler_t::replace);
}

std::string sseEvent(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

}  // namespace

ViewHub::ViewHub(Clock clock) : clock_(std::move(clock)) {}

void ViewHub::setModel(std::unique_ptr<ViewModel> model) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = std::move(model);
    ++generation_;
    // The cached text belongs to the old model, as do its sequence numbers.
    cache_ = Rendered();
  }
  changed_.notify_all();
}

void ViewHub::setLink(bool connected, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
    linkText_ = text;
    linkSinceMs_ = clock_();
    ++linkVersion_;
  }
  changed_.notify_all();
}

void ViewHub::apply(std::vector<DpRemoteClient::Change>& changes) {
  if (changes.empty())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (model_ == nullptr)
      return;
    const long long now = clock_();
    for (DpRemoteClient::Change& change : changes)
      model_->apply(change.id, std::move(change.value), now);
  }
  changed_.notify_all();
}

void ViewHub::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool ViewHub::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

// An empty name gives the first instance; -1 stands for no view, no instances or an unknown name.
int ViewHub::instanceOf(const std::string& name) const {
  if (model_ == nullptr || model_->instanceCount() == 0)
    return -1;
  if (name.empty())
    return 0;
  return model_->instanceIndex(name);
}

std::string ViewHub::linkJson() const {
  ViewModel::Json j;
  j["connected"] = connected_;
  j["text"] = linkText_;
  j["sinceMs"] = linkSinceMs_;
  j["now"] = clock_();
  return dumpJson(j);
}

bool ViewHub::nextEvents(Stream& stream, long long waitMs, std::string& events) {
  events.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  // Runs with mutex_ held. A stream whose instance is unknown is woken by any change of the model.
  const auto news = [&] {
    if (stopping_)
      return true;
    if (stream.linkVersion != linkVersion_ || stream.generation != generation_)
      return true;
    if (model_ == nullptr)
      return false;
    const int instance = instanceOf(stream.instance);
    const uint64_t latest = instance < 0 ? model_->seq() : model_->seqOf(instance);
    return latest > stream.seq || (stream.recheckAtMs != 0 && clock_() >= stream.recheckAtMs);
  };
  // The recheck time is on the wall clock of the model, the wait on the
  // steady clock; the shorter of the two bounds the wait.
  long long wait = waitMs;
  if (stream.recheckAtMs != 0)
    wait = std::max(0LL, std::min(wait, stream.recheckAtMs - clock_()));
  // The clock is read once more after a timeout, since the recheck time may have come just after
  // the last look.
  if (!changed_.wait_for(lock, std::chrono::milliseconds(wait), news) &&
      !(stream.recheckAtMs != 0 && clock_() >= stream.recheckAtMs)) {
    return false;
  }
  if (stopping_)
    return false;
  // Let the burst settle and keep the gap between two events.
  const long long now = clock_();
  // With the last event sent at 1000 and a change seen at 1010, this is max(1015, 1040), a sleep
  // of 30 ms. A new generation skips the wait.
  const long long sendAt = std::max(now + kSettleMs, stream.lastSentMs + kMinEventGapMs);
  if (sendAt > now && stream.generation == generation_) {
    // The lock is released for the sleep so that the link thread can go on applying changes.
    // Everything below reads the members afresh, as they may have moved on.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(sendAt - now));
    lock.lock();
    if (stopping_)
      return false;
  }

  if (stream.linkVersion != linkVersion_) {
    events += sseEvent("link", linkJson());
    stream.linkVersion = linkVersion_;
  }
  if (stream.generation != generation_) {
    stream.generation = generation_;
    // With seq 0 the state after the layout is a full one.
    stream.seq = 0;
    stream.recheckAtMs = 0;
    if (model_ != nullptr)
      events += sseEvent("layout", dumpJson(model_->layoutJson()));
  }
  if (model_ != nullptr) {
    const int instance = instanceOf(stream.instance);
    const long long nowMs = clock_();
    const bool recheck = stream.recheckAtMs != 0 && nowMs >= stream.recheckAtMs;
    // A recheck is due to time passing and not to a new value, so a delta could come out empty; 0
    // asks for all registers.
    const uint64_t since = recheck ? 0 : stream.seq;
    if (instance < 0) {
      if (stream.seq == 0) {
        ViewModel::Json j;
        j["missing"] = stream.instance;
        events += sseEvent("state", dumpJson(j));
      }
      stream.seq = model_->seq();
    } else if (since == 0 || model_->seqOf(instance) > since) {
      // A cached delta fits when it starts at the same place and nothing has been applied since it
      // was rendered. Full states are rendered anew, since a recheck's marks depend on the time.
      const bool reuse = cache_.generation == generation_ && cache_.instance == instance &&
                         cache_.since == since && cache_.seq == model_->seq() && since != 0;
      if (!reuse) {
        uint64_t seq = 0;
        ViewModel::Json j = model_->stateJson(instance, since, nowMs, seq);
        ++renders_;
        cache_.generation = generation_;
        cache_.instance = instance;
        cache_.since = since;
        cache_.seq = seq;
        cache_.recheckAtMs = j["recheck"].get<long long>();
        cache_.text = dumpJson(j);
      }
      events += sseEvent("state", cache_.text);
      stream.seq = cache_.seq;
      stream.recheckAtMs = cache_.recheckAtMs;
    }
  }
  stream.lastSentMs = clock_();
  return !events.empty();
}

long long ViewHub::renders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renders_;
}

bool ViewHub::layout(std::string& json) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (model_ == nullptr)
    return false;
  json = dumpJson(model_->layoutJson());
  return true;
}

bool ViewHub::state(const std::string& instance, std::string& json) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int index = instanceOf(instance);
  if (index < 0)
    return false;
  // A valid index implies that model_ is set. The sequence number is dropped, as a single request
  // has no stream to continue.
  uint64_t seq = 0;
  json = dumpJson(model_->stateJson(index, 0, clock_(), seq));
  return true;
}

bool ViewHub::trace(const std::string& instance, const std::string& leaf, int record,
                    std::string& json) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int index = instanceOf(instance);
  if (index < 0)
    return false;
  ViewModel::Json j = model_->traceJson(index, leaf, record);
  if (j.is_null())
    return false;
  json = dumpJson(j);
  return true;
}
