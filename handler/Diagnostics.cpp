/*
 * Publishes the counts kept by the receivers, the decoders and the ApiManager as elements of the
 * project. The constructor walks two tables, one of manager figures and one of instance figures,
 * and keeps an Element for each name that exists with the expected kind. tick limits how often
 * writeChanged runs; writeChanged sums the manager figures once, reads each element's figure
 * through its table's function and hands the changed readings to write. The receivers' counts are
 * read in place through pointers taken at construction, so the receivers must exist before this
 * object and stay where they are while it is used.
 */
#include "Diagnostics.h"

#include <cstdio>
#include <iostream>

#include "ApiManager.h"
#include "ConfigParts.h"
#include "LogStamp.h"
#include "Manager.h"
#include "QELConfig.h"
#include "ReceptionDp.h"
#include "RegisterDecoder.h"
#include "ValueTypeCode.h"
#include "Variable.h"

namespace {

// "PVSS00qel_", a number of at most 11 characters and ".Diagnostics.".
constexpr size_t kManagerPrefixRoom = 64;

using Reading = Diagnostics::Reading;

Reading numberOf(unsigned int number) {
  Reading reading;
  reading.number = number;
  return reading;
}

Reading bucketsOf(const DecodeTimes& times) {
  Reading reading;
  for (int i = 0; i < DecodeTimes::kBucketCount; ++i)
    reading.buckets[i] = times.buckets[i];
  return reading;
}

Reading timeOf(const DumpCounts& counts) {
  Reading reading;
  reading.seconds = counts.lastDumpSeconds;
  reading.milliseconds = counts.lastDumpMilliseconds;
  return reading;
}

// Must agree with kindName: find compares the element's type with this code and reports a mismatch
// under that name.
ValueTypeCode codeOf(Diagnostics::Kind kind) {
  switch (kind) {
    case Diagnostics::Kind::kUInt:
      return VTC_UINT;
    case Diagnostics::Kind::kDynUInt:
      return VTC_DYN_UINT;
    case Diagnostics::Kind::kTime:
      return VTC_TIME;
  }
  return VTC_UNSUPPORTED;
}

}  // namespace

// The names are part of the project's interface: docs/configuration.md
// lists them, examples/project.json and qelcheck skeleton --diagnostics
// define them.
const Diagnostics::ManagerFigure Diagnostics::kManagerFigures[] = {
    {"Dumps", Kind::kUInt, [](const Totals& t) { return numberOf(t.counts.dumps); }},
    {"SubscribedDumps", Kind::kUInt,
     [](const Totals& t) { return numberOf(t.counts.subscribedDumps); }},
    {"RecordsUnpacked", Kind::kUInt,
     [](const Totals& t) { return numberOf(t.counts.recordsUnpacked); }},
    {"RecordsSkipped", Kind::kUInt,
     [](const Totals& t) { return numberOf(t.counts.recordsSkipped); }},
    {"RegisterWrites", Kind::kUInt,
     [](const Totals& t) { return numberOf(t.counts.registerWrites); }},
    {"ParameterWrites", Kind::kUInt, [](const Totals& t) { return numberOf(t.parameterWrites); }},
    {"RefusedWrites", Kind::kUInt, [](const Totals& t) { return numberOf(t.refusedWrites); }},
    {"Retries", Kind::kUInt, [](const Totals& t) { return numberOf(t.retries); }},
    {"DecodeTimeLast", Kind::kUInt,
     [](const Totals& t) { return numberOf(t.counts.decodeTimes.lastUs); }},
    {"DecodeTimeMax", Kind::kUInt,
     [](const Totals& t) { return numberOf(t.counts.decodeTimes.maxUs); }},
    {"DecodeTimeHistogram", Kind::kDynUInt,
     [](const Totals& t) { return bucketsOf(t.counts.decodeTimes); }},
};

