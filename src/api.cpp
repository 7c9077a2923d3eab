/*
** The C API: how a host and C functions reach the values of a state.
**
** Everything goes through the value stack of a thread.  An index names a
** slot of the current frame (positive from the frame's function, negative
** from the top), the registry, or an upvalue of the running C closure.
** Reading an index that is acceptable but holds no value yields the
** state's canonical nil, recognised by its address.
**
** The library trusts the host's indices and stack space; a build with
** KIV_API_CHECK verifies them (see api.h).
*/
#include <cstdarg>
#include <cstring>

#include "api.h"
#include "debug.h"
#include "do.h"
#include "dump.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "state.h"
#include "string.h"
#include "table.h"
#include "tm.h"
#include "vm.h"
#include "zio.h"

/* The library's version banner, printed by `kiv -v`. */
const char kiv_ident[] = KIV_COPYRIGHT;

/* ---------------------------------------------------------------------- */
/* Index resolution.                                                      */

/* True unless o is the canonical nil that stands for "no value". */
KIV_INLINE bool isvalid(kiv_Thread *L, const TaggedValue *o) {
  return !ttisnil(o) || o != &G(L)->nilValue;
}

/* The value designated by an acceptable index. */
static TaggedValue *index2value(kiv_Thread *L, int idx) {
  CallFrame *ci = L->frame;
  if (idx > 0) {
    StkId o = ci->func.p + idx;
    api_check(L, idx <= ci->top.p - (ci->func.p + 1),
              "unacceptable index (beyond the frame's space)");
    if (o >= L->top.p) return &G(L)->nilValue;
    return s2v(o);
  } else if (!ispseudo(idx)) {
    api_check(L, idx != 0 && -idx <= L->top.p - (ci->func.p + 1),
              "invalid index (0, or below the frame's first value)");
    return s2v(L->top.p + idx);
  } else if (idx == KIV_REGISTRY_INDEX) {
    return &G(L)->registry;
  } else {
    idx = KIV_REGISTRY_INDEX - idx;
    api_check(L, idx <= MAXUPVAL + 1, "upvalue index too large");
    const TaggedValue *fn = s2v(ci->func.p);
    if (ttisCclosure(fn)) {
      NativeClosure *func = clCvalue(fn);
      return (idx <= func->nUpvalues) ? &func->upvalue[idx - 1] : &G(L)->nilValue;
    }
    /* a light C function or a script function has no C upvalues */
    return &G(L)->nilValue;
  }
}

/* A real stack slot (no pseudo-indices), for functions that need one. */
static StkId index2stack(kiv_Thread *L, int idx) {
  CallFrame *ci = L->frame;
  if (idx > 0) {
    StkId o = ci->func.p + idx;
    api_check(L, o < L->top.p, "invalid index (no value at that slot)");
    return o;
  }
  api_check(L, idx != 0 && -idx <= L->top.p - (ci->func.p + 1),
            "invalid index (0, or below the frame's first value)");
  api_check(L, !ispseudo(idx), "invalid index (a pseudo-index is not a stack slot)");
  return L->top.p + idx;
}

KIV_INLINE TableObj *gettable(kiv_Thread *L, int idx) {
  TaggedValue *t = index2value(L, idx);
  api_check(L, ttistable(t), "table expected");
  return hvalue(t);
}

/* The global table, kept in array slot KIV_RIDX_GLOBALS of the registry. */
KIV_INLINE const TaggedValue *getGtable(kiv_Thread *L) {
  return &hvalue(&G(L)->registry)->array[KIV_RIDX_GLOBALS - 1];
}

/* ---------------------------------------------------------------------- */
/* Stack management.                                                      */

int kiv_checkstack(kiv_Thread *L, int n) {
  CallFrame *ci = L->frame;
  int res;
  api_check(L, n >= 0, "negative 'n'");
  if (L->stackLast.p - L->top.p > n)
    res = 1;
  else
    res = kivD_growstack(L, n, 0);
  if (res && ci->top.p < L->top.p + n) ci->top.p = L->top.p + n;
  return res;
}

void kiv_xmove(kiv_Thread *from, kiv_Thread *to, int n) {
  if (from == to) return;
  api_checknelems(from, n);
  api_check(from, G(from) == G(to), "moving values between independent states");
  api_check(from, to->frame->top.p - to->top.p >= n,
            "stack overflow (no room on the receiving thread)");
  from->top.p -= n;
  for (int i = 0; i < n; i++) {
    setobjs2s(to, to->top.p, from->top.p + i);
    to->top.p++;
  }
}

kiv_CFunc kiv_atpanic(kiv_Thread *L, kiv_CFunc panicf) {
  kiv_CFunc old = G(L)->panic;
  G(L)->panic = panicf;
  return old;
}

kiv_Number kiv_version(kiv_Thread *) { return KIV_VERSION_NUM; }

int kiv_absindex(kiv_Thread *L, int idx) {
  return (idx > 0 || ispseudo(idx)) ? idx : (int)(L->top.p - L->frame->func.p) + idx;
}

int kiv_gettop(kiv_Thread *L) { return (int)(L->top.p - (L->frame->func.p + 1)); }

