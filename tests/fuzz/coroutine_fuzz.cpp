// Compiles arbitrary bytes and runs them, when they form a chunk, with the
// base and coroutine libraries under an instruction budget: every thread
// the chunk creates gets the same count hook as the main thread (create
// and wrap are wrapped to set it), so resumes, yields (jumping or
// returning), errors inside coroutines, close and the collection of
// suspended coroutines are exercised and every run ends.  The tests in
// tests/scripts/coroutine make a good seed corpus: the check helpers they
// call (pack, eq, check, eqlist, raises, fails) are defined here as small
// stand-ins.  As in run_fuzz, the functions that reach files or the host,
// collectgarbage and the protected calls are removed (a program that
// catches the budget error could go on for ever); resume catches errors
// too, but the budget is shared, so the resumer's own hook stops it.
#include <cstdint>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "budget_run.h"

namespace {

const char prelude[] =
    "function pack(...) return {n = select('#', ...), ...} end\n"
    "function check(c) return c end\n"
    "function eq() end\n"
    "function eqlist() end\n"
    "function raises() end\n"
    "function fails() end\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_Thread *L = newbasestate(size);
  if (L == nullptr) return 0;
  kivL_requiref(L, "coroutine", kivopen_coroutine, 1);
  hookcoroutines(L);
  kiv_pop(L, 1);
  removeunsafe(L);
  if (kivL_loadbuffer(L, prelude, sizeof(prelude) - 1, "=prelude") != KIV_STATUS_OK ||
      kiv_pcall(L, 0, 0, 0) != KIV_STATUS_OK)
    abort();
  Input in{reinterpret_cast<const char *>(data), size, false};
  if (kiv_load(L, reader, &in, "=fuzz", "t") == KIV_STATUS_OK) {
    budget = 2000;
    sethook(L);
    kiv_pcallk(L, 0, 0, 0, 0, nullptr);
  }
  kiv_close(L);
  return 0;
}
