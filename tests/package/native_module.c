/* A native module for the package tests, built under several file names
** (cmod, a, sub/inner, v2-cmod, cmod-v2; see tests/package.cmake) so that
** every way require turns a module name into a file and an open function
** is tried.  Each open function returns a table naming itself and the two
** arguments require passed it (module name and file name). */
#include "kiv.h"
#include "kivaux.h"

#define EXPORT __attribute__((visibility("default")))

static int add(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_checkinteger(L, 1) + kivL_checkinteger(L, 2));
  return 1;
}

static int finalized = 0;

static int guard_gc(kiv_Thread *L) {
  (void)L;
  finalized++;
  return 0;
}

static int count_finalized(kiv_Thread *L) {
  kiv_pushinteger(L, finalized);
  return 1;
}

static int module(kiv_Thread *L, const char *opened) {
  kiv_createtable(L, 0, 6);
  kiv_pushstring(L, opened);
  kiv_setfield(L, -2, "opened");
  kiv_pushvalue(L, 1);
  kiv_setfield(L, -2, "name");
  kiv_pushvalue(L, 2);
  kiv_setfield(L, -2, "file");
  kiv_pushcfunction(L, add);
  kiv_setfield(L, -2, "add");
  kiv_pushcfunction(L, count_finalized);
  kiv_setfield(L, -2, "finalized");
  /* A userdata whose finalizer is code of this library.  Kept in the
  ** module, it is finalized when the state closes, which must happen
  ** before the library is unloaded. */
  kiv_newuserdata(L, 0);
  kiv_createtable(L, 0, 1);
  kiv_pushcfunction(L, guard_gc);
  kiv_setfield(L, -2, "__gc");
  kiv_setmetatable(L, -2);
  kiv_setfield(L, -2, "guard");
  return 1;
}

EXPORT int kivopen_cmod(kiv_Thread *L) { return module(L, "kivopen_cmod"); }
EXPORT int kivopen_a_b(kiv_Thread *L) { return module(L, "kivopen_a_b"); }
EXPORT int kivopen_sub_inner(kiv_Thread *L) { return module(L, "kivopen_sub_inner"); }

/* A fresh guard, to be dropped and collected while the library is loaded. */
EXPORT int kivopen_cmod_guard(kiv_Thread *L) {
  kiv_newuserdata(L, 0);
  kiv_createtable(L, 0, 1);
  kiv_pushcfunction(L, guard_gc);
  kiv_setfield(L, -2, "__gc");
  kiv_setmetatable(L, -2);
  return 1;
}
