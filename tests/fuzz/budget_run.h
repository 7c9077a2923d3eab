// Shared by the fuzz targets that run chunks: the reader handing the
// fuzzer's bytes to kiv_load in one piece, an allocator that refuses
// single blocks above 64 MiB, and the count hook that ends a run once its
// instruction budget is spent (each call of the hook uses one unit).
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

const char *reader(kiv_Thread *, void *ud, size_t *size) {
  Input *in = static_cast<Input *>(ud);
  if (in->done) {
    *size = 0;
    return nullptr;
  }
  in->done = true;
  *size = in->len;
  return in->data;
}

void *fuzzAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (nsize > (64u << 20)) return nullptr; /* keep single blocks bounded */
  return realloc(ptr, nsize);
}

int budget;

void stopper(kiv_Thread *L, kiv_DebugInfo *) {
  if (--budget <= 0) {
    kiv_pushstring(L, "instruction budget exhausted");
    kiv_error(L);
  }
}

}  // namespace

#endif
