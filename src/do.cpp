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
#include "debug.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "state.h"
#include "string.h"
#include "tm.h"
#include "vm.h"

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
  /* The request goes beyond the maximum: give the stack its error reserve
  ** so that the error can be handled. */
  kivD_reallocstack(L, ERROR_STACK_SIZE, raiseerror);
  if (raiseerror) kivG_runerror(L, "stack overflow");
  return 0;
}

/* Slots in use by the thread: the highest top of any frame. */
static int stackinuse(kiv_Thread *L) {
  StkId lim = L->top.p;
  for (CallFrame *ci = L->frame; ci != nullptr; ci = ci->previous)
    if (lim < ci->top.p) lim = ci->top.p;
  kiv_assert(lim <= L->stackLast.p + EXTRA_STACK);
  int res = (int)(lim - L->stack.p) + 1;
  if (res < KIV_MIN_STACK) res = KIV_MIN_STACK;
  return res;
}

void kivD_shrinkstack(kiv_Thread *L) {
  int inuse = stackinuse(L);
  int max = (inuse > KIV_MAX_STACK / 3) ? KIV_MAX_STACK : inuse * 3;
  if (inuse <= KIV_MAX_STACK && stacksize(L) > max) {
    int nsize = (inuse > KIV_MAX_STACK / 2) ? KIV_MAX_STACK : inuse * 2;
    kivD_reallocstack(L, nsize, 0); /* failure is harmless: keep the old stack */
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
