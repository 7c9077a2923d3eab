/*
** The garbage collector: object creation, write barriers and an incremental
** tri-colour mark-and-sweep collector with weak tables and finalizers.
**
** A cycle marks from the roots (main thread, registry, type metatables and
** objects waiting for finalization), propagating gray objects a few at a
** time; the atomic phase then finishes marking without interruption, clears
** weak tables, separates unreachable objects with finalizers and flips the
** current white.  Sweeping frees every object still marked with the old
** white, in bounded steps, and finally finalizers run a few per step.
** Every step is paid for by allocation debt.
**
** In generational mode the same machinery runs whole collections at once:
** frequent minor ones over the young objects, and major ones when memory
** has grown enough since the last major collection.
*/
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gc.h"

#include "debug.h"
#include "do.h"
#include "func.h"
#include "mem.h"
#include "object.h"
#include "state.h"
#include "string.h"
#include "table.h"
#include "tm.h"

/* Objects examined by one sweep step. */
constexpr int SWEEP_MAX = 100;
/* Finalizers run by one step, and the work each one counts for. */
constexpr int FIN_MAX = 10;
constexpr int FIN_COST = 50;
/* Bytes of allocation paid off by one unit of work. */
constexpr int WORK_TO_MEM = 16;
/* Divisor of the live estimate when computing the pause threshold. */
constexpr int PAUSE_ADJ = 100;

/* ---------------------------------------------------------------------- */
/* Colour helpers.                                                        */

constexpr kiv_byte MASK_GC_BITS = COLOR_BITS | AGE_BITS;

KIV_INLINE void set2gray(GCHeader *x) { x->marked &= (kiv_byte)~COLOR_BITS; }
KIV_INLINE void set2black(GCHeader *x) {
  x->marked = (kiv_byte)((x->marked & ~WHITE_BITS) | BLACK_BIT);
}
KIV_INLINE void makewhite(const GlobalState *g, GCHeader *x) {
  x->marked = (kiv_byte)((x->marked & ~COLOR_BITS) | kivC_white(g));
}
KIV_INLINE bool valiswhite(const TaggedValue *v) { return iscollectable(v) && iswhite(gcvalue(v)); }
KIV_INLINE GCHeader *gcvalueN(const TaggedValue *v) { return iscollectable(v) ? gcvalue(v) : nullptr; }
KIV_INLINE constexpr int bitmask(int b) { return 1 << b; }

static void reallymarkobject(GlobalState *g, GCHeader *o);

KIV_INLINE void markvalue(GlobalState *g, const TaggedValue *v) {
  if (valiswhite(v)) reallymarkobject(g, gcvalue(v));
}
KIV_INLINE void markkey(GlobalState *g, const HashNode *n) {
  if (keyiscollectable(n) && iswhite(gckey(n))) reallymarkobject(g, gckey(n));
}
KIV_INLINE void markobject(GlobalState *g, const void *o) {
  if (iswhite(obj2gco(o))) reallymarkobject(g, obj2gco(o));
}
KIV_INLINE void markobjectN(GlobalState *g, const void *o) {
  if (o != nullptr) markobject(g, o);
}

/* Metamethod lookup through the absence cache, without a thread. */
static inline const TaggedValue *gfasttm(GlobalState *g, TableObj *et, TMS e) {
  if (et == nullptr || (et->flags & (1u << e))) return nullptr;
  const TaggedValue *tm = kivT_gettm(et, e, g->eventNames[e]);
  return (tm == nullptr || notm(tm)) ? nullptr : tm;
}

/* The gcList link of an object that can be gray. */
static GCHeader **getgclist(GCHeader *o) {
  switch (o->tag) {
    case TAG_TABLE: return &gco2t(o)->gcList;
    case TAG_SCRIPT_CLOSURE: return &gco2lcl(o)->gcList;
    case TAG_NATIVE_CLOSURE: return &gco2ccl(o)->gcList;
    case TAG_THREAD: return &gco2th(o)->gcList;
    case TAG_PROTO: return &gco2p(o)->gcList;
    case TAG_USERDATA: return &gco2u(o)->gcList;
    default: kiv_assert(0); return nullptr;
  }
}

/* Pushes o (made gray) at the head of a gray list. */
KIV_INLINE void linkgclist(GCHeader *o, GCHeader **list) {
  GCHeader **pnext = getgclist(o);
  *pnext = *list;
  *list = o;
  set2gray(o);
}
KIV_INLINE void linkgclist(const void *o, GCHeader *&list) { linkgclist(obj2gco(o), &list); }

/* A node with an empty value keeps its key only as a dead marker. */
KIV_INLINE void clearkey(HashNode *n) {
  if (keyiscollectable(n)) setdeadkey(n);
}

/* Whether a weak entry referring to o must be removed.  Strings are values
** without identity, so they are marked and never removed. */
static bool iscleared(GlobalState *g, GCHeader *o) {
  if (o == nullptr) return false;
  if (novariant(o->tag) == KIV_TYPE_STRING) {
    markobject(g, o);
    return false;
  }
  return iswhite(o);
}

/* Generational bookkeeping after a traversal (no effect on new objects). */
static void genlink(GlobalState *g, GCHeader *o) {
  if (getage(o) == AGE_TOUCHED1)
    linkgclist(o, &g->grayAgain);
  else if (getage(o) == AGE_TOUCHED2)
    setage(o, AGE_OLD);
}

/* ---------------------------------------------------------------------- */
/* Object creation and fixed objects.                                     */

GCHeader *kivC_newobjdt(kiv_Thread *L, int tag, size_t sz, size_t offset) {
  GlobalState *g = G(L);
  char *p = (char *)kivM_malloc_(L, sz, novariant(tag));
  GCHeader *o = (GCHeader *)(p + offset);
  o->marked = kivC_white(g);
  o->tag = (kiv_byte)tag;
  o->gcNext = g->allGc;
  g->allGc = o;
  return o;
}


void kivC_fix(kiv_Thread *L, GCHeader *o) {
  GlobalState *g = G(L);
  kiv_assert(g->allGc == o);
  set2gray(o);
  setage(o, AGE_OLD);
  g->allGc = o->gcNext;
  o->gcNext = g->fixedGc;
  g->fixedGc = o;
}

/* ---------------------------------------------------------------------- */
/* Barriers.                                                              */

void kivC_barrier_(kiv_Thread *L, GCHeader *o, GCHeader *v) {
  GlobalState *g = G(L);
  kiv_assert(isblack(o) && iswhite(v) && !isdead(g, v) && !isdead(g, o));
  if (keepinvariant(g)) {
    reallymarkobject(g, v);
    if (isold(o)) setage(v, AGE_OLD0);
  } else if (g->gcKind == GC_KIND_INC) {
    /* Sweeping: make o white so the barrier does not fire again. */
    makewhite(g, o);
  }
}

