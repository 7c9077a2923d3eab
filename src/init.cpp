/*
** Opening the standard libraries.  Each library is required under its
** module name (stored in "_LOADED" and as a global); the base library
** comes first, the package library second so that every later module is
** already known to require.
*/
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

/* Libraries still being brought up may be missing from a build: their
** openers are weak references, declared here rather than in kivlibs.h
** (which declares only what exists), and a missing one is skipped. */
extern "C" {
int kivopen_debug(kiv_Thread *L);
#pragma weak kivopen_debug
}

namespace {
struct LibEntry {
  const char *name;
  kiv_CFunc open;
};
}  // namespace

extern "C" void kivL_openlibs(kiv_Thread *L) {
  const LibEntry loadedlibs[] = {
      {KIV_GNAME, kivopen_base},
      {KIV_LOADLIBNAME, kivopen_package},
      {KIV_COLIBNAME, kivopen_coroutine},
      {KIV_TABLIBNAME, kivopen_table},
      {KIV_IOLIBNAME, kivopen_io},
      {KIV_OSLIBNAME, kivopen_os},
      {KIV_STRLIBNAME, kivopen_string},
      {KIV_MATHLIBNAME, kivopen_math},
      {KIV_UTF8LIBNAME, kivopen_utf8},
      {KIV_DBLIBNAME, kivopen_debug},
      {nullptr, nullptr}};
  for (const LibEntry *lib = loadedlibs; lib->name != nullptr; lib++) {
    if (lib->open == nullptr) continue; /* not in this build */
    kivL_requiref(L, lib->name, lib->open, 1);
    kiv_pop(L, 1); /* the module */
  }
}