void kiv_settop(kiv_Thread *L, int idx) {
  CallFrame *ci = L->frame;
  StkId func = ci->func.p;
  ptrdiff_t diff;
  if (idx >= 0) {
    api_check(L, idx <= ci->top.p - (func + 1), "new top too large");
    diff = ((func + 1) + idx) - L->top.p;
    for (; diff > 0; diff--) setnilvalue(s2v(L->top.p++));
  } else {
    api_check(L, -(idx + 1) <= (L->top.p - (func + 1)),
              "invalid new top (popping more values than there are)");
    diff = idx + 1;
  }
  StkId newtop = L->top.p + diff;
  if (diff < 0 && L->tbcList.p >= newtop) {
    api_check(L, hastocloseCfunc(ci->nResults), "no to-be-closed variable to close");
    newtop = kivF_close(L, newtop, CLOSE_KEEP_TOP, 0);
  }
  L->top.p = newtop; /* set only after the closing */
}

void kiv_closeslot(kiv_Thread *L, int idx) {
  StkId level = index2stack(L, idx);
  api_check(L, hastocloseCfunc(L->frame->nResults) && L->tbcList.p == level,
            "no to-be-closed variable at the given level");
  level = kivF_close(L, level, CLOSE_KEEP_TOP, 0);
  setnilvalue(s2v(level));
}

/* Three reversals rotate in place: (a b) -> (b' a') -> (b a). */
void kiv_rotate(kiv_Thread *L, int idx, int n) {
  StkId t = L->top.p - 1;
  StkId p = index2stack(L, idx);
  api_check(L, (n >= 0 ? n : -n) <= (t - p + 1), "invalid 'n'");
  StkId m = (n >= 0 ? t - n : p - n - 1);
  reverseslots(L, p, m);
  reverseslots(L, m + 1, t);
  reverseslots(L, p, t);
}

void kiv_copy(kiv_Thread *L, int fromidx, int toidx) {
  TaggedValue *fr = index2value(L, fromidx);
  TaggedValue *to = index2value(L, toidx);
  api_check(L, isvalid(L, to), "invalid destination index");
  setobj(L, to, fr);
  /* the registry is marked again in the atomic phase: no barrier there */
  if (isupvalue(toidx)) kivC_barrier(L, clCvalue(s2v(L->frame->func.p)), fr);
}

void kiv_pushvalue(kiv_Thread *L, int idx) {
  setobj2s(L, L->top.p, index2value(L, idx));
  api_incr_top(L);
}

/* ---------------------------------------------------------------------- */
/* Access functions (stack -> C).                                         */

int kiv_type(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  return isvalid(L, o) ? ttype(o) : KIV_TYPE_NONE;
}

const char *kiv_typename(kiv_Thread *L, int t) {
  (void)L;
  api_check(L, KIV_TYPE_NONE <= t && t < KIV_NUM_TYPES, "invalid type code");
  return ttypename(t);
}

int kiv_iscfunction(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  return ttislcf(o) || ttisCclosure(o);
}

int kiv_isinteger(kiv_Thread *L, int idx) { return ttisinteger(index2value(L, idx)); }

int kiv_isnumber(kiv_Thread *L, int idx) {
  kiv_Number n;
  return tonumber(L, index2value(L, idx), &n);
}

int kiv_isstring(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  return ttisstring(o) || cvt2str(o);
}

int kiv_isuserdata(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  return ttisfulluserdata(o) || ttislightuserdata(o);
}

int kiv_rawequal(kiv_Thread *L, int index1, int index2) {
  const TaggedValue *o1 = index2value(L, index1);
  const TaggedValue *o2 = index2value(L, index2);
  return (isvalid(L, o1) && isvalid(L, o2)) ? kivV_rawequalobj(o1, o2) : 0;
}

void kiv_arith(kiv_Thread *L, int op) {
  api_check(L, KIV_OP_ADD <= op && op <= KIV_OP_BNOT, "invalid arithmetic operator");
  if (op != KIV_OP_UNM && op != KIV_OP_BNOT) {
    api_checknelems(L, 2);
  } else { /* unary: a copy of the operand is the fake second operand */
    api_checknelems(L, 1);
    setobjs2s(L, L->top.p, L->top.p - 1);
    api_incr_top(L);
  }
  kivO_arith(L, op, s2v(L->top.p - 2), s2v(L->top.p - 1), L->top.p - 2);
  L->top.p--;
}

int kiv_compare(kiv_Thread *L, int index1, int index2, int op) {
  const TaggedValue *o1 = index2value(L, index1);
  const TaggedValue *o2 = index2value(L, index2);
  int i = 0;
  if (isvalid(L, o1) && isvalid(L, o2)) {
    switch (op) {
      case KIV_CMP_EQ: i = kivV_equalobj(L, o1, o2); break;
      case KIV_CMP_LT: i = kivV_lessthan(L, o1, o2); break;
      case KIV_CMP_LE: i = kivV_lessequal(L, o1, o2); break;
      default: api_check(L, 0, "invalid comparison operator"); break;
    }
  }
  return i;
}

size_t kiv_stringtonumber(kiv_Thread *L, const char *s) {
  size_t sz = kivO_str2num(s, s2v(L->top.p));
  if (sz != 0) api_incr_top(L);
  return sz;
}

kiv_Number kiv_tonumberx(kiv_Thread *L, int idx, int *pisnum) {
  kiv_Number n = 0;
  const TaggedValue *o = index2value(L, idx);
  int isnum = tonumber(L, o, &n);
  if (!isnum) n = 0;
  if (pisnum) *pisnum = isnum;
  return n;
}

