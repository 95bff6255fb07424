#include "PeerText.h"

namespace {

constexpr char kCutMark[] = "...";

// The escaped form of one byte into `out` (at most 4 bytes); its length.
size_t escapeByte(unsigned char c, char* out) {
  static const char kHex[] = "0123456789abcdef";
  char letter = 0;
  switch (c) {
    case '\\':
      letter = '\\';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    default:
      break;
  }
  if (letter != 0) {
    out[0] = '\\';
    out[1] = letter;
    return 2;
  }
  // Bytes of 0x80 and above are escaped as well: some terminals take a
  // lone 0x9b as the start of a control sequence.
  if (c >= 0x20 && c < 0x7f) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[c >> 4];
  out[3] = kHex[c & 0xf];
  return 4;
}

}  // namespace

std::string escapePeerText(const std::string& text) {
  std::string out;
  out.reserve(text.size() < kMaxLoggedPeerText ? text.size() : kMaxLoggedPeerText);
  for (unsigned char c : text) {
    char piece[4];
    size_t n = escapeByte(c, piece);
    if (out.size() + n > kMaxLoggedPeerText)
      return out + kCutMark;
    out.append(piece, n);
  }
  return out;
}
