// Running chunks through the public API for unit tests.
//
// runChunk loads a source chunk in a fresh state (or a given one), runs it in
// a protected call and returns its results as text, joined by ", ": nil,
// true/false, integers in decimal, floats with %.14g, strings as they are and
// other values by their type name.  A failure to load or run gives
// "error: " followed by the error message (or its type name when it is not a
// string).
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "support.h"

namespace chunk {

struct StringReader {
  const char *s;
  size_t len;
  bool done;
};

inline const char *readString(kiv_Thread *, void *ud, size_t *size) {
  StringReader *r = static_cast<StringReader *>(ud);
  if (r->done) {
    *size = 0;
    return nullptr;
  }
  r->done = true;
  *size = r->len;
  return r->s;
}

// Text of the value at idx (does not change the stack).
inline std::string valueText(kiv_Thread *L, int idx) {
  char buf[64];
  switch (kiv_type(L, idx)) {
    case KIV_TYPE_NIL: return "nil";
    case KIV_TYPE_BOOLEAN: return kiv_toboolean(L, idx) ? "true" : "false";
    case KIV_TYPE_NUMBER:
      if (kiv_isinteger(L, idx))
        snprintf(buf, sizeof buf, "%lld", (long long)kiv_tointegerx(L, idx, nullptr));
      else
        snprintf(buf, sizeof buf, "%.14g", (double)kiv_tonumberx(L, idx, nullptr));
      return buf;
    case KIV_TYPE_STRING: {
      size_t len;
      const char *s = kiv_tolstring(L, idx, &len);
      return std::string(s, len);
    }
    default: return kiv_typename(L, kiv_type(L, idx));
  }
}

// Loads source as chunk `name` (mode "t" unless given); returns the status
// and leaves the function or the error message on top.
inline int load(kiv_Thread *L, const char *source, const char *name = "=chunk",
                const char *mode = "t") {
  StringReader r{source, strlen(source), false};
  return kiv_load(L, readString, &r, name, mode);
}

// Loads and runs source in state L; returns results or "error: message".
// The stack of L is left as it was.
inline std::string run(kiv_Thread *L, const char *source, const char *name = "=chunk") {
  int base = kiv_gettop(L);
  int status = load(L, source, name);
  if (status == KIV_STATUS_OK) status = kiv_pcall(L, 0, KIV_MULTI_RESULTS, 0);
  std::string out;
  if (status != KIV_STATUS_OK) {
    out = "error: " + valueText(L, -1);
  } else {
    for (int i = base + 1; i <= kiv_gettop(L); i++) {
      if (i > base + 1) out += ", ";
      out += valueText(L, i);
    }
  }
  kiv_settop(L, base);
  return out;
}

// Same in a fresh state; setup (if given) prepares the state first.
inline std::string runChunk(const char *source, void (*setup)(kiv_Thread *) = nullptr) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  if (L == nullptr) return "error: no state";
  if (setup) setup(L);
  std::string out = run(L, source);
  kiv_close(L);
  return out;
}

}  // namespace chunk
