/*
** Package library: modules.  require finds a loader for a module name by
** asking the searchers of package.searchers in turn (preloaded loaders,
** script files along package.path, native libraries along package.cpath
** and their root libraries), runs it once and keeps its result in
** package.loaded.  The search paths come from environment variables with
** the built-in defaults of kivconf.h.
**
** Native libraries need dynamic linking.  Built with KIV_POSIX they are
** opened with dlopen; otherwise the three loading operations are stubs
** that report that dynamic libraries are not enabled, so the native
** searchers find files but cannot open them.  Everything here goes through
** the public API and the auxiliary library.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#if defined(KIV_POSIX)
#include <dlfcn.h>
#endif

/* Registry key of the table of opened native libraries: path -> handle,
** and the handles again at 1..n in the order they were opened, so that
** they are closed in the reverse order. */
static const char CLIBS[] = "_CLIBS";

/* Marks of the path templates, as package.config lists them. */
#define KIV_PATH_SEP ";"
#define KIV_PATH_MARK "?"
#define KIV_EXEC_DIR "!"
#define KIV_IGMARK "-"

/* Environment variables of the search paths get this suffix first. */
#define KIV_VERSUFFIX "_" KIV_VERSION_MAJOR "_" KIV_VERSION_MINOR

/* Open functions of native modules are named KIV_POF + module name, with
** each '.' of the name turned into KIV_OFSEP. */
#define KIV_POF "kivopen_"
#define KIV_OFSEP "_"

/* Results of looking for a function in a native library. */
enum SearchStatus { SEARCH_OK = 0, SEARCH_ERR_LIB = 1, SEARCH_ERR_FUNC = 2 };

/* ---------------------------------------------------------------------- */
/* Dynamic-loading layer: load a library (with global symbols when asked),
** find a function in it, unload it.  Failures push a message and return
** null. */

#if defined(KIV_POSIX)

static void lsys_unloadlib(void *lib) { dlclose(lib); }

/* dlerror can come back empty when the failure left no text. */
static void pushdlerror(kiv_Thread *L) {
  const char *msg = dlerror();
  kiv_pushstring(L, msg != nullptr ? msg : "dynamic library error");
}

static void *lsys_load(kiv_Thread *L, const char *path, int seeglb) {
  void *lib = dlopen(path, RTLD_NOW | (seeglb ? RTLD_GLOBAL : RTLD_LOCAL));
  if (lib == nullptr) pushdlerror(L);
  return lib;
}

static kiv_CFunc lsys_sym(kiv_Thread *L, void *lib, const char *sym) {
  dlerror(); /* clear an old message */
  kiv_CFunc f = reinterpret_cast<kiv_CFunc>(dlsym(lib, sym));
  if (f == nullptr) pushdlerror(L);
  return f;
}

#else

#define DLMSG "dynamic libraries not enabled; check your Kiv installation"

static void lsys_unloadlib(void *lib) { (void)lib; }

static void *lsys_load(kiv_Thread *L, const char *path, int seeglb) {
  (void)path;
  (void)seeglb;
  kiv_pushliteral(L, DLMSG);
  return nullptr;
}

static kiv_CFunc lsys_sym(kiv_Thread *L, void *lib, const char *sym) {
  (void)lib;
  (void)sym;
  kiv_pushliteral(L, DLMSG);
  return nullptr;
}

#endif

/* ---------------------------------------------------------------------- */
/* Opened native libraries. */

/* The handle of the library already opened from path, or null. */
static void *checkclib(kiv_Thread *L, const char *path) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, CLIBS);
  kiv_getfield(L, -1, path);
  void *plib = kiv_touserdata(L, -1);
  kiv_pop(L, 2);
  return plib;
}

