/*
** The interpreter loop and the value operations it falls back on.
**
** kivV_execute runs script functions.  Script-to-script calls and returns
** switch frames inside one activation of the loop; only calls made from C
** code or from metamethods (kivD_call) start a new activation.
**
** Dispatch goes through a table of handler addresses (labels as values on
** compilers that have them, a switch elsewhere).  Every handler ends by
** fetching and dispatching the next instruction itself.  The hot state of the
** running frame (pc, base, constants) lives in locals; `trap` says when hooks
** must run or the stack may have moved, and is tested once per instruction.
*/
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "vm.h"

#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"
#include "string.h"
#include "table.h"
#include "tm.h"

/* Longest chain of "__index" / "__newindex" values followed. */
constexpr int MAX_TAG_LOOP = 2000;

/* Longest concatenation result: leaves room for a string record's header. */
constexpr size_t MAX_CONCAT_LEN = (size_t)9223372036854775775ULL; /* 2^63 - 1 - 32 */

/* ====================================================================== */
/* Conversions                                                            */
/* ====================================================================== */

/* A string value whose whole contents are a numeral converts to that
** number (keeping its integer or float kind). */
static int l_strton(const TaggedValue *obj, TaggedValue *result) {
  if (!cvt2num(obj)) return 0;
  const StringObj *st = tsvalue(obj);
  return kivO_str2num(getstr(st), result) == tsslen(st) + 1;
}

int kivV_tonumber_(kiv_Thread *, const TaggedValue *obj, kiv_Number *n) {
  TaggedValue v;
  if (ttisinteger(obj)) {
    *n = (kiv_Number)ivalue(obj);
    return 1;
  }
  if (ttisfloat(obj)) { /* callers test floats first; be complete anyway */
    *n = fltvalue(obj);
    return 1;
  }
  if (l_strton(obj, &v)) {
    *n = nvalue(&v);
    return 1;
  }
  return 0;
}

/* -2^63 <= f < 2^63, compared as floats (false for NaN). */
KIV_INLINE bool flt_in_int_range(kiv_Number f) {
  return f >= -9223372036854775808.0 && f < 9223372036854775808.0;
}

int kivV_flttointeger(kiv_Number n, kiv_Integer *p, F2Imod mode) {
  kiv_Number f = std::floor(n);
  if (n != f) { /* not an integral value? */
    if (mode == F2I_EXACT) return 0;
    if (mode == F2I_CEIL) f += 1;
  }
  if (!flt_in_int_range(f)) return 0;
  *p = (kiv_Integer)f;
  return 1;
}

int kivV_tointegerns(const TaggedValue *obj, kiv_Integer *p, F2Imod mode) {
  if (ttisfloat(obj)) return kivV_flttointeger(fltvalue(obj), p, mode);
  if (ttisinteger(obj)) {
    *p = ivalue(obj);
    return 1;
  }
  return 0;
}

int kivV_tointeger(const TaggedValue *obj, kiv_Integer *p, F2Imod mode) {
  TaggedValue v;
  if (l_strton(obj, &v)) obj = &v; /* a numeric string converts first */
  return kivV_tointegerns(obj, p, mode);
}

/* ====================================================================== */
/* Numeric for loops                                                      */
/* ====================================================================== */

/* Integer limit of a loop with integer initial value and step.  Returns 1
** when the loop must be skipped. */
static int forlimit(kiv_Thread *L, kiv_Integer init, const TaggedValue *lim,
                    kiv_Integer *p, kiv_Integer step) {
  if (!kivV_tointeger(lim, p, step < 0 ? F2I_CEIL : F2I_FLOOR)) {
    kiv_Number flim;
    if (!tonumber(L, lim, &flim)) kivG_forerror(L, lim, "limit");
    /* a float out of the integer range (or NaN) */
    if (flim > 0) {
      if (step < 0) return 1;
      *p = KIV_MAXINTEGER;
    } else {
      if (step > 0) return 1;
      *p = KIV_MININTEGER;
    }
  }
  return step > 0 ? init > *p : init < *p;
}

/* Prepares the block R[A] (index), R[A+1] (count or limit), R[A+2] (step),
** R[A+3] (control variable).  Returns 1 when the loop runs zero times. */
static int forprep(kiv_Thread *L, StkId ra) {
  TaggedValue *pinit = s2v(ra);
  TaggedValue *plimit = s2v(ra + 1);
  TaggedValue *pstep = s2v(ra + 2);
  if (ttisinteger(pinit) && ttisinteger(pstep)) {
    kiv_Integer init = ivalue(pinit);
    kiv_Integer step = ivalue(pstep);
    kiv_Integer limit;
    if (step == 0) kivG_runerror(L, "'for' step is zero");
    setivalue(s2v(ra + 3), init);
    if (forlimit(L, init, plimit, &limit, step)) return 1;
    kiv_Unsigned count;
    if (step > 0) {
      count = l_castS2U(limit) - l_castS2U(init);
      if (step != 1) count /= l_castS2U(step);
    } else {
      count = l_castS2U(init) - l_castS2U(limit);
      /* magnitude of step, exact even for the smallest integer */
      count /= l_castS2U(-(step + 1)) + 1u;
    }
    setivalue(plimit, l_castU2S(count));
    return 0;
  }
  kiv_Number init, flimit, step;
  if (kiv_unlikely(!tonumber(L, plimit, &flimit))) kivG_forerror(L, plimit, "limit");
  if (kiv_unlikely(!tonumber(L, pstep, &step))) kivG_forerror(L, pstep, "step");
  if (kiv_unlikely(!tonumber(L, pinit, &init))) kivG_forerror(L, pinit, "initial value");
  if (step == 0) kivG_runerror(L, "'for' step is zero");
  if (step > 0 ? flimit < init : init < flimit) return 1;
  setfltvalue(plimit, flimit);
  setfltvalue(pstep, step);
  setfltvalue(s2v(ra), init);
  setfltvalue(s2v(ra + 3), init);
  return 0;
}

/* One step of a float loop: 1 when it goes on. */
KIV_INLINE int floatforloop(StkId ra) {
  kiv_Number step = fltvalue(s2v(ra + 2));
  kiv_Number limit = fltvalue(s2v(ra + 1));
  kiv_Number idx = fltvalue(s2v(ra)) + step;
  if (step > 0 ? idx <= limit : limit <= idx) {
    chgfltvalue(s2v(ra), idx);
    setfltvalue(s2v(ra + 3), idx);
    return 1;
  }
  return 0;
}

/* ====================================================================== */
/* Indexing through metamethods                                           */
/* ====================================================================== */

/* Raw lookups of any key, with the integer and short-string keys inline:
** the generic indexing instructions and the "__index"/"__newindex" chains. */
KIV_INLINE const TaggedValue *getanykey(TableObj *t, const TaggedValue *key) {
  if (ttisinteger(key)) return kivH_getint(t, ivalue(key));
  if (ttisshrstring(key)) return kivH_getshortstr(t, tsvalue(key));
  return kivH_get(t, key);
}
KIV_INLINE TaggedValue *anykeyslot(TableObj *t, const TaggedValue *key) {
  if (ttisinteger(key)) return kivH_intslot(t, ivalue(key));
  if (ttisshrstring(key)) return kivH_shortstrslot(t, tsvalue(key));
  return kivH_slot(t, key);
}

/* Field names are short-string constants, and a constant is a value in a
** vector of its own: the padding after its tag is no part of the value.
** There the interpreter keeps the index of the node where the field was last
** found, a hint checked at every use (hashed lookups, in tables built the
** same way, find the same field at the same node).  Copies of the value and
** binary chunks carry only payload and tag, so the hint stays here. */
static_assert(sizeof(TaggedValue) >= offsetof(TaggedValue, tag) + 1 + 3 + sizeof(uint32_t));
KIV_INLINE uint32_t *fieldhint(TaggedValue *kc) {
  return (uint32_t *)((char *)kc + sizeof(TaggedValue) - sizeof(uint32_t));
}
/* The value of field kc (a short-string constant) in t, through its hint:
** for reading (absentkey when t does not hold it) and for storing (null). */
KIV_INLINE const TaggedValue *getfield(TableObj *t, TaggedValue *kc) {
  HashNode *n = kivH_shortstrnodehint(t, tsvalue(kc), fieldhint(kc));
  return n != nullptr ? gval(n) : absentkey;
}
KIV_INLINE TaggedValue *fieldslot(TableObj *t, TaggedValue *kc) {
  HashNode *n = kivH_shortstrnodehint(t, tsvalue(kc), fieldhint(kc));
  return n != nullptr ? gval(n) : nullptr;
}

