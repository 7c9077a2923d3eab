/*
** Character classes of the scanner and the numeral reader, independent of
** the C locale: bytes 0x80-0xFF have no class.
*/
#ifndef KIV_CTYPE_H
#define KIV_CTYPE_H

#include "object.h"

constexpr int CC_ALPHA = 0;
constexpr int CC_DIGIT = 1;
constexpr int CC_PRINT = 2;
constexpr int CC_SPACE = 3;
constexpr int CC_XDIGIT = 4;

/* 257 entries, indexed by byte value + 1 (entry 0 is END_OF_STREAM). */
KIVI_DDEC(const kiv_byte kivi_ctype_[UCHAR_MAX + 2]);

KIV_INLINE bool testprop(int c, int p) { return (kivi_ctype_[c + 1] & (1 << p)) != 0; }
KIV_INLINE bool lislalpha(int c) { return testprop(c, CC_ALPHA); }
KIV_INLINE bool lislalnum(int c) { return (kivi_ctype_[c + 1] & ((1 << CC_ALPHA) | (1 << CC_DIGIT))) != 0; }
KIV_INLINE bool lisdigit(int c) { return testprop(c, CC_DIGIT); }
KIV_INLINE bool lisspace(int c) { return testprop(c, CC_SPACE); }
KIV_INLINE bool lisprint(int c) { return testprop(c, CC_PRINT); }
KIV_INLINE bool lisxdigit(int c) { return testprop(c, CC_XDIGIT); }
/* Lower case of a letter (only valid for letters and digits). */
KIV_INLINE int ltolower(int c) { return c | ('A' ^ 'a'); }

#endif
