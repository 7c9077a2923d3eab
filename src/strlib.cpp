/*
** String library: byte-string functions for scripts, as the global table
** "string" and as methods of every string value (through the metatable
** all strings share).  Four parts live here:
**   - the basic functions (len, sub, byte, char, rep, reverse, lower,
**     upper, dump) and the arithmetic metamethods of strings;
**   - string.format, which checks each conversion specification and writes
**     the item straight into the buffer: integers, characters, strings and
**     most fixed-point floats by its own printf-equivalent layout, the
**     other floats and pointers by the C library's snprintf;
**   - the pattern matcher behind find, match, gmatch and gsub: a
**     backtracking matcher over bytes that recurses only at real
**     backtracking points and captures, under a fixed depth budget;
**   - binary packing (pack, packsize, unpack) driven by a format reader
**     shared by the three functions.
** Strings are byte arrays: nothing here knows about encodings; classes and
** case use the <ctype.h> functions of the current locale.  Everything goes
** through the public API and the auxiliary library.
*/
#include <ctype.h>
#include <float.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

/* Largest string the library builds by counting (rep, packsize): lengths
** and positions then fit an int wherever they meet the stack or a count. */
constexpr size_t STR_MAX_SIZE = INT_MAX;

inline unsigned char uchar(char c) { return (unsigned char)c; }

/* ---------------------------------------------------------------------- */
/* Positions.                                                              */

/* A start position: 1-based, negative counts from the end, clipped to 1. */
size_t posrelatI(kiv_Integer pos, size_t len) {
  if (pos > 0) return (size_t)pos;
  if (pos == 0) return 1;
  if (pos < -(kiv_Integer)len) return 1;
  return len + (size_t)pos + 1;
}

/* An end position read from argument arg (default def), clipped to
** [0, len]. */
size_t getendpos(kiv_Thread *L, int arg, kiv_Integer def, size_t len) {
  kiv_Integer pos = kivL_optinteger(L, arg, def);
  if (pos > (kiv_Integer)len) return len;
  if (pos >= 0) return (size_t)pos;
  if (pos < -(kiv_Integer)len) return 0;
  return len + (size_t)pos + 1;
}

/* ---------------------------------------------------------------------- */
/* Basic functions.                                                        */

/* Results up to this size are built in an array on the C stack and pushed
** once: most strings made by rep, lower, upper and reverse are short, and
** they then skip the buffer's stack slot and its removal. */
constexpr size_t SMALL_RESULT = 200;

/* Room for a result of exactly l bytes: the local array when it fits,
** else a buffer sized once.  pushresultspace pushes what was written. */
struct ResultSpace {
  char local[SMALL_RESULT];
  kivL_StrBuf b;
};

char *resultspace(kiv_Thread *L, ResultSpace *r, size_t l) {
  if (l <= SMALL_RESULT) return r->local;
  return kivL_buffinitsize(L, &r->b, l);
}

void pushresultspace(kiv_Thread *L, ResultSpace *r, size_t l) {
  if (l <= SMALL_RESULT)
    kiv_pushlstring(L, r->local, l);
  else
    kivL_pushresultsize(&r->b, l);
}

int str_len(kiv_Thread *L) {
  size_t l;
  kivL_checklstring(L, 1, &l);
  kiv_pushinteger(L, (kiv_Integer)l);
  return 1;
}

int str_sub(kiv_Thread *L) {
  size_t l;
  const char *s = kivL_checklstring(L, 1, &l);
  size_t start = posrelatI(kivL_checkinteger(L, 2), l);
  size_t end = getendpos(L, 3, -1, l);
  if (start > end)
    kiv_pushliteral(L, "");
  else
    kiv_pushlstring(L, s + start - 1, (end - start) + 1);
  return 1;
}

int str_reverse(kiv_Thread *L) {
  size_t l;
  ResultSpace r;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = resultspace(L, &r, l);
  for (size_t i = 0; i < l; i++) p[i] = s[l - i - 1];
  pushresultspace(L, &r, l);
  return 1;
}

/* Argument 1 with every byte passed through f (the locale's tolower or
** toupper). */
int mapbytes(kiv_Thread *L, int (*f)(int)) {
  size_t l;
  ResultSpace r;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = resultspace(L, &r, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)f(uchar(s[i]));
  pushresultspace(L, &r, l);
  return 1;
}

int str_lower(kiv_Thread *L) { return mapbytes(L, tolower); }
int str_upper(kiv_Thread *L) { return mapbytes(L, toupper); }

/* rep(s, n, sep): one buffer of the exact size; the first copy of s and
** sep is written once and then the filled part is copied onto the rest,
** doubling each time, so long results cost a few large copies instead of n
** small ones.  The filled part is always a whole number of (s, sep) units,
** which keeps every copy in phase; the last copy stops short of the final
** separator. */
int str_rep(kiv_Thread *L) {
  size_t l, lsep;
  const char *s = kivL_checklstring(L, 1, &l);
  kiv_Integer n = kivL_checkinteger(L, 2);
  const char *sep = kivL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || l + lsep == 0) { /* (nothing to copy: also no loop of n steps) */
    kiv_pushliteral(L, "");
    return 1;
  }
  if (l + lsep < l || l + lsep > STR_MAX_SIZE / (kiv_Unsigned)n)
    return kivL_error(L, "resulting string too large");
  size_t total = (size_t)n * l + (size_t)(n - 1) * lsep;
  ResultSpace r;
  char *p = resultspace(L, &r, total);
  memcpy(p, s, l);
  size_t filled = l;
  if (n > 1) {
    memcpy(p + l, sep, lsep);
    filled += lsep;
  }
  while (filled < total) {
    size_t chunk = (filled < total - filled) ? filled : total - filled;
    memcpy(p + filled, p, chunk);
    filled += chunk;
  }
  pushresultspace(L, &r, total);
  return 1;
}

int str_byte(kiv_Thread *L) {
  size_t l;
  const char *s = kivL_checklstring(L, 1, &l);
  kiv_Integer pi = kivL_optinteger(L, 2, 1);
  size_t pose = getendpos(L, 3, pi, l);
  size_t posi = posrelatI(pi, l);
  if (posi > pose) return 0; /* empty interval: no values */
  if (pose - posi >= (size_t)INT_MAX) return kivL_error(L, "string slice too long");
  int n = (int)(pose - posi) + 1;
  kivL_checkstack(L, n, "string slice too long");
  for (int i = 0; i < n; i++) kiv_pushinteger(L, uchar(s[posi + i - 1]));
  return n;
}

int str_char(kiv_Thread *L) {
  int n = kiv_gettop(L);
  kivL_StrBuf b;
  char *p = kivL_buffinitsize(L, &b, (size_t)n);
  for (int i = 1; i <= n; i++) {
    kiv_Unsigned c = (kiv_Unsigned)kivL_checkinteger(L, i);
    kivL_argcheck(L, c <= (kiv_Unsigned)UCHAR_MAX, i, "value out of range");
    p[i - 1] = (char)c;
  }
  kivL_pushresultsize(&b, (size_t)n);
  return 1;
}

/* string.dump: the buffer starts at the first piece the writer receives
** (above the function, which kiv_dump reads before writing). */
struct DumpWriter {
  bool started;
  kivL_StrBuf b;
};

int dumpwriter(kiv_Thread *L, const void *p, size_t sz, void *ud) {
  DumpWriter *w = (DumpWriter *)ud;
  if (!w->started) {
    w->started = true;
    kivL_buffinit(L, &w->b);
  }
  kivL_addlstring(&w->b, (const char *)p, sz);
  return 0; /* always succeeds */
}