/* t[key] into val from step `loop` of the chain on (t a table that does not
** hold key, or any other value). */
static void finishgetfrom(kiv_Thread *L, const TaggedValue *t, TaggedValue *key, StkId val,
                          int loop) {
  for (; loop < MAX_TAG_LOOP; loop++) {
    const TaggedValue *tm;
    if (ttistable(t)) { /* a table without the key */
      tm = fasttm(L, hvalue(t)->metatable, EV_INDEX);
      if (tm == nullptr) {
        setnilvalue(s2v(val));
        return;
      }
    } else {
      tm = kivT_gettmbyobj(L, t, EV_INDEX);
      if (kiv_unlikely(notm(tm))) kivG_typeerror(L, t, "index");
    }
    if (ttisfunction(tm)) {
      kivT_callTMres(L, tm, t, key, val);
      return;
    }
    t = tm; /* repeat with the metamethod's value */
    if (kivV_fastget<getanykey>(L, t, key, val)) return;
  }
  kivG_runerror(L, "'__index' chain too long; possible loop");
}

void kivV_finishget(kiv_Thread *L, const TaggedValue *t, TaggedValue *key, StkId val) {
  finishgetfrom(L, t, key, val, 0);
}

/* The "__index" field of metatable mt, or null when it has none; as fasttm,
** a miss is remembered in mt's flags. */
KIV_INLINE const TaggedValue *indexfield(GlobalState *g, TableObj *mt) {
  if (mt->flags & (1u << EV_INDEX)) return nullptr;
  const TaggedValue *tm = kivH_getshortstr(mt, g->eventNames[EV_INDEX]);
  if (notm(tm)) {
    mt->flags |= (kiv_byte)(1u << EV_INDEX);
    return nullptr;
  }
  return tm;
}

/* kivV_finishget for a field name kc (a short-string constant) and a table
** t that does not hold it (field reads and method lookups).  Chains of
** "__index" tables, the common class layout, are followed here step by step
** as finishgetfrom does (the same lookups, the same count of steps);
** anything else (a function, a non-table) continues in finishgetfrom at the
** same step. */
static KIV_NOINLINE void finishgetfield(kiv_Thread *L, const TaggedValue *t, TaggedValue *kc,
                                        StkId val) {
  GlobalState *g = G(L);
  for (int loop = 0; loop < MAX_TAG_LOOP; loop++) {
    TableObj *mt = hvalue(t)->metatable;
    const TaggedValue *tm = (mt == nullptr) ? nullptr : indexfield(g, mt);
    if (tm == nullptr) {
      setnilvalue(s2v(val));
      return;
    }
    if (kiv_unlikely(!ttistable(tm))) {
      finishgetfrom(L, t, kc, val, loop);
      return;
    }
    t = tm;
    const TaggedValue *v = getfield(hvalue(t), kc);
    if (!isempty(v)) {
      setobj2s(L, val, v);
      return;
    }
  }
  kivG_runerror(L, "'__index' chain too long; possible loop");
}

/* kivV_finishget for a field name kc (a short-string constant) of a value
** t that is not a table.  A string method (the string metatable's
** "__index" is a table that holds kc) is read here with the lookups the
** first step of finishgetfrom makes, the last through the constant's hint;
** any other value or outcome goes to finishgetfrom from its start (the
** lookups have no effect, so making them again changes nothing). */
static KIV_NOINLINE void finishgetother(kiv_Thread *L, const TaggedValue *t, TaggedValue *kc,
                                        StkId val) {
  if (ttisstring(t)) {
    GlobalState *g = G(L);
    TableObj *mt = g->typeMetatables[KIV_TYPE_STRING];
    const TaggedValue *tm = (mt == nullptr) ? nullptr : indexfield(g, mt);
    if (tm != nullptr && ttistable(tm)) {
      const TaggedValue *v = getfield(hvalue(tm), kc);
      if (!isempty(v)) {
        setobj2s(L, val, v);
        return;
      }
    }
  }
  finishgetfrom(L, t, kc, val, 0);
}

void kivV_finishset(kiv_Thread *L, const TaggedValue *t, TaggedValue *key, TaggedValue *val,
                    TaggedValue *slot) {
  for (int loop = 0; loop < MAX_TAG_LOOP; loop++) {
    const TaggedValue *tm;
    if (ttistable(t)) { /* a table without the key */
      TableObj *h = hvalue(t);
      tm = fasttm(L, h->metatable, EV_NEWINDEX);
      if (tm == nullptr) { /* plain insertion */
        sethvalue2s(L, L->top.p, h); /* anchor the table */
        L->top.p++;
        kivH_finishset(L, h, key, slot, val);
        L->top.p--;
        invalidateTMcache(h); /* the new key may be an event name */
        kivC_barrierback(L, h, val);
        return;
      }
    } else {
      tm = kivT_gettmbyobj(L, t, EV_NEWINDEX);
      if (kiv_unlikely(notm(tm))) kivG_typeerror(L, t, "index");
    }
    if (ttisfunction(tm)) {
      kivT_callTM(L, tm, t, key, val);
      return;
    }
    t = tm; /* repeat with the metamethod's value */
    if (kivV_fastset<anykeyslot, false>(L, t, key, val, slot)) return;
  }
  kivG_runerror(L, "'__newindex' chain too long; possible loop");
}

/* ====================================================================== */
/* Comparisons                                                            */
/* ====================================================================== */

/* Locale-aware order of two strings that may hold zero bytes: strcoll on
** each zero-terminated segment in turn. */
static int l_strcmp(const StringObj *ts1, const StringObj *ts2) {
  const char *s1 = getstr(ts1);
  size_t rl1 = tsslen(ts1);
  const char *s2 = getstr(ts2);
  size_t rl2 = tsslen(ts2);
  for (;;) {
    int temp = strcoll(s1, s2);
    if (temp != 0) return temp;
    size_t zl1 = strlen(s1); /* the segments are equal */
    size_t zl2 = strlen(s2);
    if (zl2 == rl2) return zl1 == rl1 ? 0 : 1; /* b is finished */
    if (zl1 == rl1) return -1;                 /* a is finished, b is not */
    zl1++; /* skip the segments and their zero bytes */
    zl2++;
    s1 += zl1;
    rl1 -= zl1;
    s2 += zl2;
    rl2 -= zl2;
  }
}

/* -2^53 <= i <= 2^53: i converts to a float exactly. */
KIV_INLINE bool l_intfitsf(kiv_Integer i) {
  constexpr kiv_Unsigned maxintfitsf = (kiv_Unsigned)1 << 53;
  return l_castS2U(i) + maxintfitsf <= 2 * maxintfitsf;
}

static int LTintfloat(kiv_Integer i, kiv_Number f) {
  if (l_intfitsf(i)) return (kiv_Number)i < f;
  kiv_Integer fi;
  if (kivV_flttointeger(f, &fi, F2I_CEIL)) return i < fi;
  return f > 0;
}

static int LEintfloat(kiv_Integer i, kiv_Number f) {
  if (l_intfitsf(i)) return (kiv_Number)i <= f;
  kiv_Integer fi;
  if (kivV_flttointeger(f, &fi, F2I_FLOOR)) return i <= fi;
  return f > 0;
}

static int LTfloatint(kiv_Number f, kiv_Integer i) {
  if (l_intfitsf(i)) return f < (kiv_Number)i;
  kiv_Integer fi;
  if (kivV_flttointeger(f, &fi, F2I_FLOOR)) return fi < i;
  return f < 0;
}

static int LEfloatint(kiv_Number f, kiv_Integer i) {
  if (l_intfitsf(i)) return f <= (kiv_Number)i;
  kiv_Integer fi;
  if (kivV_flttointeger(f, &fi, F2I_CEIL)) return fi <= i;
  return f < 0;
}

/* Both operands numbers. */
KIV_INLINE int LTnum(const TaggedValue *l, const TaggedValue *r) {
  if (ttisinteger(l)) {
    kiv_Integer li = ivalue(l);
    if (ttisinteger(r)) return li < ivalue(r);
    return LTintfloat(li, fltvalue(r));
  }
  kiv_Number lf = fltvalue(l);
  if (ttisfloat(r)) return lf < fltvalue(r);
  return LTfloatint(lf, ivalue(r));
}

KIV_INLINE int LEnum(const TaggedValue *l, const TaggedValue *r) {
  if (ttisinteger(l)) {
    kiv_Integer li = ivalue(l);
    if (ttisinteger(r)) return li <= ivalue(r);
    return LEintfloat(li, fltvalue(r));
  }
  kiv_Number lf = fltvalue(l);
  if (ttisfloat(r)) return lf <= fltvalue(r);
  return LEfloatint(lf, ivalue(r));
}

/* Not both numbers: strings or "__lt". */
static int lessthanothers(kiv_Thread *L, const TaggedValue *l, const TaggedValue *r) {
  if (ttisstring(l) && ttisstring(r)) return l_strcmp(tsvalue(l), tsvalue(r)) < 0;
  return kivT_callorderTM(L, l, r, EV_LT);
}

static int lessequalothers(kiv_Thread *L, const TaggedValue *l, const TaggedValue *r) {
  if (ttisstring(l) && ttisstring(r)) return l_strcmp(tsvalue(l), tsvalue(r)) <= 0;
  return kivT_callorderTM(L, l, r, EV_LE);
}

