/*
** Helpers of the C API shared with the modules that implement API functions
** outside api.cpp (state, do, debug): the checks of the host's use of the
** stack and the result-count conventions of C frames.
**
** With KIV_API_CHECK the checks turn a host's misuse (an index outside the
** frame, a push past the guaranteed space, a pop of more values than there
** are, values moved between independent states) into an abort with a message
** naming the API function.  Without it they compile to nothing.
*/
#ifndef KIV_API_H
#define KIV_API_H

#include "state.h"

#if defined(KIV_API_CHECK)
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void kivA_checkfailed(const char *func, const char *msg) {
  fprintf(stderr, "Kiv API misuse in %s: %s\n", func, msg);
  fflush(stderr);
  abort();
}
#define api_check(L, e, msg) \
  ((void)(L), (e) ? (void)0 : kivA_checkfailed(__func__, (msg)))
#else
#define api_check(L, e, msg) ((void)0)
#endif

/* Pushes one slot: the caller has already written the value at top. */
#define api_incr_top(L)                                                     \
  do {                                                                      \
    (L)->top.p++;                                                           \
    api_check(L, (L)->top.p <= (L)->frame->top.p,                           \
              "stack overflow (push beyond the guaranteed space; use "      \
              "kiv_checkstack)");                                           \
  } while (0)

/* At least n values in the current frame. */
#define api_checknelems(L, n)                                               \
  api_check(L, (n) < ((L)->top.p - (L)->frame->func.p),                     \
            "not enough elements in the stack")

/* A call wanting all results may leave more values than the frame's top:
** raise the frame's limit so they stay inside it. */
KIV_INLINE void adjustresults(kiv_Thread *L, int nres) {
  if (nres <= KIV_MULTI_RESULTS && L->frame->top.p < L->top.p)
    L->frame->top.p = L->top.p;
}

/* nResults of a C frame that has to-be-closed slots: n is stored as -n-3. */
constexpr bool hastocloseCfunc(int n) { return n < KIV_MULTI_RESULTS; }
constexpr int codeNresults(int n) { return -n - 3; }
constexpr int decodeNresults(int n) { return -n - 3; }

/* Pseudo-indices: the registry and the upvalues of the running C closure. */
constexpr bool ispseudo(int i) { return i <= KIV_REGISTRY_INDEX; }
constexpr bool isupvalue(int i) { return i < KIV_REGISTRY_INDEX; }

#endif