/* Opens the library at path and records its handle under the path and at
** the next integer key.  Both entries are made first, holding false (no
** handle, for checkclib and gctm alike): once the library is open,
** filling them in allocates nothing, so a memory error cannot lose the
** handle and leave the library open for ever.  On failure pushes the
** message, removes the entries and returns null. */
static void *openclib(kiv_Thread *L, const char *path, int seeglb) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, CLIBS);
  kiv_pushstring(L, path); /* the key, kept: a long string is not interned */
  kiv_Integer n = (kiv_Integer)kiv_rawlen(L, -2) + 1;
  kiv_pushvalue(L, -1);
  kiv_pushboolean(L, 0);
  kiv_rawset(L, -4);
  kiv_pushboolean(L, 0);
  kiv_rawseti(L, -3, n);
  void *plib = lsys_load(L, path, seeglb);
  if (plib == nullptr) { /* the message is at the top */
    kiv_pushvalue(L, -2);
    kiv_pushnil(L);
    kiv_rawset(L, -5);
    kiv_pushnil(L);
    kiv_rawseti(L, -4, n);
    kiv_replace(L, -3); /* the message replaces the table */
    kiv_pop(L, 1);      /* the key */
    return nullptr;
  }
  kiv_pushlightuserdata(L, plib);
  kiv_rawset(L, -3); /* (the key is still there: no allocation) */
  kiv_pushlightuserdata(L, plib);
  kiv_rawseti(L, -2, n);
  kiv_pop(L, 1);
  return plib;
}

/* "__gc" of the _CLIBS table: closes the libraries, last opened first. */
static int gctm(kiv_Thread *L) {
  for (kiv_Integer n = (kiv_Integer)kiv_rawlen(L, 1); n >= 1; n--) {
    kiv_rawgeti(L, 1, n);
    lsys_unloadlib(kiv_touserdata(L, -1));
    kiv_pop(L, 1);
  }
  return 0;
}

/* Pushes the C function sym of the library at path (opening the library
** when needed), or true when sym is "*", which only opens the library and
** makes its symbols global.  On failure pushes a message and returns the
** kind of failure. */
static int lookforfunc(kiv_Thread *L, const char *path, const char *sym) {
  void *reg = checkclib(L, path);
  if (reg == nullptr) {
    reg = openclib(L, path, *sym == '*');
    if (reg == nullptr) return SEARCH_ERR_LIB;
  }
  if (*sym == '*') {
    kiv_pushboolean(L, 1);
    return SEARCH_OK;
  }
  kiv_CFunc f = lsys_sym(L, reg, sym);
  if (f == nullptr) return SEARCH_ERR_FUNC;
  kiv_pushcfunction(L, f);
  return SEARCH_OK;
}

/* package.loadlib(path, funcname): the function, or fail, a message and
** "absent" (the library cannot be opened) or "init" (no such function). */
static int ll_loadlib(kiv_Thread *L) {
  const char *path = kivL_checkstring(L, 1);
  const char *init = kivL_checkstring(L, 2);
  int stat = lookforfunc(L, path, init);
  if (stat == SEARCH_OK) return 1;
  kivL_pushfail(L);
  kiv_insert(L, -2);
  kiv_pushstring(L, (stat == SEARCH_ERR_LIB) ? "absent" : "init");
  return 3;
}

/* ---------------------------------------------------------------------- */
/* Searching the path templates. */

