// Shared by the string library's fuzz targets: a state with the base and
// string libraries and a bounded allocator (a request for a huge block is
// a memory error, as on a real host, instead of exhausting the machine),
// and a reader that takes pieces of the fuzzer's input.
#ifndef STRLIB_FUZZ_H
#define STRLIB_FUZZ_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace strfuzz {

inline void *boundedAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (nsize > (64u << 20)) return nullptr;
  return realloc(ptr, nsize);
}

// A state with the base and string libraries; the string table is left
// at the top of the stack.
inline kiv_Thread *newState() {
  kiv_Thread *L = kiv_newstate(boundedAlloc, nullptr);
  if (L == nullptr) abort();
  kivL_requiref(L, "_G", kivopen_base, 1);
  kiv_pop(L, 1);
  kivL_requiref(L, "string", kivopen_string, 1);
  return L;
}

// Pushes string[name] (the string table at index 1).
inline void pushFunction(kiv_Thread *L, const char *name) { kiv_getfield(L, 1, name); }

// The input, read front to back; reads past the end give zeros / empty.
struct Input {
  const uint8_t *p;
  size_t n;

  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  // Up to k bytes; returns how many were taken.
  size_t take(size_t k, const char **out) {
    if (k > n) k = n;
    *out = reinterpret_cast<const char *>(p);
    p += k;
    n -= k;
    return k;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | byte();
    return v;
  }
};

// Values equal for the round-trip checks: raw equality, number kinds
// kept, and a NaN equal to a NaN.
inline bool sameValue(kiv_Thread *L, int a, int b) {
  if (kiv_type(L, a) == KIV_TYPE_NUMBER && kiv_type(L, b) == KIV_TYPE_NUMBER) {
    if (kiv_isinteger(L, a) != kiv_isinteger(L, b)) return false;
    kiv_Number x = kiv_tonumber(L, a), y = kiv_tonumber(L, b);
    if (x != x && y != y) return true;
  }
  return kiv_rawequal(L, a, b);
}

}  // namespace strfuzz

#endif
