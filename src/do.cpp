/*
** Calls, returns, stack growth and errors.
**
** Raising an error is a non-local jump to the innermost recovery point of
** the running thread.  The jump is _setjmp/_longjmp by default; built with
** KIV_USE_CXX_EXCEPTIONS it is a C++ exception of one private type.  Either
** way this file is the only place in the library that jumps or catches, and
** every record a jump crosses is trivially destructible.
*/
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "do.h"
#include "api.h"
#include "debug.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"
#include "string.h"
#include "tm.h"
#include "undump.h"
#include "vm.h"
#include "parser.h"
#include "zio.h"

/* ---------------------------------------------------------------------- */
/* Error recovery                                                         */

#if defined(KIV_USE_CXX_EXCEPTIONS)

namespace {
/* The one exception type thrown by the library; the status travels in the
** recovery point, which is always the innermost one. */
struct KivUnwind {
  RecoveryPoint *target;
};
}  // namespace

[[noreturn]] static void jumpto(RecoveryPoint *rp) { throw KivUnwind{rp}; }

#else

[[noreturn]] static void jumpto(RecoveryPoint *rp) { _longjmp(rp->jumpBuffer, 1); }

#endif

void kivD_seterrorobj(kiv_Thread *L, int errcode, StkId oldtop) {
  switch (errcode) {
    case KIV_STATUS_ERRMEM:
      setsvalue2s(L, oldtop, G(L)->memErrMsg);
      break;
    case KIV_STATUS_OK:
      setnilvalue(s2v(oldtop));
      break;
    default:
      kiv_assert(errcode > KIV_STATUS_YIELD);
      setobjs2s(L, oldtop, L->top.p - 1); /* the error object */
      break;
  }
  L->top.p = oldtop + 1;
}

[[noreturn]] void kivD_throw(kiv_Thread *L, int errcode) {
  if (L->recover) { /* a recovery point is waiting */
    L->recover->status = errcode;
    jumpto(L->recover);
  }
  /* No recovery point in this thread: it dies. */
  GlobalState *g = G(L);
  errcode = kivE_resetthread(L, errcode);
  L->status = (kiv_byte)errcode;
  kiv_Thread *mainth = g->mainThread;
  if (mainth->recover) { /* propagate the error to the main thread */
    setobjs2s(L, mainth->top.p, L->top.p - 1);
    mainth->top.p++;
    kivD_throw(mainth, errcode);
  }
  if (g->panic) g->panic(L); /* may leave by a jump of its own */
  abort();
}

int kivD_rawrunprotected(kiv_Thread *L, ProtectedFn f, void *ud) {
  uint32_t oldCcalls = L->cCalls;
  RecoveryPoint rp;
  rp.status = KIV_STATUS_OK;
  rp.previous = L->recover;
  L->recover = &rp;
#if defined(KIV_USE_CXX_EXCEPTIONS)
  try {
    f(L, ud);
  } catch (const KivUnwind &) {
    /* the status is already in rp: jumps always target the innermost point */
  } catch (...) {
    /* A host exception crossed the library: it becomes a runtime error of
    ** this recovery point.  The message is made with rp uninstalled, so a
    ** memory error while making it goes to the enclosing point. */
    L->recover = rp.previous;
    L->cCalls = oldCcalls;
    setsvalue2s(L, L->top.p, kivS_newliteral(L, "C++ exception"));
    L->top.p++;
    rp.status = KIV_STATUS_ERRRUN;
  }
#else
  if (_setjmp(rp.jumpBuffer) == 0) f(L, ud);
#endif
  L->recover = rp.previous;
  L->cCalls = oldCcalls;
  return rp.status;
}

/* ---------------------------------------------------------------------- */
/* Stack                                                                  */

/* Turns every pointer into the stack into an offset from its base. */
static void relstack(kiv_Thread *L) {
  L->top.offset = savestack(L, L->top.p);
  L->tbcList.offset = savestack(L, L->tbcList.p);
  for (UpvalueCell *up = L->openUpvals; up != nullptr; up = up->u.open.openNext)
    up->valuePtr.offset = savestack(L, uplevel(up));
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous) {
    ci->top.offset = savestack(L, ci->top.p);
    ci->func.offset = savestack(L, ci->func.p);
  }
}

