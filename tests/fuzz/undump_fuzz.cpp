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
// makes (the seed script writes the test scripts' sources too), and the
// unstripped one runs.  A chunk that loads is also dumped again, and that
// must load as well.  Only the base library is opened, minus the functions
// that reach files or the host and the protected calls.  Inputs of odd
// length run with the collector in generational mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

struct Input {
  const char *pieces[2];
  size_t sizes[2];
  int next;
};

const char *reader(kiv_Thread *, void *ud, size_t *size) {
  Input *in = static_cast<Input *>(ud);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string head = header();
  kiv_Thread *L = kiv_newstate(fuzzAlloc, nullptr);
  if (L == nullptr) return 0;
  if (size & 1) kiv_gc(L, KIV_GC_GEN, 0, 0);
  kivL_requiref(L, "_G", kivopen_base, 1);
  kiv_pop(L, 1);
  static const char *const unsafe[] = {"dofile", "loadfile", "print", "collectgarbage",
                                       "pcall", "xpcall", nullptr};
  for (int i = 0; unsafe[i]; i++) {
    kiv_pushnil(L);
    kiv_setglobal(L, unsafe[i]);
  }
  Input in{};
  const char *bytes = reinterpret_cast<const char *>(data);
  if (size > 0 && data[0] == 0x1B) {
    in.pieces[1] = bytes;
    in.sizes[1] = size;
  } else if (size > 0 && data[0] == 0) {
    in.pieces[0] = head.data();
    in.sizes[0] = head.size();
    in.pieces[1] = bytes + 1;
    in.sizes[1] = size - 1;
  } else {
    Input text{{bytes, nullptr}, {size, 0}, 0};
    if (kiv_load(L, reader, &text, "=fuzz", "t") != KIV_STATUS_OK) {
      kiv_close(L);
      return 0;
    }
    std::string dumps[2];
    for (int strip = 0; strip < 2; strip++) {
      if (kiv_dump(L, collect, &dumps[strip], strip) != 0) abort();
      Input d{{dumps[strip].data(), nullptr}, {dumps[strip].size(), 0}, 0};
      if (kiv_load(L, reader, &d, "=compiled", "b") != KIV_STATUS_OK) {
        fprintf(stderr, "compiled code refused: %s\n", kiv_tostring(L, -1));
        abort();
      }
      kiv_pop(L, 1);
    }
    kiv_pop(L, 1);
    in.pieces[1] = dumps[0].data();
    in.sizes[1] = dumps[0].size();
    if (kiv_load(L, reader, &in, "=fuzz", "b") == KIV_STATUS_OK) {
      budget = 200;
      kiv_sethook(L, stopper, KIV_MASK_COUNT, 100);
      kiv_pcallk(L, 0, 0, 0, 0, nullptr);
    }
    kiv_close(L);
    return 0;
  }
  if (kiv_load(L, reader, &in, "=fuzz", "b") == KIV_STATUS_OK) {
    std::string again;
    if (kiv_dump(L, collect, &again, 0) != 0) abort();
    Input in2{{again.data(), nullptr}, {again.size(), 0}, 0};
    if (kiv_load(L, reader, &in2, "=again", "b") != KIV_STATUS_OK) abort(); /* rejected its own */
    kiv_pop(L, 1);
    budget = 200; /* hook calls of 100 instructions each */
    kiv_sethook(L, stopper, KIV_MASK_COUNT, 100);
    kiv_pushinteger(L, 1);
    kiv_pushstring(L, "two");
    kiv_pcallk(L, 2, 0, 0, 0, nullptr);
  }
  kiv_close(L);
  return 0;
}
