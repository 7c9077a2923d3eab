/*
** States and threads.  The main thread and the GlobalState live in one
** block allocated by kiv_newstate, after the host's extra space; every
** other thread is a collectable object made of the extra space and a
** kiv_Thread.  A thread owns its value stack and the list of call frames
** hanging from its embedded baseFrame.
*/
#include "state.h"

#include <time.h>

#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "lex.h"
#include "mem.h"
#include "string.h"
#include "table.h"
#include "tm.h"

/* A thread with the host's extra space in front of it. */
struct ThreadBlock {
  kiv_byte extra_[KIV_EXTRASPACE];
  kiv_Thread l;
};

/* The main block: main thread plus the GlobalState. */
struct MainBlock {
  ThreadBlock l;
  GlobalState g;
};

static_assert(offsetof(ThreadBlock, l) == KIV_EXTRASPACE,
              "kiv_getextraspace expects the extra space right before the thread");
static_assert(std::is_trivially_destructible_v<MainBlock>);

static inline ThreadBlock *fromstate(kiv_Thread *L) {
  return (ThreadBlock *)((kiv_byte *)L - offsetof(ThreadBlock, l));
}

/* ---------------------------------------------------------------------- */
/* Seed of the string hash: three run-time addresses hashed with the time,
** so that hashes differ between runs and states. */

static unsigned int makeseed(kiv_Thread *L) {
  char buff[3 * sizeof(size_t)];
  unsigned int h = (unsigned int)time(nullptr);
  size_t p = 0;
  size_t addr = (size_t)L; /* the main thread */
  memcpy(buff + p, &addr, sizeof(addr));
  p += sizeof(addr);
  addr = (size_t)&h; /* a local variable */
  memcpy(buff + p, &addr, sizeof(addr));
  p += sizeof(addr);
  addr = (size_t)&kiv_newstate; /* a function */
  memcpy(buff + p, &addr, sizeof(addr));
  p += sizeof(addr);
  static_assert(sizeof(buff) == 3 * sizeof(size_t));
  return kivS_hash(buff, p, h);
}

/* ---------------------------------------------------------------------- */
/* Debt and frames. */

/* Sets the collector's debt keeping totalBytes + gcDebt unchanged, and
** totalBytes within the range of a signed byte count. */
void kivE_setdebt(GlobalState *g, kiv_mem debt) {
  kiv_mem tb = (kiv_mem)gettotalbytes(g);
  kiv_assert(tb > 0);
  if (debt < tb - MAX_KIV_MEM) debt = tb - MAX_KIV_MEM;
  g->totalBytes = tb - debt;
  g->gcDebt = debt;
}

/* Appends a new frame after the current one.  Raises a memory error. */
CallFrame *kivE_extendCI(kiv_Thread *L) {
  kiv_assert(L->frame->next == nullptr);
  CallFrame *ci = kivM_new<CallFrame>(L);
  kiv_assert(L->frame->next == nullptr);
  L->frame->next = ci;
  ci->previous = L->frame;
  ci->next = nullptr;
  ci->u.l.trap = 0;
  L->nFrames++;
  return ci;
}

/* Frees every frame after the current one. */
void kivE_freeCI(kiv_Thread *L) {
  CallFrame *ci = L->frame;
  CallFrame *next = ci->next;
  ci->next = nullptr;
  while ((ci = next) != nullptr) {
    next = ci->next;
    kivM_free(L, ci);
    L->nFrames--;
  }
}

/* Frees every second idle frame. */
void kivE_shrinkCI(kiv_Thread *L) {
  CallFrame *ci = L->frame->next;
  if (ci == nullptr) return;
  CallFrame *next;
  while ((next = ci->next) != nullptr) {
    CallFrame *next2 = next->next;
    ci->next = next2;
    L->nFrames--;
    kivM_free(L, next);
    if (next2 == nullptr) break;
    next2->previous = ci;
    ci = next2;
  }
}