int str_dump(kiv_Thread *L) {
  DumpWriter w;
  int strip = kiv_toboolean(L, 2);
  kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  kiv_settop(L, 1); /* the function alone at the top */
  w.started = false;
  if (kiv_dump(L, dumpwriter, &w, strip) != 0)
    return kivL_error(L, "unable to dump given function");
  if (!w.started) kivL_buffinit(L, &w.b); /* nothing written: "" */
  kivL_pushresult(&w.b);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Arithmetic metamethods of strings.                                      */

/* Pushes argument arg as a number: a number as it is, a string only when
** its whole text is a numeral.  False (with possibly a stray value pushed,
** dropped by trymt) when it does not convert. */
bool tonum(kiv_Thread *L, int arg) {
  if (kiv_type(L, arg) == KIV_TYPE_NUMBER) {
    kiv_pushvalue(L, arg);
    return true;
  }
  size_t len;
  const char *s = kiv_tolstring(L, arg, &len);
  return s != nullptr && kiv_stringtonumber(L, s) == len + 1;
}

/* The operands do not both convert: the second operand's own metamethod
** for the event, if it is not a string and has one, else the error. */
void trymt(kiv_Thread *L, const char *mtname) {
  kiv_settop(L, 2); /* back to the two operands */
  if (kiv_type(L, 2) == KIV_TYPE_STRING || kivL_getmetafield(L, 2, mtname) == KIV_TYPE_NIL) {
    kivL_error(L, "attempt to %s a '%s' with a '%s'", mtname + 2, kivL_typename(L, -2),
               kivL_typename(L, -1));
    return;
  }
  kiv_insert(L, -3); /* the metamethod below the operands */
  kiv_call(L, 2, 1);
}

int arith(kiv_Thread *L, int op, const char *mtname) {
  if (tonum(L, 1) && tonum(L, 2))
    kiv_arith(L, op); /* (a unary operator uses the top value only) */
  else
    trymt(L, mtname);
  return 1;
}

int arith_add(kiv_Thread *L) { return arith(L, KIV_OP_ADD, "__add"); }
int arith_sub(kiv_Thread *L) { return arith(L, KIV_OP_SUB, "__sub"); }
int arith_mul(kiv_Thread *L) { return arith(L, KIV_OP_MUL, "__mul"); }
int arith_mod(kiv_Thread *L) { return arith(L, KIV_OP_MOD, "__mod"); }
int arith_pow(kiv_Thread *L) { return arith(L, KIV_OP_POW, "__pow"); }
int arith_div(kiv_Thread *L) { return arith(L, KIV_OP_DIV, "__div"); }
int arith_idiv(kiv_Thread *L) { return arith(L, KIV_OP_IDIV, "__idiv"); }
int arith_unm(kiv_Thread *L) { return arith(L, KIV_OP_UNM, "__unm"); }

/* ---------------------------------------------------------------------- */
/* string.format.                                                          */

/* Space reserved in the buffer for one formatted item: a width or a
** precision has at most two digits, so an item is at most 99 characters
** of digits or padding plus a sign or "0x", or a float's 99 digits plus
** its sign, point and exponent. */
constexpr int FORMAT_MAX_ITEM = 120;
/* '%f' of a double can print all 309 integral digits of DBL_MAX, plus up
** to 99 decimals: its items get more room. */
constexpr int FORMAT_MAX_ITEMF = 110 + DBL_MAX_10_EXP;
/* The characters of a specification between '%' and its letter, at most
** FORMAT_MAX_RUN of them; with '%', the letter and the terminator the C
** format fits FORMAT_MAX_SPEC bytes. */
constexpr int FORMAT_MAX_RUN = 20;
constexpr int FORMAT_MAX_SPEC = 32;
static_assert(1 + FORMAT_MAX_RUN + 1 + 1 <= FORMAT_MAX_SPEC, "room for the C format");

/* Flags each conversion accepts. */
const char FLAGS_FLOAT[] = "-+#0 ";
const char FLAGS_HEX[] = "-#0"; /* o, x, X */
const char FLAGS_INT[] = "-+0 ";
const char FLAGS_UINT[] = "-0";
const char FLAGS_CHAR[] = "-"; /* c, p, s */

inline bool isspecchar(char c) {
  switch (c) {
    case '-': case '+': case '#': case '0': case ' ': case '1': case '2': case '3':
    case '4': case '5': case '6': case '7': case '8': case '9': case '.': return true;
    default: return false;
  }
}

/* One conversion: the C format ("%" + run + letter) and its length. */
struct FormatSpec {
  char form[FORMAT_MAX_SPEC];
  int len;
  char letter() const { return form[len - 1]; }
};

/* Reads the specification that starts at p (just after the '%'); returns
** the position after its letter.  A format that ends before the letter
** gives the letter '\0', which no conversion accepts. */
const char *getformat(kiv_Thread *L, const char *p, const char *end, FormatSpec *cf) {
  size_t run = 0;
  while (p + run < end && isspecchar(p[run])) run++;
  if (run > (size_t)FORMAT_MAX_RUN) kivL_error(L, "invalid format (too long)");
  cf->form[0] = '%';
  memcpy(cf->form + 1, p, run);
  bool hasletter = p + run < end;
  cf->form[run + 1] = hasletter ? p[run] : '\0';
  cf->form[run + 2] = '\0';
  cf->len = (int)run + 2;
  return p + run + (hasletter ? 1 : 0);
}

/* Skips at most two digits. */
const char *get2digits(const char *s) {
  if (isdigit(uchar(*s))) {
    s++;
    if (isdigit(uchar(*s))) s++;
  }
  return s;
}

/* A specification is valid when, after the flags the conversion allows,
** it has a width of at most two digits (not starting with '0') and, when
** precision is allowed, a '.' and at most two digits, followed by the
** letter. */
void checkformat(kiv_Thread *L, const FormatSpec *cf, const char *flags, bool precision) {
  const char *s = cf->form + 1;
  for (;; s++) { /* skip the allowed flags (a handful of bytes: no strspn call) */
    const char *f = flags;
    while (*f != '\0' && *f != *s) f++;
    if (*f == '\0') break;
  }
  if (*s != '0') {
    s = get2digits(s);
    if (*s == '.' && precision) s = get2digits(s + 1);
  }
  if (!isalpha(uchar(*s))) kivL_error(L, "invalid conversion specification: '%s'", cf->form);
}

/* Counts what was formatted into a reserved area of maxitem bytes.  A
** specification that passed checkformat never fills it; the clamp keeps a
** truncated snprintf item from committing bytes that were never written. */
void commititem(kivL_StrBuf *b, int nb, int maxitem) {
  if (nb < 0) nb = 0;
  if (nb >= maxitem) nb = maxitem - 1;
  kivL_commit(b, (size_t)nb);
}

/* The parts of a specification that checkformat accepted. */
struct ItemSpec {
  bool minus, plus, space, zero, hash;
  int width;
  int precision; /* -1 when absent */
};

ItemSpec parseitem(const FormatSpec *cf) {
  ItemSpec it{false, false, false, false, false, 0, -1};
  const char *s = cf->form + 1;
  for (;; s++) {
    switch (*s) {
      case '-': it.minus = true; continue;
      case '+': it.plus = true; continue;
      case ' ': it.space = true; continue;
      case '0': it.zero = true; continue;
      case '#': it.hash = true; continue;
      default: break;
    }
    break;
  }
  while (isdigit(uchar(*s))) it.width = it.width * 10 + (*s++ - '0');
  if (*s == '.') {
    it.precision = 0;
    for (s++; isdigit(uchar(*s)); s++) it.precision = it.precision * 10 + (*s - '0');
  }
  return it;
}

/* Lays out one item as printf does: prefix (sign, "0x"), zeros, body,
** padded to the width with spaces (left or right) or, when zeropad, with
** zeros after the prefix.  Returns the count written to buff. */
int layout(char *buff, const ItemSpec &it, const char *prefix, int lprefix, int zeros,
           const char *body, int lbody, bool zeropad) {
  int len = lprefix + zeros + lbody;
  int pad = it.width > len ? it.width - len : 0;
  char *p = buff;
  if (!it.minus && !zeropad) {
    memset(p, ' ', (size_t)pad);
    p += pad;
  }
  memcpy(p, prefix, (size_t)lprefix);
  p += lprefix;
  if (!it.minus && zeropad) zeros += pad;
  memset(p, '0', (size_t)zeros);
  p += zeros;
  memcpy(p, body, (size_t)lbody);
  p += lbody;
  if (it.minus) {
    memset(p, ' ', (size_t)pad);
    p += pad;
  }
  return (int)(p - buff);
}

/* Digits of u in base (10, 8 or 16), written backwards ending at end;
** returns the start.  Zero gives no digits. */
char *unsigneddigits(char *end, kiv_Unsigned u, unsigned base, bool upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char *p = end;
  while (u != 0) {
    *--p = digits[u % base];
    u /= base;
  }
  return p;
}

/* d, i, u, o, x and X with the flags checkformat let through, as printf
** writes them (the precision is a minimum count of digits, and a zero
** with precision 0 has none; '0' pads only without a precision; '#' gives
** "0x" before a non-zero hexadecimal value and a leading 0 in octal). */
int formatinteger(char *buff, const ItemSpec &it, char conv, kiv_Integer n) {
  kiv_Unsigned u = (kiv_Unsigned)n;
  char prefix[2];
  int lprefix = 0;
  unsigned base = 10;
  if (conv == 'd' || conv == 'i') {
    if (n < 0) {
      u = 0u - u;
      prefix[lprefix++] = '-';
    } else if (it.plus) {
      prefix[lprefix++] = '+';
    } else if (it.space) {
      prefix[lprefix++] = ' ';
    }
  } else if (conv == 'o') {
    base = 8;
  } else if (conv == 'x' || conv == 'X') {
    base = 16;
    if (it.hash && u != 0) {
      prefix[lprefix++] = '0';
      prefix[lprefix++] = conv;
    }
  }
  char digits[24];
  char *start = unsigneddigits(digits + sizeof(digits), u, base, conv == 'X');
  int nd = (int)(digits + sizeof(digits) - start);
  int mindigits = it.precision < 0 ? 1 : it.precision;
  int zeros = mindigits > nd ? mindigits - nd : 0;
  if (conv == 'o' && it.hash && zeros == 0) zeros = 1; /* (the digits never start with 0) */
  return layout(buff, it, prefix, lprefix, zeros, start, nd, it.zero && it.precision < 0);
}

/* Decimal digits of a 128-bit value, written backwards ending at end;
** returns the start (zero gives no digits). */
char *widedigits(char *end, unsigned __int128 q) {
  constexpr kiv_Unsigned TEN19 = 10000000000000000000ull;
  char *p = end;
  if (q >= TEN19) { /* the low 19 digits, zeros included, then the rest */
    kiv_Unsigned low = (kiv_Unsigned)(q % TEN19);
    q /= TEN19;
    for (int i = 0; i < 19; i++) {
      *--p = (char)('0' + low % 10);
      low /= 10;
    }
  }
  for (kiv_Unsigned u = (kiv_Unsigned)q; u != 0; u /= 10) *--p = (char)('0' + u % 10);
  return p;
}

/* "%f" without snprintf for the usual values: finite, below 2^63, with at
** most 19 decimals, in a locale whose decimal point is '.'.  The double is
** exactly m * 2^e (m below 2^53); m * 10^p fits 117 bits, and shifting it
** by e with the remainder rounded to even gives round(x * 10^p) exactly,
** which is what printf prints in the default rounding mode.  Returns -1
** for values it does not handle. */
int formatfixed(char *buff, const ItemSpec &it, double x) {
  static const kiv_Unsigned pow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull,
      1000000ull, 10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
      1000000000000ull, 10000000000000ull, 100000000000000ull, 1000000000000000ull,
      10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
      10000000000000000000ull};
  int prec = it.precision < 0 ? 6 : it.precision;
  double ax = fabs(x);
  if (!(ax < 9223372036854775808.0) || prec > 19) return -1; /* (NaN fails the test) */
  const char *point = localeconv()->decimal_point; /* printf writes the locale's */
  if (point[0] != '.' || point[1] != '\0') return -1;
  int e;
  double f = frexp(ax, &e); /* ax = f * 2^e, f in [0.5, 1) */
  kiv_Unsigned m = (kiv_Unsigned)ldexp(f, 53);
  int shift = e - 53; /* ax = m * 2^shift exactly; shift <= 10 */
  unsigned __int128 q = (unsigned __int128)m * pow10[prec];
  if (shift >= 0) {
    q <<= shift;
  } else if (-shift >= 128) {
    q = 0; /* below half a unit of the last place */
  } else {
    int k = -shift;
    unsigned __int128 rest = q & ((((unsigned __int128)1) << k) - 1);
    unsigned __int128 half = ((unsigned __int128)1) << (k - 1);
    q >>= k;
    if (rest > half || (rest == half && (q & 1) != 0)) q++;
  }
  char digits[48];
  char *end = digits + sizeof(digits);
  char *start = widedigits(end, q);
  while (end - start < prec + 1) *--start = '0'; /* at least one integral digit */
  char body[48];
  int nint = (int)(end - start) - prec;
  memcpy(body, start, (size_t)nint);
  int lbody = nint;
  if (prec > 0 || it.hash) body[lbody++] = '.';
  memcpy(body + lbody, start + nint, (size_t)prec);
  lbody += prec;
  char prefix[1];
  int lprefix = 0;
  if (signbit(x))
    prefix[lprefix++] = '-';
  else if (it.plus)
    prefix[lprefix++] = '+';
  else if (it.space)
    prefix[lprefix++] = ' ';
  return layout(buff, it, prefix, lprefix, 0, body, lbody, it.zero);
}