kiv_Integer kiv_tointegerx(kiv_Thread *L, int idx, int *pisnum) {
  kiv_Integer res = 0;
  const TaggedValue *o = index2value(L, idx);
  int isnum = tointeger(o, &res);
  if (!isnum) res = 0;
  if (pisnum) *pisnum = isnum;
  return res;
}

int kiv_toboolean(kiv_Thread *L, int idx) { return !l_isfalse(index2value(L, idx)); }

/* A number is converted in place: the slot holds the string afterwards.
** May raise a memory error; may run a collector step. */
const char *kiv_tolstring(kiv_Thread *L, int idx, size_t *len) {
  TaggedValue *o = index2value(L, idx);
  if (!ttisstring(o)) {
    if (!cvt2str(o)) {
      if (len != nullptr) *len = 0;
      return nullptr;
    }
    kivO_tostring(L, o);
    /* an upvalue of a (possibly black) closure now holds a new string */
    if (isupvalue(idx)) kivC_barrier(L, clCvalue(s2v(L->frame->func.p)), o);
    kivC_checkGC(L);
    o = index2value(L, idx); /* the step may have moved the stack */
  }
  if (len != nullptr) *len = vslen(o);
  return svalue(o);
}

kiv_Unsigned kiv_rawlen(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  switch (ttypetag(o)) {
    case TAG_SHORT_STR: return tsvalue(o)->shortLen;
    case TAG_LONG_STR: return tsvalue(o)->u.longLen;
    case TAG_USERDATA: return uvalue(o)->len;
    case TAG_TABLE: return kivH_getn(hvalue(o));
    default: return 0;
  }
}

kiv_CFunc kiv_tocfunction(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  if (ttislcf(o)) return fvalue(o);
  if (ttisCclosure(o)) return clCvalue(o)->cfn;
  return nullptr;
}

KIV_INLINE void *touserdata(const TaggedValue *o) {
  switch (ttype(o)) {
    case KIV_TYPE_USERDATA: return getudatamem(uvalue(o));
    case KIV_TYPE_LIGHTUSERDATA: return pvalue(o);
    default: return nullptr;
  }
}

void *kiv_touserdata(kiv_Thread *L, int idx) { return touserdata(index2value(L, idx)); }

kiv_Thread *kiv_tothread(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  return ttisthread(o) ? thvalue(o) : nullptr;
}

/* An address identifying the value; userdata give their block, light C
** functions their code address. */
const void *kiv_topointer(kiv_Thread *L, int idx) {
  const TaggedValue *o = index2value(L, idx);
  switch (ttypetag(o)) {
    case TAG_LIGHT_CFUNC: return (const void *)(size_t)fvalue(o);
    case TAG_USERDATA:
    case TAG_LIGHTUSERDATA: return touserdata(o);
    default: return iscollectable(o) ? (const void *)gcvalue(o) : nullptr;
  }
}

/* ---------------------------------------------------------------------- */
/* Push functions (C -> stack).                                           */

void kiv_pushnil(kiv_Thread *L) {
  setnilvalue(s2v(L->top.p));
  api_incr_top(L);
}

void kiv_pushnumber(kiv_Thread *L, kiv_Number n) {
  setfltvalue(s2v(L->top.p), n);
  api_incr_top(L);
}

void kiv_pushinteger(kiv_Thread *L, kiv_Integer n) {
  setivalue(s2v(L->top.p), n);
  api_incr_top(L);
}

const char *kiv_pushlstring(kiv_Thread *L, const char *s, size_t len) {
  StringObj *ts = (len == 0) ? kivS_new(L, "") : kivS_newlstr(L, s, len);
  setsvalue2s(L, L->top.p, ts);
  api_incr_top(L);
  kivC_checkGC(L);
  return getstr(ts);
}

const char *kiv_pushstring(kiv_Thread *L, const char *s) {
  if (s == nullptr) {
    setnilvalue(s2v(L->top.p));
  } else {
    StringObj *ts = kivS_new(L, s);
    setsvalue2s(L, L->top.p, ts);
    s = getstr(ts); /* the internal copy */
  }
  api_incr_top(L);
  kivC_checkGC(L);
  return s;
}

const char *kiv_pushvfstring(kiv_Thread *L, const char *fmt, va_list argp) {
  const char *ret = kivO_pushvfstring(L, fmt, argp);
  kivC_checkGC(L);
  return ret;
}

const char *kiv_pushfstring(kiv_Thread *L, const char *fmt, ...) {
  va_list argp;
  va_start(argp, fmt);
  const char *ret = kivO_pushvfstring(L, fmt, argp);
  va_end(argp);
  kivC_checkGC(L);
  return ret;
}

void kiv_pushcclosure(kiv_Thread *L, kiv_CFunc fn, int n) {
  if (n == 0) {
    setfvalue(s2v(L->top.p), fn);
    api_incr_top(L);
    return;
  }
  api_checknelems(L, n);
  api_check(L, n <= MAXUPVAL, "upvalue index too large");
  NativeClosure *cl = kivF_newCclosure(L, n);
  cl->cfn = fn;
  L->top.p -= n;
  while (n--) setobj2n(L, &cl->upvalue[n], s2v(L->top.p + n));
  setclCvalue(L, s2v(L->top.p), cl);
  api_incr_top(L);
  kivC_checkGC(L);
}

