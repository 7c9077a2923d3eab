/*
** UTF-8 library: encoding code points, decoding them, counting characters,
** iterating over them and turning character counts into byte positions.
** Strings are plain bytes; these functions read them as UTF-8.  Strict
** mode (the default) accepts Unicode scalar values only (up to 0x10FFFF,
** no surrogates); lax mode accepts the old six-byte form up to 0x7FFFFFFF.
** Overlong encodings are rejected in both.  Everything goes through the
** public API and the auxiliary library.
*/
#include <limits.h>
#include <stdint.h>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

/* A code point: 31 bits at most, so 32 unsigned bits hold every value and
** every intermediate of the decoder. */
typedef uint32_t utfint;

static constexpr utfint UTF_MAX_LAX = 0x7FFFFFFFu;
static constexpr utfint UTF_MAX_STRICT = 0x10FFFFu;

/* The longest sequence has one first byte and five continuation bytes. */
static constexpr int UTF_MAX_CONT = 5;

/* One byte sequence of a valid string, as a pattern of the string library:
** a first byte (ASCII or a lead byte) and any continuation bytes. */
static const char UTF8_PATTERN[] = "[\0-\x7F\xC2-\xFD][\x80-\xBF]*";

static inline bool iscont(unsigned char c) { return (c & 0xC0) == 0x80; }
static inline bool iscontp(const char *p) { return iscont((unsigned char)*p); }

/* A position relative to the string: negative counts from its end, and
** one before the start becomes 0. */
static kiv_Integer u_posrelat(kiv_Integer pos, size_t len) {
  if (pos >= 0) return pos;
  if (0u - (size_t)pos > len) return 0;
  return (kiv_Integer)len + pos + 1;
}

/* Decodes the sequence at s.  Returns the position after it and stores the
** code point in *val (when val is not null), or returns null for an
** invalid sequence.  s must be zero-terminated: the terminator is not a
** continuation byte, so a truncated sequence stops there. */
static const char *utf8_decode(const char *s, utfint *val, bool strict) {
  /* Smallest code point that needs k continuation bytes (overlong test);
  ** no first byte may be a continuation byte, so k = 0 has no valid value
  ** beyond the ASCII range handled first. */
  static const utfint limits[UTF_MAX_CONT + 1] = {~(utfint)0, 0x80, 0x800, 0x10000u,
                                                  0x200000u, 0x4000000u};
  utfint c = (unsigned char)s[0];
  utfint res = 0;
  if (c < 0x80) {
    res = c;
  } else {
    int count = 0; /* continuation bytes read */
    for (; c & 0x40; c <<= 1) { /* one more byte for each leading 1 after the first */
      unsigned char cc = (unsigned char)s[count + 1];
      if (!iscont(cc)) return nullptr;
      res = (res << 6) | (cc & 0x3F);
      count++;
      if (count > UTF_MAX_CONT) return nullptr; /* also keeps the shift below small */
    }
    res |= (c & 0x7F) << (count * 5); /* the payload bits of the first byte */
    if (res > UTF_MAX_LAX || res < limits[count]) return nullptr;
    s += count;
  }
  if (strict && (res > UTF_MAX_STRICT || (0xD800u <= res && res <= 0xDFFFu))) return nullptr;
  if (val != nullptr) *val = res;
  return s + 1;
}

/* utf8.len(s [, i [, j [, lax]]]): the number of sequences starting
** between bytes i and j, or fail and the position of the first invalid
** one. */
static int utflen(kiv_Thread *L) {
  size_t len;
  const char *s = kivL_checklstring(L, 1, &len);
  kiv_Integer posi = u_posrelat(kivL_optinteger(L, 2, 1), len);
  kiv_Integer posj = u_posrelat(kivL_optinteger(L, 3, -1), len);
  bool lax = kiv_toboolean(L, 4);
  kivL_argcheck(L, 1 <= posi && --posi <= (kiv_Integer)len, 2, "initial position out of bounds");
  kivL_argcheck(L, --posj < (kiv_Integer)len, 3, "final position out of bounds");
  kiv_Integer n = 0;
  while (posi <= posj) {
    const char *s1 = utf8_decode(s + posi, nullptr, !lax);
    if (s1 == nullptr) { /* invalid sequence */
      kivL_pushfail(L);
      kiv_pushinteger(L, posi + 1);
      return 2;
    }
    posi = s1 - s;
    n++;
  }
  kiv_pushinteger(L, n);
  return 1;
}

