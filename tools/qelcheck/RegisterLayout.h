#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Configuration.h"

// The bit maps of `qelcheck layout`: every register's fields, bits 31 to 0,
// as a text picture or as one self-contained HTML page with an SVG per
// register.

// One field of a register's picture.
struct LayoutField {
  const RecordEntry* record = nullptr;  // borrowed from the configuration
  char key = '?';                       // 'a', 'b', ... in record order
  unsigned int coverage = 0;            // the register bits it reads
  int lane = 0;                         // 0 for the top row; overlapping fields go lower
  bool overlaps = false;  // shares a bit with another field (whole-register views aside)
};

struct RegisterPicture {
  const LeafEntry* leaf = nullptr;  // borrowed
  std::vector<LayoutField> fields;  // the leaf's accepted records, in order
  int lanes = 0;
  unsigned int overlapBits = 0;  // bits read by two fields or more
};

// The picture of one leaf: each field in the first row where it meets no
// other field.
RegisterPicture pictureOf(const LeafEntry& leaf);

// The text picture: a bit ruler, one row of labelled spans per lane, a row
// marking overlapping bits, and one legend line per field.
void writeTextLayout(const RegisterPicture& picture, std::ostream& out);
// The HTML page; `title` names the configuration.
void writeHtmlLayout(const std::vector<RegisterPicture>& pictures, const std::string& title,
                     std::ostream& out);