void kiv_pushboolean(kiv_Thread *L, int b) {
  if (b)
    setbtvalue(s2v(L->top.p));
  else
    setbfvalue(s2v(L->top.p));
  api_incr_top(L);
}

void kiv_pushlightuserdata(kiv_Thread *L, void *p) {
  setpvalue(s2v(L->top.p), p);
  api_incr_top(L);
}

int kiv_pushthread(kiv_Thread *L) {
  setthvalue(L, s2v(L->top.p), L);
  api_incr_top(L);
  return G(L)->mainThread == L;
}

/* ---------------------------------------------------------------------- */
/* Get functions (script -> stack).                                       */

static int auxgetstr(kiv_Thread *L, const TaggedValue *t, const char *k) {
  StringObj *str = kivS_new(L, k);
  if (kivV_fastget<kivH_getstr>(L, t, str, L->top.p)) {
    api_incr_top(L);
  } else {
    setsvalue2s(L, L->top.p, str); /* the key, replaced by the result */
    api_incr_top(L);
    kivV_finishget(L, t, s2v(L->top.p - 1), L->top.p - 1);
  }
  return ttype(s2v(L->top.p - 1));
}

int kiv_getglobal(kiv_Thread *L, const char *name) {
  return auxgetstr(L, getGtable(L), name);
}

int kiv_gettable(kiv_Thread *L, int idx) {
  api_checknelems(L, 1);
  TaggedValue *t = index2value(L, idx);
  if (!kivV_fastget<kivH_get>(L, t, s2v(L->top.p - 1), L->top.p - 1))
    kivV_finishget(L, t, s2v(L->top.p - 1), L->top.p - 1);
  return ttype(s2v(L->top.p - 1));
}

int kiv_getfield(kiv_Thread *L, int idx, const char *k) {
  return auxgetstr(L, index2value(L, idx), k);
}

int kiv_geti(kiv_Thread *L, int idx, kiv_Integer n) {
  TaggedValue *t = index2value(L, idx);
  if (!kivV_fastget<kivH_getint>(L, t, n, L->top.p)) {
    TaggedValue aux;
    setivalue(&aux, n);
    kivV_finishget(L, t, &aux, L->top.p);
  }
  api_incr_top(L);
  return ttype(s2v(L->top.p - 1));
}

KIV_INLINE int finishrawget(kiv_Thread *L, const TaggedValue *val) {
  if (isempty(val)) /* absent or empty: push a plain nil */
    setnilvalue(s2v(L->top.p));
  else
    setobj2s(L, L->top.p, val);
  api_incr_top(L);
  return ttype(s2v(L->top.p - 1));
}

int kiv_rawget(kiv_Thread *L, int idx) {
  api_checknelems(L, 1);
  TableObj *t = gettable(L, idx);
  const TaggedValue *val = kivH_get(t, s2v(L->top.p - 1));
  L->top.p--; /* the key */
  return finishrawget(L, val);
}

int kiv_rawgeti(kiv_Thread *L, int idx, kiv_Integer n) {
  TableObj *t = gettable(L, idx);
  return finishrawget(L, kivH_getint(t, n));
}

int kiv_rawgetp(kiv_Thread *L, int idx, const void *p) {
  TableObj *t = gettable(L, idx);
  TaggedValue k;
  setpvalue(&k, (void *)p);
  return finishrawget(L, kivH_get(t, &k));
}

void kiv_createtable(kiv_Thread *L, int narray, int nrec) {
  TableObj *t = kivH_new(L);
  sethvalue2s(L, L->top.p, t);
  api_incr_top(L);
  if (narray > 0 || nrec > 0) kivH_resize(L, t, (unsigned int)narray, (unsigned int)nrec);
  kivC_checkGC(L);
}

int kiv_getmetatable(kiv_Thread *L, int objindex) {
  const TaggedValue *obj = index2value(L, objindex);
  TableObj *mt;
  switch (ttype(obj)) {
    case KIV_TYPE_TABLE: mt = hvalue(obj)->metatable; break;
    case KIV_TYPE_USERDATA: mt = uvalue(obj)->metatable; break;
    default: mt = G(L)->typeMetatables[ttype(obj)]; break;
  }
  if (mt == nullptr) return 0;
  sethvalue2s(L, L->top.p, mt);
  api_incr_top(L);
  return 1;
}

int kiv_getiuservalue(kiv_Thread *L, int idx, int n) {
  TaggedValue *o = index2value(L, idx);
  api_check(L, ttisfulluserdata(o), "full userdata expected");
  int t;
  if (n <= 0 || n > uvalue(o)->nUserValues) {
    setnilvalue(s2v(L->top.p));
    t = KIV_TYPE_NONE;
  } else {
    setobj2s(L, L->top.p, &uvalue(o)->userValues[n - 1].uv);
    t = ttype(s2v(L->top.p));
  }
  api_incr_top(L);
  return t;
}

/* ---------------------------------------------------------------------- */
/* Set functions (stack -> script).                                       */