void kivC_barrierback_(kiv_Thread *L, GCHeader *o) {
  GlobalState *g = G(L);
  kiv_assert(isblack(o) && !isdead(g, o));
  if (getage(o) == AGE_TOUCHED2)
    set2gray(o); /* already in a gray list */
  else
    linkgclist(o, &g->grayAgain);
  if (isold(o)) setage(o, AGE_TOUCHED1);
}


/* ---------------------------------------------------------------------- */
/* Marking.                                                               */

static void reallymarkobject(GlobalState *g, GCHeader *o) {
  switch (o->tag) {
    case TAG_SHORT_STR:
    case TAG_LONG_STR:
      set2black(o);
      break;
    case TAG_UPVAL: {
      UpvalueCell *uv = gco2upv(o);
      if (upisopen(uv))
        set2gray(o); /* open cells stay gray: the stack slot may change */
      else
        set2black(o);
      markvalue(g, uv->valuePtr.p);
      break;
    }
    case TAG_USERDATA: {
      UserdataObj *u = gco2u(o);
      if (u->nUserValues == 0) {
        markobjectN(g, u->metatable);
        set2black(o);
        break;
      }
      linkgclist(o, &g->gray);
      break;
    }
    case TAG_TABLE:
    case TAG_SCRIPT_CLOSURE:
    case TAG_NATIVE_CLOSURE:
    case TAG_THREAD:
    case TAG_PROTO:
      linkgclist(o, &g->gray);
      break;
    default:
      kiv_assert(0);
      break;
  }
}

static void markmt(GlobalState *g) {
  for (int i = 0; i < KIV_NUM_TYPES; i++) markobjectN(g, g->typeMetatables[i]);
}

/* Marks every object waiting for its finalizer (they must survive). */
static kiv_umem markbeingfnz(GlobalState *g) {
  kiv_umem count = 0;
  for (GCHeader *o = g->toBeFnz; o != nullptr; o = o->gcNext) {
    count++;
    markobject(g, o);
  }
  return count;
}

/* Threads not marked (or without open upvalues) leave threadsWithUpvals;
** the values of their open cells that are still in use are marked, since
** no traversal of the thread will reach them. */
static kiv_umem remarkupvals(GlobalState *g) {
  kiv_Thread *thread;
  kiv_Thread **p = &g->threadsWithUpvals;
  kiv_umem work = 0;
  while ((thread = *p) != nullptr) {
    work++;
    if (!iswhite(obj2gco(thread)) && thread->openUpvals != nullptr) {
      p = &thread->nextWithUpvals;
    } else {
      *p = thread->nextWithUpvals;
      thread->nextWithUpvals = thread;
      for (UpvalueCell *uv = thread->openUpvals; uv != nullptr; uv = uv->u.open.openNext) {
        work++;
        if (!iswhite(obj2gco(uv))) markvalue(g, uv->valuePtr.p);
      }
    }
  }
  return work;
}

static void cleargraylists(GlobalState *g) {
  g->gray = g->grayAgain = nullptr;
  g->weak = g->allWeak = g->ephemeron = nullptr;
}

static void restartcollection(GlobalState *g) {
  cleargraylists(g);
  markobject(g, g->mainThread);
  markvalue(g, &g->registry);
  markmt(g);
  markbeingfnz(g);
}

/* ---------------------------------------------------------------------- */
/* Traversal.                                                             */

static void traverseweakvalue(GlobalState *g, TableObj *h) {
  int nsize = sizenode(h);
  /* The array part is not inspected: clear it in the atomic phase. */
  bool hasclears = (h->arrayLimit > 0);
  for (int i = 0; i < nsize; i++) {
    HashNode *n = gnode(h, i);
    if (isempty(gval(n))) {
      clearkey(n);
    } else {
      markkey(g, n);
      if (!hasclears && iscleared(g, gcvalueN(gval(n)))) hasclears = true;
    }
  }
  if (g->gcState == GC_ATOMIC && hasclears)
    linkgclist(h, g->weak);
  else
    linkgclist(h, g->grayAgain);
}

/* An ephemeron keeps a value only while its key is marked.  Returns
** whether it marked anything. */
static bool traverseephemeron(GlobalState *g, TableObj *h, bool inv) {
  bool marked = false, hasclears = false, hasww = false;
  unsigned int asize = kivH_realasize(h);
  for (unsigned int i = 0; i < asize; i++) {
    if (valiswhite(&h->array[i])) {
      marked = true;
      reallymarkobject(g, gcvalue(&h->array[i]));
    }
  }
  int nsize = sizenode(h);
  for (int i = 0; i < nsize; i++) {
    HashNode *n = inv ? gnode(h, nsize - 1 - i) : gnode(h, i);
    if (isempty(gval(n))) {
      clearkey(n);
    } else if (iscleared(g, gckeyN(n))) {
      hasclears = true;
      if (valiswhite(gval(n))) hasww = true;
    } else if (valiswhite(gval(n))) {
      marked = true;
      reallymarkobject(g, gcvalue(gval(n)));
    }
  }
  if (g->gcState == GC_PROPAGATE)
    linkgclist(h, g->grayAgain); /* look again in the atomic phase */
  else if (hasww)
    linkgclist(h, g->ephemeron);
  else if (hasclears)
    linkgclist(h, g->allWeak);
  else
    genlink(g, obj2gco(h));
  return marked;
}

static void traversestrongtable(GlobalState *g, TableObj *h) {
  unsigned int asize = kivH_realasize(h);
  for (unsigned int i = 0; i < asize; i++) markvalue(g, &h->array[i]);
  int nsize = sizenode(h);
  for (int i = 0; i < nsize; i++) {
    HashNode *n = gnode(h, i);
    if (isempty(gval(n))) {
      clearkey(n);
    } else {
      markkey(g, n);
      markvalue(g, gval(n));
    }
  }
  genlink(g, obj2gco(h));
}

static kiv_umem traversetable(GlobalState *g, TableObj *h) {
  markobjectN(g, h->metatable);
  const TaggedValue *mode = gfasttm(g, h->metatable, EV_MODE);
  bool weakkey = false, weakvalue = false;
  if (mode != nullptr && ttisshrstring(mode)) {
    const char *smode = svalue(mode);
    weakkey = strchr(smode, 'k') != nullptr;
    weakvalue = strchr(smode, 'v') != nullptr;
  }
  if (!weakkey && !weakvalue)
    traversestrongtable(g, h);
  else if (!weakkey)
    traverseweakvalue(g, h);
  else if (!weakvalue)
    traverseephemeron(g, h, false);
  else
    linkgclist(h, g->allWeak); /* nothing to traverse */
  return 1 + h->arrayLimit + 2 * (kiv_umem)allocsizenode(h);
}