int kivV_lessthan(kiv_Thread *L, const TaggedValue *l, const TaggedValue *r) {
  if (ttisnumber(l) && ttisnumber(r)) return LTnum(l, r);
  return lessthanothers(L, l, r);
}

int kivV_lessequal(kiv_Thread *L, const TaggedValue *l, const TaggedValue *r) {
  if (ttisnumber(l) && ttisnumber(r)) return LEnum(l, r);
  return lessequalothers(L, l, r);
}

/* Equality; with L null, raw equality (no "__eq"). */
int kivV_equalobj(kiv_Thread *L, const TaggedValue *t1, const TaggedValue *t2) {
  const TaggedValue *tm;
  if (ttypetag(t1) != ttypetag(t2)) { /* different variants */
    if (ttype(t1) != KIV_TYPE_NUMBER || ttype(t2) != KIV_TYPE_NUMBER) return 0;
    /* an integer and a float: equal when both are the same integer */
    kiv_Integer i1, i2;
    return kivV_tointegerns(t1, &i1, F2I_EXACT) && kivV_tointegerns(t2, &i2, F2I_EXACT) &&
           i1 == i2;
  }
  switch (ttypetag(t1)) {
    case TAG_NIL:
    case TAG_FALSE:
    case TAG_TRUE:
      return 1;
    case TAG_INT:
      return ivalue(t1) == ivalue(t2);
    case TAG_FLOAT:
      return fltvalue(t1) == fltvalue(t2);
    case TAG_LIGHTUSERDATA:
      return pvalue(t1) == pvalue(t2);
    case TAG_LIGHT_CFUNC:
      return fvalue(t1) == fvalue(t2);
    case TAG_SHORT_STR:
      return tsvalue(t1) == tsvalue(t2);
    case TAG_LONG_STR:
      return kivS_eqlngstr(tsvalue(t1), tsvalue(t2));
    case TAG_USERDATA:
      if (uvalue(t1) == uvalue(t2)) return 1;
      if (L == nullptr) return 0;
      tm = fasttm(L, uvalue(t1)->metatable, EV_EQ);
      if (tm == nullptr) tm = fasttm(L, uvalue(t2)->metatable, EV_EQ);
      break;
    case TAG_TABLE:
      if (hvalue(t1) == hvalue(t2)) return 1;
      if (L == nullptr) return 0;
      tm = fasttm(L, hvalue(t1)->metatable, EV_EQ);
      if (tm == nullptr) tm = fasttm(L, hvalue(t2)->metatable, EV_EQ);
      break;
    default:
      return gcvalue(t1) == gcvalue(t2);
  }
  if (tm == nullptr) return 0;
  kivT_callTMres(L, tm, t1, t2, L->top.p); /* result lands just above the top */
  return !l_isfalse(s2v(L->top.p));
}

/* ====================================================================== */
/* Concatenation and length                                               */
/* ====================================================================== */

/* Makes o a string in place when it is a number; true when it is a string. */
KIV_INLINE bool tostringinplace(kiv_Thread *L, TaggedValue *o) {
  if (ttisstring(o)) return true;
  if (cvt2str(o)) {
    kivO_tostring(L, o);
    return true;
  }
  return false;
}

KIV_INLINE bool isemptystr(const TaggedValue *o) {
  return ttisshrstring(o) && tsvalue(o)->shortLen == 0;
}

/* Copies the l bytes at s to d.  The pieces of a concatenation are mostly
** short: they move with a few fixed-size copies, overlapping at the ends,
** instead of a call into the C library. */
static inline void copy2buff(char *d, const char *s, size_t l) {
  if (l >= 8 && l <= 16) {
    uint64_t a, b;
    memcpy(&a, s, 8);
    memcpy(&b, s + l - 8, 8);
    memcpy(d, &a, 8);
    memcpy(d + l - 8, &b, 8);
  } else if (l >= 4 && l < 8) {
    uint32_t a, b;
    memcpy(&a, s, 4);
    memcpy(&b, s + l - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + l - 4, &b, 4);
  } else if (l > 0 && l < 4) {
    d[0] = s[0];
    d[l / 2] = s[l / 2];
    d[l - 1] = s[l - 1];
  } else if (l > 16) {
    memcpy(d, s, l);
  }
}

/* Two strings or numbers whose texts fit a short string, the commonest
** concatenation (a .. b): the result is the interned string of the two
** texts, whatever the general loop below would do on its way (with an
** empty operand it would keep the other one, interned all the same).
** Returns false, having done nothing, in every other case. */
static bool concat2short(kiv_Thread *L) {
  StkId top = L->top.p;
  const TaggedValue *a = s2v(top - 2);
  const TaggedValue *b = s2v(top - 1);
  char buff[2 * MAXNUMBER2STR];
  size_t la, lb;
  if (ttisshrstring(b)) {
    lb = tsvalue(b)->shortLen;
    if (ttisshrstring(a)) {
      la = tsvalue(a)->shortLen;
      if (la + lb > (size_t)KIV_MAX_SHORT_LEN) return false;
      copy2buff(buff, getstr(tsvalue(a)), la);
    } else if (ttisnumber(a)) {
      la = (size_t)kivO_tostringbuff(a, buff);
      if (la + lb > (size_t)KIV_MAX_SHORT_LEN) return false;
    } else {
      return false;
    }
    copy2buff(buff + la, getstr(tsvalue(b)), lb);
  } else if (ttisnumber(b) && ttisshrstring(a)) {
    la = tsvalue(a)->shortLen;
    copy2buff(buff, getstr(tsvalue(a)), la);
    lb = (size_t)kivO_tostringbuff(b, buff + la); /* room: 40 + MAXNUMBER2STR bytes */
    if (la + lb > (size_t)KIV_MAX_SHORT_LEN) return false;
  } else {
    return false;
  }
  setsvalue2s(L, top - 2, kivS_newlstr(L, buff, la + lb));
  L->top.p = top - 1;
  return true;
}

void kivV_concat(kiv_Thread *L, int total) {
  /* Numbers among the operands of one pass are formatted once, into these
  ** slots, and copied from there: they never become interned strings of
  ** their own.  Numbers beyond the slots are turned into strings in place. */
  constexpr int NUMSLOTS = 4;
  char ntext[NUMSLOTS][MAXNUMBER2STR];
  int nlen[NUMSLOTS];
  if (total == 1) return;
  if (total == 2 && concat2short(L)) return;
  do {
    StkId top = L->top.p;
    int n = 2; /* values consumed by this pass */
    TaggedValue *a = s2v(top - 2);
    TaggedValue *b = s2v(top - 1);
    if (!(ttisstring(a) || cvt2str(a)) || !(ttisstring(b) || cvt2str(b))) {
      kivT_tryconcatTM(L);
    } else if (isemptystr(b)) {
      tostringinplace(L, a); /* the result is the first operand */
    } else if (isemptystr(a)) {
      tostringinplace(L, b);
      setobjs2s(L, top - 2, top - 1);
    } else {
      /* at least two non-empty strings: take as many as possible, from the
      ** top down.  While the result is short its pieces go straight into
      ** buff, right-aligned, so a short result needs no second pass. */
      char buff[KIV_MAX_SHORT_LEN];
      size_t tl = 0;
      int nnum = 0; /* slots used */
      for (n = 0; n < total; n++) {
        TaggedValue *o = s2v(top - n - 1);
        const char *s;
        size_t l;
        if (ttisstring(o)) {
          s = svalue(o);
          l = vslen(o);
        } else if (!cvt2str(o)) {
          break;
        } else if (nnum < NUMSLOTS) {
          nlen[nnum] = kivO_tostringbuff(o, ntext[nnum]);
          s = ntext[nnum];
          l = (size_t)nlen[nnum++];
        } else {
          tostringinplace(L, o);
          s = svalue(o);
          l = vslen(o);
        }
        if (kiv_unlikely(l >= MAX_CONCAT_LEN - tl)) {
          L->top.p = top - total; /* drop the operands */
          kivG_runerror(L, "string length overflow");
        }
        tl += l;
        if (tl <= (size_t)KIV_MAX_SHORT_LEN) copy2buff(buff + KIV_MAX_SHORT_LEN - tl, s, l);
      }
      StringObj *ts;
      if (tl <= (size_t)KIV_MAX_SHORT_LEN) {
        ts = kivS_newlstr(L, buff + KIV_MAX_SHORT_LEN - tl, tl);
      } else {
        /* a long result: the pieces again, now that the string exists */
        ts = kivS_createlngstrobj(L, tl);
        char *d = getstr(ts) + tl;
        int k = 0; /* next number text */
        for (int i = 1; i <= n; i++) {
          const TaggedValue *o = s2v(top - i);
          const char *s;
          size_t l;
          if (ttisstring(o)) {
            s = svalue(o);
            l = vslen(o);
          } else {
            s = ntext[k];
            l = (size_t)nlen[k];
            k++;
          }
          d -= l;
          copy2buff(d, s, l);
        }
        kiv_assert(d == getstr(ts));
      }
      setsvalue2s(L, top - n, ts);
    }
    total -= n - 1;
    L->top.p -= n - 1;
  } while (total > 1);
}

