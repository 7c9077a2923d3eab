/*
** Global and per-thread state.
**
** A state is one GlobalState shared by its threads.  The main thread and the
** GlobalState live in one block (after the host's extra space); every other
** thread is a collectable object.  Each thread has its own value stack and a
** doubly linked list of call frames that starts at the embedded baseFrame;
** frames after the current one are idle records kept for reuse.
*/
#ifndef KIV_STATE_H
#define KIV_STATE_H

#include "object.h"

struct RecoveryPoint; /* defined by the do module */

/* Stack sizes, in slots. */
constexpr int KIV_MIN_STACK = KIV_MINSTACK;      /* free slots for C functions */
constexpr int EXTRA_STACK = 5;                    /* slots after stackLast */
constexpr int BASIC_STACK_SIZE = 2 * KIV_MIN_STACK; /* a new thread's stack */
constexpr int ERROR_STACK_SIZE = KIV_MAX_STACK + 200;
constexpr int KIV_MAX_CCALLS = 200; /* nested native calls */

/* cCalls: low 16 bits count nested C calls, high 16 non-yieldable calls. */
KIV_INLINE int getCcalls(const kiv_Thread *L);
constexpr uint32_t NYCI = 0x10000u; /* one non-yieldable call */

/* Bits of CallFrame::callStatus. */
constexpr uint16_t CF_ALLOW_HOOK = 1 << 0; /* saved allowHook */
constexpr uint16_t CF_C = 1 << 1;          /* running a C function */
constexpr uint16_t CF_FRESH = 1 << 2;      /* fresh interpreter invocation */
constexpr uint16_t CF_HOOKED = 1 << 3;     /* running a debug hook */
constexpr uint16_t CF_YPCALL = 1 << 4;     /* a yieldable protected call */
constexpr uint16_t CF_TAIL = 1 << 5;       /* entered by a tail call */
constexpr uint16_t CF_HOOK_YIELD = 1 << 6; /* last hook called yielded */
constexpr uint16_t CF_FINALIZER = 1 << 7;  /* running a finalizer */
constexpr uint16_t CF_TRANSFER = 1 << 8;   /* transferInfo is in use */
constexpr uint16_t CF_CLOSE_RET = 1 << 9;  /* closing slots while returning */
constexpr int CF_RECOVER_STATUS = 10;      /* bits 10-12: recovered status */

struct CallFrame {
  StkIdRel func; /* slot of the called function */
  StkIdRel top;  /* limit of the slots this frame may use */
  CallFrame *previous;
  CallFrame *next;
  union {
    struct { /* script functions */
      const Instruction *savedPc;
      volatile int32_t trap; /* refresh cached interpreter state */
      int32_t nExtraArgs;    /* extra arguments of a vararg function */
    } l;
    struct { /* C functions */
      kiv_ContFn cont;
      ptrdiff_t oldErrFunc;
      kiv_ContCtx contCtx;
    } c;
  } u;
  union {
    int32_t funcIdx; /* function offset of a yieldable protected call */
    int32_t nYield;  /* values yielded */
    int32_t nRes;    /* values returned */
    struct {
      uint16_t transferFirst;
      uint16_t transferCount;
    } transferInfo; /* values transferred to a call or return hook */
  } u2;
  int16_t nResults; /* expected results; below -1: C frame with tbc slots */
  uint16_t callStatus;
};

KIV_INLINE bool isKiv(const CallFrame *ci) { return !(ci->callStatus & CF_C); }
KIV_INLINE bool isKivcode(const CallFrame *ci) { return !(ci->callStatus & (CF_C | CF_HOOKED)); }
KIV_INLINE int getcistrecst(const CallFrame *ci) { return (ci->callStatus >> CF_RECOVER_STATUS) & 7; }
KIV_INLINE void setcistrecst(CallFrame *ci, int st) {
  ci->callStatus = (uint16_t)((ci->callStatus & ~(7 << CF_RECOVER_STATUS)) | (st << CF_RECOVER_STATUS));
}
KIV_INLINE void setoah(uint16_t &st, int v) { st = (uint16_t)((st & ~CF_ALLOW_HOOK) | v); }
KIV_INLINE int getoah(uint16_t st) { return st & CF_ALLOW_HOOK; }