static kiv_umem traverseudata(GlobalState *g, UserdataObj *u) {
  markobjectN(g, u->metatable);
  for (int i = 0; i < u->nUserValues; i++) markvalue(g, &u->userValues[i].uv);
  genlink(g, obj2gco(u));
  return 1 + (kiv_umem)u->nUserValues;
}

static kiv_umem traverseproto(GlobalState *g, FunctionProto *f) {
  markobjectN(g, f->source);
  for (int i = 0; i < f->sizeConstants; i++) markvalue(g, &f->constants[i]);
  for (int i = 0; i < f->sizeUpvalues; i++) markobjectN(g, f->upvalues[i].name);
  for (int i = 0; i < f->sizeProtos; i++) markobjectN(g, f->protos[i]);
  for (int i = 0; i < f->sizeLocVars; i++) markobjectN(g, f->locVars[i].varName);
  return 1 + (kiv_umem)f->sizeConstants + (kiv_umem)f->sizeUpvalues +
         (kiv_umem)f->sizeProtos + (kiv_umem)f->sizeLocVars;
}

static kiv_umem traverseCclosure(GlobalState *g, NativeClosure *cl) {
  for (int i = 0; i < cl->nUpvalues; i++) markvalue(g, &cl->upvalue[i]);
  return 1 + (kiv_umem)cl->nUpvalues;
}

static kiv_umem traverseLclosure(GlobalState *g, ScriptClosure *cl) {
  markobjectN(g, cl->proto);
  for (int i = 0; i < cl->nUpvalues; i++) markobjectN(g, cl->upvals[i]);
  return 1 + (kiv_umem)cl->nUpvalues;
}

/* Threads are always traversed again in the atomic phase (stack writes
** have no barrier), so during propagation they go to grayAgain. */
static kiv_umem traversethread(GlobalState *g, kiv_Thread *th) {
  StkId o = th->stack.p;
  if (isold(obj2gco(th)) || g->gcState == GC_PROPAGATE) linkgclist(th, g->grayAgain);
  if (o == nullptr) return 1; /* stack not built yet */
  for (; o < th->top.p; o++) markvalue(g, s2v(o));
  for (UpvalueCell *uv = th->openUpvals; uv != nullptr; uv = uv->u.open.openNext)
    markobject(g, uv);
  if (g->gcState == GC_ATOMIC) {
    if (!g->gcEmergency) kivD_shrinkstack(th); /* no stack changes in an emergency */
    for (o = th->top.p; o < th->stackLast.p + EXTRA_STACK; o++) setnilvalue(s2v(o));
    if (th->nextWithUpvals == th && th->openUpvals != nullptr) {
      th->nextWithUpvals = g->threadsWithUpvals;
      g->threadsWithUpvals = th;
    }
  }
  return 1 + (kiv_umem)stacksize(th);
}

/* Traverses the head of the gray list. */
static kiv_umem propagatemark(GlobalState *g) {
  GCHeader *o = g->gray;
  nw2black(o);
  g->gray = *getgclist(o);
  switch (o->tag) {
    case TAG_TABLE: return traversetable(g, gco2t(o));
    case TAG_USERDATA: return traverseudata(g, gco2u(o));
    case TAG_SCRIPT_CLOSURE: return traverseLclosure(g, gco2lcl(o));
    case TAG_NATIVE_CLOSURE: return traverseCclosure(g, gco2ccl(o));
    case TAG_PROTO: return traverseproto(g, gco2p(o));
    case TAG_THREAD: return traversethread(g, gco2th(o));
    default: kiv_assert(0); return 0;
  }
}

static kiv_umem propagateall(GlobalState *g) {
  kiv_umem work = 0;
  while (g->gray != nullptr) work += propagatemark(g);
  return work;
}

/* Traverses ephemerons until nothing new gets marked, alternating the
** direction so chains of keys reachable through values converge fast. */
static void convergeephemerons(GlobalState *g) {
  bool changed;
  bool dir = false;
  do {
    GCHeader *next = g->ephemeron;
    g->ephemeron = nullptr;
    changed = false;
    GCHeader *w;
    while ((w = next) != nullptr) {
      TableObj *h = gco2t(w);
      next = h->gcList;
      nw2black(w);
      if (traverseephemeron(g, h, dir)) {
        propagateall(g);
        changed = true;
      }
    }
    dir = !dir;
  } while (changed);
}

/* ---------------------------------------------------------------------- */
/* Clearing weak tables.                                                  */

/* Entries of unmarked keys are removed. */
static void clearbykeys(GlobalState *g, GCHeader *l) {
  for (; l != nullptr; l = gco2t(l)->gcList) {
    TableObj *h = gco2t(l);
    int nsize = sizenode(h);
    for (int i = 0; i < nsize; i++) {
      HashNode *n = gnode(h, i);
      if (iscleared(g, gckeyN(n))) setempty(gval(n));
      if (isempty(gval(n))) clearkey(n);
    }
  }
}

/* Entries of unmarked values are removed, in the tables of l up to f. */
static void clearbyvalues(GlobalState *g, GCHeader *l, GCHeader *f) {
  for (; l != f; l = gco2t(l)->gcList) {
    TableObj *h = gco2t(l);
    unsigned int asize = kivH_realasize(h);
    for (unsigned int i = 0; i < asize; i++) {
      TaggedValue *o = &h->array[i];
      if (iscleared(g, gcvalueN(o))) setempty(o);
    }
    int nsize = sizenode(h);
    for (int i = 0; i < nsize; i++) {
      HashNode *n = gnode(h, i);
      if (iscleared(g, gcvalueN(gval(n)))) setempty(gval(n));
      if (isempty(gval(n))) clearkey(n);
    }
  }
}

/* ---------------------------------------------------------------------- */
/* Freeing and sweeping.                                                  */

static void freeupval(kiv_Thread *L, UpvalueCell *uv) {
  if (upisopen(uv)) kivF_unlinkupval(uv);
  kivM_free(L, uv);
}