/* Reacts to a C-call count at or above the limit: exactly the limit raises
** the overflow error; the counts up to 10% above it are left to the error
** handling that follows; beyond that the handling itself has failed. */
void kivE_checkcstack(kiv_Thread *L) {
  if (getCcalls(L) == KIV_MAX_CCALLS)
    kivG_runerror(L, "C stack overflow");
  else if (getCcalls(L) >= (KIV_MAX_CCALLS / 10 * 11))
    kivD_errerr(L);
}

void kivE_incCstack(kiv_Thread *L) {
  L->cCalls++;
  if (kiv_unlikely(getCcalls(L) >= KIV_MAX_CCALLS)) kivE_checkcstack(L);
}

/* ---------------------------------------------------------------------- */
/* Stacks. */

/* Gives L1 its first stack, allocating through L. */
static void stack_init(kiv_Thread *L1, kiv_Thread *L) {
  L1->stack.p = kivM_newvector<StackSlot>(L, (size_t)(BASIC_STACK_SIZE + EXTRA_STACK));
  L1->tbcList.p = L1->stack.p;
  for (int i = 0; i < BASIC_STACK_SIZE + EXTRA_STACK; i++) setnilvalue(s2v(L1->stack.p + i));
  L1->top.p = L1->stack.p;
  L1->stackLast.p = L1->stack.p + BASIC_STACK_SIZE;
  CallFrame *ci = &L1->baseFrame;
  ci->next = ci->previous = nullptr;
  ci->callStatus = CF_C;
  ci->func.p = L1->top.p;
  ci->u.c.cont = nullptr;
  ci->nResults = 0;
  setnilvalue(s2v(L1->top.p)); /* the frame's function */
  L1->top.p++;
  ci->top.p = L1->top.p + KIV_MIN_STACK;
  L1->frame = ci;
}

static void freestack(kiv_Thread *L) {
  if (L->stack.p == nullptr) return; /* the stack was never built */
  L->frame = &L->baseFrame;
  kivE_freeCI(L);
  kiv_assert(L->nFrames == 0);
  kivM_freearray(L, L->stack.p, (size_t)(stacksize(L) + EXTRA_STACK));
}

/* The registry: main thread at key 1, the global table at key 2. */
static void init_registry(kiv_Thread *L, GlobalState *g) {
  TableObj *registry = kivH_new(L);
  sethvalue(L, &g->registry, registry);
  kivH_resize(L, registry, KIV_RIDX_LAST, 0);
  setthvalue(L, &registry->array[KIV_RIDX_MAIN_THREAD - 1], L);
  sethvalue(L, &registry->array[KIV_RIDX_GLOBALS - 1], kivH_new(L));
}

/* The part of kiv_newstate that can fail: run in protected mode. */
static void f_kivopen(kiv_Thread *L, void *) {
  GlobalState *g = G(L);
  stack_init(L, L);
  init_registry(L, g);
  kivS_init(L);
  kivT_init(L);
  kivX_init(L);
  g->gcStop = 0;                /* collection allowed from now on */
  setnilvalue(&g->nilValue);    /* the state is complete */
}

/* Fields common to the main thread and every new thread. */
static void preinit_thread(kiv_Thread *L, GlobalState *g) {
  L->global = g;
  L->stack.p = nullptr;
  L->frame = nullptr;
  L->nFrames = 0;
  L->nextWithUpvals = L; /* not in the list of threads with upvalues */
  L->cCalls = 0;
  L->recover = nullptr;
  L->hook = nullptr;
  L->hookMask = 0;
  L->baseHookCount = 0;
  L->allowHook = 1;
  L->hookCount = L->baseHookCount;
  L->openUpvals = nullptr;
  L->status = KIV_STATUS_OK;
  L->errFunc = 0;
  L->oldPc = 0;
  L->gcList = nullptr;
}

