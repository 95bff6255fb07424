#include "RegisterLayout.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "LayoutColours.h"

namespace {

constexpr int kRegisterBits = 32;
constexpr int kTextCellWidth = 3;  // characters per bit in the text picture
constexpr int kTextIndent = 4;
// SVG geometry, in pixels.
constexpr int kSvgCell = 28;
constexpr int kSvgMargin = 12;
constexpr int kSvgRulerHeight = 18;
constexpr int kSvgLaneHeight = 34;
constexpr int kSvgOverlapHeight = 8;

// The kind a field writes ("uint"), or "none".
std::string typeName(int valueType) {
  const std::string kind = parameterKindName(valueType);
  return kind.empty() ? "none" : kind;
}

// "Group1.Param1 uint, 8 bits at 4 (bits 11..4); record 1: 4101,0,12,...".
std::string describe(const LayoutField& f) {
  const ParameterField& field = f.record->field;
  const int width = fieldWidth(field);
  std::string text = f.record->parameterName() + " " + typeName(field.valueType) + ", " +
                     std::to_string(width) + " bit" + (width > 1 ? "s" : "") + " at " +
                     std::to_string(effectiveOffset(field.bitOffset)) + " (" +
                     bitRangeText(f.coverage) + ")";
  if (fieldWriteOf(field.valueType) == FieldWrite::kInt && width < kRegisterBits)
    text += ", not sign-extended";
  if (f.overlaps)
    text += ", overlaps";
  return text + "; record " + std::to_string(f.record->number) + ": " + f.record->text;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t utf8SequenceAt(const std::string& text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned int lowest = 0;  // the smallest code point of that length: no overlong forms
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size())
    return 0;
  unsigned int code = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80)
      return 0;
    code = code << 6 | (c & 0x3Fu);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return code >= lowest && code <= 0x10FFFF && !surrogate ? length : 0;
}

// Escaped for XML text and attributes. Record texts come from the
// configuration as bytes: a byte that is not part of well-formed UTF-8 or a
// control character would make the page ill-formed, so it shows as '?'.
std::string xmlEscape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t length = utf8SequenceAt(text, i);
      if (length == 0) {
        out += '?';
      } else {
        out.append(text, i, length);
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
          out += "?";
        else
          out += c;
    }
  }
  return out;
}

std::string registerTitle(const LeafEntry& leaf) {
  if (!leaf.hasRegisterPath())
    return leaf.label() + " (no register path)";
  return leaf.label() + " -> .Register.Readings" + leaf.registerPath;
}

void writeSvg(const RegisterPicture& picture, std::ostream& out) {
  const int lanes = std::max(picture.lanes, 1);
  const int width = 2 * kSvgMargin + kRegisterBits * kSvgCell;
  const int lanesTop = kSvgMargin + kSvgRulerHeight;
  const int overlapTop = lanesTop + lanes * kSvgLaneHeight + 2;
  const int height = overlapTop + kSvgOverlapHeight + kSvgMargin;
  auto xOf = [](int bit) { return kSvgMargin + (kRegisterBits - 1 - bit) * kSvgCell; };

  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" role=\"img\">\n";
  out << "<title>" << xmlEscape(registerTitle(*picture.leaf)) << "</title>\n";
  for (int bit = kRegisterBits - 1; bit >= 0; --bit) {
    out << "<text class=\"bit\" x=\"" << xOf(bit) + kSvgCell / 2 << "\" y=\""
        << kSvgMargin + kSvgRulerHeight - 5 << "\">" << bit << "</text>\n";
    out << "<rect class=\"cell\" x=\"" << xOf(bit) << "\" y=\"" << lanesTop << "\" width=\""
        << kSvgCell << "\" height=\"" << lanes * kSvgLaneHeight << "\"/>\n";
  }
  for (const LayoutField& f : picture.fields) {
    const int high = highestBit(f.coverage);
    const int low = lowestBit(f.coverage);
    const int x = xOf(high) + 1;
    const int y = lanesTop + f.lane * kSvgLaneHeight + 2;
    const int w = (high - low + 1) * kSvgCell - 2;
    const int h = kSvgLaneHeight - 4;
    const std::string label = std::string(1, f.key) + " " + f.record->field.parameter;
    out << "<g class=\"field\">\n<title>" << xmlEscape(describe(f)) << "</title>\n";
    out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
        << "\" rx=\"3\" fill=\"" << typeColour(f.record->field.valueType) << "\""
        << (f.overlaps ? " class=\"overlapping\"" : "") << "/>\n";
    // A label that does not fit its span shows the key only; the hover text
    // has the rest.
    const bool fits = static_cast<int>(label.size()) * 7 < w;
    out << "<text class=\"label\" x=\"" << x + w / 2 << "\" y=\"" << y + h / 2 + 4 << "\">"
        << xmlEscape(fits ? label : std::string(1, f.key)) << "</text>\n</g>\n";
  }
  for (int bit = kRegisterBits - 1; bit >= 0; --bit) {
    if (!((picture.overlapBits >> bit) & 1u))
      continue;
    out << "<rect class=\"overlap\" x=\"" << xOf(bit) << "\" y=\"" << overlapTop << "\" width=\""
        << kSvgCell << "\" height=\"" << kSvgOverlapHeight << "\"><title>bit " << bit
        << " is read by more than one field</title></rect>\n";
  }
  out << "</svg>\n";
}

}  // namespace