static void freeobj(kiv_Thread *L, GCHeader *o) {
  switch (o->tag) {
    case TAG_PROTO:
      kivF_freeproto(L, gco2p(o));
      break;
    case TAG_UPVAL:
      freeupval(L, gco2upv(o));
      break;
    case TAG_SCRIPT_CLOSURE:
      kivM_freemem(L, o, sizeLclosure(gco2lcl(o)->nUpvalues));
      break;
    case TAG_NATIVE_CLOSURE:
      kivM_freemem(L, o, sizeCclosure(gco2ccl(o)->nUpvalues));
      break;
    case TAG_TABLE:
      kivH_free(L, gco2t(o));
      break;
    case TAG_THREAD:
      kivE_freethread(L, gco2th(o));
      break;
    case TAG_USERDATA: {
      UserdataObj *u = gco2u(o);
      kivM_freemem(L, o, sizeudata(u->nUserValues, u->len));
      break;
    }
    case TAG_SHORT_STR: {
      StringObj *ts = gco2ts(o);
      kivS_remove(L, ts);
      kivM_freemem(L, ts, sizelstring(ts->shortLen));
      break;
    }
    case TAG_LONG_STR: {
      StringObj *ts = gco2ts(o);
      kivM_freemem(L, ts, sizelstring(ts->u.longLen));
      break;
    }
    default:
      kiv_assert(0);
      break;
  }
}

/* Sweeps at most countin objects from *p: dead ones are freed, live ones
** get the current white (and age new).  Returns where to continue, or null
** at the end of the list. */
static GCHeader **sweeplist(kiv_Thread *L, GCHeader **p, int countin, int *countout) {
  GlobalState *g = G(L);
  kiv_byte ow = otherwhite(g);
  kiv_byte white = kivC_white(g);
  int i;
  for (i = 0; *p != nullptr && i < countin; i++) {
    GCHeader *curr = *p;
    kiv_byte marked = curr->marked;
    if (isdeadm(ow, marked)) {
      *p = curr->gcNext;
      freeobj(L, curr);
    } else {
      curr->marked = (kiv_byte)((marked & ~MASK_GC_BITS) | white);
      p = &curr->gcNext;
    }
  }
  if (countout) *countout = i;
  return (*p == nullptr) ? nullptr : p;
}

/* Sweeps until the first live object, so the sweep position never refers
** to an object about to be freed. */
static GCHeader **sweeptolive(kiv_Thread *L, GCHeader **p) {
  GCHeader **old = p;
  do {
    p = sweeplist(L, p, 1, nullptr);
  } while (p == old);
  return p;
}

/* Frees every object from p up to limit (or the end); returns where it
** stopped. */
static GCHeader *deletelist(kiv_Thread *L, GCHeader *p, GCHeader *limit) {
  while (p != limit && p != nullptr) {
    GCHeader *next = p->gcNext;
    freeobj(L, p);
    p = next;
  }
  return p;
}

static void entersweep(kiv_Thread *L) {
  GlobalState *g = G(L);
  g->gcState = GC_SWEEP_ALLGC;
  g->sweepGc = sweeptolive(L, &g->allGc);
}

static kiv_umem sweepstep(kiv_Thread *L, GlobalState *g, kiv_byte nextstate, GCHeader **nextlist) {
  if (g->sweepGc) {
    kiv_mem olddebt = g->gcDebt;
    int count;
    g->sweepGc = sweeplist(L, g->sweepGc, SWEEP_MAX, &count);
    g->gcEstimate += (kiv_umem)(g->gcDebt - olddebt); /* freed bytes: negative */
    return (kiv_umem)count;
  }
  g->gcState = nextstate;
  g->sweepGc = nextlist;
  return 0;
}

/* Shrinks the string table when it is mostly empty. */
static void checkSizes(kiv_Thread *L, GlobalState *g) {
  if (!g->gcEmergency) {
    if (g->stringTable.count < g->stringTable.size / 4) {
      kiv_mem olddebt = g->gcDebt;
      kivS_resize(L, g->stringTable.size / 2);
      g->gcEstimate += (kiv_umem)(g->gcDebt - olddebt);
    }
  }
}

/* ---------------------------------------------------------------------- */
/* Finalizers.                                                            */

/* Moves the next object to be finalized back to allGc. */
static GCHeader *udata2finalize(GlobalState *g) {
  GCHeader *o = g->toBeFnz;
  kiv_assert(tofinalize(o));
  g->toBeFnz = o->gcNext;
  o->gcNext = g->allGc;
  g->allGc = o;
  o->marked &= (kiv_byte)~FINALIZED_BIT;
  if (issweepphase(g))
    makewhite(g, o); /* it is "swept" */
  else if (getage(o) == AGE_OLD1)
    g->firstOld1 = o;
  return o;
}

static void dothecall(kiv_Thread *L, void *) { kivD_callnoyield(L, L->top.p - 2, 0); }

/* Runs the finalizer of the head of toBeFnz; errors become warnings. */
static void GCTM(kiv_Thread *L) {
  GlobalState *g = G(L);
  TaggedValue v;
  setgcovalue(L, &v, udata2finalize(g));
  const TaggedValue *tm = kivT_gettmbyobj(L, &v, EV_GC);
  if (tm != nullptr && !notm(tm)) {
    kiv_byte oldah = L->allowHook;
    kiv_byte oldgcstp = g->gcStop;
    g->gcStop |= GCSTOP_INTERNAL; /* no collector steps inside a finalizer */
    L->allowHook = 0;             /* nor hooks */
    setobj2s(L, L->top.p, tm);
    L->top.p++;
    setobj2s(L, L->top.p, &v);
    L->top.p++;
    L->frame->callStatus |= CF_FINALIZER;
    int status = kivD_pcall(L, dothecall, nullptr, savestack(L, L->top.p - 2), 0);
    L->frame->callStatus &= (uint16_t)~CF_FINALIZER;
    L->allowHook = oldah;
    g->gcStop = oldgcstp;
    if (kiv_unlikely(status != KIV_STATUS_OK)) {
      kivE_warnerror(L, "__gc");
      L->top.p--; /* the error object */
    }
  }
}

static int runafewfinalizers(kiv_Thread *L, int n) {
  GlobalState *g = G(L);
  int i;
  for (i = 0; i < n && g->toBeFnz != nullptr; i++) GCTM(L);
  return i;
}

static void callallpendingfinalizers(kiv_Thread *L) {
  GlobalState *g = G(L);
  while (g->toBeFnz != nullptr) GCTM(L);
}

static GCHeader **findlast(GCHeader **p) {
  while (*p != nullptr) p = &(*p)->gcNext;
  return p;
}

/* Moves the unreachable objects of finObj (all of them when all is set) to
** the end of toBeFnz, keeping their order. */
static void separatetobefnz(GlobalState *g, bool all) {
  GCHeader *curr;
  GCHeader **p = &g->finObj;
  GCHeader **lastnext = findlast(&g->toBeFnz);
  while ((curr = *p) != g->finObjOld1) {
    if (!(iswhite(curr) || all)) {
      p = &curr->gcNext;
    } else {
      if (curr == g->finObjSur) g->finObjSur = curr->gcNext;
      *p = curr->gcNext;
      curr->gcNext = *lastnext;
      *lastnext = curr;
      lastnext = &curr->gcNext;
    }
  }
}