/* Bit of kiv_Thread::hookMask, beside the host's KIV_MASK_* bits, set in
** every thread of a state while it has an instruction budget or a deadline:
** it keeps the interpreter trapped, so that kivG_traceexec counts
** instructions.  kiv_gethookmask does not show it. */
constexpr int MASK_LIMITS = 1 << 7;

struct kiv_Thread {
  GC_HEADER_FIELDS;
  kiv_byte status;
  kiv_byte allowHook;
  uint16_t nFrames; /* frame records allocated beyond baseFrame */
  StkIdRel top;     /* first free slot */
  GlobalState *global;
  CallFrame *frame; /* current frame */
  StkIdRel stackLast; /* end of the usable stack (EXTRA_STACK slots follow) */
  StkIdRel stack;     /* first slot */
  UpvalueCell *openUpvals; /* open upvalue cells, highest slot first */
  StkIdRel tbcList;        /* most recent to-be-closed slot */
  GCHeader *gcList;
  kiv_Thread *nextWithUpvals; /* this thread itself when not in the list */
  RecoveryPoint *recover;     /* innermost error recovery point */
  CallFrame baseFrame;
  volatile kiv_HookFn hook;
  ptrdiff_t errFunc; /* offset of the current message handler, 0 if none */
  uint32_t cCalls;
  int32_t oldPc;
  int32_t baseHookCount;
  int32_t hookCount;
  volatile int32_t hookMask;
};
KIV_CHECK_HEADER(kiv_Thread);

KIV_INLINE int getCcalls(const kiv_Thread *L) { return (int)(L->cCalls & 0xffff); }
KIV_INLINE bool yieldable(const kiv_Thread *L) { return (L->cCalls & 0xffff0000u) == 0; }
KIV_INLINE void incnny(kiv_Thread *L) { L->cCalls += NYCI; }
KIV_INLINE void decnny(kiv_Thread *L) { L->cCalls -= NYCI; }

/* Size of a thread's stack, in usable slots. */
KIV_INLINE int stacksize(const kiv_Thread *th) { return (int)(th->stackLast.p - th->stack.p); }

/* The string table: interned short strings. */
struct StringTable {
  StringObj **buckets;
  int32_t count; /* strings in the table */
  int32_t size;  /* buckets, a power of two */
};

/* Collector kinds and stop bits. */
constexpr kiv_byte GC_KIND_INC = 0;
constexpr kiv_byte GC_KIND_GEN = 1;
constexpr kiv_byte GCSTOP_USER = 1;
constexpr kiv_byte GCSTOP_INTERNAL = 2;
constexpr kiv_byte GCSTOP_CLOSING = 4;

/* Resource limits set by the host (kiv_setlimit); all zero while none is
** set.  The memory limit works through an allocation function placed in
** front of the host's allocator (mem.cpp), the instruction budget and the
** deadline through the interpreter's hook trap (debug.cpp). */
struct StateLimits {
  kiv_AllocFn hostAllocFn; /* the host's allocator, while a memory limit is set */
  void *hostAllocUd;
  kiv_umem memLimit;      /* bytes; 0: none */
  kiv_umem memUsed;       /* bytes held, counted while the limit is set */
  kiv_umem memPeak;       /* most bytes held since the limit was set */
  kiv_Integer instrLimit; /* instructions; 0: none */
  kiv_Integer instrUsed;  /* instructions run up to the start of the period */
  kiv_Integer timeLimit;  /* milliseconds; 0: none */
  int64_t timeStart;      /* clock nanoseconds when it was set (debug.cpp) */
  int64_t deadline;       /* clock nanoseconds when it runs out */
  int32_t countdown;      /* instructions left in the period; below 0: check */
  int32_t period;         /* instructions the period started with */
  kiv_byte active;        /* a budget or a deadline is set */
  kiv_byte exceeded;      /* bits (1 << KIV_LIMIT_*) of the limits that ran out */
};