/* Turns the offsets back into pointers into the (new) stack. */
static void correctstack(kiv_Thread *L) {
  L->top.p = restorestack(L, L->top.offset);
  L->tbcList.p = restorestack(L, L->tbcList.offset);
  for (UpvalueCell *up = L->openUpvals; up != nullptr; up = up->u.open.openNext)
    up->valuePtr.p = s2v(restorestack(L, up->valuePtr.offset));
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous) {
    ci->top.p = restorestack(L, ci->top.offset);
    ci->func.p = restorestack(L, ci->func.offset);
    if (isKiv(ci)) ci->u.l.trap = 1; /* the interpreter must reload its base */
  }
}

int kivD_reallocstack(kiv_Thread *L, int newsize, int raiseerror) {
  int oldsize = stacksize(L);
  kiv_assert(newsize <= KIV_MAX_STACK || newsize == ERROR_STACK_SIZE);
  relstack(L);
  GlobalState *g = G(L);
  kiv_byte oldgcstop = g->gcStopEm;
  g->gcStopEm = 1; /* no emergency collection while the stack is in flux */
  StkId newstack = kivM_reallocvector<StackSlot>(L, L->stack.p, (size_t)(oldsize + EXTRA_STACK),
                                                 (size_t)(newsize + EXTRA_STACK));
  g->gcStopEm = oldgcstop;
  if (kiv_unlikely(newstack == nullptr)) {
    correctstack(L); /* back to the old block */
    if (raiseerror) kivM_error(L);
    return 0;
  }
  L->stack.p = newstack;
  correctstack(L);
  L->stackLast.p = L->stack.p + newsize;
  for (int i = oldsize + EXTRA_STACK; i < newsize + EXTRA_STACK; i++)
    setnilvalue(s2v(newstack + i));
  return 1;
}

int kivD_growstack(kiv_Thread *L, int n, int raiseerror) {
  int size = stacksize(L);
  if (kiv_unlikely(size > KIV_MAX_STACK)) {
    /* Already using the reserve of the error stack: the error handling
    ** itself overflowed. */
    kiv_assert(size == ERROR_STACK_SIZE);
    if (raiseerror) kivD_errerr(L);
    return 0;
  }
  if (n < KIV_MAX_STACK) {
    int newsize = 2 * size;
    int needed = (int)(L->top.p - L->stack.p) + n;
    if (newsize > KIV_MAX_STACK) newsize = KIV_MAX_STACK;
    if (newsize < needed) newsize = needed;
    if (kiv_likely(newsize <= KIV_MAX_STACK)) return kivD_reallocstack(L, newsize, raiseerror);
  }
  /* The request goes beyond the maximum.  When raising, give the stack its
  ** error reserve so that the error can be handled.  A failed request that
  ** raises nothing leaves the stack as it is: growing it to the error size
  ** there would turn the next real overflow into an error in error
  ** handling. */
  if (!raiseerror) return 0;
  kivD_reallocstack(L, ERROR_STACK_SIZE, 1);
  kivG_runerror(L, "stack overflow");
}

/* Slots counted as in use when the highest top is lim. */
static int slotsbelow(const kiv_Thread *L, StkId lim) {
  int res = (int)(lim - L->stack.p) + 1;
  return (res < KIV_MIN_STACK) ? KIV_MIN_STACK : res;
}

/* Slots in use by the thread: the highest top of any frame. */
static int stackinuse(kiv_Thread *L) {
  StkId lim = L->top.p;
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous)
    if (lim < ci->top.p) lim = ci->top.p;
  kiv_assert(lim <= L->stackLast.p + EXTRA_STACK);
  return slotsbelow(L, lim);
}

/* Largest stack kept for inuse slots in use. */
static int keptsize(int inuse) { return (inuse > KIV_MAX_STACK / 3) ? KIV_MAX_STACK : inuse * 3; }

/* A stack of the error size is still handling an overflow while the slots
** in use would not leave the normal-size stack the same reserve: shrinking
** it then (a collection can run while the error is raised or while close
** methods run) would make the next close method overflow again and lose
** both the error in flight and that method. */
static bool handlingoverflow(const kiv_Thread *L, int inuse) {
  return stacksize(L) > KIV_MAX_STACK &&
         inuse > KIV_MAX_STACK - (ERROR_STACK_SIZE - KIV_MAX_STACK);
}