/* t[k] = value at the top; pops the value. */
static void auxsetstr(kiv_Thread *L, const TaggedValue *t, const char *k) {
  api_checknelems(L, 1);
  StringObj *str = kivS_new(L, k);
  TaggedValue *slot;
  if (kivV_fastset<kivH_strslot>(L, t, str, s2v(L->top.p - 1), slot)) {
    L->top.p--;
  } else {
    /* anchor the key on the stack (one of the extra slots) for the call */
    setsvalue2s(L, L->top.p, str);
    L->top.p++;
    kivV_finishset(L, t, s2v(L->top.p - 1), s2v(L->top.p - 2), slot);
    L->top.p -= 2;
  }
}

void kiv_setglobal(kiv_Thread *L, const char *name) {
  auxsetstr(L, getGtable(L), name);
}

void kiv_settable(kiv_Thread *L, int idx) {
  api_checknelems(L, 2);
  TaggedValue *t = index2value(L, idx);
  TaggedValue *slot;
  if (!kivV_fastset<kivH_slot>(L, t, s2v(L->top.p - 2), s2v(L->top.p - 1), slot))
    kivV_finishset(L, t, s2v(L->top.p - 2), s2v(L->top.p - 1), slot);
  L->top.p -= 2;
}

void kiv_setfield(kiv_Thread *L, int idx, const char *k) {
  auxsetstr(L, index2value(L, idx), k);
}

void kiv_seti(kiv_Thread *L, int idx, kiv_Integer n) {
  api_checknelems(L, 1);
  TaggedValue *t = index2value(L, idx);
  TaggedValue *slot;
  if (!kivV_fastset<kivH_intslot>(L, t, n, s2v(L->top.p - 1), slot)) {
    TaggedValue aux;
    setivalue(&aux, n);
    kivV_finishset(L, t, &aux, s2v(L->top.p - 1), slot);
  }
  L->top.p--;
}

static void aux_rawset(kiv_Thread *L, int idx, const TaggedValue *key, int n) {
  api_checknelems(L, n);
  TableObj *t = gettable(L, idx);
  kivH_set(L, t, key, s2v(L->top.p - 1));
  invalidateTMcache(t);
  kivC_barrierback(L, obj2gco(t), s2v(L->top.p - 1));
  L->top.p -= n;
}

void kiv_rawset(kiv_Thread *L, int idx) { aux_rawset(L, idx, s2v(L->top.p - 2), 2); }

void kiv_rawsetp(kiv_Thread *L, int idx, const void *p) {
  TaggedValue k;
  setpvalue(&k, (void *)p);
  aux_rawset(L, idx, &k, 1);
}

void kiv_rawseti(kiv_Thread *L, int idx, kiv_Integer n) {
  api_checknelems(L, 1);
  TableObj *t = gettable(L, idx);
  kivH_setint(L, t, n, s2v(L->top.p - 1));
  kivC_barrierback(L, obj2gco(t), s2v(L->top.p - 1));
  L->top.p--;
}

int kiv_setmetatable(kiv_Thread *L, int objindex) {
  api_checknelems(L, 1);
  TaggedValue *obj = index2value(L, objindex);
  TableObj *mt;
  if (ttisnil(s2v(L->top.p - 1))) {
    mt = nullptr;
  } else {
    api_check(L, ttistable(s2v(L->top.p - 1)), "table expected");
    mt = hvalue(s2v(L->top.p - 1));
  }
  switch (ttype(obj)) {
    case KIV_TYPE_TABLE:
      hvalue(obj)->metatable = mt;
      if (mt) {
        kivC_objbarrier(L, gcvalue(obj), mt);
        kivC_checkfinalizer(L, gcvalue(obj), mt);
      }
      break;
    case KIV_TYPE_USERDATA:
      uvalue(obj)->metatable = mt;
      if (mt) {
        kivC_objbarrier(L, uvalue(obj), mt);
        kivC_checkfinalizer(L, gcvalue(obj), mt);
      }
      break;
    default: /* shared by every value of the type */
      G(L)->typeMetatables[ttype(obj)] = mt;
      break;
  }
  L->top.p--;
  return 1;
}

int kiv_setiuservalue(kiv_Thread *L, int idx, int n) {
  api_checknelems(L, 1);
  TaggedValue *o = index2value(L, idx);
  api_check(L, ttisfulluserdata(o), "full userdata expected");
  int res;
  if (!((unsigned int)n - 1u < (unsigned int)uvalue(o)->nUserValues)) {
    res = 0; /* n out of range */
  } else {
    setobj(L, &uvalue(o)->userValues[n - 1].uv, s2v(L->top.p - 1));
    kivC_barrierback(L, gcvalue(o), s2v(L->top.p - 1));
    res = 1;
  }
  L->top.p--;
  return res;
}

/* ---------------------------------------------------------------------- */
/* Calls and loading.                                                     */

#define checkresults(L, na, nr)                                                 \
  api_check(L, (nr) == KIV_MULTI_RESULTS ||                                     \
                   (L->frame->top.p - L->top.p >= (nr) - (na)),                 \
            "results from function overflow current stack size")

void kiv_callk(kiv_Thread *L, int nargs, int nresults, kiv_ContCtx ctx, kiv_ContFn k) {
  api_check(L, k == nullptr || !isKiv(L->frame), "cannot use continuations inside hooks");
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == KIV_STATUS_OK, "cannot do calls on a non-normal thread");
  checkresults(L, nargs, nresults);
  StkId func = L->top.p - (nargs + 1);
  if (k != nullptr && yieldable(L)) {
    L->frame->u.c.cont = k; /* the continuation, for a yield inside */
    L->frame->u.c.contCtx = ctx;
    kivD_call(L, func, nresults);
  } else {
    kivD_callnoyield(L, func, nresults);
  }
  adjustresults(L, nresults);
}

