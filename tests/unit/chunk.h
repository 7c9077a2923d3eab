// Running chunks through the public API for unit tests.  Shared by the
// interpreter tests (vm_test.cpp) and the tests of calls, closures and debug
// support (do, func and debug tests): change it compatibly.
//
// runChunk loads a source chunk in a fresh state (or a given one), runs it in
// a protected call and returns its results as text, joined by ", ": nil,
// true/false, integers in decimal, floats with %.14g (plus ".0" when the text
// would read as an integer, as the language prints them, so 3 and 3.0 differ),
// strings as they are and other values by their type name.  A failure to load
// or run gives "error: " followed by the error message (or its type name when
// it is not a string).
//
// chunk::helpers (pass it as the setup of runChunk, or call it on a state)
// registers a few tiny C functions as globals, for chunks that run before the
// base library exists:
//   setmetatable(v, mt) -> v   any value; for non-tables it sets the metatable
//                              shared by the value's type
//   getmetatable(v)     -> the metatable or nil
//   error(v)            raises v unchanged
//   pcall(f, ...)       -> true, results... | false, error object
//   select(n, ...)      -> the arguments from the n-th on; select('#', ...)
//                          counts them
//   type(v)             -> the type name
//   rawequal(a, b)      -> raw equality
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
      {
        snprintf(buf, sizeof buf, "%.14g", (double)kiv_tonumberx(L, idx, nullptr));
        if (strspn(buf, "-0123456789") == strlen(buf)) strcat(buf, ".0");
      }
      return buf;
    case KIV_TYPE_STRING: {
      size_t len;
      const char *s = kiv_tolstring(L, idx, &len);
      return std::string(s, len);
    }
    default: return kiv_typename(L, kiv_type(L, idx));
  }
}

namespace natives {
inline int setmetatable(kiv_Thread *L) {
  kiv_settop(L, 2);
  kiv_pushvalue(L, 1); /* v, mt, v */
  kiv_pushvalue(L, 2); /* v, mt, v, mt */
  kiv_setmetatable(L, 3);
  kiv_settop(L, 3);
  return 1;
}
inline int getmetatable(kiv_Thread *L) {
  if (!kiv_getmetatable(L, 1)) kiv_pushnil(L);
  return 1;
}
inline int error(kiv_Thread *L) {
  kiv_settop(L, 1);
  return kiv_error(L);
}
inline int pcall(kiv_Thread *L) {
  int nargs = kiv_gettop(L) - 1;
  int status = kiv_pcall(L, nargs, KIV_MULTI_RESULTS, 0);
  kiv_pushboolean(L, status == KIV_STATUS_OK);
  kiv_rotate(L, 1, 1); /* the flag goes first */
  return kiv_gettop(L);
}
inline int select(kiv_Thread *L) {
  int n = kiv_gettop(L);
  if (kiv_type(L, 1) == KIV_TYPE_STRING) { /* '#' */
    kiv_pushinteger(L, n - 1);
    return 1;
  }
  kiv_Integer i = kiv_tointegerx(L, 1, nullptr);
  if (i < 0) i = n + i;
  if (i < 1) i = 1;
  if (i >= n) return 0;
  return n - (int)i;
}
inline int type(kiv_Thread *L) {
  kiv_pushstring(L, kiv_typename(L, kiv_type(L, 1)));
  return 1;
}
inline int rawequal(kiv_Thread *L) {
  kiv_pushboolean(L, kiv_rawequal(L, 1, 2));
  return 1;
}
}  // namespace natives

inline void helpers(kiv_Thread *L) {
  struct {
    const char *name;
    kiv_CFunc f;
  } fns[] = {{"setmetatable", natives::setmetatable}, {"getmetatable", natives::getmetatable},
             {"error", natives::error},               {"pcall", natives::pcall},
             {"select", natives::select},             {"type", natives::type},
             {"rawequal", natives::rawequal}};
  for (auto &e : fns) {
    kiv_pushcclosure(L, e.f, 0);
    kiv_setglobal(L, e.name);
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