/* Every protected call that catches an error comes here: the walk over all
** frames that finds the slots in use is made only when the slots below the
** top (a lower bound of them) would let the stack shrink, else an error
** caught deep in a recursion would cost the depth of the stack. */
void kivD_shrinkstack(kiv_Thread *L) {
  if (stacksize(L) > keptsize(slotsbelow(L, L->top.p))) {
    int inuse = stackinuse(L);
    if (inuse <= KIV_MAX_STACK && stacksize(L) > keptsize(inuse) && !handlingoverflow(L, inuse)) {
      int nsize = (inuse > KIV_MAX_STACK / 2) ? KIV_MAX_STACK : inuse * 2;
      kivD_reallocstack(L, nsize, 0); /* failure is harmless: keep the old stack */
    }
  }
  kivE_shrinkCI(L);
}

void kivD_inctop(kiv_Thread *L) {
  kivD_checkstack(L, 1);
  L->top.p++;
}

[[noreturn]] void kivD_errerr(kiv_Thread *L) {
  StringObj *msg = kivS_newliteral(L, "error in error handling");
  setsvalue2s(L, L->top.p, msg);
  L->top.p++; /* uses the reserved slot beyond the top */
  kivD_throw(L, KIV_STATUS_ERRERR);
}

/* ---------------------------------------------------------------------- */
/* Hooks                                                                  */

void kivD_hook(kiv_Thread *L, int event, int line, int ftransfer, int ntransfer) {
  kiv_HookFn hook = L->hook;
  if (hook == nullptr || !L->allowHook) return;
  CallFrame *ci = L->frame;
  ptrdiff_t top = savestack(L, L->top.p);
  ptrdiff_t citop = savestack(L, ci->top.p);
  kiv_DebugInfo ar;
  ar.event = event;
  ar.currentline = line;
  ar.frame = ci;
  uint16_t mask = CF_HOOKED;
  if (ntransfer != 0) {
    mask |= CF_TRANSFER;
    ci->u2.transferInfo.transferFirst = (uint16_t)ftransfer;
    ci->u2.transferInfo.transferCount = (uint16_t)ntransfer;
  }
  if (isKiv(ci) && L->top.p < ci->top.p) L->top.p = ci->top.p; /* protect live registers */
  kivD_checkstack(L, KIV_MIN_STACK);
  if (ci->top.p < L->top.p + KIV_MIN_STACK) ci->top.p = L->top.p + KIV_MIN_STACK;
  L->allowHook = 0; /* hooks do not nest */
  ci->callStatus |= mask;
  hook(L, &ar);
  kiv_assert(!L->allowHook);
  L->allowHook = 1;
  ci->top.p = restorestack(L, citop);
  L->top.p = restorestack(L, top);
  ci->callStatus &= (uint16_t)~mask;
}

void kivD_hookcall(kiv_Thread *L, CallFrame *ci) {
  L->oldPc = 0; /* the first instruction counts as a new line */
  if (L->hookMask & KIV_MASK_CALL) {
    int event = (ci->callStatus & CF_TAIL) ? KIV_HOOK_TAILCALL : KIV_HOOK_CALL;
    FunctionProto *p = ci_func(ci)->proto;
    ci->u.l.savedPc++; /* the hook sees the function at its first instruction */
    kivD_hook(L, event, -1, 1, p->numParams);
    ci->u.l.savedPc--;
  }
}

/* Return hook of frame ci returning nres values, and the line-hook state
** of the caller it returns into. */
static void rethook(kiv_Thread *L, CallFrame *ci, int nres) {
  if (L->hookMask & KIV_MASK_RET) {
    StkId firstres = L->top.p - nres;
    int delta = 0;
    if (isKiv(ci)) {
      FunctionProto *p = ci_func(ci)->proto;
      /* a vararg function runs above its extra arguments */
      if (p->isVararg) delta = ci->u.l.nExtraArgs + p->numParams + 1;
    }
    ci->func.p += delta;
    int ftransfer = (uint16_t)(firstres - ci->func.p);
    kivD_hook(L, KIV_HOOK_RET, -1, ftransfer, nres);
    ci->func.p -= delta;
  }
  CallFrame *prev = ci->previous;
  if (isKiv(prev)) L->oldPc = pcRel(prev->u.l.savedPc, ci_func(prev)->proto);
}

/* ---------------------------------------------------------------------- */
/* Calls                                                                  */

/* Longest chain of "__call" values followed for one call.  Each link adds
** an argument and costs a metatable lookup but runs no instruction, so a
** cycle is out of reach of hooks: without this bound it would fill the
** stack (KIV_MAX_STACK slots) before failing.  2000 links, as for the
** "__index" chains, are far beyond any chain built on purpose and take
** microseconds to follow. */
constexpr int MAX_CALL_CHAIN = 2000;

