/*
** String library: byte-string functions for scripts, as the global table
** "string" and as methods of every string value (through the metatable
** all strings share).  Four parts live here:
**   - the basic functions (len, sub, byte, char, rep, reverse, lower,
**     upper, dump) and the arithmetic metamethods of strings;
**   - string.format, which checks each conversion specification and hands
**     it to the C library's snprintf writing straight into the buffer;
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

int str_lower(kiv_Thread *L) {
  size_t l;
  ResultSpace r;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = resultspace(L, &r, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)tolower(uchar(s[i]));
  pushresultspace(L, &r, l);
  return 1;
}

int str_upper(kiv_Thread *L) {
  size_t l;
  ResultSpace r;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = resultspace(L, &r, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)toupper(uchar(s[i]));
  pushresultspace(L, &r, l);
  return 1;
}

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
    p[i - 1] = (char)uchar((char)c);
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
** precision has at most two digits, so 99 characters of padding plus a
** number's own text (at most 64 octal digits, a sign, "0x", an exponent)
** stay below it. */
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
const char *getformat(kiv_Thread *L, const char *p, const char *end, FormatSpec *spec) {
  size_t run = 0;
  while (p + run < end && isspecchar(p[run])) run++;
  if (run > (size_t)FORMAT_MAX_RUN) kivL_error(L, "invalid format (too long)");
  spec->form[0] = '%';
  memcpy(spec->form + 1, p, run);
  bool hasletter = p + run < end;
  spec->form[run + 1] = hasletter ? p[run] : '\0';
  spec->form[run + 2] = '\0';
  spec->len = (int)run + 2;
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
void checkformat(kiv_Thread *L, const FormatSpec *spec, const char *flags, bool precision) {
  const char *s = spec->form + 1;
  for (;; s++) { /* skip the allowed flags (a handful of bytes: no strspn call) */
    const char *f = flags;
    while (*f != '\0' && *f != *s) f++;
    if (*f == '\0') break;
  }
  if (*s != '0') {
    s = get2digits(s);
    if (*s == '.' && precision) s = get2digits(s + 1);
  }
  if (!isalpha(uchar(*s))) kivL_error(L, "invalid conversion specification: '%s'", spec->form);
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

ItemSpec parseitem(const FormatSpec *spec) {
  ItemSpec it{false, false, false, false, false, 0, -1};
  const char *s = spec->form + 1;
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
** most 19 decimals.  The double is exactly m * 2^e (m below 2^53); m * 10^p
** fits 117 bits, and shifting it by e with the remainder rounded to even
** gives round(x * 10^p) exactly, which is what printf prints in the
** default rounding mode.  Returns -1 for values it does not handle. */
int formatfixed(char *buff, const ItemSpec &it, double x) {
  static const kiv_Unsigned pow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull,
      1000000ull, 10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
      1000000000000ull, 10000000000000ull, 100000000000000ull, 1000000000000000ull,
      10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
      10000000000000000000ull};
  int prec = it.precision < 0 ? 6 : it.precision;
  double ax = fabs(x);
  if (!(ax < 9223372036854775808.0) || prec > 19) return -1; /* (NaN fails the test) */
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
    FormatSpec spec;
    fmt = getformat(L, fmt, fmtend, &spec);
    switch (spec.letter()) {
      case 'c': {
        checkformat(L, &spec, FLAGS_CHAR, false);
        char c = (char)kivL_checkinteger(L, arg);
        nb = layout(buff, parseitem(&spec), "", 0, 0, &c, 1, false);
        break;
      }
      case 'd':
      case 'i': {
        kiv_Integer n = kivL_checkinteger(L, arg);
        checkformat(L, &spec, FLAGS_INT, true);
        nb = formatinteger(buff, parseitem(&spec), spec.letter(), n);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        kiv_Integer n = kivL_checkinteger(L, arg);
        checkformat(L, &spec, spec.letter() == 'u' ? FLAGS_UINT : FLAGS_HEX, true);
        nb = formatinteger(buff, parseitem(&spec), spec.letter(), n);
        break;
      }
      case 'a':
      case 'A':
        checkformat(L, &spec, FLAGS_FLOAT, true);
        nb = snprintf(buff, (size_t)maxitem, spec.form, (double)kivL_checknumber(L, arg));
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        kiv_Number n = kivL_checknumber(L, arg);
        checkformat(L, &spec, FLAGS_FLOAT, true);
        if (spec.letter() == 'f') {
          maxitem = FORMAT_MAX_ITEMF;
          buff = kivL_prepbuffsize(&b, (size_t)maxitem);
          nb = formatfixed(buff, parseitem(&spec), (double)n);
          if (nb >= 0) break;
        }
        nb = snprintf(buff, (size_t)maxitem, spec.form, (double)n);
        break;
      }
      case 'p': {
        const void *p = kiv_topointer(L, arg);
        checkformat(L, &spec, FLAGS_CHAR, false);
        if (p == nullptr) { /* not an object: "(null)" through the same spec */
          p = "(null)";
          spec.form[spec.len - 1] = 's';
        }
        nb = snprintf(buff, (size_t)maxitem, spec.form, p);
        break;
      }
      case 'q':
        if (spec.len != 2) return kivL_error(L, "specifier '%%q' cannot have modifiers");
        addliteral(L, &b, arg);
        break;
      case 's': {
        size_t l;
        const char *s = kivL_tolstring(L, arg, &l);
        if (spec.len == 2) { /* plain "%s": the whole string, zeros and all */
          kivL_addvalue(&b);
          break;
        }
        kivL_argcheck(L, l == strlen(s), arg, "string contains zeros");
        checkformat(L, &spec, FLAGS_CHAR, true);
        ItemSpec it = parseitem(&spec);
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
        return kivL_error(L, "invalid conversion '%s' to 'format'", spec.form);
    }
    commititem(&b, nb, maxitem);
  }
  kivL_pushresult(&b);
  return 1;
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
    {"format", str_format},
    {"len", str_len},
    {"lower", str_lower},
    {"rep", str_rep},
    {"reverse", str_reverse},
    {"sub", str_sub},
    {"upper", str_upper},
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