/* utf8.codepoint(s [, i [, j [, lax]]]): the code points of every
** sequence that starts between bytes i and j. */
static int codepoint(kiv_Thread *L) {
  size_t len;
  const char *s = kivL_checklstring(L, 1, &len);
  kiv_Integer posi = u_posrelat(kivL_optinteger(L, 2, 1), len);
  kiv_Integer pose = u_posrelat(kivL_optinteger(L, 3, posi), len);
  bool lax = kiv_toboolean(L, 4);
  kivL_argcheck(L, posi >= 1, 2, "out of bounds");
  kivL_argcheck(L, pose <= (kiv_Integer)len, 3, "out of bounds");
  if (posi > pose) return 0;
  if (pose - posi >= INT_MAX) kivL_error(L, "string slice too long"); /* results are counted in an int */
  int n = (int)(pose - posi) + 1; /* at most one result per byte */
  kivL_checkstack(L, n, "string slice too long");
  n = 0;
  const char *se = s + pose;
  for (s += posi - 1; s < se;) {
    utfint code = 0; /* set by every successful decode */
    s = utf8_decode(s, &code, !lax);
    if (s == nullptr) kivL_error(L, "invalid UTF-8 code");
    kiv_pushinteger(L, code);
    n++;
  }
  return n;
}

/* Pushes the encoding of the code point in argument arg. */
static void pushutfchar(kiv_Thread *L, int arg) {
  kiv_Unsigned code = (kiv_Unsigned)kivL_checkinteger(L, arg);
  kivL_argcheck(L, code <= UTF_MAX_LAX, arg, "value out of range");
  kiv_pushfstring(L, "%U", (long)code);
}

/* utf8.char(...): the concatenated encodings of its arguments. */
static int utfchar(kiv_Thread *L) {
  int n = kiv_gettop(L);
  if (n == 1) {
    pushutfchar(L, 1);
    return 1;
  }
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  for (int i = 1; i <= n; i++) {
    pushutfchar(L, i);
    kivL_addvalue(&b);
  }
  kivL_pushresult(&b);
  return 1;
}

/* utf8.offset(s, n [, i]): the byte position where the n-th character
** counted from byte i starts (n = 0: the start of the character holding
** byte i), or fail. */
static int byteoffset(kiv_Thread *L) {
  size_t len;
  const char *s = kivL_checklstring(L, 1, &len);
  kiv_Integer n = kivL_checkinteger(L, 2);
  kiv_Integer posi = (n >= 0) ? 1 : (kiv_Integer)len + 1;
  posi = u_posrelat(kivL_optinteger(L, 3, posi), len);
  kivL_argcheck(L, 1 <= posi && --posi <= (kiv_Integer)len, 3, "position out of bounds");
  if (n == 0) {
    while (posi > 0 && iscontp(s + posi)) posi--;
  } else {
    /* s[len] is the terminating zero, never a continuation byte */
    if (iscontp(s + posi)) kivL_error(L, "initial position is a continuation byte");
    if (n < 0) {
      while (n < 0 && posi > 0) { /* move back */
        do {
          posi--;
        } while (posi > 0 && iscontp(s + posi));
        n++;
      }
    } else {
      n--; /* the character at posi is the first */
      while (n > 0 && posi < (kiv_Integer)len) { /* move forward */
        do {
          posi++;
        } while (iscontp(s + posi)); /* stops at the terminator at the latest */
        n--;
      }
    }
  }
  if (n == 0) {
    kiv_pushinteger(L, posi + 1);
  } else {
    kivL_pushfail(L); /* no such character */
  }
  return 1;
}

/* The codes iterator: (s, previous position) -> next position, code
** point.  It steps over the rest of the previous sequence first. */
static int iter_aux(kiv_Thread *L, bool strict) {
  size_t len;
  const char *s = kivL_checklstring(L, 1, &len);
  kiv_Unsigned n = (kiv_Unsigned)kiv_tointeger(L, 2);
  if (n < len) {
    while (iscontp(s + n)) n++; /* stops at the terminator at the latest */
  }
  if (n >= len) return 0; /* no more codepoints */
  utfint code = 0;
  const char *next = utf8_decode(s + n, &code, strict);
  if (next == nullptr || iscontp(next)) kivL_error(L, "invalid UTF-8 code");
  kiv_pushinteger(L, (kiv_Integer)n + 1);
  kiv_pushinteger(L, code);
  return 2;
}

static int iter_auxstrict(kiv_Thread *L) { return iter_aux(L, true); }

static int iter_auxlax(kiv_Thread *L) { return iter_aux(L, false); }

/* utf8.codes(s [, lax]): the iterator, s and 0 for a generic for. */
static int iter_codes(kiv_Thread *L) {
  bool lax = kiv_toboolean(L, 2);
  const char *s = kivL_checkstring(L, 1);
  kivL_argcheck(L, !iscontp(s), 1, "invalid UTF-8 code");
  kiv_pushcfunction(L, lax ? iter_auxlax : iter_auxstrict);
  kiv_pushvalue(L, 1);
  kiv_pushinteger(L, 0);
  return 3;
}

static const kivL_FuncEntry utf8_funcs[] = {
    {"offset", byteoffset},
    {"codepoint", codepoint},
    {"char", utfchar},
    {"len", utflen},
    {"codes", iter_codes},
    /* placeholders */
    {"charpattern", nullptr},
    {nullptr, nullptr}};

extern "C" int kivopen_utf8(kiv_Thread *L) {
  kivL_newlib(L, utf8_funcs);
  kiv_pushlstring(L, UTF8_PATTERN, sizeof(UTF8_PATTERN) - 1);
  kiv_setfield(L, -2, "charpattern");
  return 1;
}