// Table order is the order in which an instance's elements are looked up and written. The lambdas
// capture nothing, which lets them convert to the plain function pointer in `read`; the elements
// keep pointers to these entries.
const Diagnostics::InstanceFigure Diagnostics::kInstanceFigures[] = {
    {"Dumps", Kind::kUInt, [](const DumpCounts& c) { return numberOf(c.dumps); }},
    {"SubscribedDumps", Kind::kUInt,
     [](const DumpCounts& c) { return numberOf(c.subscribedDumps); }},
    {"RecordsUnpacked", Kind::kUInt,
     [](const DumpCounts& c) { return numberOf(c.recordsUnpacked); }},
    {"RecordsSkipped", Kind::kUInt, [](const DumpCounts& c) { return numberOf(c.recordsSkipped); }},
    {"LastDump", Kind::kTime, [](const DumpCounts& c) { return timeOf(c); }},
};

const char* Diagnostics::kindName(Kind kind) {
  switch (kind) {
    case Kind::kUInt:
      return "uint";
    case Kind::kDynUInt:
      return "dyn_uint";
    case Kind::kTime:
      return "time";
  }
  return "";
}

std::vector<Diagnostics::ElementName> Diagnostics::managerElementNames() {
  std::vector<ElementName> names;
  for (const ManagerFigure& figure : kManagerFigures)
    names.push_back(ElementName{figure.name, kindName(figure.kind)});
  return names;
}

std::vector<Diagnostics::ElementName> Diagnostics::instanceElementNames() {
  std::vector<ElementName> names;
  for (const InstanceFigure& figure : kInstanceFigures)
    names.push_back(ElementName{figure.name, kindName(figure.kind)});
  return names;
}

// Compares the fields of all kinds, so it needs no kind argument: a reading sets the fields of its
// own kind, and the others keep their zero defaults on both sides.
bool Diagnostics::Reading::operator==(const Reading& other) const {
  for (int i = 0; i < DecodeTimes::kBucketCount; ++i) {
    if (buckets[i] != other.buckets[i])
      return false;
  }
  return number == other.number && seconds == other.seconds && milliseconds == other.milliseconds;
}

Diagnostics::Diagnostics(QELConfig& config, int managerNumber, long long nowMs)
    : config_(config), lastWriteMs_(nowMs) {
  char prefix[kManagerPrefixRoom];
  std::snprintf(prefix, sizeof prefix, kManagerFormat, managerNumber);
  for (const ManagerFigure& figure : kManagerFigures) {
    Element element{};
    element.managerFigure = &figure;
    if (find(prefix + std::string(figure.name), figure.kind, element))
      elements_.push_back(element);
  }
  for (int i = 0; i < config_.getReceiverCount(); ++i) {
    const ReceptionDp* receiver = config_.getReceiver(i);
    for (const InstanceFigure& figure : kInstanceFigures) {
      Element element{};
      element.instanceFigure = &figure;
      // The address of the receiver's own counts, not a copy, so a later writing sees the
      // deliveries made since.
      element.counts = &receiver->getCounts();
      if (find(receiver->getDpName() + std::string(kInstancePrefix) + figure.name, figure.kind,
               element))
        elements_.push_back(element);
    }
  }
}

// Sets the name and kind of `element` on success and leaves it untouched otherwise; the caller
// fills in the figure and the counts.
bool Diagnostics::find(const std::string& name, Kind kind, Element& element) {
  DpIdentifier id;
  if (Manager::getId(name.c_str(), id) == 0)
    return false;
  if (config_.typeCodeOf(id, name.c_str()) != codeOf(kind)) {
    printHandlerStamp();
    std::cout << "*** Diagnostic element " << name << " is not a " << kindName(kind)
              << ", not written" << std::endl;
    return false;
  }
  // The lookup and the type check took the bare name; a write needs the config part as well, so it
  // is appended only now.
  element.name = name + kOriginalValue;
  element.kind = kind;
  return true;
}