/* The chains of more than one link (tm is v1, not a function; see
** tryfuncTM).  The links are pushed above the arguments as they are found
** (anchored there at once, so a collection between two lookups cannot free
** one) and the block is then rotated into place: the cost is linear in the
** length of the chain plus the number of arguments, where one shift per
** link would make it quadratic. */
static KIV_NOINLINE StkId callchain(kiv_Thread *L, StkId func, const TaggedValue *tm) {
  int n = 0; /* links pushed */
  do {
    if (kiv_unlikely(n == MAX_CALL_CHAIN))
      kivG_runerror(L, "'__call' chain too long; possible loop");
    setobj2s(L, L->top.p, tm);
    L->top.p++;
    n++;
    if (ttisfunction(tm)) break;
    checkstackGCp(L, 1, func); /* room for the next link */
    tm = kivT_gettmbyobj(L, s2v(L->top.p - 1), EV_CALL);
  } while (!ttisnil(tm));
  /* (v0 args v1 ... vn) -> (vn ... v1 v0 args) */
  reverseslots(L, func, L->top.p - 1);
  reverseslots(L, func + n, L->top.p - 1);
  return func;
}

/* The value v0 in the function slot func is not a function: it is called
** through its "__call" value v1, v1 through v2 if that is not a function
** either, and so on up to the first function vn, which gets vn-1, ..., v1,
** v0 as extra first arguments (the top moves up by n).  Returns func, kept
** valid as the stack grows.  Raises for v0 without "__call" and for a chain
** longer than MAX_CALL_CHAIN; a chain that ends in another value without
** "__call" leaves that value in the function slot, and the caller's next
** try raises the call error for it. */
static StkId tryfuncTM(kiv_Thread *L, StkId func) {
  checkstackGCp(L, 1, func); /* room for the first link */
  const TaggedValue *tm = kivT_gettmbyobj(L, s2v(func), EV_CALL);
  if (kiv_unlikely(ttisnil(tm))) kivG_callerror(L, s2v(func));
  if (kiv_unlikely(!ttisfunction(tm))) return callchain(L, func, tm);
  /* the usual callable object: v1 is a function; one shift */
  for (StkId p = L->top.p; p > func; p--) setobjs2s(L, p, p - 1);
  L->top.p++;
  setobj2s(L, func, tm);
  return func;
}

/* Moves nres results (just below top) to res, adjusted to wanted. */
KIV_INLINE void moveresults(kiv_Thread *L, StkId res, int nres, int wanted) {
  switch (wanted) {
    case 0:
      L->top.p = res;
      return;
    case 1:
      if (nres == 0)
        setnilvalue(s2v(res));
      else
        setobjs2s(L, res, L->top.p - nres);
      L->top.p = res + 1;
      return;
    case KIV_MULTI_RESULTS:
      wanted = nres;
      break;
    default:
      if (wanted < KIV_MULTI_RESULTS) { /* a C function with slots to close */
        CallFrame *ci = L->frame;
        ci->callStatus |= CF_CLOSE_RET; /* a close method may yield */
        ci->u2.nRes = nres;
        res = kivF_close(L, res, CLOSE_KEEP_TOP, 1);
        ci->callStatus &= (uint16_t)~CF_CLOSE_RET;
        if (L->hookMask) { /* the return hook runs after the closing */
          ptrdiff_t savedres = savestack(L, res);
          rethook(L, ci, nres);
          res = restorestack(L, savedres);
        }
        wanted = -wanted - 3;
        if (wanted == KIV_MULTI_RESULTS) wanted = nres;
      }
      break;
  }
  StkId firstresult = L->top.p - nres;
  if (nres > wanted) nres = wanted;
  int i = 0;
  for (; i < nres; i++) setobjs2s(L, res + i, firstresult + i);
  for (; i < wanted; i++) setnilvalue(s2v(res + i));
  L->top.p = res + wanted;
}

/* A return with hooks on or to-be-closed slots of a C function to close. */
static KIV_NOINLINE void poscallslow(kiv_Thread *L, CallFrame *ci, int nres) {
  int wanted = ci->nResults;
  if (L->hookMask && wanted >= KIV_MULTI_RESULTS) rethook(L, ci, nres);
  moveresults(L, ci->func.p, nres, wanted);
  L->frame = ci->previous;
}

