// Shared by the fuzz targets that run chunks: the reader handing the
// fuzzer's bytes to kiv_load in one piece, an allocator that refuses
// single blocks above 64 MiB, the count hook that ends a run once its
// instruction budget is spent (each call of the hook uses one unit; from
// then on every instruction raises, so even a program that catches the
// error ends), the hook given to every coroutine a chunk creates, and the
// removal of the globals such runs must not have, and a fresh state with the
// base library open.  They are inline, so that a target may take only some
// of them.
#ifndef KIV_FUZZ_BUDGET_RUN_H
#define KIV_FUZZ_BUDGET_RUN_H

#include <cstdlib>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

struct Input {
  const char *data;
  size_t len;
  bool done;
};

inline const char *reader(kiv_Thread *, void *ud, size_t *size) {
  Input *in = static_cast<Input *>(ud);
  if (in->done) {
    *size = 0;
    return nullptr;
  }
  in->done = true;
  *size = in->len;
  return in->data;
}

inline void *fuzzAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (nsize > (64u << 20)) return nullptr; /* keep single blocks bounded */
  return realloc(ptr, nsize);
}

constexpr int HOOK_STEP = 100; /* instructions between two hook calls */

int budget;

/* Once the budget is spent the thread is hooked at every instruction, so
** a protected call that caught the error is left at its caller's next
** instruction: unwinding reaches the host in a few steps per level. */
inline void stopper(kiv_Thread *L, kiv_DebugInfo *) {
  if (--budget <= 0) {
    kiv_sethook(L, stopper, KIV_MASK_COUNT, 1);
    kiv_pushstring(L, "instruction budget exhausted");
    kiv_error(L);
  }
}

inline void sethook(kiv_Thread *L) {
  kiv_sethook(L, stopper, KIV_MASK_COUNT, budget > 0 ? HOOK_STEP : 1);
}

/* coroutine.create and coroutine.wrap, giving the new thread the hook:
** upvalue 1 is the library's function. */
inline int hookedcreate(kiv_Thread *L) {
  kiv_pushvalue(L, kiv_upvalueindex(1));
  kiv_insert(L, 1);
  kiv_call(L, kiv_gettop(L) - 1, 1);
  kiv_Thread *co = kiv_tothread(L, -1);
  if (co == nullptr) { /* wrap: the thread is the closure's upvalue */
    kiv_getupvalue(L, -1, 1);
    co = kiv_tothread(L, -1);
    kiv_pop(L, 1);
  }
  if (co != nullptr) sethook(co);
  return 1;
}

/* Replaces create and wrap in the coroutine library at the top. */
inline void hookcoroutines(kiv_Thread *L) {
  static const char *const wrapped[] = {"create", "wrap", nullptr};
  for (int i = 0; wrapped[i]; i++) {
    kiv_getfield(L, -1, wrapped[i]);
    kiv_pushcclosure(L, hookedcreate, 1);
    kiv_setfield(L, -2, wrapped[i]);
  }
}

/* A state on the bounded allocator with the base library open, in
** generational mode for inputs of odd length (so both collectors meet
** every kind of input), or null when the state cannot be made. */
inline kiv_Thread *newbasestate(size_t size) {
  kiv_Thread *L = kiv_newstate(fuzzAlloc, nullptr);
  if (L == nullptr) return nullptr;
  if (size & 1) kiv_gc(L, KIV_GC_GEN, 0, 0);
  kivL_requiref(L, "_G", kivopen_base, 1);
  kiv_pop(L, 1);
  return L;
}

/* Removes the base functions that reach files or the host, the collector
** control (slow) and the protected calls (a program that catches the
** budget error could go on for ever). */
inline void removeunsafe(kiv_Thread *L) {
  static const char *const unsafe[] = {"dofile", "loadfile", "print", "collectgarbage",
                                       "pcall", "xpcall", nullptr};
  for (int i = 0; unsafe[i]; i++) {
    kiv_pushnil(L);
    kiv_setglobal(L, unsafe[i]);
  }
}

}  // namespace

#endif