/* Moves a generational boundary off an object leaving allGc. */
static void checkpointer(GCHeader **p, GCHeader *o) {
  if (o == *p) *p = o->gcNext;
}

static void correctpointers(GlobalState *g, GCHeader *o) {
  checkpointer(&g->survival, o);
  checkpointer(&g->old1, o);
  checkpointer(&g->reallyOld, o);
  checkpointer(&g->firstOld1, o);
}

/* ---------------------------------------------------------------------- */
/* The atomic phase and the steps.                                        */

static kiv_umem atomic(kiv_Thread *L) {
  GlobalState *g = G(L);
  kiv_umem work = 0;
  GCHeader *grayagain = g->grayAgain;
  g->grayAgain = nullptr;
  g->gcState = GC_ATOMIC;
  markobject(g, L); /* the running thread may not be marked yet */
  markvalue(g, &g->registry);
  markmt(g);
  work += propagateall(g);
  work += remarkupvals(g);
  work += propagateall(g);
  g->gray = grayagain;
  work += propagateall(g);
  convergeephemerons(g);
  /* Every reachable object is marked now.  Clear weak values before
  ** resurrecting: a condemned object leaves weak-valued tables first. */
  clearbyvalues(g, g->weak, nullptr);
  clearbyvalues(g, g->allWeak, nullptr);
  GCHeader *origweak = g->weak, *origall = g->allWeak;
  separatetobefnz(g, false);
  work += markbeingfnz(g); /* resurrect them for their finalizers */
  work += propagateall(g);
  convergeephemerons(g);
  /* Keys of condemned objects stay in ephemerons until really collected. */
  clearbykeys(g, g->ephemeron);
  clearbykeys(g, g->allWeak);
  /* Values of tables resurrected just now. */
  clearbyvalues(g, g->weak, origweak);
  clearbyvalues(g, g->allWeak, origall);
  kivS_clearcache(g);
  g->currentWhite = otherwhite(g); /* flip */
  return work;
}

static kiv_umem singlestep(kiv_Thread *L) {
  GlobalState *g = G(L);
  kiv_umem work;
  g->gcStopEm = 1; /* no emergency collections inside the collector */
  switch (g->gcState) {
    case GC_PROPAGATE:
      if (g->gray == nullptr) {
        g->gcState = GC_ENTER_ATOMIC;
        work = 0;
      } else {
        work = propagatemark(g);
      }
      break;
    case GC_ENTER_ATOMIC:
      work = atomic(L);
      entersweep(L);
      g->gcEstimate = gettotalbytes(g);
      break;
    case GC_SWEEP_ALLGC:
      work = sweepstep(L, g, GC_SWEEP_FINOBJ, &g->finObj);
      break;
    case GC_SWEEP_FINOBJ:
      work = sweepstep(L, g, GC_SWEEP_TOBEFNZ, &g->toBeFnz);
      break;
    case GC_SWEEP_TOBEFNZ:
      work = sweepstep(L, g, GC_SWEEP_END, nullptr);
      break;
    case GC_SWEEP_END:
      checkSizes(L, g);
      g->gcState = GC_CALL_FIN;
      work = 0;
      break;
    case GC_CALL_FIN:
      if (g->toBeFnz != nullptr && !g->gcEmergency) {
        g->gcStopEm = 0; /* finalizers may collect in an emergency */
        work = (kiv_umem)runafewfinalizers(L, FIN_MAX) * FIN_COST;
      } else {
        g->gcState = GC_PAUSE;
        work = 0;
      }
      break;
    case GC_PAUSE:
      restartcollection(g);
      g->gcState = GC_PROPAGATE;
      work = 1;
      break;
    default:
      kiv_assert(0);
      work = 0;
      break;
  }
  g->gcStopEm = 0;
  return work;
}

/* Sets the debt so the next cycle starts when memory in use reaches the
** pause (percent) of the live estimate. */
static void setpause(GlobalState *g) {
  kiv_mem pause = getgcparam(g->gcPause);
  kiv_mem estimate = (kiv_mem)(g->gcEstimate / PAUSE_ADJ);
  kiv_mem threshold = (estimate == 0 || pause < MAX_KIV_MEM / estimate) ? estimate * pause
                                                                        : MAX_KIV_MEM;
  kiv_mem debt = (kiv_mem)gettotalbytes(g) - threshold;
  if (debt > 0) debt = 0;
  kivE_setdebt(g, debt);
}

static void incstep(kiv_Thread *L, GlobalState *g) {
  kiv_mem stepmul = (getgcparam(g->gcStepMul) | 1);
  kiv_mem debt = (g->gcDebt / WORK_TO_MEM) * stepmul;
  kiv_mem stepsize = MAX_KIV_MEM; /* also when the product would overflow */
  if (g->gcStepSize <= 62) {
    kiv_mem units = ((kiv_mem)1 << g->gcStepSize) / WORK_TO_MEM;
    if (units <= MAX_KIV_MEM / stepmul) stepsize = units * stepmul;
  }
  do {
    kiv_umem work = singlestep(L);
    debt -= (kiv_mem)work;
  } while (debt > -stepsize && g->gcState != GC_PAUSE);
  if (g->gcState == GC_PAUSE) {
    setpause(g);
  } else {
    debt = (debt / stepmul) * WORK_TO_MEM;
    kivE_setdebt(g, debt);
  }
}

static void fullinc(kiv_Thread *L, GlobalState *g) {
  if (keepinvariant(g)) entersweep(L); /* black objects may exist: sweep them */
  kivC_runtilstate(L, bitmask(GC_PAUSE));
  kivC_runtilstate(L, bitmask(GC_PROPAGATE)); /* roots marked */
  g->gcState = GC_ENTER_ATOMIC;               /* the atomic phase marks all */
  kivC_runtilstate(L, bitmask(GC_CALL_FIN));
  kivC_runtilstate(L, bitmask(GC_PAUSE)); /* finalizers */
  setpause(g);
}

/* ---------------------------------------------------------------------- */
/* Generational mode.                                                     */
/*
** Objects carry an age: a minor collection marks from the roots but stops
** at old black objects, so it visits only young objects plus the old ones
** queued by barriers or in their first old cycle, and it sweeps only the
** young segments of the lists.  allGc is ordered by age: new objects from
** its head to survival, survivals up to old1, objects in their first old
** cycle up to reallyOld, and old objects from there on; finObj is split the
** same way.  A major collection marks everything and makes every survivor
** old.
*/