void kivV_objlen(kiv_Thread *L, StkId ra, const TaggedValue *rb) {
  const TaggedValue *tm;
  switch (ttypetag(rb)) {
    case TAG_TABLE: {
      TableObj *h = hvalue(rb);
      tm = fasttm(L, h->metatable, EV_LEN);
      if (tm != nullptr) break;
      setivalue(s2v(ra), l_castU2S(kivH_getn(h)));
      return;
    }
    case TAG_SHORT_STR:
      setivalue(s2v(ra), (kiv_Integer)tsvalue(rb)->shortLen);
      return;
    case TAG_LONG_STR:
      setivalue(s2v(ra), (kiv_Integer)tsvalue(rb)->u.longLen);
      return;
    default:
      tm = kivT_gettmbyobj(L, rb, EV_LEN);
      if (kiv_unlikely(notm(tm))) kivG_typeerror(L, rb, "get length of");
      break;
  }
  kivT_callTMres(L, tm, rb, rb, ra);
}

/* ====================================================================== */
/* Integer and float arithmetic helpers                                   */
/* ====================================================================== */

KIV_INLINE kiv_Integer intidiv(kiv_Thread *L, kiv_Integer m, kiv_Integer n) {
  if (kiv_unlikely(l_castS2U(n) + 1u <= 1u)) { /* n is 0 or -1 */
    if (n == 0) kivG_runerror(L, "attempt to divide by zero");
    return intop_sub(0, m); /* m / -1, wrapping for the smallest integer */
  }
  kiv_Integer q = m / n;
  if ((m ^ n) < 0 && m % n != 0) q -= 1; /* round towards minus infinity */
  return q;
}

kiv_Integer kivV_idiv(kiv_Thread *L, kiv_Integer m, kiv_Integer n) { return intidiv(L, m, n); }

KIV_INLINE kiv_Integer intmod(kiv_Thread *L, kiv_Integer m, kiv_Integer n) {
  if (kiv_unlikely(l_castS2U(n) + 1u <= 1u)) { /* n is 0 or -1 */
    if (n == 0) kivG_runerror(L, "attempt to perform 'n%%0'");
    return 0;
  }
  kiv_Integer r = m % n;
  if (r != 0 && (r ^ n) < 0) r += n; /* the result takes the sign of n */
  return r;
}

kiv_Integer kivV_mod(kiv_Thread *L, kiv_Integer m, kiv_Integer n) { return intmod(L, m, n); }

KIV_INLINE kiv_Number fltmod(kiv_Number m, kiv_Number n) {
  kiv_Number r = std::fmod(m, n);
  if ((r > 0) ? n < 0 : (r < 0 && n > 0)) r += n;
  return r;
}

kiv_Number kivV_modf(kiv_Thread *, kiv_Number m, kiv_Number n) { return fltmod(m, n); }

kiv_Integer kivV_shiftl(kiv_Integer x, kiv_Integer y) {
  constexpr int NBITS = (int)(sizeof(kiv_Integer) * CHAR_BIT);
  if (y < 0) {
    if (y <= -NBITS) return 0;
    return l_castU2S(l_castS2U(x) >> l_castS2U(-y));
  }
  if (y >= NBITS) return 0;
  return l_castU2S(l_castS2U(x) << l_castS2U(y));
}

/* ====================================================================== */
/* Closures                                                               */
/* ====================================================================== */

/* New closure of prototype p into ra; upvalues come from the enclosing
** frame's registers (from base) or from the enclosing closure's cells. */
static void pushclosure(kiv_Thread *L, FunctionProto *p, UpvalueCell **encup, StkId base,
                        StkId ra) {
  int nup = p->sizeUpvalues;
  const UpvalueDesc *uv = p->upvalues;
  ScriptClosure *ncl = kivF_newLclosure(L, nup);
  ncl->proto = p;
  setclLvalue2s(L, ra, ncl); /* anchor it before allocating cells */
  for (int i = 0; i < nup; i++) {
    if (uv[i].inStack)
      ncl->upvals[i] = kivF_findupval(L, base + uv[i].idx);
    else
      ncl->upvals[i] = encup[uv[i].idx];
    kivC_objbarrier(L, ncl, ncl->upvals[i]);
  }
}

/* ====================================================================== */
/* Finishing an instruction interrupted by a yield                        */
/* ====================================================================== */

void kivV_finishOp(kiv_Thread *L) {
  CallFrame *ci = L->frame;
  StkId base = ci->func.p + 1;
  Instruction inst = *(ci->u.l.savedPc - 1);
  OpCode op = GET_OPCODE(inst);
  switch (op) {
    case OP_MM_BIN:
    case OP_MM_BIN_IMM:
    case OP_MM_BIN_K:
      L->top.p--;
      setobjs2s(L, base + GETARG_A(*(ci->u.l.savedPc - 2)), L->top.p);
      break;
    case OP_UNM:
    case OP_BNOT:
    case OP_LEN:
    case OP_GET_TABUP:
    case OP_GET_TABLE:
    case OP_GET_INT:
    case OP_GET_FIELD:
    case OP_SELF:
      L->top.p--;
      setobjs2s(L, base + GETARG_A(inst), L->top.p);
      break;
    case OP_LT:
    case OP_LE:
    case OP_LT_IMM:
    case OP_LE_IMM:
    case OP_GT_IMM:
    case OP_GE_IMM:
    case OP_EQ: {
      int res = !l_isfalse(s2v(L->top.p - 1));
      L->top.p--;
      if (res != GETARG_k(inst)) ci->u.l.savedPc++; /* skip the jump */
      break;
    }
    case OP_CONCAT: {
      StkId top = L->top.p - 1;  /* the metamethod's result */
      StkId a = base + GETARG_A(inst);
      int total = (int)(top - 1 - a); /* values still to concatenate */
      setobjs2s(L, top - 2, top);
      L->top.p = top - 1;
      kivV_concat(L, total);
      break;
    }
    case OP_CLOSE:
      ci->u.l.savedPc--; /* run it again to close the remaining variables */
      break;
    case OP_RETURN: {
      StkId ra = base + GETARG_A(inst);
      L->top.p = ra + ci->u2.nRes; /* the results before closing started */
      ci->u.l.savedPc--;           /* repeat the return */
      break;
    }
    default: /* calls, tfor calls and stores: nothing to finish */
      break;
  }
}

/* ====================================================================== */
/* The interpreter loop                                                   */
/* ====================================================================== */

/* Method lookup: the key is a string, most often short. */
KIV_INLINE const TaggedValue *getstrkey(TableObj *t, const TaggedValue *key) {
  if (ttisshrstring(key)) return kivH_getshortstr(t, tsvalue(key));
  return kivH_getstr(t, tsvalue(key));
}

/* Arithmetic primitives for the operator macros. */
KIV_INLINE kiv_Number numadd(kiv_Number a, kiv_Number b) { return a + b; }
KIV_INLINE kiv_Number numsub(kiv_Number a, kiv_Number b) { return a - b; }
KIV_INLINE kiv_Number nummul(kiv_Number a, kiv_Number b) { return a * b; }
KIV_INLINE kiv_Number numdiv(kiv_Number a, kiv_Number b) { return a / b; }
KIV_INLINE kiv_Number numidiv(kiv_Number a, kiv_Number b) { return std::floor(a / b); }
KIV_INLINE kiv_Number numpow(kiv_Number a, kiv_Number b) { return b == 2 ? a * a : std::pow(a, b); }
KIV_INLINE kiv_Number nummod(kiv_Number a, kiv_Number b) { return fltmod(a, b); }

/* Operand access.  Slots and constants are 16 bytes, so an 8-bit field
** becomes a byte offset with one shift and one mask. */
static_assert(sizeof(StackSlot) == 16 && sizeof(TaggedValue) == 16);
template <int POS>
KIV_INLINE size_t fieldoff(Instruction i) {
  return (size_t)((i >> (POS - 4)) & (0xFFu << 4));
}
template <typename T>
KIV_INLINE T *atoff(T *p, size_t off) {
  return (T *)((char *)p + off);
}
#define RA(i) atoff(base, fieldoff<POS_A>(i))
#define RB(i) atoff(base, fieldoff<POS_B>(i))
#define vRB(i) s2v(RB(i))
#define KB(i) atoff(k, fieldoff<POS_B>(i))
#define RC(i) atoff(base, fieldoff<POS_C>(i))
#define vRC(i) s2v(RC(i))
#define KC(i) atoff(k, fieldoff<POS_C>(i))
#define RKC(i) (TESTARG_k(i) ? KC(i) : vRC(i))

