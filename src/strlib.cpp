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
  kivL_StrBuf b;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = kivL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = s[l - i - 1];
  kivL_pushresultsize(&b, l);
  return 1;
}

int str_lower(kiv_Thread *L) {
  size_t l;
  kivL_StrBuf b;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = kivL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)tolower(uchar(s[i]));
  kivL_pushresultsize(&b, l);
  return 1;
}

int str_upper(kiv_Thread *L) {
  size_t l;
  kivL_StrBuf b;
  const char *s = kivL_checklstring(L, 1, &l);
  char *p = kivL_buffinitsize(L, &b, l);
  for (size_t i = 0; i < l; i++) p[i] = (char)toupper(uchar(s[i]));
  kivL_pushresultsize(&b, l);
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
  kivL_StrBuf b;
  char *p = kivL_buffinitsize(L, &b, total);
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
  kivL_pushresultsize(&b, total);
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
