#pragma once

#include <string>
#include <vector>

#include "DumpCounts.h"

class QELConfig;

// The manager's diagnostics: what the receivers, the decoders and ApiLib
// count, written into diagnostic elements where the project defines them.
//
// Manager figures go to "PVSS00qel_<n>.Diagnostics.<name>", beside the
// heartbeat; the figures of one instance to "<instance>.State.Diagnostics.
// <name>" (the tables in Diagnostics.cpp, the kinds in
// docs/configuration.md). Every element is looked up once, when the object
// is made: one that does not exist is passed over for good, without a word,
// so a project without them sees no write and no log line of this; one of
// another kind is reported in one stamped line and passed over too.
class Diagnostics {
 public:
  // The figures are written at most this often: their cost stays per
  // second, not per dump.
  static constexpr long long kWritePeriodMs = 1000;
  static constexpr char kManagerFormat[] = "PVSS00qel_%d.Diagnostics.";
  static constexpr char kInstancePrefix[] = ".State.Diagnostics.";

  // Looks up the elements of manager `managerNumber` and of every receiver
  // of `config`, whose writes it makes. `config` is borrowed and outlives
  // the object. `nowMs` (wall-clock milliseconds) starts the first period.
  // REQUIRES: the loader has made its receivers (after its constructor).
  Diagnostics(QELConfig& config, int managerNumber, long long nowMs);
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Writes the figures that changed, once kWritePeriodMs have passed since
  // the last writing (or since construction); else nothing.
  void tick(long long nowMs);
  // Writes the figures that changed since they were last written; the
  // first writing writes every element found.
  void writeChanged();

  // The elements found and of the right kind, which are written.
  int getElementCount() const { return static_cast<int>(elements_.size()); }

  // The kinds of element, as the project file names them: uint, dyn_uint, time.
  enum class Kind { kUInt, kDynUInt, kTime };
  static const char* kindName(Kind kind);

  // An element's name below "Diagnostics." and its kind's name in a project
  // file, for tools that define the elements (qelcheck skeleton).
  struct ElementName {
    const char* name;
    const char* kind;
  };
  // The manager's elements and an instance's, in table order.
  static std::vector<ElementName> managerElementNames();
  static std::vector<ElementName> instanceElementNames();
  // One reading of a figure, of whichever kind it is.
  struct Reading {
    unsigned int number = 0;
    unsigned int buckets[DecodeTimes::kBucketCount] = {};
    long long seconds = 0;
    int milliseconds = 0;
    bool operator==(const Reading& other) const;
  };

 private:
  // The manager's figures summed over the receivers and decoders.
  struct Totals {
    DumpCounts counts;
    unsigned int parameterWrites = 0;
    unsigned int refusedWrites = 0;
    unsigned int retries = 0;
  };
  struct ManagerFigure {
    const char* name;
    Kind kind;
    Reading (*read)(const Totals&);
  };
  struct InstanceFigure {
    const char* name;
    Kind kind;
    Reading (*read)(const DumpCounts&);
  };
  static const ManagerFigure kManagerFigures[];
  static const InstanceFigure kInstanceFigures[];

  struct Element {
    std::string name;  // the full name a write takes
    Kind kind;
    const ManagerFigure* managerFigure;    // or null
    const InstanceFigure* instanceFigure;  // or null
    const DumpCounts* counts;              // the instance's, for an instance figure
    bool written;
    Reading last;
  };

  // Adds the element named `name` (without config part) when it exists and
  // is of `kind`; says so once when it is of another kind.
  bool find(const std::string& name, Kind kind, Element& element);
  Totals totals() const;
  void write(const Element& element, const Reading& reading);

  QELConfig& config_;
  std::vector<Element> elements_;
  long long lastWriteMs_;
};