namespace {
/* Arguments of f_call, the function run by a protected call. */
struct CallArgs {
  StkId func;
  int nresults;
};
}  // namespace

static void f_call(kiv_Thread *L, void *ud) {
  CallArgs *c = (CallArgs *)ud;
  kivD_callnoyield(L, c->func, c->nresults);
}

int kiv_pcallk(kiv_Thread *L, int nargs, int nresults, int errfunc, kiv_ContCtx ctx,
               kiv_ContFn k) {
  api_check(L, k == nullptr || !isKiv(L->frame), "cannot use continuations inside hooks");
  api_checknelems(L, nargs + 1);
  api_check(L, L->status == KIV_STATUS_OK, "cannot do calls on a non-normal thread");
  checkresults(L, nargs, nresults);
  ptrdiff_t func;
  if (errfunc == 0) {
    func = 0;
  } else {
    StkId o = index2stack(L, errfunc);
    api_check(L, ttisfunction(s2v(o)), "error handler must be a function");
    func = savestack(L, o);
  }
  CallArgs c;
  c.func = L->top.p - (nargs + 1);
  int status;
  if (k == nullptr || !yieldable(L)) {
    c.nresults = nresults;
    status = kivD_pcall(L, f_call, &c, savestack(L, c.func), func);
  } else {
    /* a yieldable protected call: an error is caught by the enclosing
    ** resume, which finishes the call through the continuation */
    CallFrame *ci = L->frame;
    ci->u.c.cont = k;
    ci->u.c.contCtx = ctx;
    ci->u2.funcIdx = (int32_t)savestack(L, c.func);
    ci->u.c.oldErrFunc = L->errFunc;
    L->errFunc = func;
    setoah(ci->callStatus, L->allowHook);
    ci->callStatus |= CF_YPCALL;
    kivD_call(L, c.func, nresults);
    ci->callStatus &= (uint16_t)~CF_YPCALL;
    L->errFunc = ci->u.c.oldErrFunc;
    status = KIV_STATUS_OK;
  }
  adjustresults(L, nresults);
  return status;
}

int kiv_load(kiv_Thread *L, kiv_ReaderFn reader, void *data, const char *chunkname,
             const char *mode) {
  InputStream z;
  if (chunkname == nullptr) chunkname = "?";
  kivZ_init(L, &z, reader, data);
  int status = kivD_protectedparser(L, &z, chunkname, mode);
  if (status == KIV_STATUS_OK) {
    ScriptClosure *f = clLvalue(s2v(L->top.p - 1));
    if (f->nUpvalues >= 1) { /* the first upvalue is the chunk's environment */
      const TaggedValue *gt = getGtable(L);
      setobj(L, f->upvals[0]->valuePtr.p, gt);
      kivC_barrier(L, f->upvals[0], gt);
    }
  }
  return status;
}

/* The value on top is not popped; only script functions can be written. */
int kiv_dump(kiv_Thread *L, kiv_WriterFn writer, void *data, int strip) {
  api_checknelems(L, 1);
  const TaggedValue *o = s2v(L->top.p - 1);
  if (!ttisLclosure(o)) return 1;
  return kivU_dump(L, clLvalue(o)->proto, writer, data, strip);
}

int kiv_status(kiv_Thread *L) { return L->status; }

/* ---------------------------------------------------------------------- */
/* Collector control.                                                     */

/* The mode the collector reports: generational also while a generational
** cycle is being undone by a major collection (lastAtomic set). */
KIV_INLINE int gcmode(const GlobalState *g) {
  return (g->gcKind == GC_KIND_GEN || g->lastAtomic != 0) ? KIV_GC_GEN : KIV_GC_INC;
}