/* Age after a minor collection, indexed by the current age. */
static const kiv_byte nextage[] = {
    AGE_SURVIVAL, /* from AGE_NEW */
    AGE_OLD1,     /* from AGE_SURVIVAL */
    AGE_OLD1,     /* from AGE_OLD0 */
    AGE_OLD,      /* from AGE_OLD1 */
    AGE_OLD,      /* from AGE_OLD (stays) */
    AGE_TOUCHED1, /* touched objects are advanced by correctgraylist */
    AGE_TOUCHED2,
};

KIV_INLINE bool isgenmode(const GlobalState *g) {
  return g->gcKind == GC_KIND_GEN || g->lastAtomic != 0;
}

/* Frees the dead (white) objects of *p up to limit; survivors advance one
** age.  New survivors become white again so the next minor collection
** traverses them; the first object reaching AGE_OLD1 is recorded in
** *pfirstold1 (when still empty).  Returns the link after the segment. */
static GCHeader **sweepgen(kiv_Thread *L, GlobalState *g, GCHeader **p, GCHeader *limit,
                           GCHeader **pfirstold1) {
  kiv_byte white = kivC_white(g);
  GCHeader *curr;
  while ((curr = *p) != limit) {
    if (iswhite(curr)) { /* dead: only young objects can be white here */
      kiv_assert(!isold(curr) && isdead(g, curr));
      *p = curr->gcNext;
      freeobj(L, curr);
    } else {
      if (getage(curr) == AGE_NEW) {
        curr->marked = (kiv_byte)((curr->marked & ~MASK_GC_BITS) | AGE_SURVIVAL | white);
      } else {
        setage(curr, nextage[getage(curr)]);
        if (getage(curr) == AGE_OLD1 && *pfirstold1 == nullptr) *pfirstold1 = curr;
      }
      p = &curr->gcNext;
    }
  }
  return p;
}

/* Gives every object of the list the current white and age new. */
static void whitelist(GlobalState *g, GCHeader *p) {
  kiv_byte white = kivC_white(g);
  for (; p != nullptr; p = p->gcNext)
    p->marked = (kiv_byte)((p->marked & ~MASK_GC_BITS) | white);
}

/* Removes from the gray list *p what need not be visited in the next
** cycle: white objects (young, so they are traversed anyway) and old
** objects not touched in this cycle (made black).  Objects touched in this
** cycle and threads stay.  Returns the end link of the list. */
static GCHeader **correctgraylist(GCHeader **p) {
  GCHeader *curr;
  while ((curr = *p) != nullptr) {
    GCHeader **next = getgclist(curr);
    bool remain;
    if (iswhite(curr)) {
      remain = false;
    } else if (getage(curr) == AGE_TOUCHED1) {
      nw2black(curr);
      setage(curr, AGE_TOUCHED2);
      remain = true;
    } else if (curr->tag == TAG_THREAD) {
      kiv_assert(isgray(curr));
      remain = true;
    } else {
      if (getage(curr) == AGE_TOUCHED2) setage(curr, AGE_OLD);
      nw2black(curr);
      remain = false;
    }
    if (remain)
      p = next;
    else
      *p = *next;
  }
  return p;
}

/* Joins the weak lists into grayAgain, keeping only what the next cycle
** must revisit. */
static void correctgraylists(GlobalState *g) {
  GCHeader **list = correctgraylist(&g->grayAgain);
  *list = g->weak;
  g->weak = nullptr;
  list = correctgraylist(list);
  *list = g->allWeak;
  g->allWeak = nullptr;
  list = correctgraylist(list);
  *list = g->ephemeron;
  g->ephemeron = nullptr;
  correctgraylist(list);
}

/* Queues the AGE_OLD1 objects between from and to for traversal: they may
** refer to objects that were young in the previous cycle.  They become
** really old. */
static void markold(GlobalState *g, GCHeader *from, GCHeader *to) {
  for (GCHeader *p = from; p != to; p = p->gcNext) {
    if (getage(p) == AGE_OLD1) {
      kiv_assert(!iswhite(p));
      setage(p, AGE_OLD);
      if (isblack(p)) reallymarkobject(g, p);
    }
  }
}

/* The atomic phase run directly by a generational collection, with
** emergency collections stopped as inside an incremental step. */
static kiv_umem genatomic(kiv_Thread *L) {
  GlobalState *g = G(L);
  kiv_byte oldstopem = g->gcStopEm;
  g->gcStopEm = 1;
  kiv_umem work = atomic(L);
  g->gcStopEm = oldstopem;
  return work;
}

static void finishgencycle(kiv_Thread *L, GlobalState *g) {
  correctgraylists(g);
  kiv_byte oldstopem = g->gcStopEm;
  g->gcStopEm = 1; /* shrinking the string table must not collect */
  checkSizes(L, g);
  g->gcStopEm = oldstopem;
  g->gcState = GC_PROPAGATE; /* the resting state of generational mode */
  if (!g->gcEmergency) callallpendingfinalizers(L);
}

/* The next minor collection comes after memory in use grows by
** genMinorMul percent. */
static void setminordebt(GlobalState *g) {
  kivE_setdebt(g, -(kiv_mem)((gettotalbytes(g) / 100) * g->genMinorMul));
}

/* A minor collection. */
static void youngcollection(kiv_Thread *L, GlobalState *g) {
  kiv_assert(g->gcState == GC_PROPAGATE);
  if (g->firstOld1 != nullptr) { /* old1 objects lying in the young part */
    markold(g, g->firstOld1, g->reallyOld);
    g->firstOld1 = nullptr;
  }
  markold(g, g->finObj, g->finObjROld);
  markold(g, g->toBeFnz, nullptr);
  genatomic(L);
  g->gcState = GC_SWEEP_ALLGC;
  /* Sweep the new and survival segments, then shift the segments. */
  GCHeader **psurvival = sweepgen(L, g, &g->allGc, g->survival, &g->firstOld1);
  sweepgen(L, g, psurvival, g->old1, &g->firstOld1);
  g->reallyOld = g->old1;
  g->old1 = *psurvival; /* the survivors of the survival segment */
  g->survival = g->allGc; /* the survivors of the new segment */
  GCHeader *dummy = nullptr; /* finObj keeps no first-old1 pointer */
  psurvival = sweepgen(L, g, &g->finObj, g->finObjSur, &dummy);
  sweepgen(L, g, psurvival, g->finObjOld1, &dummy);
  g->finObjROld = g->finObjOld1;
  g->finObjOld1 = *psurvival;
  g->finObjSur = g->finObj;
  sweepgen(L, g, &g->toBeFnz, nullptr, &dummy);
  finishgencycle(L, g);
}

