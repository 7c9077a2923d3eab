/*
** Metamethods: the event names, the absence cache of the six fast events in
** a metatable's flags, lookup by object and by type, and the calls of
** metamethods for operators.
*/
#ifndef KIV_TM_H
#define KIV_TM_H

#include "object.h"
#include "state.h"

/* Events, in the order of their names ("__index" ... "__close").  Keep
** EV_INDEX..EV_EQ first: they are the ones cached in a table's flags. */
enum TMS {
  EV_INDEX,
  EV_NEWINDEX,
  EV_GC,
  EV_MODE,
  EV_LEN,
  EV_EQ, /* last cached event */
  EV_ADD,
  EV_SUB,
  EV_MUL,
  EV_MOD,
  EV_POW,
  EV_DIV,
  EV_IDIV,
  EV_BAND,
  EV_BOR,
  EV_BXOR,
  EV_SHL,
  EV_SHR,
  EV_UNM,
  EV_BNOT,
  EV_LT,
  EV_LE,
  EV_CONCAT,
  EV_CALL,
  EV_CLOSE,
  EV_N /* number of events */
};
static_assert(EV_N == KIV_NUM_EVENTS);

/* Whether a cached event is absent from metatable et (fast test). */
KIV_INLINE bool notm(const TaggedValue *tm) { return ttisnil(tm); }

KIVI_FUNC const TaggedValue *kivT_gettm(TableObj *events, TMS event, StringObj *ename);
/* Fast lookup of a cached event in metatable et (null et gives null). */
inline const TaggedValue *fasttm(kiv_Thread *L, TableObj *et, TMS e) {
  return (et == nullptr) ? nullptr
         : (et->flags & (1u << e)) ? nullptr
         : kivT_gettm(et, e, G(L)->eventNames[e]);
}

KIVI_DDEC(const char *const kivT_typenames_[KIV_TOTAL_TYPES]);
/* Type name of a type code (code -1 is "no value"). */
inline const char *ttypename(int x) { return kivT_typenames_[x + 1]; }

KIVI_FUNC const char *kivT_objtypename(kiv_Thread *L, const TaggedValue *o);
KIVI_FUNC const TaggedValue *kivT_gettmbyobj(kiv_Thread *L, const TaggedValue *o, TMS event);
KIVI_FUNC void kivT_init(kiv_Thread *L);
KIVI_FUNC void kivT_callTM(kiv_Thread *L, const TaggedValue *f, const TaggedValue *p1,
                           const TaggedValue *p2, const TaggedValue *p3);
KIVI_FUNC void kivT_callTMres(kiv_Thread *L, const TaggedValue *f, const TaggedValue *p1,
                              const TaggedValue *p2, StkId p3);
KIVI_FUNC void kivT_trybinTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2,
                             StkId res, TMS event);
KIVI_FUNC void kivT_tryconcatTM(kiv_Thread *L);
KIVI_FUNC void kivT_trybinassocTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2,
                                  int inv, StkId res, TMS event);
KIVI_FUNC void kivT_trybiniTM(kiv_Thread *L, const TaggedValue *p1, kiv_Integer i2, int inv,
                              StkId res, TMS event);
KIVI_FUNC int kivT_callorderTM(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2,
                               TMS event);
KIVI_FUNC int kivT_callorderiTM(kiv_Thread *L, const TaggedValue *p1, int v2, int flip,
                                int isfloat, TMS event);
KIVI_FUNC void kivT_adjustvarargs(kiv_Thread *L, int nfixparams, CallFrame *ci,
                                  const FunctionProto *p);
KIVI_FUNC void kivT_getvarargs(kiv_Thread *L, CallFrame *ci, StkId where, int wanted);
/* The name of an event ("__index" ...), for messages. */
KIVI_FUNC const char *kivT_eventname(int event);

#endif
