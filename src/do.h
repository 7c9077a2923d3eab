/*
** Calls, returns, stack growth and errors.
**
** Errors and yields are non-local jumps confined to this module: kivD_throw
** raises, recovery points (kivD_rawrunprotected) catch.  The mechanism is
** _setjmp/_longjmp by default, or a C++ exception with KIV_USE_CXX_EXCEPTIONS.
*/
#ifndef KIV_DO_H
#define KIV_DO_H

#include <csetjmp>

#include "object.h"
#include "state.h"
#include "gc.h"
#include "zio.h"

/* Status passed to kivF_close when closing slots while returning: keep the
** values above the level intact. */
constexpr int CLOSE_KEEP_TOP = -1;

/* Stack positions kept as offsets across operations that can move it. */
KIV_INLINE ptrdiff_t savestack(const kiv_Thread *L, StkId p) { return (char *)p - (char *)L->stack.p; }
KIV_INLINE StkId restorestack(const kiv_Thread *L, ptrdiff_t n) { return (StkId)((char *)L->stack.p + n); }

/* Reverses the slots from..to, both included (payload and tag). */
KIV_INLINE void reverseslots(kiv_Thread *L, StkId from, StkId to) {
  for (; from < to; from++, to--) {
    TaggedValue temp;
    setobj(L, &temp, s2v(from));
    setobjs2s(L, from, to);
    setobj2s(L, to, &temp);
  }
}

KIVI_FUNC int kivD_growstack(kiv_Thread *L, int n, int raiseerror);

/* Ensures n free slots (may move the stack). */
KIV_INLINE void kivD_checkstack(kiv_Thread *L, int n) {
  if (kiv_unlikely(L->stackLast.p - L->top.p <= n)) kivD_growstack(L, n, 1);
}
/* Same, letting the collector take a step first; p is re-read afterwards
** (the stack may have moved). */
KIV_INLINE void checkstackGCp_(kiv_Thread *L, int n, StkId &p) {
  if (kiv_unlikely(L->stackLast.p - L->top.p <= n)) {
    ptrdiff_t t = savestack(L, p);
    kivC_checkGC(L); /* a full collection in stress builds */
    kivD_growstack(L, n, 1);
    p = restorestack(L, t);
  }
}
#define checkstackGCp(L, n, p) checkstackGCp_(L, n, p)
/* Same, keeping p valid, without a collector step. */
KIV_INLINE void checkstackp(kiv_Thread *L, int n, StkId &p) {
  if (kiv_unlikely(L->stackLast.p - L->top.p <= n)) {
    ptrdiff_t t = savestack(L, p);
    kivD_growstack(L, n, 1);
    p = restorestack(L, t);
  }
}
KIV_INLINE void checkstackGC(kiv_Thread *L, int fsize) {
  if (kiv_unlikely(L->stackLast.p - L->top.p <= fsize)) {
    kivC_checkGC(L); /* a full collection in stress builds */
    kivD_growstack(L, fsize, 1);
  }
}

/* Opens the frame of a call to the script function at func, whose
** arguments run up to the top: missing fixed parameters become nil.  The
** interpreter's call instruction uses this directly for script functions;
** kivD_precall for everything else. */
KIV_INLINE CallFrame *kivD_precallKiv(kiv_Thread *L, StkId func, int nresults) {
  FunctionProto *p = clLvalue(s2v(func))->proto;
  int narg = (int)(L->top.p - func) - 1;
  int nfixparams = p->numParams;
  int fsize = p->maxStackSize;
  checkstackGCp(L, fsize, func);
  CallFrame *ci = L->frame->next ? L->frame->next : kivE_extendCI(L);
  L->frame = ci;
  ci->func.p = func;
  ci->nResults = (int16_t)nresults;
  ci->callStatus = 0;
  ci->top.p = func + 1 + fsize;
  ci->u.l.savedPc = p->code;
  for (; narg < nfixparams; narg++) setnilvalue(s2v(L->top.p++));
  kiv_assert(ci->top.p <= L->stackLast.p);
  return ci;
}