/* After an atomic phase that marked everything: frees the dead, makes
** every survivor old (black, except threads and open upvalue cells, which
** stay gray) and enters generational mode. */
static void sweep2old(kiv_Thread *L, GCHeader **p) {
  GlobalState *g = G(L);
  GCHeader *curr;
  while ((curr = *p) != nullptr) {
    if (iswhite(curr)) {
      kiv_assert(isdead(g, curr));
      *p = curr->gcNext;
      freeobj(L, curr);
    } else {
      setage(curr, AGE_OLD);
      if (curr->tag == TAG_THREAD)
        linkgclist(curr, &g->grayAgain); /* stack writes have no barrier */
      else if (curr->tag == TAG_UPVAL && upisopen(gco2upv(curr)))
        set2gray(curr);
      else
        nw2black(curr);
      p = &curr->gcNext;
    }
  }
}

static void atomic2gen(kiv_Thread *L, GlobalState *g) {
  cleargraylists(g);
  g->gcState = GC_SWEEP_ALLGC;
  sweep2old(L, &g->allGc);
  g->reallyOld = g->old1 = g->survival = g->allGc; /* everything is old */
  g->firstOld1 = nullptr;
  sweep2old(L, &g->finObj);
  g->finObjROld = g->finObjOld1 = g->finObjSur = g->finObj;
  sweep2old(L, &g->toBeFnz);
  g->gcKind = GC_KIND_GEN;
  g->lastAtomic = 0;
  g->gcEstimate = gettotalbytes(g); /* the base for the next major collection */
  finishgencycle(L, g);
}

/* Completes the current incremental cycle, marks everything and enters
** generational mode.  Returns the work of the atomic phase. */
static kiv_umem entergen(kiv_Thread *L, GlobalState *g) {
  kivC_runtilstate(L, bitmask(GC_PAUSE));
  kivC_runtilstate(L, bitmask(GC_PROPAGATE)); /* roots marked */
  kiv_umem work = genatomic(L);
  atomic2gen(L, g);
  setminordebt(g);
  return work;
}

/* Leaves generational mode: every object white and new, the collector
** paused. */
static void enterinc(GlobalState *g) {
  whitelist(g, g->allGc);
  g->reallyOld = g->old1 = g->survival = nullptr;
  g->firstOld1 = nullptr;
  whitelist(g, g->finObj);
  whitelist(g, g->toBeFnz);
  g->finObjROld = g->finObjOld1 = g->finObjSur = nullptr;
  g->gcState = GC_PAUSE;
  g->gcKind = GC_KIND_INC;
  g->lastAtomic = 0;
}

/* A major collection: a complete collection that leaves survivors old. */
static kiv_umem fullgen(kiv_Thread *L, GlobalState *g) {
  enterinc(g);
  return entergen(L, g);
}

/* A step after a major collection that freed too little: a full
** collection in incremental mode, returning to generational mode once the
** number of live objects stops growing by an eighth or more. */
static void stepgenfull(kiv_Thread *L, GlobalState *g) {
  kiv_umem lastatomic = g->lastAtomic;
  if (g->gcKind == GC_KIND_GEN) enterinc(g);
  kivC_runtilstate(L, bitmask(GC_PROPAGATE)); /* start a cycle */
  kiv_umem newatomic = genatomic(L);
  if (newatomic < lastatomic + (lastatomic >> 3)) {
    atomic2gen(L, g);
    setminordebt(g);
  } else {
    g->gcEstimate = gettotalbytes(g);
    entersweep(L);
    kivC_runtilstate(L, bitmask(GC_PAUSE)); /* sweep and finalizers */
    setpause(g);
    g->lastAtomic = newatomic;
  }
}

/* One generational step: a minor collection, or a major one when memory
** grew by genMajorMul percent since the last major collection. */
static void genstep(kiv_Thread *L, GlobalState *g) {
  if (g->lastAtomic != 0) {
    stepgenfull(L, g);
    return;
  }
  kiv_umem majorbase = g->gcEstimate;
  kiv_umem majorinc = (majorbase / 100) * (kiv_umem)getgcparam(g->genMajorMul);
  if (g->gcDebt > 0 && gettotalbytes(g) > majorbase + majorinc) {
    kiv_umem work = fullgen(L, g);
    if (gettotalbytes(g) >= majorbase + majorinc / 2) {
      /* A bad collection: most objects are really live.  Wait for the
      ** pause, then collect fully until the live set stops growing. */
      g->lastAtomic = work;
      setpause(g);
    } /* else a good one: entergen set the minor debt */
  } else {
    youngcollection(L, g);
    setminordebt(g);
    g->gcEstimate = majorbase; /* minor collections keep the major base */
  }
}

/* ---------------------------------------------------------------------- */
/* Stress mode.                                                           */

#if defined(KIV_GC_STRESS)

/* A black object that refers to a white one while the invariant must hold
** means a store without its barrier: report it and stop. */
/* In generational mode the check is instead that an old black object
** (not queued for a visit) refers to no young object. */
static thread_local bool checkinggen = false;

static void checkref(GlobalState *g, GCHeader *from, GCHeader *to, const char *what) {
  if (to == nullptr) return;
  if (checkinggen ? !isold(to) : iswhite(to)) {
    fprintf(stderr,
            "Kiv collector: %s %s (tag 0x%02x) refers to a %s object (tag 0x%02x) "
            "through its %s: a barrier is missing\n",
            checkinggen ? "old" : "black", ttypename(novariant(from->tag)), from->tag,
            checkinggen ? "young" : "white", to->tag, what);
    (void)g;
    abort();
  }
}

static void checkrefv(GlobalState *g, GCHeader *from, const TaggedValue *v, const char *what) {
  if (iscollectable(v)) checkref(g, from, gcvalue(v), what);
}