/* Closes a state, complete or partially built, through its main thread. */
static void close_state(kiv_Thread *L) {
  GlobalState *g = G(L);
  if (completestate(g)) {
    L->frame = &L->baseFrame;
    L->errFunc = 0;
    /* close every upvalue and pending to-be-closed slot; errors are
    ** discarded */
    kivD_closeprotected(L, savestack(L, L->stack.p + 1), KIV_STATUS_OK);
    L->top.p = L->stack.p + 1; /* empty the stack so finalizers can run */
  }
  kivC_freeallobjects(L); /* runs pending finalizers, frees every object */
  kivM_freearray(L, g->stringTable.buckets, (size_t)g->stringTable.size);
  freestack(L);
  kiv_assert(gettotalbytes(g) == sizeof(MainBlock));
  g->allocFn(g->allocUd, fromstate(L), sizeof(MainBlock), 0);
}

/* ---------------------------------------------------------------------- */
/* Threads. */

extern "C" {

kiv_Thread *kiv_newthread(kiv_Thread *L) {
  GlobalState *g = G(L);
  kivC_checkGC(L);
  GCHeader *o = kivC_newobjdt(L, TAG_THREAD, sizeof(ThreadBlock), offsetof(ThreadBlock, l));
  kiv_Thread *L1 = gco2th(o);
  /* anchor it on the stack before anything else can allocate */
  setthvalue2s(L, L->top.p, L1);
  L->top.p++;
  kiv_assert(L->top.p <= L->frame->top.p);
  preinit_thread(L1, g);
  L1->hookMask = L->hookMask;
  L1->baseHookCount = L->baseHookCount;
  L1->hook = L->hook;
  L1->hookCount = L1->baseHookCount;
  /* the host's extra space starts as a copy of the main thread's */
  memcpy(kiv_getextraspace(L1), kiv_getextraspace(g->mainThread), KIV_EXTRASPACE);
  stack_init(L1, L);
  return L1;
}

}  // extern "C"

void kivE_freethread(kiv_Thread *L, kiv_Thread *L1) {
  ThreadBlock *l = fromstate(L1);
  kivF_closeupval(L1, L1->stack.p); /* close all its upvalues */
  kiv_assert(L1->openUpvals == nullptr);
  freestack(L1);
  kivM_free(L, l);
}

/* Unwinds L to its base frame, closing its upvalues and pending
** to-be-closed slots; returns the resulting status (an error object, if
** any, is left in the second slot).  The stack shrinks to the minimum. */
int kivE_resetthread(kiv_Thread *L, int status) {
  CallFrame *ci = L->frame = &L->baseFrame;
  setnilvalue(s2v(L->stack.p)); /* the base frame's function */
  ci->func.p = L->stack.p;
  ci->callStatus = CF_C;
  if (status == KIV_STATUS_YIELD) status = KIV_STATUS_OK;
  L->status = KIV_STATUS_OK; /* so that "__close" metamethods can run */
  L->errFunc = 0;
  status = kivD_closeprotected(L, savestack(L, L->stack.p + 1), status);
  if (status != KIV_STATUS_OK)
    kivD_seterrorobj(L, status, L->stack.p + 1);
  else
    L->top.p = L->stack.p + 1;
  ci->top.p = L->top.p + KIV_MIN_STACK;
  kivD_reallocstack(L, (int)(ci->top.p - L->stack.p), 0);
  return status;
}