/* "%q" of a string: a quoted literal that reads back as the same bytes. */
void addquoted(kivL_StrBuf *b, const char *s, size_t len) {
  kivL_appendbyte(b, '"');
  for (size_t i = 0; i < len; i++) {
    unsigned char c = uchar(s[i]);
    if (c == '"' || c == '\\' || c == '\n') {
      kivL_appendbyte(b, '\\');
      kivL_appendbyte(b, c);
    } else if (iscntrl(c)) {
      char buff[10];
      /* three digits when a digit follows, so it cannot join the escape */
      bool digitnext = i + 1 < len && isdigit(uchar(s[i + 1]));
      int nb = snprintf(buff, sizeof(buff), digitnext ? "\\%03d" : "\\%d", (int)c);
      kivL_addlstring(b, buff, (size_t)nb);
    } else {
      kivL_appendbyte(b, c);
    }
  }
  kivL_appendbyte(b, '"');
}

/* "%q" of a float: infinities and NaN as expressions that compute them,
** anything else as an exact hexadecimal float with a '.' whatever the
** locale. */
int quotefloat(char *buff, kiv_Number r) {
  if (r == HUGE_VAL) return snprintf(buff, FORMAT_MAX_ITEM, "1e9999");
  if (r == -HUGE_VAL) return snprintf(buff, FORMAT_MAX_ITEM, "-1e9999");
  if (r != r) return snprintf(buff, FORMAT_MAX_ITEM, "(0/0)");
  int nb = snprintf(buff, FORMAT_MAX_ITEM, "%a", r);
  if (nb > 0 && nb < FORMAT_MAX_ITEM && memchr(buff, '.', (size_t)nb) == nullptr) {
    char point = localeconv()->decimal_point[0];
    char *ppoint = (char *)memchr(buff, point, (size_t)nb);
    if (ppoint != nullptr) *ppoint = '.';
  }
  return nb;
}

void addliteral(kiv_Thread *L, kivL_StrBuf *b, int arg) {
  switch (kiv_type(L, arg)) {
    case KIV_TYPE_STRING: {
      size_t len;
      const char *s = kiv_tolstring(L, arg, &len);
      addquoted(b, s, len);
      break;
    }
    case KIV_TYPE_NUMBER: {
      char *buff = kivL_prepbuffsize(b, FORMAT_MAX_ITEM);
      int nb;
      if (!kiv_isinteger(L, arg)) {
        nb = quotefloat(buff, kiv_tonumber(L, arg));
      } else { /* the minimum integer has no decimal literal: hexadecimal */
        kiv_Integer n = kiv_tointeger(L, arg);
        nb = snprintf(buff, FORMAT_MAX_ITEM, (n == KIV_MININTEGER) ? "0x%llx" : "%lld",
                      (long long)n);
      }
      commititem(b, nb, FORMAT_MAX_ITEM);
      break;
    }
    case KIV_TYPE_NIL:
    case KIV_TYPE_BOOLEAN:
      kivL_tolstring(L, arg, nullptr);
      kivL_addvalue(b);
      break;
    default: kivL_argerror(L, arg, "value has no literal form");
  }
}

int str_format(kiv_Thread *L) {
  int top = kiv_gettop(L);
  int arg = 1;
  size_t sfl;
  const char *fmt = kivL_checklstring(L, arg, &sfl);
  const char *fmtend = fmt + sfl;
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  while (fmt < fmtend) {
    const char *pct = (const char *)memchr(fmt, '%', (size_t)(fmtend - fmt));
    if (pct == nullptr) { /* the rest is plain text */
      kivL_addlstring(&b, fmt, (size_t)(fmtend - fmt));
      break;
    }
    kivL_addlstring(&b, fmt, (size_t)(pct - fmt));
    fmt = pct + 1;
    if (fmt < fmtend && *fmt == '%') { /* "%%" */
      kivL_appendbyte(&b, '%');
      fmt++;
      continue;
    }
    int maxitem = FORMAT_MAX_ITEM;
    char *buff = kivL_prepbuffsize(&b, (size_t)maxitem);
    int nb = 0;
    if (++arg > top) return kivL_argerror(L, arg, "no value");
    FormatSpec cf;
    fmt = getformat(L, fmt, fmtend, &cf);
    switch (cf.letter()) {
      case 'c': {
        checkformat(L, &cf, FLAGS_CHAR, false);
        char c = (char)kivL_checkinteger(L, arg);
        nb = layout(buff, parseitem(&cf), "", 0, 0, &c, 1, false);
        break;
      }
      case 'd':
      case 'i': {
        kiv_Integer n = kivL_checkinteger(L, arg);
        checkformat(L, &cf, FLAGS_INT, true);
        nb = formatinteger(buff, parseitem(&cf), cf.letter(), n);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        kiv_Integer n = kivL_checkinteger(L, arg);
        checkformat(L, &cf, cf.letter() == 'u' ? FLAGS_UINT : FLAGS_HEX, true);
        nb = formatinteger(buff, parseitem(&cf), cf.letter(), n);
        break;
      }
      case 'a':
      case 'A':
        checkformat(L, &cf, FLAGS_FLOAT, true);
        nb = snprintf(buff, (size_t)maxitem, cf.form, (double)kivL_checknumber(L, arg));
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        kiv_Number n = kivL_checknumber(L, arg);
        checkformat(L, &cf, FLAGS_FLOAT, true);
        if (cf.letter() == 'f') {
          maxitem = FORMAT_MAX_ITEMF;
          buff = kivL_prepbuffsize(&b, (size_t)maxitem);
          nb = formatfixed(buff, parseitem(&cf), (double)n);
          if (nb >= 0) break;
        }
        nb = snprintf(buff, (size_t)maxitem, cf.form, (double)n);
        break;
      }
      case 'p': {
        const void *p = kiv_topointer(L, arg);
        checkformat(L, &cf, FLAGS_CHAR, false);
        if (p == nullptr) { /* not an object: "(null)" through the same cf */
          p = "(null)";
          cf.form[cf.len - 1] = 's';
        }
        nb = snprintf(buff, (size_t)maxitem, cf.form, p);
        break;
      }
      case 'q':
        if (cf.len != 2) return kivL_error(L, "specifier '%%q' cannot have modifiers");
        addliteral(L, &b, arg);
        break;
      case 's': {
        size_t l;
        const char *s = kivL_tolstring(L, arg, &l);
        if (cf.len == 2) { /* plain "%s": the whole string, zeros and all */
          kivL_addvalue(&b);
          break;
        }
        kivL_argcheck(L, l == strlen(s), arg, "string contains zeros");
        checkformat(L, &cf, FLAGS_CHAR, true);
        ItemSpec it = parseitem(&cf);
        if (it.precision < 0 && l >= 100) {
          kivL_addvalue(&b); /* no precision and too long to pad: as it is */
        } else {
          int shown = (it.precision >= 0 && (size_t)it.precision < l) ? it.precision : (int)l;
          nb = layout(buff, it, "", 0, 0, s, shown, false);
          kiv_pop(L, 1); /* the converted string */
        }
        break;
      }
      default:
        return kivL_error(L, "invalid conversion '%s' to 'format'", cf.form);
    }
    commititem(&b, nb, maxitem);
  }
  kivL_pushresult(&b);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Pattern matching.                                                       */