static bool readable(const char *filename) {
  FILE *f = fopen(filename, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

/* Next file name of a template list being walked in place: each entry is
** cut off with a zero byte, and the separator is put back when the walk
** moves on.  Returns null at the end. */
static const char *getnextfilename(char **path, char *end) {
  char *name = *path;
  if (name == end) return nullptr;
  if (*name == '\0') { /* the separator cut off by the previous call */
    *name = *KIV_PATH_SEP;
    name++;
  }
  char *sep = strchr(name, *KIV_PATH_SEP);
  if (sep == nullptr) sep = end;
  *sep = '\0';
  *path = sep;
  return name;
}

/* Pushes the message of a failed search: one "no file" line per entry. */
static void pusherrornotfound(kiv_Thread *L, const char *path) {
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  kivL_addstring(&b, "no file '");
  kivL_addgsub(&b, path, KIV_PATH_SEP, "'\n\tno file '");
  kivL_addstring(&b, "'");
  kivL_pushresult(&b);
}

/* The first readable file of the templates in path for name (with each sep
** in name turned into dirsep), pushed and returned; or null with the
** message of pusherrornotfound pushed.  Leaves working values below the
** result. */
static const char *searchpath(kiv_Thread *L, const char *name, const char *path, const char *sep,
                              const char *dirsep) {
  if (*sep != '\0' && strchr(name, *sep) != nullptr) name = kivL_gsub(L, name, sep, dirsep);
  kivL_StrBuf buff;
  kivL_buffinit(L, &buff);
  kivL_addgsub(&buff, path, KIV_PATH_MARK, name);
  kivL_appendbyte(&buff, '\0');
  char *pathname = kivL_buffaddr(&buff);
  char *endpathname = pathname + kivL_bufflen(&buff) - 1;
  const char *filename;
  while ((filename = getnextfilename(&pathname, endpathname)) != nullptr) {
    if (readable(filename)) return kiv_pushstring(L, filename);
  }
  kivL_pushresult(&buff); /* the template list, with its separators back */
  pusherrornotfound(L, kiv_tostring(L, -1));
  return nullptr;
}

/* package.searchpath(name, path [, sep [, rep]]): the file name, or fail
** and the list of files tried. */
static int ll_searchpath(kiv_Thread *L) {
  /* the arguments are checked in order, so the first bad one is reported */
  const char *name = kivL_checkstring(L, 1);
  const char *path = kivL_checkstring(L, 2);
  const char *sep = kivL_optstring(L, 3, ".");
  const char *rep = kivL_optstring(L, 4, KIV_DIRSEP);
  const char *f = searchpath(L, name, path, sep, rep);
  if (f != nullptr) return 1;
  kivL_pushfail(L);
  kiv_insert(L, -2);
  return 2;
}

/* Searches the path in package[pname] (which must be a string) for a
** module name. */
static const char *findfile(kiv_Thread *L, const char *name, const char *pname,
                            const char *dirsep) {
  kiv_getfield(L, kiv_upvalueindex(1), pname);
  const char *path = kiv_tostring(L, -1);
  if (path == nullptr) kivL_error(L, "'package.%s' must be a string", pname);
  return searchpath(L, name, path, ".", dirsep);
}

/* A searcher's result once the file is found: the loader (already pushed)
** and the file name, or the error for a file that does not load. */
static int checkload(kiv_Thread *L, bool ok, const char *filename) {
  if (ok) {
    kiv_pushstring(L, filename);
    return 2;
  }
  return kivL_error(L, "error loading module '%s' from file '%s':\n\t%s", kiv_tostring(L, 1),
                    filename, kiv_tostring(L, -1));
}

/* ---------------------------------------------------------------------- */
/* The searchers.  Each gets the module name and returns a loader and its
** extra value, a message saying why it found nothing, or nothing. */

/* Loaders stored in package.preload. */
static int searcher_preload(kiv_Thread *L) {
  const char *name = kivL_checkstring(L, 1);
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_PRELOAD_TABLE);
  if (kiv_getfield(L, -1, name) == KIV_TYPE_NIL) {
    kiv_pushfstring(L, "no field package.preload['%s']", name);
    return 1;
  }
  kiv_pushliteral(L, ":preload:");
  return 2;
}

/* Script files along package.path. */
static int searcher_Kiv(kiv_Thread *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *filename = findfile(L, name, "path", KIV_DIRSEP);
  if (filename == nullptr) return 1; /* the search message */
  return checkload(L, kivL_loadfilex(L, filename, nullptr) == KIV_STATUS_OK, filename);
}

/* Pushes the open function of module modname from the library filename:
** kivopen_ followed by the name with each '.' turned into '_'.  A name
** with a '-' first tries the part before it (so several versions of one
** module can share a name's start), then the part after it. */
static int loadfunc(kiv_Thread *L, const char *filename, const char *modname) {
  modname = kivL_gsub(L, modname, ".", KIV_OFSEP);
  const char *mark = strchr(modname, *KIV_IGMARK);
  if (mark != nullptr) {
    const char *openfunc = kiv_pushlstring(L, modname, (size_t)(mark - modname));
    openfunc = kiv_pushfstring(L, KIV_POF "%s", openfunc);
    int stat = lookforfunc(L, filename, openfunc);
    if (stat != SEARCH_ERR_FUNC) return stat;
    modname = mark + 1; /* the library loads but has no such function */
  }
  const char *openfunc = kiv_pushfstring(L, KIV_POF "%s", modname);
  return lookforfunc(L, filename, openfunc);
}

/* Native libraries along package.cpath. */
static int searcher_C(kiv_Thread *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *filename = findfile(L, name, "cpath", KIV_DIRSEP);
  if (filename == nullptr) return 1; /* the search message */
  return checkload(L, loadfunc(L, filename, name) == SEARCH_OK, filename);
}

/* For a name a.b.c: the library of the root a along package.cpath, asked
** for the open function of the whole name. */
static int searcher_Croot(kiv_Thread *L) {
  const char *name = kivL_checkstring(L, 1);
  const char *p = strchr(name, '.');
  if (p == nullptr) return 0; /* not a submodule */
  kiv_pushlstring(L, name, (size_t)(p - name));
  const char *filename = findfile(L, kiv_tostring(L, -1), "cpath", KIV_DIRSEP);
  if (filename == nullptr) return 1; /* the search message */
  int stat = loadfunc(L, filename, name);
  if (stat == SEARCH_ERR_LIB) return checkload(L, false, filename);
  if (stat == SEARCH_ERR_FUNC) {
    kiv_pushfstring(L, "no module '%s' in file '%s'", name, filename);
    return 1;
  }
  kiv_pushstring(L, filename);
  return 2;
}

/* ---------------------------------------------------------------------- */
/* require. */

/* Asks the searchers in turn; leaves the loader and its extra value at the
** top, or raises with every searcher's message. */
static void findloader(kiv_Thread *L, const char *name) {
  if (kiv_getfield(L, kiv_upvalueindex(1), "searchers") != KIV_TYPE_TABLE)
    kivL_error(L, "'package.searchers' must be a table");
  int searchers = kiv_gettop(L);
  kivL_StrBuf msg;
  kivL_buffinit(L, &msg);
  for (kiv_Integer i = 1;; i++) {
    kivL_addstring(&msg, "\n\t"); /* each message on a line of its own */
    if (kiv_rawgeti(L, searchers, i) == KIV_TYPE_NIL) { /* no more searchers */
      kiv_pop(L, 1);
      kivL_unwrite(&msg, 2); /* the last "\n\t" */
      kivL_pushresult(&msg);
      kivL_error(L, "module '%s' not found:%s", name, kiv_tostring(L, -1));
    }
    kiv_pushstring(L, name);
    kiv_call(L, 1, 2);
    if (kiv_isfunction(L, -2)) return; /* found a loader */
    if (kiv_isstring(L, -2)) { /* the searcher says why it found nothing */
      kiv_pop(L, 1);
      kivL_addvalue(&msg);
    } else { /* nothing to say */
      kiv_pop(L, 2);
      kivL_unwrite(&msg, 2);
    }
  }
}

/* require(name): the module's value, from package.loaded or from running
** its loader once, and the loader's extra value.  A loader that raises an
** error leaves nothing in package.loaded, so a later require tries again. */
static int ll_require(kiv_Thread *L) {
  const char *name = kivL_checkstring(L, 1);
  kiv_settop(L, 1);
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE); /* 2: package.loaded */
  kiv_getfield(L, 2, name);
  if (kiv_toboolean(L, -1)) return 1; /* already loaded */
  kiv_pop(L, 1);
  findloader(L, name);
  kiv_rotate(L, -2, 1); /* extra value below the loader */
  kiv_pushvalue(L, 1);  /* name */
  kiv_pushvalue(L, -3); /* extra value */
  kiv_call(L, 2, 1);    /* loader(name, extra) */
  if (!kiv_isnil(L, -1)) {
    kiv_setfield(L, 2, name); /* package.loaded[name] = result */
  } else {
    kiv_pop(L, 1);
  }
  if (kiv_getfield(L, 2, name) == KIV_TYPE_NIL) { /* nothing stored: true */
    kiv_pushboolean(L, 1);
    kiv_copy(L, -1, -2);
    kiv_setfield(L, 2, name);
  }
  kiv_rotate(L, -2, 1); /* the module, then the extra value */
  return 2;
}

