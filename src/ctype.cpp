/*
** The character-class table.
*/
#include "ctype.h"

namespace {
// Computes at compile time the table behind the inline tests of ctype.h: each byte's classes
// become a bit mask from fixed ASCII ranges, stored one slot up so that index c + 1 also works for
// -1.
constexpr kiv_byte classes(int c) {
  kiv_byte r = 0;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') r |= 1 << CC_ALPHA;
  if (c >= '0' && c <= '9') r |= 1 << CC_DIGIT;
  if (c >= 0x20 && c <= 0x7E) r |= 1 << CC_PRINT;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) r |= 1 << CC_SPACE;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) r |= 1 << CC_XDIGIT;
  return r;
}
struct Table {
  kiv_byte v[UCHAR_MAX + 2];
  constexpr Table() : v() {
    v[0] = 0; /* END_OF_STREAM */
    // An int counter can pass UCHAR_MAX and end the loop; 'A' (65) lands in v[66] as 1 | 4 | 16 =
    // 21.
    for (int c = 0; c <= UCHAR_MAX; c++) v[c + 1] = classes(c);
  }
};
constexpr Table table;
}  // namespace

// The sixteen R16 groups cover entries 0 to 255, so entry 256, for byte 0xFF, is added by itself.
KIVI_DDEF const kiv_byte kivi_ctype_[UCHAR_MAX + 2] = {
#define R16(b) table.v[b], table.v[b + 1], table.v[b + 2], table.v[b + 3], table.v[b + 4], \
    table.v[b + 5], table.v[b + 6], table.v[b + 7], table.v[b + 8], table.v[b + 9],     \
    table.v[b + 10], table.v[b + 11], table.v[b + 12], table.v[b + 13], table.v[b + 14], \
    table.v[b + 15]
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
    table.v[256]
#undef R16
};