RegisterPicture pictureOf(const LeafEntry& leaf) {
  RegisterPicture picture;
  picture.leaf = &leaf;
  std::vector<unsigned int> laneBits;
  // A field takes the first row it meets no field in. A row's bits only
  // grow, so the rows that one run of bits meets stay met: each run (a
  // register has at most 528) goes on searching where it stopped, and
  // finding the rows costs time in step with the fields, not with fields
  // times rows.
  std::unordered_map<unsigned int, size_t> searchFrom;
  int covering[kRegisterBits] = {};  // per bit, the fields over it, whole-register views aside
  char key = 'a';
  for (const RecordEntry& record : leaf.records) {
    if (!record.accepted())
      continue;
    LayoutField f;
    f.record = &record;
    f.key = key;
    // Keys run a..z, then A..Z, then repeat: a leaf may hold any number of records.
    key = key == 'z' ? 'A' : key == 'Z' ? 'a' : static_cast<char>(key + 1);
    f.coverage = fieldCoverage(record.field);
    size_t& lane = searchFrom[f.coverage];
    while (lane < laneBits.size() && (laneBits[lane] & f.coverage) != 0)
      ++lane;
    if (lane == laneBits.size())
      laneBits.push_back(0);
    laneBits[lane] |= f.coverage;
    f.lane = static_cast<int>(lane);
    ++lane;  // the row holds this run now
    if (sharedBits(f.coverage, f.coverage) != 0) {
      for (int bit = 0; bit < kRegisterBits; ++bit)
        covering[bit] += static_cast<int>((f.coverage >> bit) & 1u);
    }
    picture.fields.push_back(f);
  }
  picture.lanes = static_cast<int>(laneBits.size());
  // Overlaps as the check counts them: bits under two fields or more, and
  // the fields over such a bit.
  for (int bit = 0; bit < kRegisterBits; ++bit) {
    if (covering[bit] > 1)
      picture.overlapBits |= 1u << bit;
  }
  for (LayoutField& f : picture.fields) {
    // Not sharedBits with the marks: with every bit marked they would read
    // as a whole-register view.
    f.overlaps = sharedBits(f.coverage, f.coverage) != 0 && (f.coverage & picture.overlapBits) != 0;
  }
  return picture;
}

