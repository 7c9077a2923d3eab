/*
** Coroutine library: scripts create, resume, wrap, inspect and close
** coroutines and yield from them.  A coroutine is a thread whose stack
** first holds its body function; the engine does the switching
** (kiv_resume, kiv_yieldk), so everything here goes through the public API
** and the auxiliary library, except the fast path of yield (yieldfast) and
** the stack work of a resume (roomfor, movevalues).
*/
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "do.h"
#include "object.h"
#include "state.h"

/* Argument 1 as a coroutine, or the argument type error for "thread". */
static kiv_Thread *getco(kiv_Thread *L) {
  kiv_Thread *co = kiv_tothread(L, 1);
  kivL_argexpected(L, co != nullptr, 1, "thread");
  return co;
}

/* The stack work of a resume without the public API.  roomfor(L, n) is
** kiv_checkstack(L, n) when the stack already has the room: the frame's
** top raised to cover n more slots; only a stack that must grow goes to
** kiv_checkstack itself.  movevalues is kiv_xmove between two threads of
** one state (the caller checked the room, as kiv_xmove requires); a
** value copied between stacks needs no barrier, as in kiv_xmove.  The
** script test coroutine/moves passes counts of values that fit and counts
** that make either stack grow (the kiv_checkstack path). */
static bool roomfor(kiv_Thread *L, int n) {
  if (kiv_unlikely(L->stackLast.p - L->top.p <= n)) return kiv_checkstack(L, n);
  if (L->frame->top.p < L->top.p + n) L->frame->top.p = L->top.p + n;
  return true;
}

static void movevalues(kiv_Thread *from, kiv_Thread *to, int n) {
  from->top.p -= n;
  for (int i = 0; i < n; i++) setobjs2s(to, to->top.p + i, from->top.p + i);
  to->top.p += n;
}

