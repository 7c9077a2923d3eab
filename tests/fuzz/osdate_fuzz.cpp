// Formats dates with arbitrary format strings and times: os.date must
// return a string or raise an error (bad conversion, date out of range),
// never touch memory it does not own.  The first byte chooses the kind of
// time (absent, an integer from the next 8 bytes, a float, a string) and
// whether the format is repeated to make it long; the rest is the format.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

void *fuzzAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  if (nsize > (64u << 20)) return nullptr;
  return realloc(ptr, nsize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  kiv_Thread *L = kiv_newstate(fuzzAlloc, nullptr);
  if (L == nullptr) return 0;
  kivL_requiref(L, "os", kivopen_os, 1);
  kiv_getfield(L, -1, "date");
  uint8_t mode = data[0];
  data++;
  size--;
  int64_t t = 0;
  size_t tl = size < 8 ? size : 8;
  if ((mode & 3) == 1 || (mode & 3) == 2) {
    memcpy(&t, data, tl);
    data += tl;
    size -= tl;
  }
  if (mode & 4) { /* the format many times over */
    kivL_StrBuf b;
    kivL_buffinit(L, &b);
    for (int i = 0; i < 64; i++) kivL_addlstring(&b, reinterpret_cast<const char *>(data), size);
    kivL_pushresult(&b);
  } else {
    kiv_pushlstring(L, reinterpret_cast<const char *>(data), size);
  }
  switch (mode & 3) {
    case 0: kiv_pushnil(L); break;
    case 1: kiv_pushinteger(L, (kiv_Integer)t); break;
    case 2: kiv_pushnumber(L, (kiv_Number)t / 1024.0); break;
    default: kiv_pushstring(L, "1234567890"); break;
  }
  kiv_pcall(L, 2, 1, 0);
  kiv_close(L);
  return 0;
}