/* Nesting budget of the matcher: each recursion (a backtracking point or a
** capture) spends one level, so the native stack a match can use is
** bounded whatever the pattern. */
constexpr int PATTERN_MAX_DEPTH = 200;
/* Captures per pattern; a capture index in a replacement is one digit, and
** the captures' records live inside the match state. */
constexpr int PATTERN_MAX_CAPTURES = 32;
constexpr ptrdiff_t CAPLEN_OPEN = -1;
constexpr ptrdiff_t CAPLEN_POSITION = -2;
constexpr char PAT_ESC = '%';
/* A pattern with none of these bytes is found by a plain search. */
constexpr char PAT_SPECIALS[] = "^$*+?.([%-";

struct Capture {
  const char *start;
  ptrdiff_t len; /* byte count, CAPLEN_OPEN or CAPLEN_POSITION */
};

/* Steps of matching between two calls of kiv_checklimits.  A match runs
** no instructions, and backtracking can take time polynomial or
** exponential in the subject's length, so the matcher counts its work and
** charges it to the instruction budget, one instruction a step.  A step is
** about one byte of the subject tried against one byte of the pattern:
** an attempt at a start position and each backtracking try (a length of a
** repetition, an optional item) count the length of the pattern left from
** there, which bounds what match does before its next try (the pattern
** only moves forward within one); the balance runs and the back-references
** count the subject bytes they pass, the loops over a set its length for
** each byte.  The search for the next start position passes each byte of
** the subject once per call, at a constant cost but for a set, and is not
** counted.  Counting in match itself would cost a few percent of the
** matcher's time.  2^16 steps take a fraction of a millisecond. */
constexpr ptrdiff_t MATCH_STEPS = 1 << 16;

struct PatternMatchState {
  const char *srcStart;
  const char *srcEnd;
  const char *patEnd;
  kiv_Thread *thread;
  ptrdiff_t stepsLeft; /* steps before the next kiv_checklimits; below 0: due */
  int depthLeft;
  unsigned char level; /* captures opened so far */
  Capture captures[PATTERN_MAX_CAPTURES];
};

/* The byte at p of the pattern, or '\0' past its end (callers only compare
** it with non-zero bytes, so the end never looks like a pattern byte). */
inline char patbyte(const PatternMatchState *ms, const char *p) {
  return (p < ms->patEnd) ? *p : '\0';
}

const char *match(PatternMatchState *ms, const char *s, const char *p);

/* The steps counted since the last charge go to the limits (which may
** raise); the count starts again first, so a gmatch iterator called again
** after that error goes on counting. */
void chargesteps(PatternMatchState *ms) {
  kiv_Integer work = MATCH_STEPS - ms->stepsLeft;
  ms->stepsLeft = MATCH_STEPS;
  kiv_checklimits(ms->thread, work);
}

/* Counts n steps of matching. */
inline void countsteps(PatternMatchState *ms, ptrdiff_t n) {
  ms->stepsLeft -= n;
  if (ms->stepsLeft < 0) chargesteps(ms);
}

int check_capture(PatternMatchState *ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->captures[l].len == CAPLEN_OPEN)
    return kivL_error(ms->thread, "invalid capture index %%%d", l + 1);
  return l;
}

int capture_to_close(PatternMatchState *ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->captures[level].len == CAPLEN_OPEN) return level;
  return kivL_error(ms->thread, "invalid pattern capture");
}

