/*
** Object utilities: raw arithmetic on numbers, numeral reading, number
** printing, the message formatter of the core (kivO_pushfstring), readable
** chunk ids, and the UTF-8 encoder.
*/
#include "object.h"

#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ctype.h"
#include "debug.h"
#include "do.h"
#include "mem.h"
#include "state.h"
#include "string.h"
#include "tm.h"
#include "vm.h"

/* The locale's decimal point (numerals are read and printed with it). */
static inline char getlocaledecpoint() { return localeconv()->decimal_point[0]; }

/* Computes the smallest k with 2^k >= x (x >= 1). */
int kivO_ceillog2(unsigned int x) {
  static const kiv_byte log_2[256] = {/* log_2[i] = number of bits of i */
    0,1,2,2,3,3,3,3,4,4,4,4,4,4,4,4,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,
    6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,6,
    7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,
    7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,
    8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,
    8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,
    8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,
    8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8};
  int l = 0;
  x--;
  while (x >= 256) {
    l += 8;
    x >>= 8;
  }
  return l + log_2[x];
}

/* ---------------------------------------------------------------------- */
/* Raw arithmetic. */

static kiv_Integer intarith(kiv_Thread *L, int op, kiv_Integer v1, kiv_Integer v2) {
  switch (op) {
    case KIV_OP_ADD: return intop_add(v1, v2);
    case KIV_OP_SUB: return intop_sub(v1, v2);
    case KIV_OP_MUL: return intop_mul(v1, v2);
    case KIV_OP_MOD: return kivV_mod(L, v1, v2);
    case KIV_OP_IDIV: return kivV_idiv(L, v1, v2);
    case KIV_OP_BAND: return intop_band(v1, v2);
    case KIV_OP_BOR: return intop_bor(v1, v2);
    case KIV_OP_BXOR: return intop_bxor(v1, v2);
    case KIV_OP_SHL: return kivV_shiftl(v1, v2);
    case KIV_OP_SHR: return kivV_shiftr(v1, v2);
    case KIV_OP_UNM: return intop_sub(0, v1);
    case KIV_OP_BNOT: return intop_bxor(~l_castS2U(0), v1);
    default: kiv_assert(0); return 0;
  }
}

static kiv_Number numarith(kiv_Thread *L, int op, kiv_Number v1, kiv_Number v2) {
  switch (op) {
    case KIV_OP_ADD: return v1 + v2;
    case KIV_OP_SUB: return v1 - v2;
    case KIV_OP_MUL: return v1 * v2;
    case KIV_OP_DIV: return v1 / v2;
    case KIV_OP_POW: return (v2 == 2) ? v1 * v1 : pow(v1, v2);
    case KIV_OP_IDIV: return floor(v1 / v2);
    case KIV_OP_UNM: return -v1;
    case KIV_OP_MOD: return kivV_modf(L, v1, v2);
    default: kiv_assert(0); return 0;
  }
}

int kivO_rawarith(kiv_Thread *L, int op, const TaggedValue *p1, const TaggedValue *p2,
                  TaggedValue *res) {
  switch (op) {
    case KIV_OP_BAND: case KIV_OP_BOR: case KIV_OP_BXOR:
    case KIV_OP_SHL: case KIV_OP_SHR: case KIV_OP_BNOT: { /* integers only */
      kiv_Integer i1, i2;
      if (tointegerns(p1, &i1) && tointegerns(p2, &i2)) {
        setivalue(res, intarith(L, op, i1, i2));
        return 1;
      }
      return 0;
    }
    case KIV_OP_DIV: case KIV_OP_POW: { /* floats only */
      kiv_Number n1, n2;
      if (tonumberns(p1, n1) && tonumberns(p2, n2)) {
        setfltvalue(res, numarith(L, op, n1, n2));
        return 1;
      }
      return 0;
    }
    default: { /* the others keep integers integral */
      kiv_Number n1, n2;
      if (ttisinteger(p1) && ttisinteger(p2)) {
        setivalue(res, intarith(L, op, ivalue(p1), ivalue(p2)));
        return 1;
      }
      if (tonumberns(p1, n1) && tonumberns(p2, n2)) {
        setfltvalue(res, numarith(L, op, n1, n2));
        return 1;
      }
      return 0;
    }
  }
}

void kivO_arith(kiv_Thread *L, int op, const TaggedValue *p1, const TaggedValue *p2,
                StkId res) {
  if (!kivO_rawarith(L, op, p1, p2, s2v(res)))
    kivT_trybinTM(L, p1, p2, res, (TMS)((op - KIV_OP_ADD) + EV_ADD));
}