int kiv_gc(kiv_Thread *L, int what, ...) {
  GlobalState *g = G(L);
  if (g->gcStop & GCSTOP_INTERNAL) /* state being built, or in a finalizer */
    return -1;
  int res = 0;
  va_list argp;
  va_start(argp, what);
  switch (what) {
    case KIV_GC_STOP: g->gcStop = GCSTOP_USER; break;
    case KIV_GC_RESTART:
      kivE_setdebt(g, 0);
      g->gcStop = 0;
      break;
    case KIV_GC_COLLECT: kivC_fullgc(L, 0); break;
    case KIV_GC_COUNT: res = (int)(gettotalbytes(g) >> 10); break;
    case KIV_GC_COUNT_BYTES: res = (int)(gettotalbytes(g) & 0x3ff); break;
    case KIV_GC_STEP: {
      int data = va_arg(argp, int);
      kiv_mem debt = 1; /* > 0: a step ran */
      bool wasgen = (gcmode(g) == KIV_GC_GEN); /* each step is a whole collection */
      kiv_byte oldstp = g->gcStop;
      g->gcStop = 0; /* allow the step even when stopped by the user */
      if (data == 0) {
        kivE_setdebt(g, 0);
        kivC_step(L);
      } else {
        debt = (kiv_mem)data * 1024 + g->gcDebt;
        kivE_setdebt(g, debt);
        if (g->gcDebt > 0) kivC_step(L); /* a plain step, also in stress builds */
      }
      g->gcStop = oldstp;
      if (debt > 0 && (wasgen || g->gcState == GC_PAUSE)) res = 1; /* a cycle just ended */
      break;
    }
    case KIV_GC_SET_PAUSE: {
      int data = va_arg(argp, int);
      res = getgcparam(g->gcPause);
      setgcparam(g->gcPause, data);
      break;
    }
    case KIV_GC_SET_STEPMUL: {
      int data = va_arg(argp, int);
      res = getgcparam(g->gcStepMul);
      setgcparam(g->gcStepMul, data);
      break;
    }
    case KIV_GC_IS_RUNNING: res = (g->gcStop == 0); break;
    case KIV_GC_GEN: {
      int minormul = va_arg(argp, int);
      int majormul = va_arg(argp, int);
      res = gcmode(g);
      if (minormul != 0) g->genMinorMul = (kiv_byte)minormul;
      if (majormul != 0) setgcparam(g->genMajorMul, majormul);
      kivC_changemode(L, GC_KIND_GEN);
      break;
    }
    case KIV_GC_INC: {
      int pause = va_arg(argp, int);
      int stepmul = va_arg(argp, int);
      int stepsize = va_arg(argp, int);
      res = gcmode(g);
      if (pause != 0) setgcparam(g->gcPause, pause);
      if (stepmul != 0) setgcparam(g->gcStepMul, stepmul);
      if (stepsize != 0) g->gcStepSize = (kiv_byte)stepsize;
      kivC_changemode(L, GC_KIND_INC);
      break;
    }
    default: res = -1; /* not an option */
  }
  va_end(argp);
  return res;
}

/* ---------------------------------------------------------------------- */
/* Resource limits.                                                       */

kiv_Integer kiv_setlimit(kiv_Thread *L, int what, kiv_Integer limit) {
  api_check(L, limit >= 0, "negative limit");
  if (limit < 0) limit = 0;
  switch (what) {
    case KIV_LIMIT_MEMORY: return (kiv_Integer)kivM_setlimit(G(L), (kiv_umem)limit);
    case KIV_LIMIT_INSTRUCTIONS:
    case KIV_LIMIT_TIME: return kivG_setlimit(L, what, limit);
    default: return -1; /* not a resource */
  }
}

kiv_Integer kiv_getlimit(kiv_Thread *L, int what, kiv_Integer *used, kiv_Integer *peak) {
  GlobalState *g = G(L);
  kiv_Integer limit, u, pk;
  switch (what) {
    case KIV_LIMIT_MEMORY:
      limit = (kiv_Integer)g->limits.memLimit;
      /* without a limit nothing counts the buffers' blocks or the peak */
      u = (kiv_Integer)((limit != 0) ? g->limits.memUsed : gettotalbytes(g));
      pk = (limit != 0) ? (kiv_Integer)g->limits.memPeak : u;
      break;
    case KIV_LIMIT_INSTRUCTIONS:
    case KIV_LIMIT_TIME:
      limit = kivG_getlimit(L, what, &u);
      pk = u; /* they only grow */
      break;
    default: return -1;
  }
  if (used != nullptr) *used = u;
  if (peak != nullptr) *peak = pk;
  return limit;
}

/* For library loops that run no instructions: one load and a branch while
** no budget or deadline is set, so a loop may call it every few thousand
** steps at no cost worth measuring. */
void kiv_checklimits(kiv_Thread *L, kiv_Integer work) {
  if (kiv_likely(!G(L)->limits.active)) return;
  kivG_chargelimits(L, work);
}

/* ---------------------------------------------------------------------- */
/* Miscellaneous.                                                         */

int kiv_error(kiv_Thread *L) {
  api_checknelems(L, 1);
  const TaggedValue *errobj = s2v(L->top.p - 1);
  /* the preallocated memory message raises a memory error (no handler) */
  if (ttisshrstring(errobj) && eqshrstr(tsvalue(errobj), G(L)->memErrMsg))
    kivM_error(L);
  kivG_errormsg(L);
}

int kiv_next(kiv_Thread *L, int idx) {
  api_checknelems(L, 1);
  TableObj *t = gettable(L, idx);
  int more = kivH_next(L, t, L->top.p - 1);
  if (more)
    api_incr_top(L); /* key and value */
  else
    L->top.p -= 1; /* no more pairs: pop the key */
  return more;
}

void kiv_toclose(kiv_Thread *L, int idx) {
  StkId o = index2stack(L, idx);
  api_check(L, L->tbcList.p < o, "given index below or equal to a marked one");
  int nresults = L->frame->nResults;
  kivF_newtbcupval(L, o); /* raises for a value without "__close" */
  if (!hastocloseCfunc(nresults)) /* first mark in this frame */
    L->frame->nResults = (int16_t)codeNresults(nresults);
}

void kiv_concat(kiv_Thread *L, int n) {
  api_checknelems(L, n);
  if (n > 0) {
    kivV_concat(L, n);
  } else { /* nothing to join: the empty string */
    setsvalue2s(L, L->top.p, kivS_newlstr(L, "", 0));
    api_incr_top(L);
  }
  kivC_checkGC(L);
}

void kiv_len(kiv_Thread *L, int idx) {
  TaggedValue *t = index2value(L, idx);
  kivV_objlen(L, L->top.p, t);
  api_incr_top(L);
}