/* ---------------------------------------------------------------------- */
/* Opening. */

/* Is "KIV_NOENV" true in the registry (set by hosts that ignore the
** environment)? */
static bool noenv(kiv_Thread *L) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, "KIV_NOENV");
  bool b = kiv_toboolean(L, -1);
  kiv_pop(L, 1);
  return b;
}

/* package[fieldname] = the value of the environment variable envname (its
** versioned form first), with its first ";;" replaced by the default; the
** default alone when neither is set or the environment is ignored. */
static void setpath(kiv_Thread *L, const char *fieldname, const char *envname, const char *dft) {
  const char *nver = kiv_pushfstring(L, "%s%s", envname, KIV_VERSUFFIX);
  const char *path = getenv(nver);
  if (path == nullptr) path = getenv(envname);
  const char *dftmark;
  if (path == nullptr || noenv(L)) {
    kiv_pushstring(L, dft);
  } else if ((dftmark = strstr(path, KIV_PATH_SEP KIV_PATH_SEP)) == nullptr) {
    kiv_pushstring(L, path);
  } else {
    const char *end = path + strlen(path);
    kivL_StrBuf b;
    kivL_buffinit(L, &b);
    if (path < dftmark) { /* a prefix before the ";;" */
      kivL_addlstring(&b, path, (size_t)(dftmark - path));
      kivL_appendbyte(&b, *KIV_PATH_SEP);
    }
    kivL_addstring(&b, dft);
    if (dftmark + 2 < end) { /* a suffix after it */
      kivL_appendbyte(&b, *KIV_PATH_SEP);
      kivL_addlstring(&b, dftmark + 2, (size_t)(end - (dftmark + 2)));
    }
    kivL_pushresult(&b);
  }
  kiv_setfield(L, -3, fieldname);
  kiv_pop(L, 1); /* the versioned name */
}