void Diagnostics::tick(long long nowMs) {
  // With lastWriteMs_ at 5000, a call at 5999 does nothing and one at 6000 writes.
  if (elements_.empty() || nowMs - lastWriteMs_ < kWritePeriodMs)
    return;
  // The period starts again even when writeChanged then finds no figure changed.
  lastWriteMs_ = nowMs;
  writeChanged();
}

// Sums afresh on each call, so nothing is carried over between writings. The time of the last dump
// stays 0 in the result, as no manager figure reads it.
Diagnostics::Totals Diagnostics::totals() const {
  Totals t;
  DumpCounts& sum = t.counts;
  long long lastEndNs = 0;
  for (int i = 0; i < config_.getReceiverCount(); ++i) {
    const DumpCounts& c = config_.getReceiver(i)->getCounts();
    sum.dumps += c.dumps;
    sum.subscribedDumps += c.subscribedDumps;
    sum.recordsUnpacked += c.recordsUnpacked;
    sum.recordsSkipped += c.recordsSkipped;
    sum.registerWrites += c.registerWrites;
    // The longest time is a maximum over the receivers, not a sum.
    if (c.decodeTimes.maxUs > sum.decodeTimes.maxUs)
      sum.decodeTimes.maxUs = c.decodeTimes.maxUs;
    for (int b = 0; b < DecodeTimes::kBucketCount; ++b)
      sum.decodeTimes.buckets[b] += c.decodeTimes.buckets[b];
    // A receiver without a delivery is passed over, so its zero lastUs cannot pass for the latest
    // time. With deliveries that ended at 900 and 700 ns and took 40 and 15 us, the result is 40;
    // on equal ends the later receiver in the list wins.
    if (c.dumps + c.subscribedDumps > 0 && c.lastDumpEndNs >= lastEndNs) {
      lastEndNs = c.lastDumpEndNs;
      sum.decodeTimes.lastUs = c.decodeTimes.lastUs;
    }
  }
  for (int i = 0; i < config_.getDecoderCount(); ++i)
    t.parameterWrites += config_.getDecoder(i)->getParameterWrites();
  // Without a manager both figures stay 0.
  if (const ApiManager* manager = config_.getManager()) {
    // The uint elements take the low 32 bits, as every count here wraps.
    t.refusedWrites = static_cast<unsigned int>(manager->getRefusedWrites());
    t.retries = static_cast<unsigned int>(manager->getWriteRetries());
  }
  return t;
}

// Leaves lastWriteMs_ alone, so a direct call does not put off the next tick.
void Diagnostics::writeChanged() {
  if (elements_.empty())
    return;
  // Taken once for the whole round, so that the manager figures written together come from the
  // same sums.
  const Totals t = totals();
  for (Element& element : elements_) {
    const Reading reading = element.managerFigure != nullptr
                                ? element.managerFigure->read(t)
                                : element.instanceFigure->read(*element.counts);
    // A reading of zeros equals the initial `last`; without `written`, a figure still at 0 would
    // be missing from the first writing.
    if (element.written && reading == element.last)
      continue;
    write(element, reading);
    element.written = true;
    element.last = reading;
  }
}

void Diagnostics::write(const Element& element, const Reading& reading) {
  switch (element.kind) {
    case Kind::kUInt:
      config_.dpSet(element.name.c_str(), UIntegerVar(reading.number));
      break;
    case Kind::kDynUInt: {
      // The element takes the whole list, so a change in one bucket rewrites all six counts: one
      // for each of the five bounds and one for the times at or above the last bound.
      DynVar buckets(UINTEGER_VAR);
      for (unsigned int count : reading.buckets)
        buckets.append(UIntegerVar(count));
      config_.dpSet(element.name.c_str(), buckets);
      break;
    }
    case Kind::kTime:
      config_.dpSet(element.name.c_str(), TimeVar(PVSSTime(reading.seconds, reading.milliseconds)));
      break;
  }
}