kiv_AllocFn kiv_getallocf(kiv_Thread *L, void **ud) {
  if (ud) *ud = G(L)->allocUd;
  return G(L)->allocFn;
}

/* While a memory limit is set the state allocates through the limiting
** function (which kiv_getallocf returns): a new allocator goes under it. */
void kiv_setallocf(kiv_Thread *L, kiv_AllocFn f, void *ud) {
  GlobalState *g = G(L);
  if (g->limits.memLimit != 0) {
    if (!kivM_islimitalloc(f)) { /* (given back what kiv_getallocf returned: no change) */
      g->limits.hostAllocFn = f;
      g->limits.hostAllocUd = ud;
    }
    return;
  }
  g->allocUd = ud;
  g->allocFn = f;
}

void kiv_setwarnf(kiv_Thread *L, kiv_WarnFn f, void *ud) {
  G(L)->warnUd = ud;
  G(L)->warnFn = f;
}

void kiv_warning(kiv_Thread *L, const char *msg, int tocont) { kivE_warning(L, msg, tocont); }

void *kiv_newuserdatauv(kiv_Thread *L, size_t size, int nuvalue) {
  api_check(L, 0 <= nuvalue && nuvalue < USHRT_MAX, "invalid number of user values");
  UserdataObj *u = kivS_newudata(L, size, nuvalue);
  setuvalue(L, s2v(L->top.p), u);
  api_incr_top(L);
  kivC_checkGC(L);
  return getudatamem(u);
}

/* ---------------------------------------------------------------------- */
/* Upvalues.                                                              */

/* Locates upvalue n of the function fi: its value, the object that holds
** it (for the barrier) and its name; null when there is none. */
static const char *aux_upvalue(TaggedValue *fi, int n, TaggedValue **val, GCHeader **owner) {
  switch (ttypetag(fi)) {
    case TAG_NATIVE_CLOSURE: {
      NativeClosure *f = clCvalue(fi);
      if (!((unsigned int)n - 1u < (unsigned int)f->nUpvalues)) return nullptr;
      *val = &f->upvalue[n - 1];
      if (owner) *owner = obj2gco(f);
      return "";
    }
    case TAG_SCRIPT_CLOSURE: {
      ScriptClosure *f = clLvalue(fi);
      FunctionProto *p = f->proto;
      if (!((unsigned int)n - 1u < (unsigned int)p->sizeUpvalues)) return nullptr;
      *val = f->upvals[n - 1]->valuePtr.p;
      if (owner) *owner = obj2gco(f->upvals[n - 1]);
      StringObj *name = p->upvalues[n - 1].name;
      return (name == nullptr) ? "(no name)" : getstr(name);
    }
    default: return nullptr; /* not a closure */
  }
}

const char *kiv_getupvalue(kiv_Thread *L, int funcindex, int n) {
  TaggedValue *val = nullptr;
  const char *name = aux_upvalue(index2value(L, funcindex), n, &val, nullptr);
  if (name) {
    setobj2s(L, L->top.p, val);
    api_incr_top(L);
  }
  return name;
}

const char *kiv_setupvalue(kiv_Thread *L, int funcindex, int n) {
  TaggedValue *val = nullptr;
  GCHeader *owner = nullptr;
  TaggedValue *fi = index2value(L, funcindex);
  api_checknelems(L, 1);
  const char *name = aux_upvalue(fi, n, &val, &owner);
  if (name) {
    L->top.p--;
    setobj(L, val, s2v(L->top.p));
    kivC_barrier(L, owner, val);
  }
  return name;
}

/* The cell slot of upvalue n of a script closure (a slot holding null when
** n is out of range). */
static UpvalueCell **getupvalref(kiv_Thread *L, int fidx, int n, ScriptClosure **pf) {
  static UpvalueCell *const nullup = nullptr;
  TaggedValue *fi = index2value(L, fidx);
  api_check(L, ttisLclosure(fi), "script function expected");
  ScriptClosure *f = clLvalue(fi);
  if (pf) *pf = f;
  if (1 <= n && n <= f->proto->sizeUpvalues) return &f->upvals[n - 1];
  return (UpvalueCell **)&nullup;
}

void *kiv_upvalueid(kiv_Thread *L, int fidx, int n) {
  TaggedValue *fi = index2value(L, fidx);
  switch (ttypetag(fi)) {
    case TAG_SCRIPT_CLOSURE: return *getupvalref(L, fidx, n, nullptr);
    case TAG_NATIVE_CLOSURE: {
      NativeClosure *f = clCvalue(fi);
      if (1 <= n && n <= f->nUpvalues) return &f->upvalue[n - 1];
      return nullptr;
    }
    case TAG_LIGHT_CFUNC: return nullptr; /* light C functions have no upvalues */
    default:
      api_check(L, 0, "function expected");
      return nullptr;
  }
}

void kiv_upvaluejoin(kiv_Thread *L, int fidx1, int n1, int fidx2, int n2) {
  ScriptClosure *f1;
  UpvalueCell **up1 = getupvalref(L, fidx1, n1, &f1);
  UpvalueCell **up2 = getupvalref(L, fidx2, n2, nullptr);
  api_check(L, *up1 != nullptr && *up2 != nullptr, "invalid upvalue index");
  *up1 = *up2;
  kivC_objbarrier(L, f1, *up1);
}
