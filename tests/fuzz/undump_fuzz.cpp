// Loads arbitrary bytes as a binary chunk (load with mode "b") and, when
// the loader accepts them, runs the result under a count hook that stops
// it after a bounded number of instructions.  Whatever the bytes, the load
// gives a function or an error, and the function gives values or an
// error: never a crash, a sanitizer report or a leak.
//
// The first byte says what the input is.  0x1B: the whole input is the
// chunk (seed the corpus with dumps of real programs: undump_seeds.kiv
// writes them).  0: the rest follows a valid header, so that plain bytes
// reach the function reader and the verifier.  Anything else: the input
// is source text; when it compiles, its dumps with and without debug
// information must load, since the verifier accepts whatever the compiler
// makes (the seed script writes the test scripts' sources too).  A chunk
// that loads is also dumped again, and that must load as well.  Only the base library is opened, minus the functions
// that reach files or the host and the protected calls.  Inputs of odd
// length run with the collector in generational mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "budget_run.h"
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

/* The header and the fuzzer's bytes, one after the other. */
struct Pieces {
  const char *pieces[2];
  size_t sizes[2];
  int next;
};

const char *readpieces(kiv_Thread *, void *ud, size_t *size) {
  Pieces *in = static_cast<Pieces *>(ud);
  while (in->next < 2) {
    int i = in->next++;
    if (in->sizes[i] > 0) {
      *size = in->sizes[i];
      return in->pieces[i];
    }
  }
  *size = 0;
  return nullptr;
}

int collect(kiv_Thread *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

/* The header of a chunk from this build, with a main function of one
** upvalue: what a dump writes before the main function. */
std::string header() {
  kiv_Thread *L = kivL_newstate();
  std::string out;
  if (kivL_loadstring(L, "") == KIV_STATUS_OK) kiv_dump(L, collect, &out, 1);
  kiv_close(L);
  return out.substr(0, 32);
}

/* Loads in binary mode: KIV_STATUS_OK with the function on top, or an
** error status with the message. */
int loadbinary(kiv_Thread *L, kiv_ReaderFn r, void *in, const char *name) {
  return kiv_load(L, r, in, name, "b");
}

/* Calls the function on top, with two arguments, under the budget. */
void runbudgeted(kiv_Thread *L) {
  budget = 200; /* hook calls of 100 instructions each */
  kiv_sethook(L, stopper, KIV_MASK_COUNT, 100);
  kiv_pushinteger(L, 1);
  kiv_pushstring(L, "two");
  kiv_pcallk(L, 2, 0, 0, 0, nullptr);
}

/* The function on top dumps and loads again (it is left on top). */
void reloads(kiv_Thread *L, int strip) {
  std::string d;
  if (kiv_dump(L, collect, &d, strip) != 0) abort();
  Input in{d.data(), d.size(), false};
  if (loadbinary(L, reader, &in, "=again") != KIV_STATUS_OK) {
    fprintf(stderr, "a dump refused: %s\n", kiv_tostring(L, -1));
    abort();
  }
  kiv_pop(L, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string head = header();
  kiv_Thread *L = newbasestate(size);
  if (L == nullptr) return 0;
  removeunsafe(L);
  const char *bytes = reinterpret_cast<const char *>(data);
  int status;
  if (size > 0 && data[0] == 0x1B) { /* a whole chunk */
    Input in{bytes, size, false};
    status = loadbinary(L, reader, &in, "=fuzz");
  } else if (size > 0 && data[0] == 0) { /* a main function */
    Pieces in{{head.data(), bytes + 1}, {head.size(), size - 1}, 0};
    status = loadbinary(L, readpieces, &in, "=fuzz");
  } else { /* source text: what compiles must load from its dumps */
    Input in{bytes, size, false};
    status = kiv_load(L, reader, &in, "=fuzz", "t");
    if (status == KIV_STATUS_OK) reloads(L, 1);
  }
  if (status == KIV_STATUS_OK) {
    reloads(L, 0);
    runbudgeted(L);
  }
  kiv_close(L);
  return 0;
}