constexpr int KIV_NUM_EVENTS = 25;   /* metamethod events */
constexpr int STRCACHE_N = 53;       /* rows of the C-string cache */
constexpr int STRCACHE_M = 2;        /* entries per row */

struct GlobalState {
  kiv_AllocFn allocFn;
  void *allocUd;
  kiv_mem totalBytes; /* bytes allocated minus gcDebt */
  kiv_mem gcDebt;     /* bytes allocated and not yet paid off */
  kiv_umem gcEstimate;
  kiv_umem lastAtomic;
  StringTable stringTable;
  TaggedValue registry;
  TaggedValue nilValue; /* integer 0 while building; nil once complete */
  uint32_t seed;
  kiv_byte currentWhite;
  kiv_byte gcState;
  kiv_byte gcKind;
  kiv_byte gcStopEm;
  kiv_byte genMinorMul;
  kiv_byte genMajorMul;
  kiv_byte gcStop;
  kiv_byte gcEmergency;
  kiv_byte gcPause;
  kiv_byte gcStepMul;
  kiv_byte gcStepSize;
  GCHeader *allGc;
  GCHeader **sweepGc;
  GCHeader *finObj;
  GCHeader *gray;
  GCHeader *grayAgain;
  GCHeader *weak;
  GCHeader *ephemeron;
  GCHeader *allWeak;
  GCHeader *toBeFnz;
  GCHeader *fixedGc;
  GCHeader *survival;
  GCHeader *old1;
  GCHeader *reallyOld;
  GCHeader *firstOld1;
  GCHeader *finObjSur;
  GCHeader *finObjOld1;
  GCHeader *finObjROld;
  kiv_Thread *threadsWithUpvals;
  kiv_CFunc panic;
  kiv_Thread *mainThread;
  StringObj *memErrMsg;
  StringObj *eventNames[KIV_NUM_EVENTS];
  TableObj *typeMetatables[KIV_NUM_TYPES];
  StringObj *strCache[STRCACHE_N][STRCACHE_M];
  kiv_WarnFn warnFn;
  void *warnUd;
  StateLimits limits;
};

KIV_INLINE GlobalState *G(const kiv_Thread *L) { return L->global; }

/* The state is complete once its canonical nil is nil (kiv_newstate done). */
KIV_INLINE bool completestate(const GlobalState *g) { return ttisnil(&g->nilValue); }

/* Total bytes in use. */
KIV_INLINE kiv_umem gettotalbytes(const GlobalState *g) { return (kiv_umem)(g->totalBytes + g->gcDebt); }

KIVI_FUNC void kivE_setdebt(GlobalState *g, kiv_mem debt);
KIVI_FUNC void kivE_freethread(kiv_Thread *L, kiv_Thread *L1);
KIVI_FUNC CallFrame *kivE_extendCI(kiv_Thread *L);
KIVI_FUNC void kivE_freeCI(kiv_Thread *L);
KIVI_FUNC void kivE_shrinkCI(kiv_Thread *L);
KIVI_FUNC void kivE_checkcstack(kiv_Thread *L);
KIVI_FUNC void kivE_incCstack(kiv_Thread *L);
KIVI_FUNC void kivE_warning(kiv_Thread *L, const char *msg, int tocont);
KIVI_FUNC void kivE_warnerror(kiv_Thread *L, const char *where);
KIVI_FUNC int kivE_resetthread(kiv_Thread *L, int status);

/* Next frame for a call: reuse an idle record or allocate one. */
KIV_INLINE CallFrame *next_ci(kiv_Thread *L) {
  return L->frame->next ? L->frame->next : kivE_extendCI(L);
}

#endif