int kivO_hexavalue(int c) {
  if (lisdigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

/* ---------------------------------------------------------------------- */
/* Text to number. */

static int isneg(const char **s) {
  if (**s == '-') {
    (*s)++;
    return 1;
  }
  if (**s == '+') (*s)++;
  return 0;
}

/* Longest text that is retried with the locale's decimal point. */
constexpr size_t L_MAXLENNUM = 200;

/* Converts with strtod; returns the end of the numeral (after trailing
** spaces) only when nothing else follows. */
static const char *l_str2dloc(const char *s, kiv_Number *result) {
  char *endptr;
  *result = strtod(s, &endptr);
  if (endptr == s) return nullptr; /* nothing recognised */
  while (lisspace((unsigned char)*endptr)) endptr++;
  return (*endptr == '\0') ? endptr : nullptr;
}

/* Reads a float.  Texts with an 'n' or 'N' ahead of any '.', 'x' or 'X'
** are rejected, which keeps "inf" and "nan" out.  A text with a '.' that
** strtod refused is retried with the locale's decimal point. */
static const char *l_str2d(const char *s, kiv_Number *result) {
  const char *pmode = strpbrk(s, ".xXnN");
  int mode = pmode ? ((unsigned char)*pmode | 0x20) : 0;
  if (mode == 'n') return nullptr;
  const char *endptr = l_str2dloc(s, result);
  if (endptr == nullptr) {
    const char *pdot = strchr(s, '.');
    size_t len = strlen(s);
    if (pdot == nullptr || len > L_MAXLENNUM) return nullptr;
    char buff[L_MAXLENNUM + 1];
    memcpy(buff, s, len + 1);
    buff[pdot - s] = getlocaledecpoint();
    endptr = l_str2dloc(buff, result);
    if (endptr != nullptr) endptr = s + (endptr - buff);
  }
  return endptr;
}

constexpr kiv_Unsigned MAXBY10 = (kiv_Unsigned)(KIV_MAXINTEGER / 10);
constexpr int MAXLASTD = (int)(KIV_MAXINTEGER % 10);

/* Reads an integer: decimal refusing overflow (the text may then still be
** a float), or hexadecimal wrapping around. */
static const char *l_str2int(const char *s, kiv_Integer *result) {
  kiv_Unsigned a = 0;
  int empty = 1;
  while (lisspace((unsigned char)*s)) s++;
  int neg = isneg(&s);
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    for (; lisxdigit((unsigned char)*s); s++) {
      a = a * 16 + (kiv_Unsigned)kivO_hexavalue((unsigned char)*s);
      empty = 0;
    }
  } else {
    for (; lisdigit((unsigned char)*s); s++) {
      int d = *s - '0';
      if (a >= MAXBY10 && (a > MAXBY10 || d > MAXLASTD + neg)) return nullptr;
      a = a * 10 + (kiv_Unsigned)d;
      empty = 0;
    }
  }
  while (lisspace((unsigned char)*s)) s++;
  if (empty || *s != '\0') return nullptr;
  *result = l_castU2S(neg ? 0u - a : a);
  return s;
}

size_t kivO_str2num(const char *s, TaggedValue *o) {
  kiv_Integer i;
  kiv_Number n;
  const char *e;
  if ((e = l_str2int(s, &i)) != nullptr)
    setivalue(o, i);
  else if ((e = l_str2d(s, &n)) != nullptr)
    setfltvalue(o, n);
  else
    return 0;
  return (size_t)(e - s) + 1; /* the terminating zero counts */
}

/* ---------------------------------------------------------------------- */
/* Number to text. */

/* The decimal text of an integer, as "%lld" writes it, without going
** through the C library's formatter (integers turn into text all the time
** in concatenations).  Digits are produced two at a time from a table,
** right to left, then moved to the front of buff.  Returns the length. */
static int integer2str(kiv_Integer i, char *buff) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  /* Digits end at tmp + 24; the text (at most 20 bytes) then moves to buff
  ** as one fixed-size block of 24 bytes, which stays inside tmp and buff
  ** (MAXNUMBER2STR bytes) and needs no call into the C library. */
  char tmp[48] = {};
  char *p = tmp + 24;
  /* The magnitude as unsigned, so the smallest integer needs no care. */
  unsigned long long u = (i < 0) ? 0ull - (unsigned long long)i : (unsigned long long)i;
  while (u >= 100) {
    unsigned int d = (unsigned int)(u % 100) * 2;
    u /= 100;
    *--p = pairs[d + 1];
    *--p = pairs[d];
  }
  if (u >= 10) {
    unsigned int d = (unsigned int)u * 2;
    *--p = pairs[d + 1];
    *--p = pairs[d];
  } else {
    *--p = (char)('0' + u);
  }
  if (i < 0) *--p = '-';
  int len = (int)(tmp + 24 - p);
  static_assert(MAXNUMBER2STR >= 24, "integer text is moved as 24 bytes");
  memcpy(buff, p, 24);
  buff[len] = '\0';
  return len;
}