/* Moves narg values from L to co, resumes co and moves what it yielded or
** returned back to L.  Returns the number of those values, or -1 with the
** error object on L's top. */
static int auxresume(kiv_Thread *L, kiv_Thread *co, int narg) {
  if (!roomfor(co, narg)) {
    kiv_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  movevalues(L, co, narg);
  int nres;
  int status = kiv_resume(co, L, narg, &nres);
  if (status == KIV_STATUS_OK || status == KIV_STATUS_YIELD) {
    if (!roomfor(L, nres + 1)) {
      kiv_pop(co, nres); /* the results are lost */
      kiv_pushliteral(L, "too many results to resume");
      return -1;
    }
    movevalues(co, L, nres);
    return nres;
  }
  kiv_xmove(co, L, 1); /* the error object */
  return -1;
}

static int kivB_cocreate(kiv_Thread *L) {
  kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  kiv_Thread *NL = kiv_newthread(L);
  kiv_pushvalue(L, 1); /* the body goes to the new thread's stack */
  kiv_xmove(L, NL, 1);
  return 1;
}

static int kivB_coresume(kiv_Thread *L) {
  kiv_Thread *co = getco(L);
  int r = auxresume(L, co, kiv_gettop(L) - 1);
  if (r < 0) {
    kiv_pushboolean(L, 0);
    kiv_insert(L, -2); /* false, error object */
    return 2;
  }
  kiv_pushboolean(L, 1);
  kiv_insert(L, -(r + 1)); /* true, results */
  return r + 1;
}

/* Status codes computed by auxstatus, and their names. */
enum CoStatus { COS_RUN, COS_DEAD, COS_YIELD, COS_NORM };
static const char *const statname[] = {"running", "dead", "suspended", "normal"};

static int auxstatus(kiv_Thread *L, kiv_Thread *co) {
  if (L == co) return COS_RUN;
  switch (kiv_status(co)) {
    case KIV_STATUS_YIELD:
      return COS_YIELD;
    case KIV_STATUS_OK: {
      kiv_DebugInfo ar;
      if (kiv_getstack(co, 0, &ar)) return COS_NORM; /* it resumed another one */
      if (kiv_gettop(co) == 0) return COS_DEAD;      /* finished */
      return COS_YIELD;                              /* not started yet */
    }
    default: /* stopped by an error */
      return COS_DEAD;
  }
}

/* The function made by wrap: resumes its coroutine (upvalue 1) and returns
** what it yields or returns; an error inside is raised again in the
** caller, after closing the dead coroutine's pending variables. */
static int auxwrap(kiv_Thread *L) {
  /* kiv_tothread(L, kiv_upvalueindex(1)) and kiv_gettop(L) */
  kiv_Thread *co = thvalue(&clCvalue(s2v(L->frame->func.p))->upvalue[0]);
  int r = auxresume(L, co, (int)(L->top.p - (L->frame->func.p + 1)));
  if (r >= 0) return r;
  int status = kiv_status(co);
  if (status != KIV_STATUS_OK && status != KIV_STATUS_YIELD) { /* it died */
    status = kiv_closethread(co, L);
    kiv_xmove(co, L, 1); /* the error object after closing... */
    kiv_replace(L, -2);  /* ...replaces the one resume gave */
  }
  if (status != KIV_STATUS_ERRMEM && kiv_type(L, -1) == KIV_TYPE_STRING) {
    kivL_where(L, 1); /* where the wrapped function was called */
    kiv_insert(L, -2);
    kiv_concat(L, 2);
  }
  return kiv_error(L);
}

static int kivB_cowrap(kiv_Thread *L) {
  kivB_cocreate(L);
  kiv_pushcclosure(L, auxwrap, 1);
  return 1;
}

/* The yield is the one place where this library reaches into the engine:
** kivD_yieldreturn suspends exactly as kiv_yield (same frames, status and
** values for the resume), but when yield was called straight from the
** script code its resume runs, it returns instead of jumping out of the
** interpreter, which makes the common generator loop several times
** cheaper with C++ exceptions.  It falls back on kiv_yield itself in every
** other place (inside pcall, metamethods, iterators, close methods). */
static int yieldfast(kiv_Thread *L, int nresults) { return kivD_yieldreturn(L, nresults); }

static int kivB_yield(kiv_Thread *L) { return yieldfast(L, kiv_gettop(L)); }

static int kivB_costatus(kiv_Thread *L) {
  kiv_Thread *co = getco(L);
  kiv_pushstring(L, statname[auxstatus(L, co)]);
  return 1;
}

static int kivB_yieldable(kiv_Thread *L) {
  kiv_Thread *co = kiv_isnone(L, 1) ? L : getco(L);
  kiv_pushboolean(L, kiv_isyieldable(co));
  return 1;
}

static int kivB_corunning(kiv_Thread *L) {
  int ismain = kiv_pushthread(L);
  kiv_pushboolean(L, ismain);
  return 2;
}

static int kivB_close(kiv_Thread *L) {
  kiv_Thread *co = getco(L);
  int status = auxstatus(L, co);
  if (status != COS_DEAD && status != COS_YIELD)
    return kivL_error(L, "cannot close a %s coroutine", statname[status]);
  if (kiv_closethread(co, L) == KIV_STATUS_OK) {
    kiv_pushboolean(L, 1);
    return 1;
  }
  kiv_pushboolean(L, 0);
  kiv_xmove(co, L, 1); /* the error object */
  return 2;
}

static const kivL_FuncEntry co_funcs[] = {
    {"create", kivB_cocreate},
    {"resume", kivB_coresume},
    {"running", kivB_corunning},
    {"status", kivB_costatus},
    {"wrap", kivB_cowrap},
    {"yield", kivB_yield},
    {"isyieldable", kivB_yieldable},
    {"close", kivB_close},
    {nullptr, nullptr}};

extern "C" int kivopen_coroutine(kiv_Thread *L) {
  kivL_newlib(L, co_funcs);
  return 1;
}
