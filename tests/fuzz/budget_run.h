// Shared by the fuzz targets that run chunks: the reader handing the
// fuzzer's bytes to kiv_load in one piece, an allocator that refuses
// single blocks above 64 MiB, the count hook that ends a run once its
// instruction budget is spent (each call of the hook uses one unit), and
// the removal of the globals such runs must not have.  They are inline, so
// that a target may take only some of them.
#ifndef KIV_FUZZ_BUDGET_RUN_H
#define KIV_FUZZ_BUDGET_RUN_H

#include <cstdlib>

#include "kiv.h"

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

int budget;

inline void stopper(kiv_Thread *L, kiv_DebugInfo *) {
  if (--budget <= 0) {
    kiv_pushstring(L, "instruction budget exhausted");
    kiv_error(L);
  }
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
