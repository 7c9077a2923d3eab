// Small C functions registered as globals for the call and debug tests, so
// that chunks can raise errors, make protected calls and set metatables
// without the standard libraries.
#pragma once
#include <string>

#include "chunk.h"

namespace helpers {

// error(v): raises v unchanged.
inline int t_error(kiv_Thread *L) {
  kiv_settop(L, 1);
  return kiv_error(L);
}

// pcall(f, ...): true and the results, or false and the error object.
inline int t_pcall(kiv_Thread *L) {
  int n = kiv_gettop(L);
  int st = kiv_pcall(L, n - 1, KIV_MULTI_RESULTS, 0);
  kiv_pushboolean(L, st == KIV_STATUS_OK);
  kiv_insert(L, 1);
  return kiv_gettop(L);
}

// xpcall(f, handler, ...): true and the results, or false, the handled error
// object and the status code.
inline int t_xpcall(kiv_Thread *L) {
  int n = kiv_gettop(L);
  kiv_pushvalue(L, 1); /* swap f and the handler */
  kiv_copy(L, 2, 1);
  kiv_replace(L, 2);
  int st = kiv_pcall(L, n - 2, KIV_MULTI_RESULTS, 1);
  kiv_pushboolean(L, st == KIV_STATUS_OK);
  kiv_replace(L, 1); /* the handler's slot */
  if (st != KIV_STATUS_OK) kiv_pushinteger(L, st);
  return kiv_gettop(L);
}

// setmetatable(t, mt): returns t.
inline int t_setmetatable(kiv_Thread *L) {
  kiv_settop(L, 2);
  kiv_setmetatable(L, 1);
  return 1;
}

// str(v): the text of v.
inline int t_str(kiv_Thread *L) {
  std::string s = chunk::valueText(L, 1);
  kiv_pushlstring(L, s.data(), s.size());
  return 1;
}

// three(): 1, 2, 3.
inline int t_three(kiv_Thread *L) {
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, 2);
  kiv_pushinteger(L, 3);
  return 3;
}

// nargs(...): the number of arguments.
inline int t_nargs(kiv_Thread *L) {
  kiv_pushinteger(L, kiv_gettop(L));
  return 1;
}

inline void open(kiv_Thread *L) {
  kiv_register(L, "error", t_error);
  kiv_register(L, "pcall", t_pcall);
  kiv_register(L, "xpcall", t_xpcall);
  kiv_register(L, "setmetatable", t_setmetatable);
  kiv_register(L, "str", t_str);
  kiv_register(L, "three", t_three);
  kiv_register(L, "nargs", t_nargs);
}

// A state with the helpers, closed at the end of the scope.
struct State {
  TestAlloc alloc;
  kiv_Thread *L;
  State() : L(newTestState(&alloc)) {
    if (L) open(L);
  }
  ~State() {
    if (L) kiv_close(L);
  }
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  std::string run(const char *src) { return chunk::run(L, src); }
};

struct Case {
  const char *name;
  const char *source;
  const char *expected;
};

}  // namespace helpers
