/*
** Garbage collector interface: colours, ages, barriers and check points.
**
** Colours live in the marked byte of every object: two whites (flipped at
** each cycle, so objects created during a sweep survive it), black, and gray
** when no colour bit is set.  The collector is incremental (tri-colour), with
** an optional generational mode that uses the age bits.
*/
#ifndef KIV_GC_H
#define KIV_GC_H

#include "mem.h"
#include "state.h"

/* Collector states. */
constexpr kiv_byte GC_PROPAGATE = 0;
constexpr kiv_byte GC_ENTER_ATOMIC = 1;
constexpr kiv_byte GC_ATOMIC = 2;
constexpr kiv_byte GC_SWEEP_ALLGC = 3;
constexpr kiv_byte GC_SWEEP_FINOBJ = 4;
constexpr kiv_byte GC_SWEEP_TOBEFNZ = 5;
constexpr kiv_byte GC_SWEEP_END = 6;
constexpr kiv_byte GC_CALL_FIN = 7;
constexpr kiv_byte GC_PAUSE = 8;

KIV_INLINE bool issweepphase(const GlobalState *g) {
  return GC_SWEEP_ALLGC <= g->gcState && g->gcState <= GC_SWEEP_END;
}
/* The invariant (no black points to white) holds in these states. */
KIV_INLINE bool keepinvariant(const GlobalState *g) { return g->gcState <= GC_ATOMIC; }

/* Bits of marked. */
constexpr kiv_byte WHITE0_BIT = 1 << 3;
constexpr kiv_byte WHITE1_BIT = 1 << 4;
constexpr kiv_byte BLACK_BIT = 1 << 5;
constexpr kiv_byte FINALIZED_BIT = 1 << 6;
constexpr kiv_byte WHITE_BITS = WHITE0_BIT | WHITE1_BIT;
constexpr kiv_byte COLOR_BITS = WHITE_BITS | BLACK_BIT;

KIV_INLINE bool iswhite(const GCHeader *x) { return (x->marked & WHITE_BITS) != 0; }
KIV_INLINE bool isblack(const GCHeader *x) { return (x->marked & BLACK_BIT) != 0; }
KIV_INLINE bool isgray(const GCHeader *x) { return (x->marked & COLOR_BITS) == 0; }
KIV_INLINE bool tofinalize(const GCHeader *x) { return (x->marked & FINALIZED_BIT) != 0; }
KIV_INLINE kiv_byte otherwhite(const GlobalState *g) { return g->currentWhite ^ WHITE_BITS; }
KIV_INLINE bool isdeadm(kiv_byte ow, kiv_byte m) { return (m & ow) != 0; }
KIV_INLINE bool isdead(const GlobalState *g, const GCHeader *v) { return isdeadm(otherwhite(g), v->marked); }
KIV_INLINE void changewhite(GCHeader *x) { x->marked ^= WHITE_BITS; }
KIV_INLINE void nw2black(GCHeader *x) { x->marked |= BLACK_BIT; }
KIV_INLINE kiv_byte kivC_white(const GlobalState *g) { return g->currentWhite & WHITE_BITS; }

/* Ages (generational mode). */
constexpr kiv_byte AGE_NEW = 0;
constexpr kiv_byte AGE_SURVIVAL = 1;
constexpr kiv_byte AGE_OLD0 = 2;
constexpr kiv_byte AGE_OLD1 = 3;
constexpr kiv_byte AGE_OLD = 4;
constexpr kiv_byte AGE_TOUCHED1 = 5;
constexpr kiv_byte AGE_TOUCHED2 = 6;
constexpr kiv_byte AGE_BITS = 7;

KIV_INLINE int getage(const GCHeader *o) { return o->marked & AGE_BITS; }
KIV_INLINE void setage(GCHeader *o, int a) { o->marked = (kiv_byte)((o->marked & ~AGE_BITS) | a); }
KIV_INLINE bool isold(const GCHeader *o) { return getage(o) > AGE_SURVIVAL; }