int kivO_tostringbuff(const TaggedValue *obj, char *buff) {
  int len;
  kiv_assert(ttisnumber(obj));
  if (ttisinteger(obj)) {
    len = integer2str(ivalue(obj), buff);
  } else {
    len = snprintf(buff, MAXNUMBER2STR, KIV_NUMBER_FMT, fltvalue(obj));
    if (buff[strspn(buff, "-0123456789")] == '\0') { /* looks like an integer? */
      buff[len++] = getlocaledecpoint();
      buff[len++] = '0';
    }
  }
  return len;
}

void kivO_tostring(kiv_Thread *L, TaggedValue *obj) {
  char buff[MAXNUMBER2STR];
  int len = kivO_tostringbuff(obj, buff);
  setsvalue(L, obj, kivS_newlstr(L, buff, (size_t)len));
}

/* ---------------------------------------------------------------------- */
/* Formatted messages.  Pieces gather in a buffer; when one does not fit,
** the buffer becomes a string on the stack, concatenated with what was
** pushed before, so at most two values sit on the stack at any moment. */

constexpr int BUFVFS = KIV_IDSIZE + MAXNUMBER2STR + 95; /* 199 bytes */

struct BuffFS {
  kiv_Thread *L;
  int pushed; /* whether a part of the result is already on the stack */
  int blen;   /* bytes in use in space */
  char space[BUFVFS];
};

/* Pushes a piece and joins it to the part already pushed. */
static void pushstr(BuffFS *buff, const char *str, size_t l) {
  kiv_Thread *L = buff->L;
  setsvalue2s(L, L->top.p, kivS_newlstr(L, str, l));
  L->top.p++;
  if (!buff->pushed)
    buff->pushed = 1;
  else
    kivV_concat(L, 2);
}

static void clearbuff(BuffFS *buff) {
  pushstr(buff, buff->space, (size_t)buff->blen);
  buff->blen = 0;
}

/* Room for sz bytes in the buffer (flushing it first if needed). */
static char *getbuff(BuffFS *buff, int sz) {
  kiv_assert(buff->blen <= BUFVFS && sz <= BUFVFS);
  if (sz > BUFVFS - buff->blen) clearbuff(buff);
  return buff->space + buff->blen;
}

static inline void addsize(BuffFS *b, int sz) { b->blen += sz; }

static void addstr2buff(BuffFS *buff, const char *str, size_t slen) {
  if (slen <= (size_t)BUFVFS) {
    char *bf = getbuff(buff, (int)slen);
    memcpy(bf, str, slen);
    addsize(buff, (int)slen);
  } else { /* too long: flush, then push the piece on its own */
    clearbuff(buff);
    pushstr(buff, str, slen);
  }
}

static void addnum2buff(BuffFS *buff, const TaggedValue *num) {
  char *numbuff = getbuff(buff, MAXNUMBER2STR);
  int len = kivO_tostringbuff(num, numbuff);
  addsize(buff, len);
}

