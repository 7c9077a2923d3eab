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

#include "state.h"
#include "string.h"
#include "table.h"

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

/* Keys that opening the libraries adds to the tables every state has:
** the base library's functions, "_G", "_VERSION" and the other modules'
** names in the global table (36 with the kiv program's "arg"); "_LOADED",
** "_PRELOAD", "_CLIBS" and the io library's three entries in the
** registry.  Only hints: a table that needs more grows as usual. */
constexpr unsigned int NGLOBALS = 40;
constexpr unsigned int NREGISTRY = 8;
/* The libraries intern about 200 names on top of the 50 or so strings of a
** new state: the string table would double at the 128th. */
constexpr int NSTRINGS = 256;
constexpr int NLIBS = (int)(sizeof(loadedlibs) / sizeof(loadedlibs[0])) - 1;

/* Gives a table whose hash part is still empty room for n keys, so that
** the libraries' keys go in without the table growing (and reinserting
** its keys) at every power of two.  The public API sizes a table only when
** it creates one, hence the internals here; a resize keeps every entry,
** so the table holds what the step-by-step growth would give, at the
** size that growth would reach.  Raises only memory errors (the table is
** then left as it was). */
static void reserve(kiv_Thread *L, TableObj *t, unsigned int n) {
  if (isdummy(t)) kivH_resize(L, t, kivH_realasize(t), n);
}

extern "C" void kivL_openlibs(kiv_Thread *L) {
  if (G(L)->stringTable.size < NSTRINGS) kivS_resize(L, NSTRINGS); /* may fail: then it grows later */
  TableObj *registry = hvalue(&G(L)->registry);
  reserve(L, registry, NREGISTRY);
  const TaggedValue *globals = &registry->array[KIV_RIDX_GLOBALS - 1];
  if (ttistable(globals)) reserve(L, hvalue(globals), NGLOBALS); /* a host may have replaced it */
  if (kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE) != KIV_TYPE_TABLE) {
    kiv_pop(L, 1);
    kiv_createtable(L, 0, NLIBS); /* what kivL_requiref would make, at its final size */
    kiv_pushvalue(L, -1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  }
  int loaded = kiv_gettop(L);
  for (const kivL_FuncEntry *lib = loadedlibs; lib->name != nullptr; lib++) {
    if (!kiv_toboolean(L, (kiv_getfield(L, loaded, lib->name), -1))) {
      kiv_pop(L, 1);
      kiv_pushcfunction(L, lib->func);
      kiv_pushstring(L, lib->name);
      kiv_call(L, 1, 1);
      kiv_pushvalue(L, -1);
      kiv_setfield(L, loaded, lib->name);
    }
    kiv_setglobal(L, lib->name);
  }
  kiv_pop(L, 1);
}
