// string.pack, string.packsize and string.unpack with an arbitrary format
// and data.  Whatever they are given, the result is values or an error,
// never a crash.  Whenever unpack succeeds from the start of the data,
// packing its values again with the same format must succeed and unpack
// back to the same values, ending at the end of the packed string; and
// packsize, when it succeeds, is the length of what pack makes of the
// same format.
//
// Input: a mode byte, a length byte and that many format bytes, then the
// data (for unpack) or the source of the arguments (for pack).
#include "strlib_fuzz.h"

namespace {

// Arguments for pack from the input: integers of every size, floats,
// strings.
int pushArgs(kiv_Thread *L, strfuzz::Input &in) {
  int n = 0;
  while (in.n > 0 && n < 64) {
    switch (in.byte() % 5) {
      case 0: kiv_pushinteger(L, (kiv_Integer)in.u64()); break;
      case 1: kiv_pushinteger(L, (int8_t)in.byte()); break;
      case 2: kiv_pushinteger(L, in.byte() | in.byte() << 8); break;
      case 3: {
        uint64_t bits = in.u64();
        double d;
        memcpy(&d, &bits, sizeof d);
        kiv_pushnumber(L, d);
        break;
      }
      default: {
        const char *s;
        size_t l = in.take(in.byte() % 32, &s);
        kiv_pushlstring(L, s, l);
        break;
      }
    }
    n++;
  }
  return n;
}

// Calls string[name] with the nargs values above it; returns the number
// of results (or -1 on error), which stay on the stack.
int call(kiv_Thread *L, const char *name, int nargs) {
  int base = kiv_gettop(L) - nargs;
  strfuzz::pushFunction(L, name);
  kiv_insert(L, base + 1);
  if (kiv_pcall(L, nargs, KIV_MULTI_RESULTS, 0) != KIV_STATUS_OK) {
    kiv_settop(L, base);
    return -1;
  }
  return kiv_gettop(L) - base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  strfuzz::Input in{data, size};
  int mode = in.byte();
  const char *fmt;
  size_t lf = in.take(in.byte(), &fmt);
  kiv_Thread *L = strfuzz::newState();
  kiv_checkstack(L, 200);
  kiv_pushlstring(L, fmt, lf); /* 2: format */
  if (mode & 1) { /* unpack, then pack and unpack again */
    const char *d;
    size_t ld = in.take(in.n, &d);
    kiv_pushvalue(L, 2);
    kiv_pushlstring(L, d, ld);
    bool fromstart = !(mode & 2);
    kiv_pushinteger(L, fromstart ? 1 : (int8_t)(mode >> 2));
    int base = kiv_gettop(L) - 3;
    int nres = call(L, "unpack", 3);
    if (nres > 0 && fromstart) {
      int nvals = nres - 1; /* values, then the position */
      if (!kiv_checkstack(L, nvals + 10)) abort();
      kiv_pushvalue(L, 2);
      for (int i = 1; i <= nvals; i++) kiv_pushvalue(L, base + i);
      if (call(L, "pack", nvals + 1) != 1) abort();
      int packed = kiv_gettop(L);
      kiv_pushvalue(L, 2);
      kiv_pushvalue(L, packed);
      if (call(L, "unpack", 2) != nres) abort();
      for (int i = 1; i <= nvals; i++)
        if (!strfuzz::sameValue(L, base + i, packed + i)) abort();
      if (kiv_tointeger(L, -1) != (kiv_Integer)kiv_rawlen(L, packed) + 1) abort();
    }
  } else { /* pack from made-up arguments; packsize */
    kiv_pushvalue(L, 2);
    int nargs = pushArgs(L, in);
    int packed = call(L, "pack", nargs + 1) == 1 ? kiv_gettop(L) : 0;
    kiv_pushvalue(L, 2);
    int sized = call(L, "packsize", 1);
    if (packed != 0) {
      if (sized == 1 && kiv_tointeger(L, -1) != (kiv_Integer)kiv_rawlen(L, packed)) abort();
      kiv_pushvalue(L, 2);
      kiv_pushvalue(L, packed);
      int nres = call(L, "unpack", 2);
      if (nres < 1 || kiv_tointeger(L, -1) != (kiv_Integer)kiv_rawlen(L, packed) + 1) abort();
    }
  }
  kiv_close(L);
  return 0;
}
