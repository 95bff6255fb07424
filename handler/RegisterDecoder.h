#pragma once

#include "DpObject.h"
#include "ElementItem.h"

// One parsed parameter record: a bit field of a register and the parameter
// element it is written to, under ".Parameter.Readings.<group>.<parameter>".
struct ParameterField {
  static constexpr int kMaxNameLength = 31;  // group and parameter texts

  int bitOffset = 0;  // lowest bit of the field; taken modulo 32
  int bitCount = 0;   // width; see RegisterDecoder::fieldMask
  int valueType = 0;  // ValueTypeCode of the element: 1, 6, 8 or 12 write, others do not
  char group[kMaxNameLength + 1] = "";
  char parameter[kMaxNameLength + 1] = "";
  ParameterField* nextField = nullptr;  // the next record of the same decoder
};

// The seven fields of a parameter record, in record order. A leaf's records
// are parsed one after the other into one state: a field that a record does
// not set keeps what the previous record of the leaf left.
struct ParameterRecordState {
  static constexpr int kMaxRecordLength = 51;  // longest record of the format

  int address = 0;  // field 0; has no effect on decoding
  int spare = 0;    // field 1; has no effect
  int valueType = 0;
  char parameter[ParameterField::kMaxNameLength + 1] = "";
  char group[ParameterField::kMaxNameLength + 1] = "";
  int bitCount = 0;
  int bitOffset = 0;
};

enum class RecordParse {
  kParsed,       // the state holds the record's fields
  kTooLong,      // the record is over kMaxRecordLength characters; state unchanged
  kNameTooLong,  // a group or parameter text is over 31 characters; state unchanged
};

// Parses one record, "address,spare,valueType,parameter,group,bitCount,
// bitOffset", into `state`. Seven passes over the text: while a comma is
// left, passes 0 to 5 take the piece before it as field 0 to 5 and pass 6
// drops it; once none is left, the rest is read as field 6. So with fewer
// than six commas the fields in between keep their carried-over values, and
// with seven or more the offset keeps its carried-over value. Numbers read
// as readDecimal() does; texts are taken verbatim, blanks included. A
// refused record (see RecordParse) leaves the state as it was.
RecordParse parseParameterRecord(const char* record, ParameterRecordState& state);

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
  // Leaves of any number of records are accepted; the list has no fixed room.
  RegisterDecoder(const char* instanceDpName, ApiManager* manager, const char* records,
                  int recordCount, const char* configElement,
                  Refusals refusals = Refusals::kReport);
  // Releases the fields and the DpObject part. Its subscriptions are not
  // ended: nothing destroys a decoder while the process runs.
  ~RegisterDecoder() override;

  // Decodes the delivered value (read once as unsigned 32 bits, whichever
  // element delivered it) into every field, in list order, under the lock.
  void onValue(ElementItem* item) override;

  // 1 for a count of 1 or less, the n low bits for 2 to 31, all 32 bits for
  // 32 or more.
  static unsigned int fieldMask(int bitCount);

  // The first field, or null. Borrowed; the list is fixed after construction.
  const ParameterField* getFields() const { return fields_; }
  // Deliveries decoded so far (each decodes every field).
  long getDecodeCount() const { return decodeCount_; }

 private:
  ParameterField* fields_ = nullptr;
  long decodeCount_ = 0;
};
