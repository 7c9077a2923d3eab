/*
** The interpreter loop and the value operations it falls back on.
*/
#ifndef KIV_VM_H
#define KIV_VM_H

#include "do.h"
#include "gc.h"
#include "object.h"
#include "table.h"
#include "tm.h"

/* Float to integer rounding modes. */
enum F2Imod { F2I_EXACT, F2I_FLOOR, F2I_CEIL };

/* Strings convert to numbers in arithmetic only through the string
** library's metamethods; the core converts them where the language does
** (for-loop limits excepted). */
constexpr int KIV_FLOORN2I = F2I_EXACT; /* rounding of float->integer */

KIV_INLINE bool cvt2str(const TaggedValue *o) { return ttisnumber(o); }
KIV_INLINE bool cvt2num(const TaggedValue *o) { return ttisstring(o); }

KIVI_FUNC int kivV_tonumber_(kiv_Thread *L, const TaggedValue *obj, kiv_Number *n);
KIVI_FUNC int kivV_tointeger(const TaggedValue *obj, kiv_Integer *p, F2Imod mode);
KIVI_FUNC int kivV_tointegerns(const TaggedValue *obj, kiv_Integer *p, F2Imod mode);
KIVI_FUNC int kivV_flttointeger(kiv_Number n, kiv_Integer *p, F2Imod mode);

/* Converts to a float: floats and integers directly, strings via str2num. */
KIV_INLINE int tonumber(kiv_Thread *L, const TaggedValue *o, kiv_Number *n) {
  if (ttisfloat(o)) { *n = fltvalue(o); return 1; }
  return kivV_tonumber_(L, o, n);
}
KIV_INLINE int tonumberns(const TaggedValue *o, kiv_Number &n) {
  if (ttisfloat(o)) { n = fltvalue(o); return 1; }
  if (ttisinteger(o)) { n = (kiv_Number)ivalue(o); return 1; }
  return 0;
}
KIV_INLINE int tointeger(const TaggedValue *o, kiv_Integer *i) {
  if (kiv_likely(ttisinteger(o))) { *i = ivalue(o); return 1; }
  return kivV_tointeger(o, i, F2I_EXACT);
}
KIV_INLINE int tointegerns(const TaggedValue *o, kiv_Integer *i) {
  if (kiv_likely(ttisinteger(o))) { *i = ivalue(o); return 1; }
  return kivV_tointegerns(o, i, F2I_EXACT);
}

KIVI_FUNC int kivV_equalobj(kiv_Thread *L, const TaggedValue *t1, const TaggedValue *t2);
KIV_INLINE int kivV_rawequalobj(const TaggedValue *t1, const TaggedValue *t2) {
  return kivV_equalobj(nullptr, t1, t2);
}
KIVI_FUNC int kivV_lessthan(kiv_Thread *L, const TaggedValue *l, const TaggedValue *r);
KIVI_FUNC int kivV_lessequal(kiv_Thread *L, const TaggedValue *l, const TaggedValue *r);

/* Slow paths of indexing: t[key] into val / t[key] = val, following
** "__index"/"__newindex" chains; they may run metamethods (and so raise and
** move the stack).  For finishset, slot is what the fast path's slot lookup
** found when t is a table: the key's empty value, or null when t does not
** hold the key (and null too when t is not a table). */
KIVI_FUNC void kivV_finishget(kiv_Thread *L, const TaggedValue *t, TaggedValue *key,
                              StkId val);
KIVI_FUNC void kivV_finishset(kiv_Thread *L, const TaggedValue *t, TaggedValue *key,
                              TaggedValue *val, TaggedValue *slot);

/* Fast paths of indexing, shared by the interpreter and the API.  Get is
** one of the table module's get lookups and Slot one of its slot lookups,
** for the kind of key given.  fastget copies t[key] into res when t is a
** table with a non-empty value for key; fastset overwrites that value with
** val.  Each returns false, having changed nothing, when the slow path must
** run instead; fastset then leaves in slot what kivV_finishset expects.
** Neither raises nor allocates. */
template <auto Get, typename K>
KIV_INLINE bool kivV_fastget(kiv_Thread *L, const TaggedValue *t, K key, StkId res) {
  if (kiv_unlikely(!ttistable(t))) return false;
  const TaggedValue *v = Get(hvalue(t), key);
  if (kiv_unlikely(isempty(v))) return false;
  setobj2s(L, res, v);
  return true;
}
/* For the first table of a store (FillEmpty), an empty slot (a key whose
** value was removed, an array slot not yet used, the next one of an append)
** is filled here too when the table's metatable is known to have no
** "__newindex" (none, or its absence cached): the same store, cache
** clearing and barrier as the plain insertion that kivV_finishset would
** make at its first step, which needs no allocation when the slot exists.
** Further along a "__newindex" chain that insertion costs a step of its
** own, so there only non-empty slots are overwritten. */
/* Whether table h's metatable is known to have no "__newindex" (it has
** none, or its absence is cached): stores need no metamethod then. */
KIV_INLINE bool notmnewindex(const TableObj *h) {
  const TableObj *mt = h->metatable;
  return mt == nullptr || (mt->flags & (1u << EV_NEWINDEX));
}
template <auto Slot, bool FillEmpty = true, typename K>
KIV_INLINE bool kivV_fastset(kiv_Thread *L, const TaggedValue *t, K key, const TaggedValue *val,
                             TaggedValue *&slot) {
  slot = nullptr;
  if (kiv_unlikely(!ttistable(t))) return false;
  TableObj *h = hvalue(t);
  slot = Slot(h, key);
  if (kiv_unlikely(slot == nullptr)) return false;
  if (kiv_unlikely(isempty(slot))) {
    if (!FillEmpty) return false;
    if (!notmnewindex(h)) return false;
    setobj2t(L, slot, val);
    invalidateTMcache(h); /* the key may be an event name */
  } else {
    setobj2t(L, slot, val);
  }
  kivC_barrierback(L, h, val);
  return true;
}
KIVI_FUNC void kivV_finishOp(kiv_Thread *L);
KIVI_FUNC void kivV_execute(kiv_Thread *L, CallFrame *ci);
KIVI_FUNC void kivV_concat(kiv_Thread *L, int total);
KIVI_FUNC kiv_Integer kivV_idiv(kiv_Thread *L, kiv_Integer x, kiv_Integer y);
KIVI_FUNC kiv_Integer kivV_mod(kiv_Thread *L, kiv_Integer x, kiv_Integer y);
KIVI_FUNC kiv_Number kivV_modf(kiv_Thread *L, kiv_Number x, kiv_Number y);
KIVI_FUNC kiv_Integer kivV_shiftl(kiv_Integer x, kiv_Integer y);
KIVI_FUNC void kivV_objlen(kiv_Thread *L, StkId ra, const TaggedValue *rb);

KIV_INLINE kiv_Integer kivV_shiftr(kiv_Integer x, kiv_Integer y) { return kivV_shiftl(x, intop_sub(0, y)); }

#endif