/*
** Protection disciplines.  pc, base and the stack top live in locals while a
** frame runs; what the rest of the system reads from the frame must be
** stored before anything that can look at it, and what it may change must
** be reloaded after.
**
** savepc stores pc in the frame: error messages, hooks, tracebacks and the
** finishing of an instruction after a yield find the current instruction
** there.  savestate also moves the top to the frame's top, so that whatever
** runs works above every register and the collector sees all of them.
**
** Protect(exp): savestate, exp, reload trap.  For operations that can run
** code (metamethods, close methods, hooks) or grow the stack: a hook set by
** that code or a moved stack sets the frame's trap, so trap is read again;
** when it is set, base is reloaded at the next fetch, and a handler that
** still needs ra or base after exp reloads them itself (updatestack).
** ProtectNT(exp): the same without touching the top, for instructions that
** have set the top to the end of their own operands (concatenation, the
** iterator call, the vararg adjustment).
** halfProtect(exp): savestate only, for operations that can raise an error
** or allocate but neither run code nor move the stack (creating a closure,
** marking a to-be-closed variable): trap stays valid.
*/
#define updatetrap(ci) (trap = (ci)->u.l.trap)
#define updatebase(ci) (base = (ci)->func.p + 1)
/* After an operation that may move the stack: reload base and ra. */
#define updatestack(ci)   \
  {                       \
    if (kiv_unlikely(trap)) { \
      updatebase(ci);     \
      ra = RA(i);         \
    }                     \
  }
#define savepc(ci) ((ci)->u.l.savedPc = pc)
#define savestate(L, ci) (savepc(ci), (L)->top.p = (ci)->top.p)
#define Protect(exp) \
  { savestate(L, ci); exp; updatetrap(ci); }
#define ProtectNT(exp) \
  { savepc(ci); exp; updatetrap(ci); }
#define halfProtect(exp) \
  { savestate(L, ci); exp; }
/* Collector check point with the top at c (the end of the live registers).
** pc and the top are stored once, before both the step and the stress
** collection: a step may move the stack, so c would be stale for a second
** computation.  trap is read again after (finalizers may have run). */
#define checkGC(L, c)            \
  {                              \
    if (kiv_unlikely(kivC_mustcollect(L))) { \
      savepc(ci);                \
      (L)->top.p = (c);          \
      kivC_checkGC(L);           \
      updatetrap(ci);            \
    }                            \
  }

/* Conditional jumps: the instruction after a test is an OP_JMP. */
#define donextjump(ci)               \
  {                                  \
    Instruction ni = *pc;            \
    pc += GETARG_sJ(ni) + 1;         \
    updatetrap(ci);                  \
  }
#define docondjump()                         \
  {                                          \
    if (cond != GETARG_k(i)) pc++;           \
    else donextjump(ci);                     \
  }

/* Fetching: when trapped, leave if a call suspended the coroutine (the
** frame is entered again through startfunc, which reloads everything and
** sets the trap anew when hooks are on), else run the hooks; then the
** next word. */
#define vmfetch()                            \
  {                                          \
    if (kiv_unlikely(trap)) {                \
      if (kiv_unlikely(L->status != KIV_STATUS_OK)) { \
        ci->u.l.trap = 0; /* it was only the signal */ \
        return; /* a call suspended the coroutine (kivD_yieldreturn) */ \
      }                                      \
      trap = kivG_traceexec(L, pc);          \
      updatebase(ci);                        \
    }                                        \
    i = *(pc++);                             \
  }
#if defined(__GNUC__) && !defined(KIV_NO_JUMPTABLE)
#define KIV_USE_JUMPTABLE 1
#else
#define KIV_USE_JUMPTABLE 0
#endif

/* Every handler starts with its R[A] decoded into ra (most use it; where
** one does not, the compiler drops the decoding). */
#if KIV_USE_JUMPTABLE
#define vmdispatch(o) goto *disptab[o];
#define vmcase(l) L_##l: ra = RA(i);
/* The next word is fetched and its handler looked up before trap is
** tested, and a set trap only swaps the jump's target (to l_trapfetched,
** which steps pc back and services the hooks), so the tail of every handler
** is one short block ending in the indirect jump; the compiler copies it into
** each path of a handler (see CMakeLists.txt) instead of jumping back to one
** shared copy. */
#define vmbreak                                      \
  {                                                  \
    i = *(pc++);                                     \
    const void *target = disptab[GET_OPCODE(i)];     \
    if (kiv_unlikely(trap)) target = &&l_trapfetched; \
    goto *target;                                    \
  }
#else
#define vmdispatch(o) switch (o)
#define vmcase(l) case l: ra = RA(i);
#define vmbreak break
#endif

/* R[A] := t[kc] for a field name kc (a short-string constant), through
** the constant's hint; a table that does not hold it goes on along its
** "__index" chain in finishgetfield, any other value to finishgetother. */
#define op_getfield(t, kc)                                 \
  {                                                        \
    if (kiv_likely(ttistable(t))) {                        \
      const TaggedValue *fv = getfield(hvalue(t), kc);     \
      if (kiv_likely(!isempty(fv)))                        \
        setobj2s(L, ra, fv);                               \
      else                                                 \
        Protect(finishgetfield(L, t, kc, ra));             \
    } else {                                               \
      Protect(finishgetother(L, t, kc, ra));               \
    }                                                      \
  }

/* Both operands integers, tested with one branch (the common case of
** arithmetic and comparisons, kept on the straight path). */
KIV_INLINE bool bothint(const TaggedValue *a, const TaggedValue *b) {
  return ((a->tag ^ TAG_INT) | (b->tag ^ TAG_INT)) == 0;
}

/* Arithmetic fast paths.  Each skips the following fallback instruction
** (pc++) when it produced the result. */
#define op_arithI(iop, fop)                              \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    int imm = GETARG_sC(i);                              \
    if (kiv_likely(ttisinteger(v1))) {                   \
      pc++;                                              \
      setivalue(s2v(ra), iop(ivalue(v1), imm));          \
    } else if (ttisfloat(v1)) {                          \
      pc++;                                              \
      setfltvalue(s2v(ra), fop(fltvalue(v1), (kiv_Number)imm)); \
    }                                                    \
  }

#define op_arithf_aux(v1, v2, fop)                       \
  {                                                      \
    kiv_Number n1, n2;                                   \
    if (tonumberns(v1, n1) && tonumberns(v2, n2)) {      \
      pc++;                                              \
      setfltvalue(s2v(ra), fop(n1, n2));                 \
    }                                                    \
  }

#define op_arith_aux(v1, v2, iop, fop)                   \
  {                                                      \
    if (kiv_likely(ttisinteger(v1))) {                   \
      if (kiv_likely(ttisinteger(v2))) {                 \
        pc++;                                            \
        setivalue(s2v(ra), iop(ivalue(v1), ivalue(v2))); \
      } else if (ttisfloat(v2)) {                        \
        pc++;                                            \
        setfltvalue(s2v(ra), fop((kiv_Number)ivalue(v1), fltvalue(v2))); \
      }                                                  \
    } else if (ttisfloat(v1)) {                          \
      if (kiv_likely(ttisfloat(v2))) {                   \
        pc++;                                            \
        setfltvalue(s2v(ra), fop(fltvalue(v1), fltvalue(v2))); \
      } else if (ttisinteger(v2)) {                      \
        pc++;                                            \
        setfltvalue(s2v(ra), fop(fltvalue(v1), (kiv_Number)ivalue(v2))); \
      }                                                  \
    }                                                    \
  }

#define op_arith(iop, fop)                               \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = vRC(i);                            \
    op_arith_aux(v1, v2, iop, fop);                      \
  }

#define op_arithK(iop, fop)                              \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = KC(i);                             \
    op_arith_aux(v1, v2, iop, fop);                      \
  }

#define op_arithf(fop)                                   \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = vRC(i);                            \
    op_arithf_aux(v1, v2, fop);                          \
  }

#define op_arithfK(fop)                                  \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = KC(i);                             \
    op_arithf_aux(v1, v2, fop);                          \
  }

/* Division and modulo may raise: the state is saved first. */
#define op_arithdiv(v2expr, iop, fop)                    \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = v2expr;                            \
    savestate(L, ci);                                    \
    if (ttisinteger(v1) && ttisinteger(v2)) {            \
      pc++;                                              \
      setivalue(s2v(ra), iop(L, ivalue(v1), ivalue(v2)));\
    } else                                               \
      op_arithf_aux(v1, v2, fop);                        \
  }

#define op_bitwiseK(op)                                  \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = KC(i);                             \
    kiv_Integer i1;                                      \
    kiv_Integer i2 = ivalue(v2);                         \
    if (tointegerns(v1, &i1)) {                          \
      pc++;                                              \
      setivalue(s2v(ra), op(i1, i2));                    \
    }                                                    \
  }