void kivD_poscall(kiv_Thread *L, CallFrame *ci, int nres) {
  int wanted = ci->nResults;
  if (kiv_unlikely(L->hookMask || wanted < KIV_MULTI_RESULTS)) {
    poscallslow(L, ci, nres);
    return;
  }
  /* the usual return: only moves, no calls, so few registers to save */
  StkId res = ci->func.p;
  if (wanted == 1) {
    if (nres == 0)
      setnilvalue(s2v(res));
    else
      setobjs2s(L, res, L->top.p - nres);
    L->top.p = res + 1;
  } else {
    if (wanted == KIV_MULTI_RESULTS) wanted = nres;
    StkId firstresult = L->top.p - nres;
    if (nres > wanted) nres = wanted;
    int i = 0;
    for (; i < nres; i++) setobjs2s(L, res + i, firstresult + i);
    for (; i < wanted; i++) setnilvalue(s2v(res + i));
    L->top.p = res + wanted;
  }
  L->frame = ci->previous;
}

KIV_INLINE CallFrame *prepframe(kiv_Thread *L, StkId func, int nresults, uint16_t status,
                                StkId top) {
  CallFrame *ci = next_ci(L);
  L->frame = ci;
  ci->func.p = func;
  ci->nResults = (int16_t)nresults;
  ci->callStatus = status;
  ci->top.p = top;
  return ci;
}

/* Runs a C function to completion; returns its number of results. */
KIV_INLINE int precallC(kiv_Thread *L, StkId func, int nresults, kiv_CFunc f) {
  checkstackGCp(L, KIV_MIN_STACK, func);
  CallFrame *ci = prepframe(L, func, nresults, CF_C, L->top.p + KIV_MIN_STACK);
  kiv_assert(ci->top.p <= L->stackLast.p);
  if (kiv_unlikely(L->hookMask & KIV_MASK_CALL)) {
    int narg = (int)(L->top.p - func) - 1;
    kivD_hook(L, KIV_HOOK_CALL, -1, 1, narg);
  }
  int n = f(L);
  if (kiv_unlikely(L->status != KIV_STATUS_OK)) return n; /* suspended (kivD_yieldreturn) */
  api_checknelems(L, n);
  kivD_poscall(L, ci, n);
  return n;
}

int kivD_pretailcall(kiv_Thread *L, CallFrame *ci, StkId func, int narg1, int delta) {
  kiv_assert(narg1 == L->top.p - func); /* the function and its arguments end at the top */
  for (;;) {
    switch (ttypetag(s2v(func))) {
      case TAG_NATIVE_CLOSURE:
        return precallC(L, func, KIV_MULTI_RESULTS, clCvalue(s2v(func))->cfn);
      case TAG_LIGHT_CFUNC:
        return precallC(L, func, KIV_MULTI_RESULTS, fvalue(s2v(func)));
      case TAG_SCRIPT_CLOSURE:
        kivD_pretailcallKiv(L, ci, func, narg1, delta);
        return -1;
      default:
        func = tryfuncTM(L, func);
        narg1 = (int)(L->top.p - func); /* one more argument per link */
        break;
    }
  }
}

CallFrame *kivD_precall(kiv_Thread *L, StkId func, int nresults) {
  for (;;) {
    switch (ttypetag(s2v(func))) {
      case TAG_NATIVE_CLOSURE:
        precallC(L, func, nresults, clCvalue(s2v(func))->cfn);
        return nullptr;
      case TAG_LIGHT_CFUNC:
        precallC(L, func, nresults, fvalue(s2v(func)));
        return nullptr;
      case TAG_SCRIPT_CLOSURE:
        return kivD_precallKiv(L, func, nresults);
      default:
        func = tryfuncTM(L, func);
        break;
    }
  }
}

/* Calls the function at func and runs it to completion; inc counts the
** nesting (1) and, for non-yieldable calls, the non-yieldable level. */
KIV_INLINE void ccall(kiv_Thread *L, StkId func, int nresults, uint32_t inc) {
  L->cCalls += inc;
  if (kiv_unlikely(getCcalls(L) >= KIV_MAX_CCALLS)) {
    checkstackp(L, 0, func); /* no use of the extra slots from here on */
    kivE_checkcstack(L);
  }
  CallFrame *ci = kivD_precall(L, func, nresults);
  if (ci != nullptr) { /* a script function: run it in a new loop */
    ci->callStatus = CF_FRESH;
    kivV_execute(L, ci);
  }
  L->cCalls -= inc;
}

void kivD_call(kiv_Thread *L, StkId func, int nresults) { ccall(L, func, nresults, 1); }

void kivD_callnoyield(kiv_Thread *L, StkId func, int nresults) { ccall(L, func, nresults, NYCI | 1); }

/* ---------------------------------------------------------------------- */
/* Protected calls                                                        */

