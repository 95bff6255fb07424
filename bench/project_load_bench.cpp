// Loading generated project files: 10,000 and 100,000 datapoints (each
// with one initial value), to show the time grows linearly, and files that
// nest 50,000 levels deep, which are refused as soon as the parser passes
// the nesting bound. Prints its figures; `--datapoints N` sets the larger
// project's size.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ProjectFile.h"

namespace {

// Doubles as the baseline of the comparison and as the smallest size `--datapoints` accepts.
constexpr int kSmallProject = 10000;
constexpr int kDefaultLargeProject = 100000;
constexpr int kDeepNesting = 50000;

std::string project(int datapoints) {
  std::string text =
      "{ \"types\": { \"Unit\": { \"Register\": { \"Q1\": { \"R005\": \"bit32\", \"R006\": "
      "\"bit32\" } }, \"Data\": \"dyn_uint\", \"Name\": \"text\" } },\n  \"datapoints\": {\n";
  // Long enough for any index: with a ten-digit one the formatted line is about 120 characters, so
  // snprintf never cuts the JSON short.
  char line[160];
  for (int i = 0; i < datapoints; ++i) {
    // The index makes each key unique. JSON allows no trailing comma, so the last entry gets none:
    // with 2 datapoints, Unit000000 ends in a comma and Unit000001 does not.
    std::snprintf(line, sizeof line,
                  "    \"Unit%06d\": { \"type\": \"Unit\", \"values\": { \"Register.Q1.R005\": "
                  "\"0xA5F0\", \"Data\": [1, 4101, %d, 0] } }%s\n",
                  i, i, i + 1 < datapoints ? "," : "");
    text += line;
  }
  text += "  } }\n";
  return text;
}

// A type whose element tree, or a value whose arrays, nest `levels` deep.
std::string deepType(int levels) {
  std::string text = "{ \"types\": { \"T\": ";
  for (int i = 0; i < levels; ++i)
    text += "{ \"a\": ";
  text += "\"int\"";
  // One closing brace per level opened above keeps the text balanced; levels = 2 gives "T": { "a":
  // { "a": "int"}}.
  text += std::string(static_cast<size_t>(levels), '}');
  text += " } }";
  return text;
}

// The arrays hold no element at all, only each other: levels = 3 gives "d": [[[]]].
std::string deepValue(int levels) {
  return "{ \"types\": { \"T\": { \"d\": \"dyn_int\" } }, \"datapoints\": { \"dp\": { "
         "\"type\": \"T\", \"values\": { \"d\": " +
         std::string(static_cast<size_t>(levels), '[') +
         std::string(static_cast<size_t>(levels), ']') + " } } } }";
}

double peakRssMiB() {
  // The kernel keeps a high-water mark for the whole process, so the figure includes the generated
  // texts as well as the engines.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Milliseconds for one load; `loaded` tells whether an engine came back.
double timeLoad(const std::string& text, bool& loaded, std::string& error) {
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<DpEngine> engine = loadProjectText(text, "bench.json", error);
  // Taken before the engine is destroyed, so that teardown stays out of the figure.
  auto end = std::chrono::steady_clock::now();
  loaded = engine != nullptr;
  engine.reset();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int large = kDefaultLargeProject;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--datapoints") == 0 && i + 1 < argc) {
      // atoi yields 0 for text that is not a number, which the lower bound below then rejects.
      large = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: project_load_bench [--datapoints N]\n");
      return 2;
    }
  }
  if (large < kSmallProject) {
    std::fprintf(stderr, "project_load_bench: --datapoints needs at least %d\n", kSmallProject);
    return 2;
  }
  bool loaded = false;
  std::string error;
  // Both texts are built before any timing, so generating them is not measured.
  const std::string small = project(kSmallProject);
  const std::string big = project(large);
  // The result is ignored here; the same text is loaded again next, and that load is checked.
  timeLoad(small, loaded, error);  // warms the allocator
  const double smallMs = timeLoad(small, loaded, error);
  if (!loaded) {
    std::fprintf(stderr, "project_load_bench: %s\n", error.c_str());
    return 1;
  }
  const double bigMs = timeLoad(big, loaded, error);
  if (!loaded) {
    std::fprintf(stderr, "project_load_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("load %6d datapoints (%5.1f MiB of JSON): %8.1f ms\n", kSmallProject,
              static_cast<double>(small.size()) / (1024 * 1024), smallMs);
  // At the default size the datapoint factor is 10, so linear growth shows as a time ratio near
  // 10.
  std::printf(
      "load %6d datapoints (%5.1f MiB of JSON): %8.1f ms  (%.1f times the time for %.0f "
      "times the datapoints)\n",
      large, static_cast<double>(big.size()) / (1024 * 1024), bigMs, bigMs / smallMs,
      static_cast<double>(large) / kSmallProject);

  const struct {
    const char* what;
    std::string text;
  } deep[] = {{"type tree", deepType(kDeepNesting)}, {"dyn value", deepValue(kDeepNesting)}};
  // Success is reversed here: a load that returns an engine ends the run with status 1, and a
  // refusal prints the parser's message.
  for (const auto& d : deep) {
    const double ms = timeLoad(d.text, loaded, error);
    if (loaded) {
      std::fprintf(stderr, "project_load_bench: a %s nested %d deep was loaded\n", d.what,
                   kDeepNesting);
      return 1;
    }
    std::printf("refuse a %s nested %d deep: %8.3f ms  (%.5f of the %d-datapoint load): %s\n",
                d.what, kDeepNesting, ms, ms / bigMs, large, error.c_str());
  }
  // Comes last so that the peak covers every load above.
  std::printf("peak RSS: %.1f MiB\n", peakRssMiB());
  return 0;
}