#define op_bitwise(op)                                   \
  {                                                      \
    TaggedValue *v1 = vRB(i);                            \
    TaggedValue *v2 = vRC(i);                            \
    kiv_Integer i1, i2;                                  \
    if (tointegerns(v1, &i1) && tointegerns(v2, &i2)) {  \
      pc++;                                              \
      setivalue(s2v(ra), op(i1, i2));                    \
    }                                                    \
  }

KIV_INLINE kiv_Integer ishl(kiv_Integer a, kiv_Integer b) { return kivV_shiftl(a, b); }
KIV_INLINE kiv_Integer ishr(kiv_Integer a, kiv_Integer b) { return kivV_shiftl(a, intop_sub(0, b)); }

/* Order comparisons between registers. */
#define op_order(opi, opn, other)                        \
  {                                                      \
    int cond;                                            \
    TaggedValue *rb = vRB(i);                            \
    if (kiv_likely(bothint(s2v(ra), rb))) {            \
      kiv_Integer ia = ivalue(s2v(ra));                  \
      kiv_Integer ib = ivalue(rb);                       \
      cond = opi(ia, ib);                                \
    } else if (ttisnumber(s2v(ra)) && ttisnumber(rb))    \
      cond = opn(s2v(ra), rb);                           \
    else                                                 \
      Protect(cond = other(L, s2v(ra), rb));             \
    docondjump();                                        \
  }

/* Order comparisons with an immediate. */
#define op_orderI(opi, opf, inv, tm)                     \
  {                                                      \
    int cond;                                            \
    int im = GETARG_sB(i);                               \
    if (ttisinteger(s2v(ra)))                            \
      cond = opi(ivalue(s2v(ra)), im);                   \
    else if (ttisfloat(s2v(ra))) {                       \
      kiv_Number fa = fltvalue(s2v(ra));                 \
      kiv_Number fim = (kiv_Number)im;                   \
      cond = opf(fa, fim);                               \
    } else {                                             \
      int isf = GETARG_C(i);                             \
      Protect(cond = kivT_callorderiTM(L, s2v(ra), im, inv, isf, tm)); \
    }                                                    \
    docondjump();                                        \
  }

#define l_lti(a, b) ((a) < (b))
#define l_lei(a, b) ((a) <= (b))
#define l_gti(a, b) ((a) > (b))
#define l_gei(a, b) ((a) >= (b))

/* GCC merges the identical dispatch tails of the handlers back into one
** indirect jump (cross-jumping, global CSE); keep one per handler so each
** has its own branch-prediction history. */
#if KIV_USE_JUMPTABLE && defined(__GNUC__) && !defined(__clang__)
#define KIV_DISPATCH_ATTR __attribute__((optimize("no-crossjumping", "no-gcse")))
#else
#define KIV_DISPATCH_ATTR
#endif