/* Defaults of the collector parameters (stored divided by 4 where noted). */
constexpr int KIVI_GCPAUSE = 200;
constexpr int KIVI_GCMUL = 100;
constexpr int KIVI_GCSTEPSIZE = 13; /* log2 of the step size: 8 KB */
constexpr int KIVI_GENMAJORMUL = 100;
constexpr int KIVI_GENMINORMUL = 20;
KIV_INLINE int getgcparam(int p) { return p * 4; }
KIV_INLINE void setgcparam(kiv_byte &p, int v) { p = (kiv_byte)(v / 4); }

KIVI_FUNC void kivC_fix(kiv_Thread *L, GCHeader *o);
KIVI_FUNC void kivC_freeallobjects(kiv_Thread *L);
KIVI_FUNC void kivC_step(kiv_Thread *L);
KIVI_FUNC void kivC_runtilstate(kiv_Thread *L, int statesmask);
KIVI_FUNC void kivC_fullgc(kiv_Thread *L, int isemergency);
KIVI_FUNC GCHeader *kivC_newobjdt(kiv_Thread *L, int tag, size_t sz, size_t offset);
KIVI_FUNC void kivC_barrier_(kiv_Thread *L, GCHeader *o, GCHeader *v);
KIVI_FUNC void kivC_barrierback_(kiv_Thread *L, GCHeader *o);
KIVI_FUNC void kivC_checkfinalizer(kiv_Thread *L, GCHeader *o, TableObj *mt);
KIVI_FUNC void kivC_changemode(kiv_Thread *L, int newmode);
/* The check point of stress builds (see below). */
KIVI_FUNC void kivC_stressstep(kiv_Thread *L);

/* Check point: one collector step when the debt is positive.  Stress
** builds (KIV_GC_STRESS) also complete a collection at every check point
** while collection is allowed, so an object left unanchored across an
** allocation is freed at once; each check point then starts the next cycle
** and marks part of what is reachable (sometimes all of it), and the
** following one verifies that no black object refers to a white one before
** finishing that cycle, so a missing barrier shows up right after the store
** that needed it. */
#if defined(KIV_GC_STRESS)
constexpr bool KIV_GC_STRESS_MODE = true;
#else
constexpr bool KIV_GC_STRESS_MODE = false;
#endif

KIV_INLINE bool kivC_stressing(const kiv_Thread *L) {
  return KIV_GC_STRESS_MODE && G(L)->gcStop == 0;
}
/* Whether a check point has work to do.  A caller that must store state
** before the collector runs (the interpreter) tests this first and stores
** it once, before both the step and the stress collection. */
KIV_INLINE bool kivC_mustcollect(const kiv_Thread *L) {
  return G(L)->gcDebt > 0 || kivC_stressing(L);
}
KIV_INLINE void kivC_checkGC(kiv_Thread *L) {
  if (G(L)->gcDebt > 0) kivC_step(L);
  if (kivC_stressing(L)) kivC_stressstep(L);
}

/* Barriers.  The caller's container p is black and the stored value white:
** the forward barrier marks the value, the back barrier grays p again. */
KIV_INLINE void kivC_barrier(kiv_Thread *L, void *p, const TaggedValue *v) {
  if (iscollectable(v) && isblack(obj2gco(p)) && iswhite(gcvalue(v)))
    kivC_barrier_(L, obj2gco(p), gcvalue(v));
}
KIV_INLINE void kivC_barrierback(kiv_Thread *L, void *p, const TaggedValue *v) {
  if (iscollectable(v) && isblack(obj2gco(p)) && iswhite(gcvalue(v)))
    kivC_barrierback_(L, obj2gco(p));
}
KIV_INLINE void kivC_objbarrier(kiv_Thread *L, void *p, void *o) {
  if (isblack(obj2gco(p)) && iswhite(obj2gco(o)))
    kivC_barrier_(L, obj2gco(p), obj2gco(o));
}

/* A new object of sz bytes: current white, age new, at the head of allGc.
** Inline, as every object of a script is made here; the header is written
** after the allocation, which may have collected. */
KIV_INLINE GCHeader *kivC_newobj(kiv_Thread *L, int tag, size_t sz) {
  GCHeader *o = (GCHeader *)kivM_malloc_(L, sz, novariant(tag));
  GlobalState *g = G(L);
  o->marked = kivC_white(g);
  o->tag = (kiv_byte)tag;
  o->gcNext = g->allGc;
  g->allGc = o;
  return o;
}

#endif