namespace {
struct CloseArgs {
  StkId level;
  int status;
};
}  // namespace

static void closepaux(kiv_Thread *L, void *ud) {
  CloseArgs *pcl = (CloseArgs *)ud;
  kivF_close(L, pcl->level, pcl->status, 0);
}

int kivD_closeprotected(kiv_Thread *L, ptrdiff_t level, int status) {
  CallFrame *oldci = L->frame;
  kiv_byte oldallowhook = L->allowHook;
  for (;;) { /* each pass closes at least one variable */
    CloseArgs pcl;
    pcl.level = restorestack(L, level);
    pcl.status = status;
    status = kivD_rawrunprotected(L, &closepaux, &pcl);
    if (kiv_likely(status == KIV_STATUS_OK)) return pcl.status;
    /* a close method raised: its error replaces the old one */
    L->frame = oldci;
    L->allowHook = oldallowhook;
  }
}

int kivD_pcall(kiv_Thread *L, ProtectedFn func, void *u, ptrdiff_t oldtop, ptrdiff_t ef) {
  CallFrame *oldci = L->frame;
  kiv_byte oldallowhook = L->allowHook;
  ptrdiff_t olderrfunc = L->errFunc;
  L->errFunc = ef;
  int status = kivD_rawrunprotected(L, func, u);
  if (kiv_unlikely(status != KIV_STATUS_OK)) {
    L->frame = oldci;
    L->allowHook = oldallowhook;
    status = kivD_closeprotected(L, oldtop, status);
    kivD_seterrorobj(L, status, restorestack(L, oldtop));
    kivD_shrinkstack(L); /* the stack may have grown to the error size */
  }
  L->errFunc = olderrfunc;
  return status;
}

/* ---------------------------------------------------------------------- */
/* Coroutines                                                             */

KIV_INLINE bool errorstatus(int s) { return s > KIV_STATUS_YIELD; }

/* Finishes a yieldable protected call interrupted by a yield or an error:
** returns the status its continuation must see. */
static int finishpcallk(kiv_Thread *L, CallFrame *ci) {
  int status = getcistrecst(ci);
  if (kiv_likely(status == KIV_STATUS_OK)) {
    status = KIV_STATUS_YIELD; /* interrupted by a yield */
  } else { /* an error was recovered here */
    StkId func = restorestack(L, ci->u2.funcIdx);
    L->allowHook = (kiv_byte)getoah(ci->callStatus);
    func = kivF_close(L, func, status, 1); /* close methods may yield */
    kivD_seterrorobj(L, status, func);
    kivD_shrinkstack(L);
    setcistrecst(ci, KIV_STATUS_OK);
  }
  ci->callStatus &= (uint16_t)~CF_YPCALL;
  L->errFunc = ci->u.c.oldErrFunc;
  return status;
}

/* Completes the C frame ci, whose native activation was lost by a yield
** (or by an error recovered in it), through its continuation. */
static void finishCcall(kiv_Thread *L, CallFrame *ci) {
  int n;
  if (ci->callStatus & CF_CLOSE_RET) { /* it was returning, closing slots */
    n = ci->u2.nRes;
  } else {
    int status = KIV_STATUS_YIELD;
    kiv_assert(ci->u.c.cont != nullptr);
    if (ci->callStatus & CF_YPCALL) status = finishpcallk(L, ci);
    if (ci->top.p < L->top.p) ci->top.p = L->top.p; /* any number of results */
    n = (*ci->u.c.cont)(L, status, ci->u.c.contCtx);
  }
  kivD_poscall(L, ci, n);
}

/* Runs the interrupted frames of a coroutine down to its base frame, or
** until a yield suspends it again by returning. */
static void unroll(kiv_Thread *L, void *) {
  CallFrame *ci;
  while (L->status == KIV_STATUS_OK && (ci = L->frame) != &L->baseFrame) {
    if (!isKiv(ci)) {
      finishCcall(L, ci);
    } else {
      kivV_finishOp(L); /* finish the interrupted instruction */
      kivV_execute(L, ci);
    }
  }
}

static CallFrame *findpcall(kiv_Thread *L) {
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous)
    if (ci->callStatus & CF_YPCALL) return ci;
  return nullptr;
}

/* Runs a step of a resume protected.  A yield that suspended the
** coroutine by returning (kivD_yieldreturn) ends the step normally and
** leaves its status in the thread. */
static int runresume(kiv_Thread *L, ProtectedFn f, void *ud) {
  int status = kivD_rawrunprotected(L, f, ud);
  return (status == KIV_STATUS_OK) ? L->status : status;
}