extern "C" {

int kiv_closethread(kiv_Thread *L, kiv_Thread *from) {
  L->cCalls = (from != nullptr) ? (uint32_t)getCcalls(from) : 0;
  return kivE_resetthread(L, L->status);
}

int kiv_resetthread(kiv_Thread *L) { return kiv_closethread(L, nullptr); }

kiv_Thread *kiv_newstate(kiv_AllocFn f, void *ud) {
  MainBlock *l = (MainBlock *)f(ud, nullptr, KIV_TYPE_THREAD, sizeof(MainBlock));
  if (l == nullptr) return nullptr;
  kiv_Thread *L = &l->l.l;
  GlobalState *g = &l->g;
  L->tag = TAG_THREAD;
  g->currentWhite = WHITE0_BIT;
  L->marked = kivC_white(g);
  preinit_thread(L, g);
  g->allGc = obj2gco(L);
  L->gcNext = nullptr;
  incnny(L); /* the main thread is never yieldable */
  g->allocFn = f;
  g->allocUd = ud;
  g->warnFn = nullptr;
  g->warnUd = nullptr;
  g->limits = StateLimits{}; /* no limits */
  g->mainThread = L;
  g->seed = makeseed(L);
  g->gcStop = GCSTOP_INTERNAL; /* no collection while the state is built */
  g->stringTable.buckets = nullptr;
  g->stringTable.count = g->stringTable.size = 0;
  setnilvalue(&g->registry);
  g->panic = nullptr;
  g->gcState = GC_PAUSE;
  g->gcKind = GC_KIND_INC;
  g->gcStopEm = 0;
  g->gcEmergency = 0;
  g->finObj = g->toBeFnz = g->fixedGc = nullptr;
  g->firstOld1 = g->survival = g->old1 = g->reallyOld = nullptr;
  g->finObjSur = g->finObjOld1 = g->finObjROld = nullptr;
  g->sweepGc = nullptr;
  g->gray = g->grayAgain = nullptr;
  g->weak = g->ephemeron = g->allWeak = nullptr;
  g->threadsWithUpvals = nullptr;
  g->memErrMsg = nullptr;
  g->totalBytes = (kiv_mem)sizeof(MainBlock);
  g->gcDebt = 0;
  g->gcEstimate = 0;
  g->lastAtomic = 0;
  setivalue(&g->nilValue, 0); /* the state is not complete yet */
  setgcparam(g->gcPause, KIVI_GCPAUSE);
  setgcparam(g->gcStepMul, KIVI_GCMUL);
  g->gcStepSize = KIVI_GCSTEPSIZE;
  setgcparam(g->genMajorMul, KIVI_GENMAJORMUL);
  g->genMinorMul = KIVI_GENMINORMUL;
  for (int i = 0; i < KIV_NUM_EVENTS; i++) g->eventNames[i] = nullptr;
  for (int i = 0; i < KIV_NUM_TYPES; i++) g->typeMetatables[i] = nullptr;
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++) g->strCache[i][j] = nullptr;
  if (kivD_rawrunprotected(L, f_kivopen, nullptr) != KIV_STATUS_OK) {
    /* memory error: free everything built so far */
    close_state(L);
    L = nullptr;
  }
  return L;
}

void kiv_close(kiv_Thread *L) {
  L = G(L)->mainThread; /* only the main thread can be closed */
  close_state(L);
}

/* Kept for compatibility: the C-call limit is fixed at build time. */
int kiv_setcstacklimit(kiv_Thread *, unsigned int) { return KIV_MAX_CCALLS; }

}  // extern "C"

/* ---------------------------------------------------------------------- */
/* Warnings. */

void kivE_warning(kiv_Thread *L, const char *msg, int tocont) {
  kiv_WarnFn wf = G(L)->warnFn;
  if (wf != nullptr) wf(G(L)->warnUd, msg, tocont);
}

/* Warns about the error object on top of the stack (a failed finalizer). */
void kivE_warnerror(kiv_Thread *L, const char *where) {
  const TaggedValue *errobj = s2v(L->top.p - 1);
  const char *msg = ttisstring(errobj) ? getstr(tsvalue(errobj)) : "error object is not a string";
  kivE_warning(L, "error in ", 1);
  kivE_warning(L, where, 1);
  kivE_warning(L, " (", 1);
  kivE_warning(L, msg, 1);
  kivE_warning(L, ")", 0);
}
