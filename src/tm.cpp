/*
** Metamethods.
**
** The 25 event names are interned once when the state is built and fixed,
** so looking an event up in a metatable is a short-string lookup by
** address.  A table used as a metatable caches, in bits 0-5 of its flags,
** which of the six most frequent events (index, newindex, gc, mode, len,
** eq) it is known not to have; a miss sets the bit, and every store that
** may add a key to the table clears all six (done by the callers).
**
** The operator helpers here call the metamethod of either operand, or raise
** the error that names the offending operand.  Calls may move the stack, so
** result slots are kept as offsets across them.
*/
#include <cstring>

#include "tm.h"

#include "debug.h"
#include "do.h"
#include "gc.h"
#include "string.h"
#include "table.h"

static const char udatatypename[] = "userdata";

/* Type names indexed by type code + 1; light and full userdata share one. */
KIVI_DDEF const char *const kivT_typenames_[KIV_TOTAL_TYPES] = {
    "no value", "nil",     "boolean", udatatypename, "number", "string",
    "table",    "function", udatatypename, "thread", "upvalue", "proto"};

/* Event names, in the order of the TMS enumeration. */
static const char *const eventnames[EV_N] = {
    "__index", "__newindex", "__gc",  "__mode", "__len",  "__eq",    "__add",
    "__sub",   "__mul",      "__mod", "__pow",  "__div",  "__idiv",  "__band",
    "__bor",   "__bxor",     "__shl", "__shr",  "__unm",  "__bnot",  "__lt",
    "__le",    "__concat",   "__call", "__close"};

const char *
kivT_eventname(int event) {
  kiv_assert(event >= 0 && event < EV_N);
  return eventnames[event];
}

void
kivT_init(kiv_Thread *L) {
  GlobalState *g = G(L);
  for (int i = 0; i < EV_N; i++) {
    g->eventNames[i] = kivS_new(L, eventnames[i]);
    kivC_fix(L, obj2gco(g->eventNames[i])); /* never collect these names */
  }
}

/* Lookup of a cached event in a metatable: on a miss the event's cache bit
** is set so that fasttm answers next time without a lookup. */
const TaggedValue *
kivT_gettm(TableObj *events, TMS event, StringObj *ename) {
  kiv_assert(event <= EV_EQ);
  const TaggedValue *tm = kivH_getshortstr(events, ename);
  if (notm(tm)) {
    events->flags |= (kiv_byte)(1u << event);
    return nullptr;
  }
  return tm;
}

/* The metatable of any value: own for tables and full userdata, per type
** otherwise (null when none). */
KIV_INLINE TableObj *getmetatable(GlobalState *g, const TaggedValue *o) {
  switch (ttype(o)) {
    case KIV_TYPE_TABLE: return hvalue(o)->metatable;
    case KIV_TYPE_USERDATA: return uvalue(o)->metatable;
    default: return g->typeMetatables[ttype(o)];
  }
}

const TaggedValue *
kivT_gettmbyobj(kiv_Thread *L, const TaggedValue *o, TMS event) {
  GlobalState *g = G(L);
  TableObj *mt = getmetatable(g, o);
  return (mt != nullptr) ? kivH_getshortstr(mt, g->eventNames[event]) : &g->nilValue;
}

/* Type name for messages: a string "__name" field of the metatable of a
** table or full userdata wins over the basic name.  May allocate the key. */
const char *
kivT_objtypename(kiv_Thread *L, const TaggedValue *o) {
  TableObj *mt;
  if ((ttistable(o) && (mt = hvalue(o)->metatable) != nullptr) ||
      (ttisfulluserdata(o) && (mt = uvalue(o)->metatable) != nullptr)) {
    const TaggedValue *name = kivH_getstr(mt, kivS_new(L, "__name"));
    if (ttisstring(name)) return getstr(tsvalue(name));
  }
  return ttypename(ttype(o));
}

/* Metamethods called from a C function or a hook cannot yield. */
KIV_INLINE void calltm(kiv_Thread *L, StkId func, int nresults) {
  if (isKivcode(L->frame))
    kivD_call(L, func, nresults);
  else
    kivD_callnoyield(L, func, nresults);
}

void
kivT_callTM(kiv_Thread *L, const TaggedValue *f, const TaggedValue *p1, const TaggedValue *p2,
            const TaggedValue *p3) {
  StkId func = L->top.p;
  /* the extra slots after stackLast leave room for these four */
  setobj2s(L, func, f);
  setobj2s(L, func + 1, p1);
  setobj2s(L, func + 2, p2);
  setobj2s(L, func + 3, p3);
  L->top.p = func + 4;
  calltm(L, func, 0);
}

void
kivT_callTMres(kiv_Thread *L, const TaggedValue *f, const TaggedValue *p1,
               const TaggedValue *p2, StkId res) {
  ptrdiff_t result = savestack(L, res); /* the call may move the stack */
  StkId func = L->top.p;
  setobj2s(L, func, f);
  setobj2s(L, func + 1, p1);
  setobj2s(L, func + 2, p2);
  L->top.p = func + 3;
  calltm(L, func, 1);
  res = restorestack(L, result);
  setobjs2s(L, res, --L->top.p); /* move the result to its place */
}

