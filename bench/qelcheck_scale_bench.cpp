// qelcheck on one leaf of many records, past the manager's bound (the leaf
// is built directly, as a configuration of many leaves adds up to):
//   layout  pictureOf and the text picture of the leaf
//   check   checkConfiguration of a configuration of that one leaf, its
//           findings counted and dropped as they come
// Every record meets the others in a few bits, so that the pictures have
// many rows and the check many overlaps: the worst case for both. Prints
// the time per record of each at every size; the figures stay flat when
// both are linear.
//
// usage: qelcheck_scale_bench [--records N]   (default: 1000, 10000, 100000)
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "ConfigCheck.h"
#include "Configuration.h"
#include "RegisterLayout.h"

namespace {

const int kDefaultSizes[] = {1000, 10000, 100000};

// Counts what is written and keeps nothing.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Record i: a field of 1 to 8 bits at an offset that walks the register.
LeafEntry leafOf(int records) {
  LeafEntry leaf;
  leaf.name = "System1:Cfg.X.Q1.R005";
  leaf.element = ".X.Q1.R005";
  leaf.registerPath = ".Q1.R005";
  leaf.read = true;
  leaf.textList = true;
  ParameterRecordState state;
  for (int i = 0; i < records; ++i) {
    RecordEntry entry;
    entry.number = i + 1;
    entry.text = "0,0,12,P" + std::to_string(i) + ",G," + std::to_string(i % 8 + 1) + "," +
                 std::to_string(i * 7 % 32);
    entry.parse = parseParameterRecord(entry.text.c_str(), state, &entry.pieces);
    entry.state = state;
    entry.field = fieldOf(state);
    leaf.records.push_back(std::move(entry));
  }
  return leaf;
}

double secondsOf(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes(std::begin(kDefaultSizes), std::end(kDefaultSizes));
  if (argc == 3 && std::string(argv[1]) == "--records") {
    sizes = {std::atoi(argv[2])};
  } else if (argc != 1) {
    std::cerr << "usage: qelcheck_scale_bench [--records N]" << std::endl;
    return 2;
  }
  NullBuffer nothing;
  std::ostream sink(&nothing);
  DpIdentification ident;
  std::cout << "records   layout us/record   check us/record   rows   findings\n";
  for (int records : sizes) {
    Configuration config;
    config.configName = "Cfg";
    config.canonicalName = "System1:Cfg";
    config.leaves.push_back(leafOf(records));

    auto start = std::chrono::steady_clock::now();
    const RegisterPicture picture = pictureOf(config.leaves.front());
    writeTextLayout(picture, sink);
    const double layout = secondsOf(start);

    start = std::chrono::steady_clock::now();
    size_t findings = 0;
    checkConfiguration(config, ident, [&](const Finding&) { ++findings; });
    const double check = secondsOf(start);

    std::cout << records << "   " << layout * 1e6 / records << "   " << check * 1e6 / records
              << "   " << picture.lanes << "   " << findings << std::endl;
  }
  return 0;
}