/* The end of the single-byte class starting at p. */
const char *classend(PatternMatchState *ms, const char *p) {
  const char *end = ms->patEnd;
  switch (*p++) {
    case PAT_ESC:
      if (p == end) kivL_error(ms->thread, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (p < end && *p == '^') p++;
      for (;;) { /* the first byte of the content is never the closing ']' */
        if (p == end) kivL_error(ms->thread, "malformed pattern (missing ']')");
        if (*p++ == PAT_ESC && p < end) p++; /* an escape hides the next byte */
        if (p < end && *p == ']') return p + 1;
      }
    default: return p;
  }
}

/* c against the class letter cl (%a, %A, ...); any other byte stands for
** itself.  An upper-case letter is the complement of its lower-case
** class. */
bool match_class(int c, int cl) {
  switch (cl) {
    case 'a': return isalpha(c);
    case 'A': return !isalpha(c);
    case 'c': return iscntrl(c);
    case 'C': return !iscntrl(c);
    case 'd': return isdigit(c);
    case 'D': return !isdigit(c);
    case 'g': return isgraph(c);
    case 'G': return !isgraph(c);
    case 'l': return islower(c);
    case 'L': return !islower(c);
    case 'p': return ispunct(c);
    case 'P': return !ispunct(c);
    case 's': return isspace(c);
    case 'S': return !isspace(c);
    case 'u': return isupper(c);
    case 'U': return !isupper(c);
    case 'w': return isalnum(c);
    case 'W': return !isalnum(c);
    case 'x': return isxdigit(c);
    case 'X': return !isxdigit(c);
    case 'z': return c == 0;
    case 'Z': return c != 0;
    default: return cl == c;
  }
}

/* c against the set from p ('[') to ec (its ']'). */
bool matchbracketclass(int c, const char *p, const char *ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == PAT_ESC) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

/* Whether the byte at s matches the class from p to ep; the subject end
** matches nothing. */
bool singlematch(PatternMatchState *ms, const char *s, const char *p, const char *ep) {
  if (s >= ms->srcEnd) return false;
  int c = uchar(*s);
  switch (*p) {
    case '.': return true;
    case PAT_ESC: return match_class(c, uchar(*(p + 1)));
    case '[': return matchbracketclass(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

/* %bxy at s (p after "%b"). */
const char *matchbalance(PatternMatchState *ms, const char *s, const char *p) {
  if (p + 1 >= ms->patEnd) kivL_error(ms->thread, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->srcEnd || *s != *p) return nullptr;
  char b = *p, e = *(p + 1);
  int cont = 1;
  const char *s0 = s;
  while (++s < ms->srcEnd) {
    if (*s == e) {
      if (--cont == 0) break;
    } else if (*s == b) {
      cont++;
    }
  }
  countsteps(ms, s - s0);
  return (s < ms->srcEnd) ? s + 1 : nullptr; /* (else the subject ended inside the run) */
}

/* The byte the item at p must match when it is one fixed byte (a plain
** byte or '%' before a non-alphanumeric one) that no suffix makes
** optional; -1 for any other item.  Such an item fails without raising
** wherever the subject has another byte. */
int literalitem(const PatternMatchState *ms, const char *p) {
  const char *end = ms->patEnd;
  if (p == end) return -1;
  int c = uchar(*p);
  const char *next = p + 1;
  switch (c) {
    case '(': case ')': case '.': case '[': return -1;
    case '$':
      if (next == end) return -1; /* the end anchor */
      break;
    case PAT_ESC:
      if (next == end || isalnum(uchar(*next))) return -1; /* classes, %b, %f, %1 */
      c = uchar(*next++);
      break;
    default: break;
  }
  if (next < end && (*next == '*' || *next == '?' || *next == '-')) return -1;
  return c;
}

/* Whether trying the rest of the pattern (starting with the literal item
** lit) at s can be skipped: it would fail at once.  Only while the depth
** budget lasts, so that skipping never hides a "pattern too complex". */
inline bool cannotstart(const PatternMatchState *ms, const char *s, int lit) {
  return lit >= 0 && ms->depthLeft > 0 && (s >= ms->srcEnd || uchar(*s) != lit);
}

/* The first position from s where a byte's membership of the set from p
** to ep (its '[' to past its ']') is not `in`, or the subject end.  Each
** byte costs about the length of the set, so the bytes are counted in
** slices of at most 2^16 steps (one byte a slice for a long set). */
const char *spanset(PatternMatchState *ms, const char *s, const char *p, const char *ep, bool in) {
  const char *end = ms->srcEnd;
  ptrdiff_t width = ep - p;
  ptrdiff_t slice = (width < 256) ? 256 : 1;
  while (s < end) {
    const char *stop = (end - s > slice) ? s + slice : end;
    const char *q = s;
    while (q < stop && matchbracketclass(uchar(*q), p, ep - 1) == in) q++;
    countsteps(ms, (q - s) * width);
    if (q < stop) return q;
    s = q;
  }
  return s;
}

/* How many bytes from s match the class from p to ep, as repeated
** singlematch calls would count them, with the common classes done
** without testing the class kind at every byte: '.', a negated set of one
** byte (memchr finds its end), a %x class and a plain byte. */
ptrdiff_t classrun(PatternMatchState *ms, const char *s, const char *p, const char *ep) {
  const char *end = ms->srcEnd;
  ptrdiff_t n = 0;
  switch (*p) {
    case '.': return end - s;
    case PAT_ESC: {
      int cl = uchar(p[1]);
      while (s + n < end && match_class(uchar(s[n]), cl)) n++;
      return n;
    }
    case '[': {
      /* "[^c]" or "[^%c]" with c not alphanumeric: everything up to c */
      int c = -1;
      if (p[1] == '^' && ep - p == 4 && p[2] != PAT_ESC)
        c = uchar(p[2]);
      else if (p[1] == '^' && ep - p == 5 && p[2] == PAT_ESC && !isalnum(uchar(p[3])))
        c = uchar(p[3]);
      if (c >= 0) {
        const char *q = (const char *)memchr(s, c, (size_t)(end - s));
        return (q != nullptr ? q : end) - s;
      }
      return spanset(ms, s, p, ep, true) - s;
    }
    default: {
      char c = *p;
      while (s + n < end && s[n] == c) n++;
      return n;
    }
  }
}

/* Longest run first, then shorter ones. */
const char *max_expand(PatternMatchState *ms, const char *s, const char *p, const char *ep) {
  ptrdiff_t i = classrun(ms, s, p, ep);
  countsteps(ms, (i + 1) * (ms->patEnd - p)); /* the run and the tries below */
  int lit = literalitem(ms, ep + 1);
  for (; i >= 0; i--) {
    if (cannotstart(ms, s + i, lit)) continue;
    const char *res = match(ms, s + i, ep + 1);
    if (res != nullptr) return res;
  }
  return nullptr;
}

/* Shortest run first, growing one byte at a time. */
const char *min_expand(PatternMatchState *ms, const char *s, const char *p, const char *ep) {
  int lit = literalitem(ms, ep + 1);
  ptrdiff_t trysteps = ms->patEnd - p; /* the class and a try of the rest */
  for (;;) {
    countsteps(ms, trysteps);
    if (!cannotstart(ms, s, lit)) {
      const char *res = match(ms, s, ep + 1);
      if (res != nullptr) return res;
    }
    if (!singlematch(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char *start_capture(PatternMatchState *ms, const char *s, const char *p, ptrdiff_t what) {
  int level = ms->level;
  if (level >= PATTERN_MAX_CAPTURES) kivL_error(ms->thread, "too many captures");
  ms->captures[level].start = s;
  ms->captures[level].len = what;
  ms->level = (unsigned char)(level + 1);
  const char *res = match(ms, s, p);
  if (res == nullptr) ms->level--; /* undo the capture */
  return res;
}

const char *end_capture(PatternMatchState *ms, const char *s, const char *p) {
  int l = capture_to_close(ms);
  ms->captures[l].len = s - ms->captures[l].start;
  const char *res = match(ms, s, p);
  if (res == nullptr) ms->captures[l].len = CAPLEN_OPEN; /* undo the close */
  return res;
}

/* A back-reference %n: the text of closed capture n again. */
const char *match_capture(PatternMatchState *ms, const char *s, int l) {
  l = check_capture(ms, l);
  ptrdiff_t len = ms->captures[l].len;
  if (len == CAPLEN_POSITION) return nullptr; /* a position has no text */
  countsteps(ms, len);
  if ((size_t)(ms->srcEnd - s) >= (size_t)len && memcmp(ms->captures[l].start, s, (size_t)len) == 0)
    return s + len;
  return nullptr;
}

/* Matches the pattern from p against the subject from s: the end of the
** match, or null.  Items that need no backtracking (single bytes without a
** suffix, %b, %f, back-references, a failed optional item) advance in the
** loop; only the suffixes and captures recurse. */
const char *match(PatternMatchState *ms, const char *s, const char *p) {
  if (ms->depthLeft-- == 0) kivL_error(ms->thread, "pattern too complex");
  const char *pend = ms->patEnd;
  while (p != pend) {
    switch (*p) {
      case '(':
        if (patbyte(ms, p + 1) == ')')
          s = start_capture(ms, s, p + 2, CAPLEN_POSITION);
        else
          s = start_capture(ms, s, p + 1, CAPLEN_OPEN);
        goto done;
      case ')':
        s = end_capture(ms, s, p + 1);
        goto done;
      case '$':
        if (p + 1 != pend) goto dflt; /* not the last byte: an ordinary one */
        if (s != ms->srcEnd) s = nullptr;
        goto done;
      case PAT_ESC:
        switch (patbyte(ms, p + 1)) {
          case 'b':
            s = matchbalance(ms, s, p + 2);
            if (s == nullptr) goto done;
            p += 4;
            continue;
          case 'f': {
            p += 2;
            if (p == pend || *p != '[') kivL_error(ms->thread, "missing '[' after '%%f' in pattern");
            const char *ep = classend(ms, p);
            int previous = (s == ms->srcStart) ? '\0' : uchar(*(s - 1));
            int current = (s < ms->srcEnd) ? uchar(*s) : '\0';
            if (!matchbracketclass(previous, p, ep - 1) && matchbracketclass(current, p, ep - 1)) {
              p = ep;
              continue;
            }
            s = nullptr;
            goto done;
          }
          case '0': case '1': case '2': case '3': case '4':
          case '5': case '6': case '7': case '8': case '9':
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s == nullptr) goto done;
            p += 2;
            continue;
          default: goto dflt;
        }
      default:
      dflt: {
        const char *ep = classend(ms, p);
        char suffix = patbyte(ms, ep);
        if (!singlematch(ms, s, p, ep)) {
          if (suffix == '*' || suffix == '?' || suffix == '-') { /* may match zero times */
            p = ep + 1;
            continue;
          }
          s = nullptr;
          goto done;
        }
        switch (suffix) {
          case '?': {
            countsteps(ms, pend - p); /* (a row of them tries every combination) */
            const char *res = match(ms, s + 1, ep + 1);
            if (res != nullptr) {
              s = res;
              goto done;
            }
            p = ep + 1; /* else the item matches nothing */
            continue;
          }
          case '+': s = max_expand(ms, s + 1, p, ep); goto done;
          case '*': s = max_expand(ms, s, p, ep); goto done;
          case '-': s = min_expand(ms, s, p, ep); goto done;
          default: /* one byte, no suffix */
            s++;
            p = ep;
            continue;
        }
      }
    }
  }
done:
  ms->depthLeft++;
  return s;
}

/* Capture i of the match from s to e: its start and length (or
** CAPLEN_POSITION).  With no captures, index 0 is the whole match. */
ptrdiff_t get_onecapture(PatternMatchState *ms, int i, const char *s, const char *e,
                         const char **cap) {
  if (i >= ms->level) {
    if (i != 0) kivL_error(ms->thread, "invalid capture index %%%d", i + 1);
    *cap = s;
    return e - s;
  }
  ptrdiff_t capl = ms->captures[i].len;
  *cap = ms->captures[i].start;
  if (capl == CAPLEN_OPEN) kivL_error(ms->thread, "unfinished capture");
  if (capl == CAPLEN_POSITION) kiv_pushinteger(ms->thread, (ms->captures[i].start - ms->srcStart) + 1);
  return capl;
}

/* Pushes capture i (a string, or a position as an integer). */
void push_onecapture(PatternMatchState *ms, int i, const char *s, const char *e) {
  const char *cap;
  ptrdiff_t l = get_onecapture(ms, i, s, e, &cap);
  if (l != CAPLEN_POSITION) kiv_pushlstring(ms->thread, cap, (size_t)l);
  /* else the position is already pushed */
}

/* Pushes every capture, or the whole match when there are none and s is
** given; returns their count. */
int push_captures(PatternMatchState *ms, const char *s, const char *e) {
  int nlevels = (ms->level == 0 && s != nullptr) ? 1 : ms->level;
  kivL_checkstack(ms->thread, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
  return nlevels;
}

bool nospecials(const char *p, size_t l) {
  for (size_t i = 0; i < l; i++)
    if (p[i] != '\0' && strchr(PAT_SPECIALS, p[i]) != nullptr) return false;
  return true;
}

void prepstate(PatternMatchState *ms, kiv_Thread *L, const char *s, size_t ls, const char *p,
               size_t lp) {
  ms->thread = L;
  ms->stepsLeft = MATCH_STEPS;
  ms->depthLeft = PATTERN_MAX_DEPTH;
  ms->srcStart = s;
  ms->srcEnd = s + ls;
  ms->patEnd = p + lp;
  ms->level = 0;
}

/* Before each match attempt of the pattern from p, which counts as steps
** of matching.  The depth is reset too: an error inside a match leaves it
** spent, and a gmatch iterator may be called again after the error was
** caught. */
void reprepstate(PatternMatchState *ms, const char *p) {
  ms->level = 0;
  ms->depthLeft = PATTERN_MAX_DEPTH;
  countsteps(ms, 1 + (ms->patEnd - p));
}

/* The first single-byte class of a pattern, when every match must start
** with a byte of it: the item after any leading captures, a class that no
** suffix makes optional.  The search loops then jump over the positions
** where that byte does not match (with memchr for a fixed byte) instead of
** running the matcher at each.  At a skipped position the matcher would
** open the captures and fail at the first item without raising, so the
** results and errors stay the same; a malformed first class, or more
** leading captures than allowed, turn the skip off. */
struct FirstItem {
  const char *p;  /* the class, or null: no skip */
  const char *ep; /* its end */
  int literal;    /* its byte when it is one fixed byte, else -1 */
};

FirstItem firstitem(const PatternMatchState *ms, const char *p) {
  FirstItem none{nullptr, nullptr, -1};
  const char *end = ms->patEnd;
  int captures = 0;
  while (p < end && *p == '(') { /* captures open where the match starts */
    if (++captures > PATTERN_MAX_CAPTURES) return none;
    p += (p + 1 < end && p[1] == ')') ? 2 : 1;
  }
  if (p == end) return none;
  const char *ep;
  switch (*p) {
    case ')': case '.': return none;
    case '$':
      if (p + 1 == end) return none;
      ep = p + 1;
      break;
    case PAT_ESC:
      if (p + 1 == end) return none;
      if (p[1] == 'b' || p[1] == 'f' || isdigit(uchar(p[1]))) return none;
      ep = p + 2;
      break;
    case '[': { /* the set's end, found as classend would, without raising */
      const char *q = p + 1;
      if (q < end && *q == '^') q++;
      for (;;) {
        if (q == end) return none;
        if (*q++ == PAT_ESC && q < end) q++;
        if (q < end && *q == ']') break;
      }
      ep = q + 1;
      break;
    }
    default: ep = p + 1; break;
  }
  if (ep < end && (*ep == '*' || *ep == '?' || *ep == '-')) return none;
  return FirstItem{p, ep, literalitem(ms, p)};
}

/* Next position from s (inclusive) where a match can start: s itself, the
** next byte of the first class, or the subject end. */
inline const char *nextstart(PatternMatchState *ms, const char *s, const FirstItem &first) {
  if (first.p == nullptr || s >= ms->srcEnd) return s;
  if (first.literal >= 0) {
    const char *q = (const char *)memchr(s, first.literal, (size_t)(ms->srcEnd - s));
    return q != nullptr ? q : ms->srcEnd;
  }
  if (*first.p == '[') return spanset(ms, s, first.p, first.ep, false);
  while (s < ms->srcEnd && !singlematch(ms, s, first.p, first.ep)) s++;
  return s;
}

/* Plain search: memchr for the first byte, memcmp for the rest.  Each
** candidate costs up to the length of s2, so a long s2 whose first byte
** is everywhere in s1 makes the search quadratic: the bytes passed and
** compared are counted as steps of matching (see MATCH_STEPS). */
const char *lmemfind(kiv_Thread *L, const char *s1, size_t l1, const char *s2, size_t l2) {
  if (l2 == 0) return s1; /* the empty string is everywhere */
  if (l2 > l1) return nullptr;
  l2--;            /* the first byte is found by memchr */
  l1 = l1 - l2;    /* positions where s2 can start */
  const char *init;
  size_t steps = 0;
  while (l1 > 0 && (init = (const char *)memchr(s1, *s2, l1)) != nullptr) {
    init++;
    if (memcmp(init, s2 + 1, l2) == 0) return init - 1;
    steps += (size_t)(init - s1) + l2;
    if (steps >= (size_t)MATCH_STEPS) {
      kiv_checklimits(L, (kiv_Integer)steps);
      steps = 0;
    }
    l1 -= (size_t)(init - s1);
    s1 = init;
  }
  return nullptr;
}

int str_find_aux(kiv_Thread *L, bool find) {
  size_t ls, lp;
  const char *s = kivL_checklstring(L, 1, &ls);
  const char *p = kivL_checklstring(L, 2, &lp);
  size_t init = posrelatI(kivL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) { /* starts after the end: no match */
    kivL_pushfail(L);
    return 1;
  }
  if (find && (kiv_toboolean(L, 4) || nospecials(p, lp))) {
    const char *s2 = lmemfind(L, s + init, ls - init, p, lp);
    if (s2 != nullptr) {
      kiv_pushinteger(L, (s2 - s) + 1);
      kiv_pushinteger(L, (kiv_Integer)((size_t)(s2 - s) + lp));
      return 2;
    }
  } else {
    PatternMatchState ms;
    const char *s1 = s + init;
    bool anchor = (lp > 0 && *p == '^');
    if (anchor) {
      p++;
      lp--;
    }
    prepstate(&ms, L, s, ls, p, lp);
    FirstItem first = anchor ? FirstItem{nullptr, nullptr, -1} : firstitem(&ms, p);
    for (;;) {
      s1 = nextstart(&ms, s1, first);
      reprepstate(&ms, p);
      const char *res = match(&ms, s1, p);
      if (res != nullptr) {
        if (find) {
          kiv_pushinteger(L, (s1 - s) + 1);
          kiv_pushinteger(L, res - s);
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, res);
      }
      if (anchor || s1 >= ms.srcEnd) break;
      s1++;
    }
  }
  kivL_pushfail(L);
  return 1;
}

int str_find(kiv_Thread *L) { return str_find_aux(L, true); }
int str_match(kiv_Thread *L) { return str_find_aux(L, false); }

/* State of a gmatch iterator, in a userdata that is its third upvalue;
** the first two are the subject and the pattern, which keeps the pointers
** below valid. */
struct GmatchIterState {
  size_t next;           /* offset of the next start position */
  const char *pat;       /* the pattern */
  const char *lastmatch; /* end of the last match, or null */
  FirstItem first;       /* where matches can start */
  PatternMatchState ms;
};

int gmatch_aux(kiv_Thread *L) {
  GmatchIterState *gm = (GmatchIterState *)kiv_touserdata(L, kiv_upvalueindex(3));
  PatternMatchState *ms = &gm->ms;
  ms->thread = L; /* the iterator may run in another coroutine than gmatch did */
  size_t ls = (size_t)(ms->srcEnd - ms->srcStart);
  if (gm->next > ls) return 0;
  for (const char *src = ms->srcStart + gm->next;; src++) {
    src = nextstart(ms, src, gm->first);
    reprepstate(ms, gm->pat);
    const char *e = match(ms, src, gm->pat);
    if (e != nullptr && e != gm->lastmatch) {
      gm->next = (size_t)(e - ms->srcStart);
      gm->lastmatch = e;
      return push_captures(ms, src, e);
    }
    if (src >= ms->srcEnd) break;
  }
  gm->next = ls + 1; /* exhausted */
  return 0;
}

int gmatch(kiv_Thread *L) {
  size_t ls, lp;
  const char *s = kivL_checklstring(L, 1, &ls);
  const char *p = kivL_checklstring(L, 2, &lp);
  size_t init = posrelatI(kivL_optinteger(L, 3, 1), ls) - 1;
  kiv_settop(L, 2); /* the subject and the pattern become upvalues */
  GmatchIterState *gm = (GmatchIterState *)kiv_newuserdatauv(L, sizeof(GmatchIterState), 0);
  if (init > ls) init = ls + 1; /* past the end: the iterator ends at once */
  prepstate(&gm->ms, L, s, ls, p, lp);
  gm->next = init;
  gm->pat = p;
  gm->lastmatch = nullptr;
  gm->first = firstitem(&gm->ms, p);
  kiv_pushcclosure(L, gmatch_aux, 3);
  return 1;
}

/* The string replacement of gsub for the match from s to e, with its '%'
** escapes. */
void add_s(PatternMatchState *ms, kivL_StrBuf *b, const char *s, const char *e, const char *news,
           size_t l) {
  kiv_Thread *L = ms->thread;
  const char *newend = news + l;
  const char *p;
  while ((p = (const char *)memchr(news, PAT_ESC, (size_t)(newend - news))) != nullptr) {
    kivL_addlstring(b, news, (size_t)(p - news));
    p++; /* the escaped byte */
    char c = (p < newend) ? *p : '\0';
    if (c == PAT_ESC) {
      kivL_appendbyte(b, c);
    } else if (c == '0') {
      kivL_addlstring(b, s, (size_t)(e - s));
    } else if (isdigit(uchar(c))) {
      const char *cap;
      ptrdiff_t resl = get_onecapture(ms, c - '1', s, e, &cap);
      if (resl == CAPLEN_POSITION)
        kivL_addvalue(b); /* the position, pushed as an integer */
      else
        kivL_addlstring(b, cap, (size_t)resl);
    } else {
      kivL_error(L, "invalid use of '%c' in replacement string", PAT_ESC);
    }
    news = p + 1;
  }
  kivL_addlstring(b, news, (size_t)(newend - news));
}

/* Adds the replacement of the match from s to e; false when the original
** text was kept (a table or function gave false or nil). */
bool add_value(PatternMatchState *ms, kivL_StrBuf *b, const char *s, const char *e, int tr,
               const char *news, size_t lnews) {
  kiv_Thread *L = ms->thread;
  switch (tr) {
    case KIV_TYPE_FUNCTION: {
      kiv_pushvalue(L, 3);
      int n = push_captures(ms, s, e);
      kiv_call(L, n, 1);
      break;
    }
    case KIV_TYPE_TABLE:
      push_onecapture(ms, 0, s, e);
      kiv_gettable(L, 3);
      break;
    default: /* a string or a number */
      add_s(ms, b, s, e, news, lnews);
      return true;
  }
  if (!kiv_toboolean(L, -1)) { /* keep the original text */
    kiv_pop(L, 1);
    kivL_addlstring(b, s, (size_t)(e - s));
    return false;
  }
  if (!kiv_isstring(L, -1))
    return kivL_error(L, "invalid replacement value (a %s)", kivL_typename(L, -1));
  kivL_addvalue(b);
  return true;
}

int str_gsub(kiv_Thread *L) {
  size_t srcl, lp;
  const char *src = kivL_checklstring(L, 1, &srcl);
  const char *p = kivL_checklstring(L, 2, &lp);
  const char *lastmatch = nullptr;
  int tr = kiv_type(L, 3);
  kivL_argexpected(L, tr == KIV_TYPE_NUMBER || tr == KIV_TYPE_STRING || tr == KIV_TYPE_FUNCTION ||
                          tr == KIV_TYPE_TABLE,
                   3, "string/function/table");
  kiv_Integer max_s = kivL_optinteger(L, 4, (kiv_Integer)srcl + 1);
  size_t lnews = 0;
  const char *news = nullptr;
  if (tr == KIV_TYPE_NUMBER || tr == KIV_TYPE_STRING) news = kiv_tolstring(L, 3, &lnews);
  bool anchor = (lp > 0 && *p == '^');
  kiv_Integer n = 0;
  bool changed = false;
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  PatternMatchState ms;
  prepstate(&ms, L, src, srcl, p, lp);
  FirstItem first = anchor ? FirstItem{nullptr, nullptr, -1} : firstitem(&ms, p);
  while (n < max_s) {
    if (first.p != nullptr) { /* copy the bytes where no match can start at once */
      const char *next = nextstart(&ms, src, first);
      kivL_addlstring(&b, src, (size_t)(next - src));
      src = next;
    }
    reprepstate(&ms, p);
    const char *e = match(&ms, src, p);
    if (e != nullptr && e != lastmatch) { /* a match */
      n++;
      changed = add_value(&ms, &b, src, e, tr, news, lnews) || changed;
      src = lastmatch = e;
    } else if (src < ms.srcEnd) { /* no match here: keep one byte */
      kivL_appendbyte(&b, *src++);
    } else {
      break; /* end of the subject */
    }
    if (anchor) break;
  }
  if (!changed) {
    kiv_pushvalue(L, 1); /* the subject itself */
  } else {
    kivL_addlstring(&b, src, (size_t)(ms.srcEnd - src));
    kivL_pushresult(&b);
  }
  kiv_pushinteger(L, n);
  return 2;
}

/* ---------------------------------------------------------------------- */
/* Binary packing.                                                         */

/* Integers of up to 16 bytes can be packed; only the low 8 carry the
** value, the others are its sign extension. */
constexpr int PACK_MAX_INTSIZE = 16;
/* Default of '!': the strictest alignment of the native scalar types. */
constexpr int PACK_MAX_ALIGN = 8;
constexpr int PACK_NB = CHAR_BIT;           /* bits per packed byte */
constexpr int PACK_MC = (1 << PACK_NB) - 1; /* mask of one byte */
constexpr int PACK_SZINT = (int)sizeof(kiv_Integer);
constexpr char PACK_PADBYTE = 0x00;
static_assert(PACK_SZINT == 8, "the integer options assume 8-byte integers");

/* This system's byte order, for '=' and for copying floats. */
constexpr int NATIVE_LITTLE = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? 1 : 0;

struct PackState {
  kiv_Thread *thread;
  int littleEndian;
  int maxAlign;
};

enum PackOption {
  PACK_INT,      /* signed integer */
  PACK_UINT,     /* unsigned integer */
  PACK_FLOAT,    /* C float */
  PACK_NUMBER,   /* kiv_Number */
  PACK_DOUBLE,   /* C double */
  PACK_CHAR,     /* fixed-size string */
  PACK_STRING,   /* string with a length prefix */
  PACK_ZSTR,     /* zero-terminated string */
  PACK_PADDING,  /* one padding byte */
  PACK_PADALIGN, /* padding up to an alignment */
  PACK_NOP       /* no data */
};

/* A format being read: the next option and the end. */
struct PackFormat {
  const char *p;
  const char *end;
};

inline bool isdigitbyte(char c) { return '0' <= c && c <= '9'; }

/* An optional number after an option; digits stop being read before the
** value could pass 2^31 - 1. */
int getnum(PackFormat *f, int df) {
  if (f->p == f->end || !isdigitbyte(*f->p)) return df;
  int a = 0;
  do {
    a = a * 10 + (*f->p++ - '0');
  } while (f->p < f->end && isdigitbyte(*f->p) && a <= ((int)STR_MAX_SIZE - 9) / 10);
  return a;
}

/* A number that must lie in [1, PACK_MAX_INTSIZE]. */
int getnumlimit(PackState *h, PackFormat *f, int df) {
  int sz = getnum(f, df);
  if (sz > PACK_MAX_INTSIZE || sz <= 0)
    return kivL_error(h->thread, "integral size (%d) out of limits [1,%d]", sz, PACK_MAX_INTSIZE);
  return sz;
}

/* Reads one option: its kind and size. */
PackOption getoption(PackState *h, PackFormat *f, int *size) {
  char opt = *f->p++;
  *size = 0;
  switch (opt) {
    case 'b': *size = 1; return PACK_INT;
    case 'B': *size = 1; return PACK_UINT;
    case 'h': *size = 2; return PACK_INT;
    case 'H': *size = 2; return PACK_UINT;
    case 'l': *size = 8; return PACK_INT;
    case 'L': *size = 8; return PACK_UINT;
    case 'j': *size = PACK_SZINT; return PACK_INT;
    case 'J': *size = PACK_SZINT; return PACK_UINT;
    case 'T': *size = (int)sizeof(size_t); return PACK_UINT;
    case 'f': *size = (int)sizeof(float); return PACK_FLOAT;
    case 'n': *size = (int)sizeof(kiv_Number); return PACK_NUMBER;
    case 'd': *size = (int)sizeof(double); return PACK_DOUBLE;
    case 'i': *size = getnumlimit(h, f, 4); return PACK_INT;
    case 'I': *size = getnumlimit(h, f, 4); return PACK_UINT;
    case 's': *size = getnumlimit(h, f, (int)sizeof(size_t)); return PACK_STRING;
    case 'c':
      *size = getnum(f, -1);
      if (*size == -1) kivL_error(h->thread, "missing size for format option 'c'");
      return PACK_CHAR;
    case 'z': return PACK_ZSTR;
    case 'x': *size = 1; return PACK_PADDING;
    case 'X': return PACK_PADALIGN;
    case ' ': break;
    case '<': h->littleEndian = 1; break;
    case '>': h->littleEndian = 0; break;
    case '=': h->littleEndian = NATIVE_LITTLE; break;
    case '!': h->maxAlign = getnumlimit(h, f, PACK_MAX_ALIGN); break;
    default: kivL_error(h->thread, "invalid format option '%c'", opt);
  }
  return PACK_NOP;
}

/* Reads one option and the padding it needs at offset totalsize. */
PackOption getdetails(PackState *h, size_t totalsize, PackFormat *f, int *psize, int *ntoalign) {
  PackOption opt = getoption(h, f, psize);
  int align = *psize; /* an option aligns to its own size */
  if (opt == PACK_PADALIGN) { /* 'X' aligns to the size of the next option */
    if (f->p == f->end || getoption(h, f, &align) == PACK_CHAR || align == 0)
      kivL_argerror(h->thread, 1, "invalid next option for option 'X'");
  }
  if (align <= 1 || opt == PACK_CHAR) {
    *ntoalign = 0;
  } else {
    if (align > h->maxAlign) align = h->maxAlign;
    if ((align & (align - 1)) != 0)
      kivL_argerror(h->thread, 1, "format asks for alignment not power of 2");
    *ntoalign = (align - (int)(totalsize & (size_t)(align - 1))) & (align - 1);
  }
  return opt;
}

/* Writes the low size bytes of n (sign-extended past the eighth when neg)
** in the given order. */
void packint(kivL_StrBuf *b, kiv_Unsigned n, int little, int size, bool neg) {
  char *buff = kivL_prepbuffsize(b, (size_t)size);
  buff[little ? 0 : size - 1] = (char)(n & PACK_MC);
  for (int i = 1; i < size; i++) {
    n >>= PACK_NB;
    buff[little ? i : size - 1 - i] = (char)(n & PACK_MC);
  }
  if (neg && size > PACK_SZINT)
    for (int i = PACK_SZINT; i < size; i++) buff[little ? i : size - 1 - i] = (char)PACK_MC;
  kivL_commit(b, (size_t)size);
}

/* Copies size bytes, reversing them when the order is not the native one. */
void copywithendian(char *dest, const char *src, int size, int little) {
  if (little == NATIVE_LITTLE) {
    memcpy(dest, src, (size_t)size);
  } else {
    dest += size - 1;
    while (size-- != 0) *(dest--) = *(src++);
  }
}

void addpadding(kivL_StrBuf *b, size_t n) {
  if (n == 0) return;
  memset(kivL_prepbuffsize(b, n), PACK_PADBYTE, n);
  kivL_commit(b, n);
}

int str_pack(kiv_Thread *L) {
  kivL_StrBuf b;
  PackState h{L, NATIVE_LITTLE, 1};
  size_t lf;
  const char *fmt = kivL_checklstring(L, 1, &lf);
  PackFormat f{fmt, fmt + lf};
  int arg = 1;
  size_t totalsize = 0;
  kiv_pushnil(L); /* separates the arguments from the buffer's slot */
  kivL_buffinit(L, &b);
  while (f.p < f.end) {
    int size, ntoalign;
    PackOption opt = getdetails(&h, totalsize, &f, &size, &ntoalign);
    totalsize += (size_t)ntoalign + (size_t)size;
    addpadding(&b, (size_t)ntoalign);
    arg++;
    switch (opt) {
      case PACK_INT: {
        kiv_Integer n = kivL_checkinteger(L, arg);
        if (size < PACK_SZINT) {
          kiv_Integer lim = (kiv_Integer)1 << ((size * PACK_NB) - 1);
          kivL_argcheck(L, -lim <= n && n < lim, arg, "integer overflow");
        }
        packint(&b, (kiv_Unsigned)n, h.littleEndian, size, n < 0);
        break;
      }
      case PACK_UINT: {
        kiv_Integer n = kivL_checkinteger(L, arg);
        if (size < PACK_SZINT)
          kivL_argcheck(L, (kiv_Unsigned)n < ((kiv_Unsigned)1 << (size * PACK_NB)), arg,
                        "unsigned overflow");
        packint(&b, (kiv_Unsigned)n, h.littleEndian, size, false);
        break;
      }
      case PACK_FLOAT: {
        float v = (float)kivL_checknumber(L, arg);
        copywithendian(kivL_prepbuffsize(&b, sizeof(v)), (const char *)&v, (int)sizeof(v),
                       h.littleEndian);
        kivL_commit(&b, (size_t)size);
        break;
      }
      case PACK_NUMBER:
      case PACK_DOUBLE: {
        double v = (double)kivL_checknumber(L, arg);
        copywithendian(kivL_prepbuffsize(&b, sizeof(v)), (const char *)&v, (int)sizeof(v),
                       h.littleEndian);
        kivL_commit(&b, (size_t)size);
        break;
      }
      case PACK_CHAR: {
        size_t len;
        const char *s = kivL_checklstring(L, arg, &len);
        kivL_argcheck(L, len <= (size_t)size, arg, "string longer than given size");
        kivL_addlstring(&b, s, len);
        addpadding(&b, (size_t)size - len);
        break;
      }
      case PACK_STRING: {
        size_t len;
        const char *s = kivL_checklstring(L, arg, &len);
        kivL_argcheck(L, size >= (int)sizeof(size_t) || len < ((size_t)1 << (size * PACK_NB)), arg,
                      "string length does not fit in given size");
        packint(&b, (kiv_Unsigned)len, h.littleEndian, size, false);
        kivL_addlstring(&b, s, len);
        totalsize += len;
        break;
      }
      case PACK_ZSTR: {
        size_t len;
        const char *s = kivL_checklstring(L, arg, &len);
        kivL_argcheck(L, strlen(s) == len, arg, "string contains zeros");
        kivL_addlstring(&b, s, len);
        kivL_appendbyte(&b, '\0');
        totalsize += len + 1;
        break;
      }
      case PACK_PADDING:
        kivL_appendbyte(&b, PACK_PADBYTE);
        arg--; /* no argument used */
        break;
      case PACK_PADALIGN:
      case PACK_NOP: arg--; break;
    }
  }
  kivL_pushresult(&b);
  return 1;
}

int str_packsize(kiv_Thread *L) {
  PackState h{L, NATIVE_LITTLE, 1};
  size_t lf;
  const char *fmt = kivL_checklstring(L, 1, &lf);
  PackFormat f{fmt, fmt + lf};
  size_t totalsize = 0;
  while (f.p < f.end) {
    int size, ntoalign;
    PackOption opt = getdetails(&h, totalsize, &f, &size, &ntoalign);
    kivL_argcheck(L, opt != PACK_STRING && opt != PACK_ZSTR, 1, "variable-length format");
    size_t item = (size_t)size + (size_t)ntoalign;
    kivL_argcheck(L, totalsize <= STR_MAX_SIZE - item && item <= STR_MAX_SIZE, 1,
                  "format result too large");
    totalsize += item;
  }
  kiv_pushinteger(L, (kiv_Integer)totalsize);
  return 1;
}

/* Reads a size-byte integer in the given order.  Sizes above 8 must hold
** only the sign extension of the low 8 bytes. */
kiv_Integer unpackint(kiv_Thread *L, const char *str, int little, int size, bool issigned) {
  kiv_Unsigned res = 0;
  int limit = (size <= PACK_SZINT) ? size : PACK_SZINT;
  for (int i = limit - 1; i >= 0; i--) {
    res <<= PACK_NB;
    res |= (kiv_Unsigned)uchar(str[little ? i : size - 1 - i]);
  }
  if (size < PACK_SZINT) {
    if (issigned) { /* sign-extend from the top bit */
      kiv_Unsigned mask = (kiv_Unsigned)1 << (size * PACK_NB - 1);
      res = ((res ^ mask) - mask);
    }
  } else if (size > PACK_SZINT) {
    int mask = (!issigned || (kiv_Integer)res >= 0) ? 0 : PACK_MC;
    for (int i = limit; i < size; i++) {
      if (uchar(str[little ? i : size - 1 - i]) != mask)
        kivL_error(L, "%d-byte integer does not fit into Kiv Integer", size);
    }
  }
  return (kiv_Integer)res;
}

int str_unpack(kiv_Thread *L) {
  PackState h{L, NATIVE_LITTLE, 1};
  size_t lf, ld;
  const char *fmt = kivL_checklstring(L, 1, &lf);
  PackFormat f{fmt, fmt + lf};
  const char *data = kivL_checklstring(L, 2, &ld);
  size_t pos = posrelatI(kivL_optinteger(L, 3, 1), ld) - 1;
  int n = 0; /* values pushed */
  kivL_argcheck(L, pos <= ld, 3, "initial position out of string");
  while (f.p < f.end) {
    int size, ntoalign;
    PackOption opt = getdetails(&h, pos, &f, &size, &ntoalign);
    kivL_argcheck(L, (size_t)ntoalign + (size_t)size <= ld - pos, 2, "data string too short");
    pos += (size_t)ntoalign;
    kivL_checkstack(L, 2, "too many results");
    n++;
    switch (opt) {
      case PACK_INT:
      case PACK_UINT:
        kiv_pushinteger(L, unpackint(L, data + pos, h.littleEndian, size, opt == PACK_INT));
        break;
      case PACK_FLOAT: {
        float v;
        copywithendian((char *)&v, data + pos, (int)sizeof(v), h.littleEndian);
        kiv_pushnumber(L, (kiv_Number)v);
        break;
      }
      case PACK_NUMBER:
      case PACK_DOUBLE: {
        double v;
        copywithendian((char *)&v, data + pos, (int)sizeof(v), h.littleEndian);
        kiv_pushnumber(L, (kiv_Number)v);
        break;
      }
      case PACK_CHAR: kiv_pushlstring(L, data + pos, (size_t)size); break;
      case PACK_STRING: {
        size_t len = (size_t)unpackint(L, data + pos, h.littleEndian, size, false);
        kivL_argcheck(L, len <= ld - pos - (size_t)size, 2, "data string too short");
        kiv_pushlstring(L, data + pos + size, len);
        pos += len;
        break;
      }
      case PACK_ZSTR: {
        const char *z = (const char *)memchr(data + pos, '\0', ld - pos);
        kivL_argcheck(L, z != nullptr, 2, "unfinished string for format 'z'");
        size_t len = (size_t)(z - (data + pos));
        kiv_pushlstring(L, data + pos, len);
        pos += len + 1;
        break;
      }
      case PACK_PADALIGN:
      case PACK_PADDING:
      case PACK_NOP: n--; break;
    }
    pos += (size_t)size;
  }
  kiv_pushinteger(L, (kiv_Integer)pos + 1);
  return n + 1;
}

/* ---------------------------------------------------------------------- */
/* Library table and string metatable.                                     */

const kivL_FuncEntry stringmetamethods[] = {
    {"__add", arith_add},   {"__sub", arith_sub},   {"__mul", arith_mul},
    {"__mod", arith_mod},   {"__pow", arith_pow},   {"__div", arith_div},
    {"__idiv", arith_idiv}, {"__unm", arith_unm},   {"__index", nullptr}, /* placeholder */
    {nullptr, nullptr}};

const kivL_FuncEntry strlib[] = {
    {"byte", str_byte},
    {"char", str_char},
    {"dump", str_dump},
    {"find", str_find},
    {"format", str_format},
    {"gmatch", gmatch},
    {"gsub", str_gsub},
    {"len", str_len},
    {"lower", str_lower},
    {"match", str_match},
    {"rep", str_rep},
    {"reverse", str_reverse},
    {"sub", str_sub},
    {"upper", str_upper},
    {"pack", str_pack},
    {"packsize", str_packsize},
    {"unpack", str_unpack},
    {nullptr, nullptr}};

}  // namespace

/* The metatable of all strings: the arithmetic metamethods and "__index"
** pointing at the library table (at the top of the stack). */
static void createmetatable(kiv_Thread *L) {
  kivL_newlibtable(L, stringmetamethods);
  kivL_setfuncs(L, stringmetamethods, 0);
  kiv_pushliteral(L, ""); /* any string will do */
  kiv_pushvalue(L, -2);
  kiv_setmetatable(L, -2);
  kiv_pop(L, 1); /* the string */
  kiv_pushvalue(L, -2);
  kiv_setfield(L, -2, "__index");
  kiv_pop(L, 1); /* the metatable */
}

extern "C" int kivopen_string(kiv_Thread *L) {
  kivL_newlib(L, strlib);
  createmetatable(L);
  return 1;
}
