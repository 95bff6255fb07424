#pragma once

#include <vector>

#include "DpObject.h"
#include "ElementItem.h"
#include "ParameterRecord.h"

// Watches one register of one instance datapoint, its settings and its
// readings element, and on every delivered value writes each configured bit
// field into its parameter element. One decoder per configuration leaf and
// instance; it lives until the process ends.
class RegisterDecoder : public DpObject {
 public:
  // Who reports records that the decoder refuses. The records of a leaf are
  // the same for every instance, so the loader lets one decoder per leaf
  // report them; names too long for this instance are always reported.
  enum class Refusals { kReport, kQuiet };

  // `records`: `recordCount` NUL-terminated texts packed one after the
  // other, as ElementItem::getTextList gives them; borrowed during the call.
  // `configElement`: the leaf's element name, beginning with '.'; the
  // register path is the text from its second '.' on. Every accepted record
  // adds one field and subscribes once to ".Register.Settings<path>" and
  // once to ".Register.Readings<path>". Without a second '.' there is no
  // register path: no subscription, so the decoder never decodes.
  // Refused with one stamped log line each, the rest going on as usual:
  // - a record over ParameterRecordState::kMaxRecordLength characters or with a group or
  //   parameter over 31 characters: no field, no subscriptions, the parse
  //   state unchanged (reported as `refusals` says);
  // - register element names over the 255-character limit for this
  //   instance: no subscriptions at all;
  // - a record whose parameter element name is over that limit: no field,
  //   no subscriptions.
  // - the records past the first kMaxLeafRecords of the list: one line for
  //   all of them (reported as `refusals` says).
  RegisterDecoder(const char* instanceDpName, ApiManager* manager, const char* records,
                  int recordCount, const char* configElement,
                  Refusals refusals = Refusals::kReport);
  // Releases the fields and the DpObject part. Its subscriptions are not
  // ended: nothing destroys a decoder while the process runs.
  ~RegisterDecoder() override;

  // Decodes the delivered value (read once as unsigned 32 bits, whichever
  // element delivered it) into every field, in list order, under the lock.
  void onValue(ElementItem* item) override;

  // The mask of a bit count; see ::fieldMask in ParameterRecord.h.
  static unsigned int fieldMask(int bitCount) { return ::fieldMask(bitCount); }

  // The first field, or null. Borrowed; the list is fixed after construction.
  const ParameterField* getFields() const { return fields_.empty() ? nullptr : &fields_.front(); }
  // Deliveries decoded so far (each decodes every field).
  long getDecodeCount() const { return decodeCount_; }
  // Parameter writes the platform accepted so far; wraps modulo 2^32.
  unsigned int getParameterWrites() const { return parameterWrites_; }

 private:
  struct FieldWriter;

  // The fields in list order, linked once all are in.
  std::vector<ParameterField> fields_;
  // What a delivery needs of the fields that write, in list order and in
  // one block of their own: every delivery walks all of them.
  std::vector<FieldWriter> writers_;
  long decodeCount_ = 0;
  unsigned int parameterWrites_ = 0;
};