static void checkobject(GlobalState *g, GCHeader *o) {
  if (!isblack(o) || (checkinggen && getage(o) != AGE_OLD)) return;
  switch (o->tag) {
    case TAG_TABLE: {
      TableObj *h = gco2t(o);
      checkref(g, o, obj2gco(h->metatable), "metatable");
      unsigned int asize = kivH_realasize(h);
      for (unsigned int i = 0; i < asize; i++) checkrefv(g, o, &h->array[i], "array part");
      int nsize = sizenode(h);
      for (int i = 0; i < nsize; i++) {
        HashNode *n = gnode(h, i);
        if (isempty(gval(n))) continue;
        checkref(g, o, gckeyN(n), "hash key");
        checkrefv(g, o, gval(n), "hash value");
      }
      break;
    }
    case TAG_USERDATA: {
      UserdataObj *u = gco2u(o);
      checkref(g, o, obj2gco(u->metatable), "metatable");
      for (int i = 0; i < u->nUserValues; i++) checkrefv(g, o, &u->userValues[i].uv, "user value");
      break;
    }
    case TAG_SCRIPT_CLOSURE: {
      ScriptClosure *cl = gco2lcl(o);
      checkref(g, o, obj2gco(cl->proto), "prototype");
      for (int i = 0; i < cl->nUpvalues; i++) checkref(g, o, obj2gco(cl->upvals[i]), "upvalue cell");
      break;
    }
    case TAG_NATIVE_CLOSURE: {
      NativeClosure *cl = gco2ccl(o);
      for (int i = 0; i < cl->nUpvalues; i++) checkrefv(g, o, &cl->upvalue[i], "upvalue");
      break;
    }
    case TAG_PROTO: {
      FunctionProto *f = gco2p(o);
      checkref(g, o, obj2gco(f->source), "source");
      for (int i = 0; i < f->sizeConstants; i++) checkrefv(g, o, &f->constants[i], "constant");
      for (int i = 0; i < f->sizeUpvalues; i++) checkref(g, o, obj2gco(f->upvalues[i].name), "upvalue name");
      for (int i = 0; i < f->sizeProtos; i++) checkref(g, o, obj2gco(f->protos[i]), "nested prototype");
      for (int i = 0; i < f->sizeLocVars; i++) checkref(g, o, obj2gco(f->locVars[i].varName), "local name");
      break;
    }
    case TAG_UPVAL: {
      UpvalueCell *uv = gco2upv(o);
      if (!upisopen(uv)) checkrefv(g, o, &uv->u.closedValue, "closed value");
      break;
    }
    default: /* strings refer to nothing; threads are never black while marking */
      break;
  }
}

static void checkinvariant(GlobalState *g, bool gen) {
  checkinggen = gen;
  GCHeader *lists[] = {g->allGc, g->finObj, g->toBeFnz};
  for (GCHeader *l : lists)
    for (GCHeader *o = l; o != nullptr; o = o->gcNext) checkobject(g, o);
  checkinggen = false;
}

/* The stress check point.  When a cycle is marking (the previous check
** point left one), the invariant is verified over the whole heap and the
** cycle is finished: what the mutator stored in between is only kept by
** its barriers.  Otherwise a full collection runs.  Then a new cycle starts
** and propagates a varying number of gray objects (sometimes all), so the
** mutator runs against a mix of black, gray and white objects until the
** next check point. */
void kivC_stressstep(kiv_Thread *L) {
  static thread_local unsigned int seq = 0; /* varies the marking depth */
  GlobalState *g = G(L);
  if (g->gcKind == GC_KIND_GEN) {
    /* Between generational collections: verify the old-to-young rule, then
    ** run a minor collection (every eighth time a major one). */
    checkinvariant(g, true);
    seq++;
    if (seq % 8 == 0 || g->lastAtomic != 0) {
      kivC_fullgc(L, 0);
    } else {
      kiv_umem estimate = g->gcEstimate;
      youngcollection(L, g);
      setminordebt(g);
      g->gcEstimate = estimate;
    }
    return;
  }
  if (keepinvariant(g)) {
    checkinvariant(g, false);
    kivC_runtilstate(L, bitmask(GC_PAUSE));
    setpause(g);
  } else {
    kivC_fullgc(L, 0);
  }
  if (g->gcState != GC_PAUSE || g->gcStop != 0) return; /* a finalizer changed things */
  g->gcStopEm = 1;
  restartcollection(g);
  g->gcState = GC_PROPAGATE;
  seq++;
  unsigned int limit = (seq % 4 == 0) ? ~0u : (1u << (seq % 11));
  for (unsigned int i = 0; i < limit && g->gray != nullptr; i++) propagatemark(g);
  g->gcStopEm = 0;
}
#else
void kivC_stressstep(kiv_Thread *L) { kivC_fullgc(L, 0); }
#endif

void kivC_checkfinalizer(kiv_Thread *L, GCHeader *o, TableObj *mt) {
  GlobalState *g = G(L);
  if (tofinalize(o) || gfasttm(g, mt, EV_GC) == nullptr || (g->gcStop & GCSTOP_CLOSING))
    return;
  if (issweepphase(g)) {
    makewhite(g, o); /* "sweep" it now */
    if (g->sweepGc == &o->gcNext) g->sweepGc = sweeptolive(L, g->sweepGc);
  } else {
    correctpointers(g, o);
  }
  GCHeader **p;
  for (p = &g->allGc; *p != o; p = &(*p)->gcNext) {
  }
  *p = o->gcNext;
  o->gcNext = g->finObj;
  g->finObj = o;
  o->marked |= FINALIZED_BIT;
}

void kivC_runtilstate(kiv_Thread *L, int statesmask) {
  GlobalState *g = G(L);
  while (!(statesmask & bitmask(g->gcState))) singlestep(L);
}

void kivC_step(kiv_Thread *L) {
  GlobalState *g = G(L);
  if (g->gcStop != 0) {
    kivE_setdebt(g, -2000); /* look again after 2000 more bytes */
    return;
  }
  if (isgenmode(g))
    genstep(L, g);
  else
    incstep(L, g);
}

void kivC_fullgc(kiv_Thread *L, int isemergency) {
  GlobalState *g = G(L);
  kiv_assert(!g->gcEmergency);
  g->gcEmergency = (kiv_byte)isemergency;
  if (g->gcKind == GC_KIND_INC)
    fullinc(L, g);
  else
    fullgen(L, g);
  g->gcEmergency = 0;
}

void kivC_changemode(kiv_Thread *L, int newmode) {
  GlobalState *g = G(L);
  if (newmode != g->gcKind) {
    if (newmode == GC_KIND_GEN)
      entergen(L, g);
    else
      enterinc(g);
  }
  g->lastAtomic = 0;
}

void kivC_freeallobjects(kiv_Thread *L) {
  GlobalState *g = G(L);
  g->gcStop = GCSTOP_CLOSING; /* no more finalizer registrations */
  kivC_changemode(L, GC_KIND_INC);
  separatetobefnz(g, true);
  kiv_assert(g->finObj == nullptr);
  callallpendingfinalizers(L);
  g->allGc = deletelist(L, g->allGc, obj2gco(g->mainThread)); /* main thread stays */
  kiv_assert(g->finObj == nullptr);
  g->fixedGc = deletelist(L, g->fixedGc, nullptr);
}