/* Calls the event's metamethod of p1, else of p2, with (p1, p2); 0 when
** neither has one. */
static int callbinTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2, StkId res,
                     TMS event) {
  const TaggedValue *tm = kivT_gettmbyobj(L, p1, event);
  if (notm(tm)) tm = kivT_gettmbyobj(L, p2, event);
  if (notm(tm)) return 0;
  kivT_callTMres(L, tm, p1, p2, res);
  return 1;
}

void
kivT_trybinTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2, StkId res,
              TMS event) {
  if (kiv_likely(callbinTM(L, p1, p2, res, event))) return;
  switch (event) {
    case EV_BAND:
    case EV_BOR:
    case EV_BXOR:
    case EV_SHL:
    case EV_SHR:
    case EV_BNOT:
      if (ttisnumber(p1) && ttisnumber(p2))
        kivG_tointerror(L, p1, p2);
      else
        kivG_opinterror(L, p1, p2, "perform bitwise operation on");
    default:
      kivG_opinterror(L, p1, p2, "perform arithmetic on");
  }
}

void
kivT_tryconcatTM(kiv_Thread *L) {
  StkId top = L->top.p;
  if (kiv_unlikely(!callbinTM(L, s2v(top - 2), s2v(top - 1), top - 2, EV_CONCAT)))
    kivG_concaterror(L, s2v(top - 2), s2v(top - 1));
}

/* flip: the compiler put the constant operand second although it came
** first in the source; the metamethod sees the source order. */
void
kivT_trybinassocTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2, int flip,
                   StkId res, TMS event) {
  if (flip)
    kivT_trybinTM(L, p2, p1, res, event);
  else
    kivT_trybinTM(L, p1, p2, res, event);
}

void
kivT_trybiniTM(kiv_Thread *L, const TaggedValue *p1, kiv_Integer i2, int flip, StkId res,
               TMS event) {
  TaggedValue aux;
  setivalue(&aux, i2);
  kivT_trybinassocTM(L, p1, &aux, flip, res, event);
}

/* Truth of the order metamethod's result; raises the order error when
** neither operand has one ("__le" does not fall back to "__lt"). */
int
kivT_callorderTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2, TMS event) {
  if (callbinTM(L, p1, p2, L->top.p, event)) /* result in the scratch slot */
    return !l_isfalse(s2v(L->top.p));
  kivG_ordererror(L, p1, p2);
}

int
kivT_callorderiTM(kiv_Thread *L, const TaggedValue *p1, int v2, int flip, int isfloat,
                  TMS event) {
  TaggedValue aux;
  const TaggedValue *p2;
  if (isfloat)
    setfltvalue(&aux, (kiv_Number)v2);
  else
    setivalue(&aux, v2);
  if (flip) { /* the constant came first: (constant, p1) */
    p2 = p1;
    p1 = &aux;
  } else {
    p2 = &aux;
  }
  return kivT_callorderTM(L, p1, p2, event);
}

/* Moves a vararg call's function and fixed parameters above its actual
** arguments, so that the extra arguments stay just below the new func.
** May grow the stack. */
void
kivT_adjustvarargs(kiv_Thread *L, int nfixparams, CallFrame *ci, const FunctionProto *p) {
  int actual = (int)(L->top.p - ci->func.p) - 1; /* number of arguments */
  int nextra = actual - nfixparams;
  kiv_assert(nextra >= 0); /* missing parameters were filled with nil */
  ci->u.l.nExtraArgs = nextra;
  kivD_checkstack(L, p->maxStackSize + 1);
  /* copy the function to the top, then the fixed parameters */
  setobjs2s(L, L->top.p++, ci->func.p);
  for (int i = 1; i <= nfixparams; i++) {
    setobjs2s(L, L->top.p++, ci->func.p + i);
    setnilvalue(s2v(ci->func.p + i)); /* drop the old copy for the collector */
  }
  ci->func.p += actual + 1;
  ci->top.p += actual + 1;
  kiv_assert(L->top.p <= ci->top.p && ci->top.p <= L->stackLast.p);
}

/* Copies 'wanted' extra arguments to where (all of them and sets the top
** when wanted < 0), filling missing ones with nil.  May run a collector
** step and grow the stack when all are wanted. */
void
kivT_getvarargs(kiv_Thread *L, CallFrame *ci, StkId where, int wanted) {
  int nextra = ci->u.l.nExtraArgs;
  if (wanted < 0) {
    wanted = nextra;
    checkstackGCp(L, nextra, where);
    L->top.p = where + nextra;
  }
  int i;
  for (i = 0; i < wanted && i < nextra; i++)
    setobjs2s(L, where + i, ci->func.p - nextra + i);
  for (; i < wanted; i++) setnilvalue(s2v(where + i));
}