/* Recovers an error inside a coroutine with its innermost yieldable
** protected call, as many times as errors keep escaping. */
static int precover(kiv_Thread *L, int status) {
  CallFrame *ci;
  while (errorstatus(status) && (ci = findpcall(L)) != nullptr) {
    L->frame = ci;
    setcistrecst(ci, status);
    status = runresume(L, unroll, nullptr);
  }
  return status;
}

static void pushmessage(kiv_Thread *L, void *ud) {
  setsvalue2s(L, L->top.p, kivS_new(L, static_cast<const char *>(ud)));
  L->top.p++;
}

/* A resume refused before the coroutine runs: msg replaces the arguments.
** The coroutine is not running, so it has no recovery point of its own:
** the message is made under one, and when there is no memory for it the
** refusal is a memory error (instead of a jump that would kill the
** coroutine and skip its resumer). */
static int resume_error(kiv_Thread *L, const char *msg, int narg) {
  L->top.p -= narg;
  ptrdiff_t oldtop = savestack(L, L->top.p);
  int status = kivD_rawrunprotected(L, pushmessage, const_cast<char *>(msg));
  if (status == KIV_STATUS_OK) return KIV_STATUS_ERRRUN;
  kivD_seterrorobj(L, status, restorestack(L, oldtop));
  return status;
}

/* Body of a resume: starts the coroutine or continues it after a yield. */
static void resume(kiv_Thread *L, void *ud) {
  int n = *(int *)ud;
  StkId firstArg = L->top.p - n;
  CallFrame *ci = L->frame;
  if (L->status == KIV_STATUS_OK) { /* starting */
    ccall(L, firstArg - 1, KIV_MULTI_RESULTS, 0);
    return;
  }
  kiv_assert(L->status == KIV_STATUS_YIELD);
  L->status = KIV_STATUS_OK;
  if (isKiv(ci)) { /* yielded inside a hook: redo the instruction */
    ci->u.l.savedPc--;
    L->top.p = firstArg;
    kivV_execute(L, ci);
  } else { /* a C function yielded */
    if (ci->u.c.cont != nullptr) n = (*ci->u.c.cont)(L, KIV_STATUS_YIELD, ci->u.c.contCtx);
    kivD_poscall(L, ci, n);
  }
  unroll(L, nullptr);
}

extern "C" {

int kiv_resume(kiv_Thread *L, kiv_Thread *from, int nargs, int *nresults) {
  api_check(L, from == nullptr || G(from) == G(L), "threads of different states");
  if (L->status == KIV_STATUS_OK) {
    if (L->frame != &L->baseFrame)
      return resume_error(L, "cannot resume non-suspended coroutine", nargs);
    if (L->top.p - (L->frame->func.p + 1) == nargs) /* no body function */
      return resume_error(L, "cannot resume dead coroutine", nargs);
  } else if (L->status != KIV_STATUS_YIELD) {
    return resume_error(L, "cannot resume dead coroutine", nargs);
  }
  api_checknelems(L, (L->status == KIV_STATUS_OK) ? nargs + 1 : nargs);
  L->cCalls = (from != nullptr) ? (uint32_t)getCcalls(from) : 0;
  if (getCcalls(L) >= KIV_MAX_CCALLS) return resume_error(L, "C stack overflow", nargs);
  L->cCalls++;
  int status = runresume(L, resume, &nargs);
  status = precover(L, status);
  if (kiv_unlikely(errorstatus(status))) { /* the coroutine dies */
    L->status = (kiv_byte)status;
    kivD_seterrorobj(L, status, L->top.p);
    L->frame->top.p = L->top.p;
  } else {
    kiv_assert(status == L->status);
  }
  *nresults = (status == KIV_STATUS_YIELD) ? L->frame->u2.nYield
                                            : (int)(L->top.p - (L->frame->func.p + 1));
  return status;
}

int kiv_isyieldable(kiv_Thread *L) { return yieldable(L); }

int kiv_yieldk(kiv_Thread *L, int nresults, kiv_ContCtx ctx, kiv_ContFn k) {
  CallFrame *ci = L->frame;
  api_checknelems(L, nresults);
  if (kiv_unlikely(!yieldable(L))) {
    if (L != G(L)->mainThread)
      kivG_runerror(L, "attempt to yield across a C-call boundary");
    else
      kivG_runerror(L, "attempt to yield from outside a coroutine");
  }
  L->status = KIV_STATUS_YIELD;
  ci->u2.nYield = nresults;
  if (isKiv(ci)) { /* inside a line or count hook: the hook driver finishes it */
    api_check(L, nresults == 0, "hooks cannot yield values");
    api_check(L, k == nullptr, "hooks cannot yield with a continuation");
    return 0;
  }
  ci->u.c.cont = k;
  if (k != nullptr) ci->u.c.contCtx = ctx;
  kivD_throw(L, KIV_STATUS_YIELD);
}

}  // extern "C"