/* Replaces frame ci by a call to the script function at func with narg1
** slots (function and arguments); delta undoes the vararg shift of the
** caller's frame. */
KIV_INLINE void kivD_pretailcallKiv(kiv_Thread *L, CallFrame *ci, StkId func, int narg1, int delta) {
  FunctionProto *p = clLvalue(s2v(func))->proto;
  int fsize = p->maxStackSize;
  int nfixparams = p->numParams;
  checkstackGCp(L, fsize - delta, func);
  ci->func.p -= delta; /* undo the vararg shift of the caller */
  for (int i = 0; i < narg1; i++) setobjs2s(L, ci->func.p + i, func + i);
  func = ci->func.p;
  for (; narg1 <= nfixparams; narg1++) setnilvalue(s2v(func + narg1));
  ci->top.p = func + 1 + fsize;
  ci->u.l.savedPc = p->code;
  ci->callStatus |= CF_TAIL;
  L->top.p = func + narg1;
}

/* A point where a raised error resumes execution.  It lives in the native
** frame of the function that establishes it (kivD_rawrunprotected). */
struct RecoveryPoint {
  RecoveryPoint *previous; /* enclosing recovery point of the same thread */
  jmp_buf jumpBuffer;      /* native context (unused with C++ exceptions) */
  volatile int status;     /* status delivered by the jump */
};
static_assert(std::is_trivially_destructible_v<RecoveryPoint>);

/* A function run under protection. */
typedef void (*ProtectedFn)(kiv_Thread *L, void *ud);

KIVI_FUNC void kivD_seterrorobj(kiv_Thread *L, int errcode, StkId oldtop);
KIVI_FUNC int kivD_protectedparser(kiv_Thread *L, InputStream *z, const char *name,
                                   const char *mode);
KIVI_FUNC void kivD_hook(kiv_Thread *L, int event, int line, int fTransfer, int nTransfer);
KIVI_FUNC void kivD_hookcall(kiv_Thread *L, CallFrame *ci);
KIVI_FUNC int kivD_pretailcall(kiv_Thread *L, CallFrame *ci, StkId func, int narg1, int delta);
KIVI_FUNC CallFrame *kivD_precall(kiv_Thread *L, StkId func, int nResults);
KIVI_FUNC void kivD_call(kiv_Thread *L, StkId func, int nResults);
KIVI_FUNC void kivD_callnoyield(kiv_Thread *L, StkId func, int nResults);
KIVI_FUNC int kivD_closeprotected(kiv_Thread *L, ptrdiff_t level, int status);
KIVI_FUNC int kivD_pcall(kiv_Thread *L, ProtectedFn func, void *u, ptrdiff_t oldtop,
                         ptrdiff_t ef);
KIVI_FUNC void kivD_poscall(kiv_Thread *L, CallFrame *ci, int nres);
KIVI_FUNC int kivD_reallocstack(kiv_Thread *L, int newsize, int raiseerror);
KIVI_FUNC void kivD_shrinkstack(kiv_Thread *L);
KIVI_FUNC void kivD_inctop(kiv_Thread *L);

/* Yields the nresults values on top from the running C function, which
** must return the result at once (return kivD_yieldreturn(L, n)).  Like
** kiv_yieldk without continuation, except that when the function was
** called by a script straight from the interpreter loop its resume runs,
** the coroutine is suspended by returning through that loop instead of by
** a jump (much cheaper with C++ exceptions). */
KIVI_FUNC int kivD_yieldreturn(kiv_Thread *L, int nresults);

[[noreturn]] KIVI_FUNC void kivD_throw(kiv_Thread *L, int errcode);
[[noreturn]] KIVI_FUNC void kivD_errerr(kiv_Thread *L);
KIVI_FUNC int kivD_rawrunprotected(kiv_Thread *L, ProtectedFn f, void *ud);

#endif
