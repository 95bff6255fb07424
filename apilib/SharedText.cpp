/*
 * Keeps one counted copy of each distinct text, so holders of equal texts share one address.
 * shareText adds a holder and releaseSharedText takes one away, both under the pool's mutex. The
 * last release frees the copy.
 */
#include "SharedText.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

struct Shared {
  std::unique_ptr<char[]> text;
  size_t holders = 0;
};

// Keyed by views into the copies themselves, which never move.
struct Pool {
  std::mutex mutex;
  std::unordered_map<std::string_view, Shared> texts;
};

Pool& pool() {
  // Never destroyed: records of static lifetime may release their texts
  // while the process ends.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

const char* shareText(const char* text) {
  if (text == nullptr)
    text = "";
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto found = p.texts.find(std::string_view(text));
  if (found != p.texts.end()) {
    ++found->second.holders;
    return found->second.text.get();
  }
  const size_t size = std::strlen(text) + 1;
  Shared shared;
  shared.text.reset(new char[size]);
  std::memcpy(shared.text.get(), text, size);
  shared.holders = 1;
  const char* copy = shared.text.get();
  // The caller's text may not outlive this call, so the key must not view it; "abc" has size 4 and
  // a key of 3 characters.
  p.texts.emplace(std::string_view(copy, size - 1), std::move(shared));
  return copy;
}

void releaseSharedText(const char* text) {
  if (text == nullptr)
    return;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto found = p.texts.find(std::string_view(text));
  // Equal characters at another address are not a hold, so they leave the count alone.
  if (found == p.texts.end() || found->second.text.get() != text)
    return;
  if (--found->second.holders == 0)
    p.texts.erase(found);
}
