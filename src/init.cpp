/*
** Opening the standard libraries.  Each library is required under its
** module name (stored in "_LOADED" and as a global); the base library
** comes first, the package library second so that every later module is
** already known to require.  A library already in "_LOADED" is not opened
** again, so a second call changes nothing.
*/
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

static const kivL_FuncEntry loadedlibs[] = {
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

extern "C" void kivL_openlibs(kiv_Thread *L) {
  for (const kivL_FuncEntry *lib = loadedlibs; lib->name != nullptr; lib++) {
    kivL_requiref(L, lib->name, lib->func, 1);
    kiv_pop(L, 1); /* the module */
  }
}