KIV_DISPATCH_ATTR void kivV_execute(kiv_Thread *L, CallFrame *ci) {
  /* The running closure is read from the frame where it is needed (upvalues,
  ** nested prototypes): as a local it was one more value kept live across
  ** every handler, spilled and reloaded around calls. */
  TaggedValue *k;
  StkId base;
  StkId ra; /* R[A] of the instruction being executed */
  const Instruction *pc;
  int trap;
#if KIV_USE_JUMPTABLE
  static const void *const disptab[NUM_OPCODES] = {
#define KIV_OP_LABEL(name, fmt, mode) &&L_##name,
      KIV_OPCODES(KIV_OP_LABEL)
#undef KIV_OP_LABEL
  };
#endif
startfunc:
  trap = L->hookMask;
returning: /* re-entering a frame (fresh or returned into) */
  k = ci_func(ci)->proto->constants;
  pc = ci->u.l.savedPc;
  if (kiv_unlikely(trap)) trap = kivG_tracecall(L);
  base = ci->func.p + 1;
  for (;;) {
    Instruction i;
#if KIV_USE_JUMPTABLE
    if (0) {
    l_trapfetched:
      pc--; /* the word fetched before the trap was seen */
    }
#endif
    vmfetch();
    vmdispatch(GET_OPCODE(i)) {
      vmcase(OP_MOVE) {
        setobjs2s(L, ra, RB(i));
        vmbreak;
      }
      vmcase(OP_LOAD_INT) {
        setivalue(s2v(ra), (kiv_Integer)GETARG_sBx(i));
        vmbreak;
      }
      vmcase(OP_LOAD_FLT) {
        setfltvalue(s2v(ra), (kiv_Number)GETARG_sBx(i));
        vmbreak;
      }
      vmcase(OP_LOAD_CONST) {
        setobj2s(L, ra, k + GETARG_Bx(i));
        vmbreak;
      }
      vmcase(OP_LOAD_CONST_X) {
        TaggedValue *rb = k + GETARG_Ax(*pc);
        pc++;
        setobj2s(L, ra, rb);
        vmbreak;
      }
      vmcase(OP_LOAD_FALSE) {
        setbfvalue(s2v(ra));
        vmbreak;
      }
      vmcase(OP_LOAD_FALSE_SKIP) {
        setbfvalue(s2v(ra));
        pc++;
        vmbreak;
      }
      vmcase(OP_LOAD_TRUE) {
        setbtvalue(s2v(ra));
        vmbreak;
      }
      vmcase(OP_LOAD_NIL) {
        int b = GETARG_B(i);
        do {
          setnilvalue(s2v(ra++));
        } while (b--);
        vmbreak;
      }
      vmcase(OP_GET_UPVAL) {
        setobj2s(L, ra, ci_func(ci)->upvals[GETARG_B(i)]->valuePtr.p);
        vmbreak;
      }
      vmcase(OP_SET_UPVAL) {
        UpvalueCell *uv = ci_func(ci)->upvals[GETARG_B(i)];
        setobj(L, uv->valuePtr.p, s2v(ra));
        kivC_barrier(L, uv, s2v(ra));
        vmbreak;
      }
      vmcase(OP_GET_TABUP) {
        TaggedValue *upval = ci_func(ci)->upvals[GETARG_B(i)]->valuePtr.p;
        TaggedValue *rc = KC(i);
        op_getfield(upval, rc);
        vmbreak;
      }
      vmcase(OP_GET_TABLE) {
        TaggedValue *rb = vRB(i);
        TaggedValue *rc = vRC(i);
        if (!kivV_fastget<getanykey>(L, rb, rc, ra))
          Protect(kivV_finishget(L, rb, rc, ra));
        vmbreak;
      }
      vmcase(OP_GET_INT) {
        TaggedValue *rb = vRB(i);
        int c = GETARG_C(i);
        if (!kivV_fastget<kivH_getint>(L, rb, c, ra)) {
          TaggedValue key;
          setivalue(&key, c);
          Protect(kivV_finishget(L, rb, &key, ra));
        }
        vmbreak;
      }
      vmcase(OP_GET_FIELD) {
        TaggedValue *rb = vRB(i);
        TaggedValue *rc = KC(i);
        op_getfield(rb, rc);
        vmbreak;
      }
      vmcase(OP_SET_TABUP) {
        TaggedValue *upval = ci_func(ci)->upvals[GETARG_A(i)]->valuePtr.p;
        TaggedValue *rb = KB(i);
        TaggedValue *rc = RKC(i);
        TaggedValue *slot;
        if (!kivV_fastset<fieldslot>(L, upval, rb, rc, slot))
          Protect(kivV_finishset(L, upval, rb, rc, slot));
        vmbreak;
      }
      vmcase(OP_SET_TABLE) {
        TaggedValue *rb = vRB(i);
        TaggedValue *rc = RKC(i);
        TaggedValue *slot;
        if (!kivV_fastset<anykeyslot>(L, s2v(ra), rb, rc, slot))
          Protect(kivV_finishset(L, s2v(ra), rb, rc, slot));
        vmbreak;
      }
      vmcase(OP_SET_INT) {
        int b = GETARG_B(i);
        TaggedValue *rc = RKC(i);
        TaggedValue *slot;
        if (!kivV_fastset<kivH_intslot>(L, s2v(ra), b, rc, slot)) {
          TaggedValue key;
          setivalue(&key, b);
          Protect(kivV_finishset(L, s2v(ra), &key, rc, slot));
        }
        vmbreak;
      }
      vmcase(OP_SET_FIELD) {
        TaggedValue *rb = KB(i);
        TaggedValue *rc = RKC(i);
        TaggedValue *slot;
        if (!kivV_fastset<fieldslot>(L, s2v(ra), rb, rc, slot)) {
          TableObj *h;
          if (slot == nullptr && ttistable(s2v(ra)) && notmnewindex(h = hvalue(s2v(ra)))) {
            /* a new field of a table without "__newindex" (records built
            ** field by field, constructors): kivV_finishset's plain
            ** insertion, the table anchored in its register */
            halfProtect(kivH_newkey(L, h, rb, rc));
            invalidateTMcache(h);
            kivC_barrierback(L, h, rc);
          } else {
            Protect(kivV_finishset(L, s2v(ra), rb, rc, slot));
          }
        }
        vmbreak;
      }
      vmcase(OP_NEW_TABLE) {
        int b = GETARG_B(i);
        unsigned int c = (unsigned int)GETARG_C(i);
        if (b > 0) b = 1 << (b - 1); /* hash size */
        if (TESTARG_k(i)) c += (unsigned int)GETARG_Ax(*pc) * (MAXARG_C + 1);
        pc++; /* skip the extra argument */
        savepc(ci);
        L->top.p = ra + 1; /* correct top for an emergency collection */
        TableObj *t = kivH_new(L);
        sethvalue2s(L, ra, t);
        if (b != 0 || c != 0) kivH_resize(L, t, c, (unsigned int)b);
        checkGC(L, ra + 1);
        vmbreak;
      }
      vmcase(OP_SELF) {
        TaggedValue *rb = vRB(i);
        setobj2s(L, ra + 1, rb);
        TaggedValue *kc = KC(i);
        if (kiv_likely(TESTARG_k(i) && ttisshrstring(kc))) { /* a method name */
          op_getfield(rb, kc);
        } else {
          TaggedValue *rc = RKC(i);
          if (!kivV_fastget<getstrkey>(L, rb, rc, ra))
            Protect(kivV_finishget(L, rb, rc, ra));
        }
        vmbreak;
      }
      vmcase(OP_ADD_IMM) {
        op_arithI(intop_add, numadd);
        vmbreak;
      }
      vmcase(OP_ADD_K) {
        op_arithK(intop_add, numadd);
        vmbreak;
      }
      vmcase(OP_SUB_K) {
        op_arithK(intop_sub, numsub);
        vmbreak;
      }
      vmcase(OP_MUL_K) {
        op_arithK(intop_mul, nummul);
        vmbreak;
      }
      vmcase(OP_MOD_K) {
        op_arithdiv(KC(i), intmod, nummod);
        vmbreak;
      }
      vmcase(OP_POW_K) {
        op_arithfK(numpow);
        vmbreak;
      }
      vmcase(OP_DIV_K) {
        op_arithfK(numdiv);
        vmbreak;
      }
      vmcase(OP_IDIV_K) {
        op_arithdiv(KC(i), intidiv, numidiv);
        vmbreak;
      }
      vmcase(OP_BAND_K) {
        op_bitwiseK(intop_band);
        vmbreak;
      }
      vmcase(OP_BOR_K) {
        op_bitwiseK(intop_bor);
        vmbreak;
      }
      vmcase(OP_BXOR_K) {
        op_bitwiseK(intop_bxor);
        vmbreak;
      }
      vmcase(OP_SHR_IMM) {
        TaggedValue *rb = vRB(i);
        int ic = GETARG_sC(i);
        kiv_Integer ib;
        if (tointegerns(rb, &ib)) {
          pc++;
          setivalue(s2v(ra), kivV_shiftl(ib, -ic));
        }
        vmbreak;
      }
      vmcase(OP_SHL_IMM) {
        TaggedValue *rb = vRB(i);
        int ic = GETARG_sC(i);
        kiv_Integer ib;
        if (tointegerns(rb, &ib)) {
          pc++;
          setivalue(s2v(ra), kivV_shiftl(ic, ib));
        }
        vmbreak;
      }
      vmcase(OP_ADD) {
        op_arith(intop_add, numadd);
        vmbreak;
      }
      vmcase(OP_SUB) {
        op_arith(intop_sub, numsub);
        vmbreak;
      }
      vmcase(OP_MUL) {
        op_arith(intop_mul, nummul);
        vmbreak;
      }
      vmcase(OP_MOD) {
        op_arithdiv(vRC(i), intmod, nummod);
        vmbreak;
      }
      vmcase(OP_POW) {
        op_arithf(numpow);
        vmbreak;
      }
      vmcase(OP_DIV) {
        op_arithf(numdiv);
        vmbreak;
      }
      vmcase(OP_IDIV) {
        op_arithdiv(vRC(i), intidiv, numidiv);
        vmbreak;
      }
      vmcase(OP_BAND) {
        op_bitwise(intop_band);
        vmbreak;
      }
      vmcase(OP_BOR) {
        op_bitwise(intop_bor);
        vmbreak;
      }
      vmcase(OP_BXOR) {
        op_bitwise(intop_bxor);
        vmbreak;
      }
      vmcase(OP_SHL) {
        op_bitwise(ishl);
        vmbreak;
      }
      vmcase(OP_SHR) {
        op_bitwise(ishr);
        vmbreak;
      }
      vmcase(OP_MM_BIN) {
        Instruction pi = *(pc - 2); /* the arithmetic instruction */
        TaggedValue *rb = vRB(i);
        TMS tm = (TMS)GETARG_C(i);
        StkId result = RA(pi);
        Protect(kivT_trybinTM(L, s2v(ra), rb, result, tm));
        vmbreak;
      }
      vmcase(OP_MM_BIN_IMM) {
        Instruction pi = *(pc - 2);
        int imm = GETARG_sB(i);
        TMS tm = (TMS)GETARG_C(i);
        int flip = GETARG_k(i);
        StkId result = RA(pi);
        Protect(kivT_trybiniTM(L, s2v(ra), imm, flip, result, tm));
        vmbreak;
      }
      vmcase(OP_MM_BIN_K) {
        Instruction pi = *(pc - 2);
        TaggedValue *imm = KB(i);
        TMS tm = (TMS)GETARG_C(i);
        int flip = GETARG_k(i);
        StkId result = RA(pi);
        Protect(kivT_trybinassocTM(L, s2v(ra), imm, flip, result, tm));
        vmbreak;
      }
      vmcase(OP_UNM) {
        TaggedValue *rb = vRB(i);
        if (ttisinteger(rb)) {
          setivalue(s2v(ra), intop_sub(0, ivalue(rb)));
        } else if (ttisfloat(rb)) {
          setfltvalue(s2v(ra), -fltvalue(rb));
        } else {
          Protect(kivT_trybinTM(L, rb, rb, ra, EV_UNM));
        }
        vmbreak;
      }
      vmcase(OP_BNOT) {
        TaggedValue *rb = vRB(i);
        kiv_Integer ib;
        if (tointegerns(rb, &ib)) {
          setivalue(s2v(ra), intop_bxor(~(kiv_Integer)0, ib));
        } else {
          Protect(kivT_trybinTM(L, rb, rb, ra, EV_BNOT));
        }
        vmbreak;
      }
      vmcase(OP_NOT) {
        TaggedValue *rb = vRB(i);
        if (l_isfalse(rb))
          setbtvalue(s2v(ra));
        else
          setbfvalue(s2v(ra));
        vmbreak;
      }
      vmcase(OP_LEN) {
        TaggedValue *rb = vRB(i);
        TableObj *mt;
        if (ttistable(rb) &&
            ((mt = hvalue(rb)->metatable) == nullptr || (mt->flags & (1u << EV_LEN)))) {
          setivalue(s2v(ra), l_castU2S(kivH_getn(hvalue(rb)))); /* no "__len" */
        } else if (ttisshrstring(rb)) {
          setivalue(s2v(ra), (kiv_Integer)tsvalue(rb)->shortLen);
        } else {
          Protect(kivV_objlen(L, ra, rb));
        }
        vmbreak;
      }
      vmcase(OP_CONCAT) {
        int n = GETARG_B(i); /* number of values */
        L->top.p = ra + n;
        ProtectNT(kivV_concat(L, n));
        checkGC(L, L->top.p);
        vmbreak;
      }
      vmcase(OP_CLOSE) {
        Protect(kivF_close(L, ra, KIV_STATUS_OK, 1));
        vmbreak;
      }
      vmcase(OP_TBC) {
        halfProtect(kivF_newtbcupval(L, ra));
        vmbreak;
      }
      vmcase(OP_JMP) {
        pc += GETARG_sJ(i);
        updatetrap(ci);
        vmbreak;
      }
      vmcase(OP_EQ) {
        int cond;
        TaggedValue *rb = vRB(i);
        if (bothint(s2v(ra), rb))
          cond = (ivalue(s2v(ra)) == ivalue(rb));
        else
          Protect(cond = kivV_equalobj(L, s2v(ra), rb));
        docondjump();
        vmbreak;
      }
      vmcase(OP_LT) {
        op_order(l_lti, LTnum, lessthanothers);
        vmbreak;
      }
      vmcase(OP_LE) {
        op_order(l_lei, LEnum, lessequalothers);
        vmbreak;
      }
      vmcase(OP_EQ_K) {
        TaggedValue *rb = KB(i);
        int cond = kivV_rawequalobj(s2v(ra), rb);
        docondjump();
        vmbreak;
      }
      vmcase(OP_EQ_IMM) {
        int cond;
        int im = GETARG_sB(i);
        if (ttisinteger(s2v(ra)))
          cond = (ivalue(s2v(ra)) == im);
        else if (ttisfloat(s2v(ra)))
          cond = (fltvalue(s2v(ra)) == (kiv_Number)im);
        else
          cond = 0;
        docondjump();
        vmbreak;
      }
      vmcase(OP_LT_IMM) {
        op_orderI(l_lti, l_lti, 0, EV_LT);
        vmbreak;
      }
      vmcase(OP_LE_IMM) {
        op_orderI(l_lei, l_lei, 0, EV_LE);
        vmbreak;
      }
      vmcase(OP_GT_IMM) {
        op_orderI(l_gti, l_gti, 1, EV_LT);
        vmbreak;
      }
      vmcase(OP_GE_IMM) {
        op_orderI(l_gei, l_gei, 1, EV_LE);
        vmbreak;
      }
      vmcase(OP_TEST) {
        int cond = !l_isfalse(s2v(ra));
        docondjump();
        vmbreak;
      }
      vmcase(OP_TEST_SET) {
        TaggedValue *rb = vRB(i);
        if (l_isfalse(rb) == GETARG_k(i)) {
          pc++;
        } else {
          setobj2s(L, ra, rb);
          donextjump(ci);
        }
        vmbreak;
      }
      vmcase(OP_CALL) {
        CallFrame *newci;
        int b = GETARG_B(i);
        int nresults = GETARG_C(i) - 1;
        if (b != 0) L->top.p = ra + b; /* else the previous instruction set top */
        savepc(ci);
        if (kiv_likely(ttisLclosure(s2v(ra)))) { /* a script function: enter it here */
          ci = kivD_precallKiv(L, ra, nresults);
          goto startfunc;
        }
        if ((newci = kivD_precall(L, ra, nresults)) == nullptr) {
          updatetrap(ci); /* a C function: done */
        } else {
          ci = newci;
          goto startfunc;
        }
        vmbreak;
      }
      vmcase(OP_TAILCALL) {
        int b = GETARG_B(i);
        int n;
        int nparams1 = GETARG_C(i);
        /* a vararg function moved its frame up: undo that */
        int delta = nparams1 ? ci->u.l.nExtraArgs + nparams1 : 0;
        if (b != 0)
          L->top.p = ra + b;
        else
          b = (int)(L->top.p - ra);
        savepc(ci);
        if (TESTARG_k(i)) kivF_closeupval(L, base);
        if (kiv_likely(ttisLclosure(s2v(ra)))) { /* a script function: reuse the frame here */
          kivD_pretailcallKiv(L, ci, ra, b, delta);
          goto startfunc;
        }
        if ((n = kivD_pretailcall(L, ci, ra, b, delta)) < 0) goto startfunc;
        ci->func.p -= delta; /* a C function finished */
        kivD_poscall(L, ci, n);
        updatetrap(ci);
        goto ret;
      }
      vmcase(OP_RETURN) {
        int n = GETARG_B(i) - 1;
        int nparams1 = GETARG_C(i);
        if (n < 0) n = (int)(L->top.p - ra);
        savepc(ci);
        if (TESTARG_k(i)) { /* close upvalues and to-be-closed slots */
          ci->u2.nRes = n;
          if (L->top.p < ci->top.p) L->top.p = ci->top.p;
          kivF_close(L, base, CLOSE_KEEP_TOP, 1);
          updatetrap(ci);
          updatestack(ci);
        }
        if (nparams1) ci->func.p -= ci->u.l.nExtraArgs + nparams1;
        L->top.p = ra + n;
        kivD_poscall(L, ci, n);
        updatetrap(ci);
        goto ret;
      }
      vmcase(OP_RETURN0) {
        if (kiv_unlikely(L->hookMask)) {
          L->top.p = ra;
          savepc(ci);
          kivD_poscall(L, ci, 0);
          trap = 1;
        } else {
          int nres = ci->nResults;
          L->frame = ci->previous;
          L->top.p = base - 1;
          for (; kiv_unlikely(nres > 0); nres--) setnilvalue(s2v(L->top.p++));
        }
        goto ret;
      }
      vmcase(OP_RETURN1) {
        if (kiv_unlikely(L->hookMask)) {
          L->top.p = ra + 1;
          savepc(ci);
          kivD_poscall(L, ci, 1);
          trap = 1;
        } else {
          int nres = ci->nResults;
          L->frame = ci->previous;
          if (nres == 0) {
            L->top.p = base - 1;
          } else {
            setobjs2s(L, base - 1, ra);
            L->top.p = base;
            for (; kiv_unlikely(nres > 1); nres--) setnilvalue(s2v(L->top.p++));
          }
        }
        goto ret;
      }
      vmcase(OP_FOR_LOOP) {
        if (kiv_likely(ttisinteger(s2v(ra + 2)))) {
          kiv_Unsigned count = l_castS2U(ivalue(s2v(ra + 1)));
          if (count > 0) {
            kiv_Integer step = ivalue(s2v(ra + 2));
            kiv_Integer idx = ivalue(s2v(ra));
            chgivalue(s2v(ra + 1), l_castU2S(count - 1));
            idx = intop_add(idx, step);
            chgivalue(s2v(ra), idx);
            setivalue(s2v(ra + 3), idx);
            pc -= GETARG_Bx(i);
          }
        } else if (floatforloop(ra)) {
          pc -= GETARG_Bx(i);
        }
        updatetrap(ci);
        vmbreak;
      }
      vmcase(OP_FOR_PREP) {
        savestate(L, ci);
        if (forprep(L, ra)) pc += GETARG_Bx(i) + 1; /* skip the loop */
        vmbreak;
      }
      vmcase(OP_TFOR_PREP) {
        halfProtect(kivF_newtbcupval(L, ra + 3));
        pc += GETARG_Bx(i);
        i = *(pc++); /* the OP_TFOR_CALL, run without a hook check */
        goto l_tforcall;
      }
      vmcase(OP_TFOR_CALL) {
      l_tforcall: { /* also entered from OP_TFOR_PREP */
        ra = RA(i);
        /* iterator, state and control value go above the block */
        setobjs2s(L, ra + 4, ra);
        setobjs2s(L, ra + 5, ra + 1);
        setobjs2s(L, ra + 6, ra + 2);
        L->top.p = ra + 4 + 3;
        ProtectNT(kivD_call(L, ra + 4, GETARG_C(i)));
        if (kiv_unlikely(trap)) updatebase(ci); /* the stack may have moved */
        i = *(pc++); /* the OP_TFOR_LOOP, run directly */
        goto l_tforloop;
      }
      }
      vmcase(OP_TFOR_LOOP) {
      l_tforloop: { /* also entered from OP_TFOR_CALL */
        ra = RA(i);
        if (!ttisnil(s2v(ra + 4))) {
          setobjs2s(L, ra + 2, ra + 4);
          pc -= GETARG_Bx(i);
        }
        vmbreak;
      }
      }
      vmcase(OP_SET_LIST) {
        int n = GETARG_B(i);
        unsigned int last = (unsigned int)GETARG_C(i);
        TableObj *h = hvalue(s2v(ra));
        if (n == 0)
          n = (int)(L->top.p - ra) - 1; /* values up to the top */
        else
          L->top.p = ci->top.p; /* correct top for an emergency collection */
        last += (unsigned int)n;
        if (TESTARG_k(i)) {
          last += (unsigned int)GETARG_Ax(*pc) * (MAXARG_C + 1);
          pc++;
        }
        if (last > kivH_realasize(h)) {
          savepc(ci);
          kivH_resizearray(L, h, last);
        }
        for (; n > 0; n--) {
          TaggedValue *val = s2v(ra + n);
          setobj2t(L, &h->array[last - 1], val);
          last--;
          kivC_barrierback(L, h, val);
        }
        vmbreak;
      }
      vmcase(OP_CLOSURE) {
        FunctionProto *p = ci_func(ci)->proto->protos[GETARG_Bx(i)];
        halfProtect(pushclosure(L, p, ci_func(ci)->upvals, base, ra));
        checkGC(L, ra + 1);
        vmbreak;
      }
      vmcase(OP_VARARG) {
        int n = GETARG_C(i) - 1; /* wanted values; -1 for all */
        Protect(kivT_getvarargs(L, ci, ra, n));
        vmbreak;
      }
      vmcase(OP_VARARG_PREP) {
        ProtectNT(kivT_adjustvarargs(L, GETARG_A(i), ci, ci_func(ci)->proto));
        if (kiv_unlikely(trap)) { /* the call hook of a vararg function */
          kivD_hookcall(L, ci);
          L->oldPc = 1; /* the next instruction is a new line */
        }
        updatebase(ci);
        vmbreak;
      }
      vmcase(OP_EXTRA_ARG) {
        vmbreak;
      }
#if !KIV_USE_JUMPTABLE
      default:
        break;
#endif
    }
  }
ret: /* leaving a frame whose results are in place */
  if (ci->callStatus & CF_FRESH) return;
  ci = ci->previous;
  goto returning;
}