void writeTextLayout(const RegisterPicture& picture, std::ostream& out) {
  const std::string indent(kTextIndent, ' ');
  const int columns = kRegisterBits * kTextCellWidth;
  out << registerTitle(*picture.leaf) << '\n';
  // Bit numbers over every fourth bit and bit 0, right-aligned in their cell.
  std::string ruler(static_cast<size_t>(columns), ' ');
  for (int bit = kRegisterBits - 1; bit >= 0; --bit) {
    if (bit % 4 != 3 && bit != 0)
      continue;
    const std::string number = std::to_string(bit);
    const int cellEnd = (kRegisterBits - bit) * kTextCellWidth;
    ruler.replace(static_cast<size_t>(cellEnd - static_cast<int>(number.size()) - 1), number.size(),
                  number);
  }
  ruler.erase(ruler.find_last_not_of(' ') + 1);
  out << indent << ruler << '\n';
  if (picture.fields.empty())
    out << indent << std::string(static_cast<size_t>(columns), '.') << '\n';
  // Each row from its own fields only: a walk over every field per row
  // would cost fields times rows.
  std::vector<std::vector<const LayoutField*>> rows(static_cast<size_t>(picture.lanes));
  for (const LayoutField& f : picture.fields)
    rows[static_cast<size_t>(f.lane)].push_back(&f);
  for (const std::vector<const LayoutField*>& lane : rows) {
    std::string row(static_cast<size_t>(columns), '.');
    for (const LayoutField* each : lane) {
      const LayoutField& f = *each;
      const int begin = (kRegisterBits - 1 - highestBit(f.coverage)) * kTextCellWidth;
      const int end = (kRegisterBits - lowestBit(f.coverage)) * kTextCellWidth;  // past the span
      const int width = end - begin;
      std::string span(static_cast<size_t>(width), '-');
      span.front() = '[';
      span.back() = ']';
      const ParameterField& field = f.record->field;
      std::string label = std::string(1, f.key) + " " + field.parameter + " " +
                          typeName(field.valueType) + "/" + std::to_string(fieldWidth(field));
      if (static_cast<int>(label.size()) > width - 2)
        label = std::string(1, f.key) + " " + field.parameter;
      if (static_cast<int>(label.size()) > width - 2)
        label = std::string(1, f.key);
      span.replace(1, label.size(), label);
      row.replace(static_cast<size_t>(begin), span.size(), span);
    }
    out << indent << row << '\n';
  }
  if (picture.overlapBits != 0) {
    std::string row(static_cast<size_t>(columns), ' ');
    for (int bit = 0; bit < kRegisterBits; ++bit) {
      if ((picture.overlapBits >> bit) & 1u) {
        const size_t begin = static_cast<size_t>((kRegisterBits - 1 - bit) * kTextCellWidth);
        row.replace(begin, kTextCellWidth, std::string(kTextCellWidth, '!'));
      }
    }
    out << indent << row << "  overlap\n";
  }
  for (const LayoutField& f : picture.fields)
    out << indent << f.key << "  " << describe(f) << '\n';
}

void writeHtmlLayout(const std::vector<RegisterPicture>& pictures, const std::string& title,
                     std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>"
      << xmlEscape(title) << "</title>\n"
      << "<style>\n"
         "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
         "section { margin-bottom: 2.5em; }\n"
         "svg text { font-family: monospace; font-size: 11px; text-anchor: middle; }\n"
         "svg text.label { fill: #fff; font-weight: bold; pointer-events: none; }\n"
         "svg rect.cell { fill: none; stroke: #ddd; }\n"
         "svg rect.overlapping { stroke: "
      << kOverlapColour
      << "; stroke-width: 2; }\n"
         "svg rect.overlap { fill: "
      << kOverlapColour
      << "; }\n"
         "svg g.field:hover rect { opacity: 0.8; }\n"
         "table { border-collapse: collapse; font-size: 13px; }\n"
         "td, th { border: 1px solid #ccc; padding: 2px 6px; text-align: left; }\n"
         ".swatch { display: inline-block; width: 1em; height: 1em; vertical-align: middle; }\n"
         "</style>\n</head>\n<body>\n<h1>"
      << xmlEscape(title) << "</h1>\n<p>Value types: ";
  const int types[] = {1, 6, 8, 12, 0};
  for (int type : types) {
    out << "<span class=\"swatch\" style=\"background: " << typeColour(type) << "\"></span> "
        << typeName(type) << " ";
  }
  out << "<span class=\"swatch\" style=\"background: " << kOverlapColour
      << "\"></span> overlapping bits</p>\n";
  for (const RegisterPicture& picture : pictures) {
    out << "<section>\n<h2>" << xmlEscape(registerTitle(*picture.leaf)) << "</h2>\n";
    writeSvg(picture, out);
    if (!picture.fields.empty()) {
      out << "<table>\n<tr><th>key</th><th>field</th></tr>\n";
      for (const LayoutField& f : picture.fields)
        out << "<tr><td>" << f.key << "</td><td>" << xmlEscape(describe(f)) << "</td></tr>\n";
      out << "</table>\n";
    }
    out << "</section>\n";
  }
  out << "</body>\n</html>\n";
}