/* Whether the C function of frame ci can suspend its coroutine by
** returning: its caller is a script frame that called it with OP_CALL,
** and the script frames from there down to the first one that started an
** interpreter loop of its own (CF_FRESH) sit on the base frame, inside a
** resume (a recovery point is set).  That loop was entered by the resume
** itself (to start the body or to continue after an earlier suspension),
** so the only native activations between the yield and the resume are
** that loop and the call: precallC skips the return of a suspended
** function and the loop leaves at its next fetch, which the caller's trap
** sends through the slow path. */
static bool canyieldbyreturn(kiv_Thread *L, CallFrame *ci) {
  CallFrame *f = ci->previous;
  if (L->recover == nullptr || !isKiv(f) || GET_OPCODE(*(f->u.l.savedPc - 1)) != OP_CALL)
    return false;
  while (!(f->callStatus & CF_FRESH)) {
    f = f->previous;
    if (!isKiv(f)) return false;
  }
  return f->previous == &L->baseFrame;
}

int kivD_yieldreturn(kiv_Thread *L, int nresults) {
  CallFrame *ci = L->frame;
  if (!yieldable(L) || isKiv(ci) || !canyieldbyreturn(L, ci))
    return kiv_yieldk(L, nresults, 0, nullptr); /* the general case: a jump */
  api_checknelems(L, nresults);
  /* the same suspended state as a jumping yield without continuation */
  L->status = KIV_STATUS_YIELD;
  ci->u2.nYield = nresults;
  ci->u.c.cont = nullptr;
  ci->previous->u.l.trap = 1;
  return 0;
}

/* ---------------------------------------------------------------------- */
/* Protected parser                                                       */

namespace {
struct ParserArgs {
  InputStream *z;
  CharBuffer buff;
  ParseScratch dyd;
  const char *mode;
  const char *name;
};
}  // namespace

static void checkmode(kiv_Thread *L, const char *mode, const char *kind) {
  if (mode != nullptr && strchr(mode, kind[0]) == nullptr) {
    kivO_pushfstring(L, "attempt to load a %s chunk (mode is '%s')", kind, mode);
    kivD_throw(L, KIV_STATUS_ERRSYNTAX);
  }
}

static void f_parser(kiv_Thread *L, void *ud) {
  ParserArgs *p = (ParserArgs *)ud;
  int c = zgetc(p->z);
  ScriptClosure *cl;
  if (c == 0x1B) { /* first byte of the binary-chunk signature */
    checkmode(L, p->mode, "binary");
    cl = kivU_undump(L, p->z, p->name, &p->buff); /* the buffer serves its verifier */
  } else {
    checkmode(L, p->mode, "text");
    cl = kivY_parser(L, p->z, &p->buff, &p->dyd, p->name, c);
  }
  kivF_initupvals(L, cl);
}

int kivD_protectedparser(kiv_Thread *L, InputStream *z, const char *name, const char *mode) {
  ParserArgs p;
  incnny(L); /* parsing cannot yield */
  p.z = z;
  p.name = name;
  p.mode = mode;
  p.dyd.activeVars.arr = nullptr;
  p.dyd.activeVars.n = p.dyd.activeVars.size = 0;
  p.dyd.gotos.arr = nullptr;
  p.dyd.gotos.n = p.dyd.gotos.size = 0;
  p.dyd.labels.arr = nullptr;
  p.dyd.labels.n = p.dyd.labels.size = 0;
  kivZ_initbuffer(L, &p.buff);
  int status = kivD_pcall(L, f_parser, &p, savestack(L, L->top.p), L->errFunc);
  kivZ_freebuffer(L, &p.buff);
  kivM_freearray(L, p.dyd.activeVars.arr, (size_t)p.dyd.activeVars.size);
  kivM_freearray(L, p.dyd.gotos.arr, (size_t)p.dyd.gotos.size);
  kivM_freearray(L, p.dyd.labels.arr, (size_t)p.dyd.labels.size);
  decnny(L);
  return status;
}