/* Options: %s (C string, null prints "(null)"), %c (a byte), %d (int),
** %I (kiv_Integer), %f (kiv_Number), %p (pointer), %U (code point as
** UTF-8), %% (a percent sign).  Leaves the result on the stack. */
const char *kivO_pushvfstring(kiv_Thread *L, const char *fmt, va_list argp) {
  BuffFS buff;
  const char *e;
  buff.pushed = buff.blen = 0;
  buff.L = L;
  while ((e = strchr(fmt, '%')) != nullptr) {
    addstr2buff(&buff, fmt, (size_t)(e - fmt));
    switch (*(e + 1)) {
      case 's': {
        const char *s = va_arg(argp, char *);
        if (s == nullptr) s = "(null)";
        addstr2buff(&buff, s, strlen(s));
        break;
      }
      case 'c': {
        char c = (char)(unsigned char)va_arg(argp, int);
        addstr2buff(&buff, &c, sizeof(char));
        break;
      }
      case 'd': {
        TaggedValue num;
        setivalue(&num, va_arg(argp, int));
        addnum2buff(&buff, &num);
        break;
      }
      case 'I': {
        TaggedValue num;
        setivalue(&num, (kiv_Integer)va_arg(argp, kiv_Integer));
        addnum2buff(&buff, &num);
        break;
      }
      case 'f': {
        TaggedValue num;
        setfltvalue(&num, (kiv_Number)va_arg(argp, double));
        addnum2buff(&buff, &num);
        break;
      }
      case 'p': {
        const int sz = 3 * (int)sizeof(void *) + 8; /* 32 bytes */
        char *bf = getbuff(&buff, sz);
        void *p = va_arg(argp, void *);
        int len = snprintf(bf, (size_t)sz, "%p", p);
        addsize(&buff, len);
        break;
      }
      case 'U': {
        char bf[UTF8BUFFSZ];
        int len = kivO_utf8esc(bf, (unsigned long)va_arg(argp, long));
        addstr2buff(&buff, bf + UTF8BUFFSZ - len, (size_t)len);
        break;
      }
      case '%': {
        addstr2buff(&buff, "%", 1);
        break;
      }
      default: {
        kivG_runerror(L, "invalid option '%%%c' to 'kiv_pushfstring'", *(e + 1));
      }
    }
    fmt = e + 2; /* skip the '%' and the option */
  }
  addstr2buff(&buff, fmt, strlen(fmt)); /* the rest of fmt */
  clearbuff(&buff);                     /* the last piece */
  kiv_assert(buff.pushed == 1);
  return svalue(s2v(L->top.p - 1));
}

const char *kivO_pushfstring(kiv_Thread *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char *msg = kivO_pushvfstring(L, fmt, argp);
  va_end(argp);
  return msg;
}

/* ---------------------------------------------------------------------- */
/* Chunk ids. */

#define RETS "..."
#define PRE "[string \""
#define POS "\"]"
constexpr size_t LL(const char *s) { return __builtin_strlen(s); }

static inline void addstr(char *&a, const char *b, size_t l) {
  memcpy(a, b, l);
  a += l;
}

void kivO_chunkid(char *out, const char *source, size_t srclen) {
  size_t bufflen = KIV_IDSIZE; /* free space in out */
  if (*source == '=') { /* literal name */
    if (srclen <= bufflen) { /* fits whole: copy with its terminator */
      memcpy(out, source + 1, srclen);
    } else {
      addstr(out, source + 1, bufflen - 1);
      *out = '\0';
    }
  } else if (*source == '@') { /* file name */
    if (srclen <= bufflen) {
      memcpy(out, source + 1, srclen);
    } else { /* keep the end of the name */
      addstr(out, RETS, LL(RETS));
      bufflen -= LL(RETS);
      memcpy(out, source + 1 + srclen - bufflen, bufflen);
    }
  } else { /* the chunk's own text: [string "source"] */
    const char *nl = strchr(source, '\n');
    addstr(out, PRE, LL(PRE));
    bufflen -= LL(PRE RETS POS) + 1; /* room for the text: 45 bytes */
    if (srclen < bufflen && nl == nullptr) {
      addstr(out, source, srclen);
    } else {
      if (nl != nullptr) srclen = (size_t)(nl - source); /* stop at the line end */
      if (srclen > bufflen) srclen = bufflen;
      addstr(out, source, srclen);
      addstr(out, RETS, LL(RETS));
    }
    memcpy(out, POS, LL(POS) + 1);
  }
}

/* ---------------------------------------------------------------------- */
/* UTF-8. */

int kivO_utf8esc(char *buff, unsigned long x) {
  int n = 1; /* bytes written */
  kiv_assert(x <= 0x7FFFFFFFu);
  if (x < 0x80) {
    buff[UTF8BUFFSZ - 1] = (char)x;
  } else {
    unsigned int mfb = 0x3f; /* largest value that fits in the first byte */
    do {
      buff[UTF8BUFFSZ - (n++)] = (char)(0x80 | (x & 0x3f));
      x >>= 6;
      mfb >>= 1;
    } while (x > mfb);
    buff[UTF8BUFFSZ - n] = (char)((~mfb << 1) | x);
  }
  return n;
}
