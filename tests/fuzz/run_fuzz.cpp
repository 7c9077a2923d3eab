// Compiles arbitrary bytes and, when they form a chunk, runs it under a
// count hook that stops it after a bounded number of instructions.  The
// generated code and the interpreter must agree on every pairing and
// register rule: whatever the program does, the result is a value or an
// error, never a crash or a leak.  Only the base library is opened, minus
// the functions that reach files or the host and the protected calls (a
// program that catches the budget error could go on for ever).  The hook
// stays set while the state closes, so finalizers are bounded too.  Inputs
// of odd length run with the collector in generational mode.
#include <cstdint>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "budget_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kiv_Thread *L = newbasestate(size);
  if (L == nullptr) return 0;
  removeunsafe(L);
  Input in{reinterpret_cast<const char *>(data), size, false};
  if (kiv_load(L, reader, &in, "=fuzz", "t") == KIV_STATUS_OK) {
    budget = 200; /* hook calls of HOOK_STEP instructions each */
    sethook(L);
    kiv_pcallk(L, 0, 0, 0, 0, nullptr);
  }
  kiv_close(L);
  return 0;
}