static const kivL_FuncEntry pk_funcs[] = {
    {"loadlib", ll_loadlib},
    {"searchpath", ll_searchpath},
    /* placeholders */
    {"preload", nullptr},
    {"cpath", nullptr},
    {"path", nullptr},
    {"searchers", nullptr},
    {"loaded", nullptr},
    {nullptr, nullptr}};

static const kivL_FuncEntry ll_funcs[] = {{"require", ll_require}, {nullptr, nullptr}};

/* package.searchers, each searcher with the package table as upvalue. */
static void createsearcherstable(kiv_Thread *L) {
  static const kiv_CFunc searchers[] = {searcher_preload, searcher_Kiv, searcher_C,
                                        searcher_Croot};
  const int n = (int)(sizeof(searchers) / sizeof(searchers[0]));
  kiv_createtable(L, n, 0);
  for (int i = 0; i < n; i++) {
    kiv_pushvalue(L, -2); /* the package table */
    kiv_pushcclosure(L, searchers[i], 1);
    kiv_rawseti(L, -2, i + 1);
  }
  kiv_setfield(L, -2, "searchers");
}

/* The _CLIBS table, whose finalizer closes the libraries when the state
** closes.  It is made before anything else of the library so that it is
** finalized after the objects made later, which may use the libraries'
** functions in their own finalizers. */
static void createclibstable(kiv_Thread *L) {
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, CLIBS);
  kiv_createtable(L, 0, 1);
  kiv_pushcfunction(L, gctm);
  kiv_setfield(L, -2, "__gc");
  kiv_setmetatable(L, -2);
  kiv_pop(L, 1);
}

extern "C" int kivopen_package(kiv_Thread *L) {
  createclibstable(L);
  kivL_newlib(L, pk_funcs);
  createsearcherstable(L);
  setpath(L, "path", "KIV_PATH", KIV_PATH_DEFAULT);
  setpath(L, "cpath", "KIV_CPATH", KIV_CPATH_DEFAULT);
  kiv_pushliteral(L, KIV_DIRSEP "\n" KIV_PATH_SEP "\n" KIV_PATH_MARK "\n" KIV_EXEC_DIR
                     "\n" KIV_IGMARK "\n");
  kiv_setfield(L, -2, "config");
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_setfield(L, -2, "loaded");
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_PRELOAD_TABLE);
  kiv_setfield(L, -2, "preload");
  kiv_pushglobaltable(L);
  kiv_pushvalue(L, -2); /* the package table, as require's upvalue */
  kivL_setfuncs(L, ll_funcs, 1);
  kiv_pop(L, 1); /* the global table */
  return 1;
}
