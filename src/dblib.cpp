/*
** Debug library: the debug interface of the core (activation records,
** locals, upvalues, hooks, tracebacks) and a few raw operations of the API
** (metatables, user values, the registry) made available to scripts, plus
** an interactive command loop.
**
** Most functions take an optional thread as their first argument and then
** work on that thread's stack.  Values pass between the two stacks with
** kiv_xmove, always after checking that the other thread has room, and
** nothing is left behind on the other thread when an error is raised.
** Everything here goes through the public API and the auxiliary library.
*/
#include <climits>
#include <cstdio>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

/* Registry key of the table mapping each thread to its script hook. */
static const char HOOKKEY[] = "_HOOKKEY";

/* Room for a command line of the interactive loop (and its newline). */
constexpr int DEBUG_LINE_SIZE = 250;

/* Raises "stack overflow" when L1 is another thread that cannot take n more
** values (a coroutine killed by an error keeps its last frame full). */
static void checkstack(kiv_Thread *L, kiv_Thread *L1, int n) {
  if (L != L1 && !kiv_checkstack(L1, n)) kivL_error(L, "stack overflow");
}

/* The target thread: argument 1 when it is a thread (the other arguments
** then start at 2, *arg = 1), else the running thread (*arg = 0). */
static kiv_Thread *getthread(kiv_Thread *L, int *arg) {
  if (kiv_isthread(L, 1)) {
    *arg = 1;
    return kiv_tothread(L, 1);
  }
  *arg = 0;
  return L;
}

/* An integer argument as an int.  Levels, local numbers, upvalue indices
** and counts beyond the range of int name nothing that exists, so they are
** saturated instead of wrapped (2^32 + 1 must not become 1). */
static int clampint(kiv_Integer v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

static int checkint(kiv_Thread *L, int arg) { return clampint(kivL_checkinteger(L, arg)); }

static int optint(kiv_Thread *L, int arg, int def) {
  return clampint(kivL_optinteger(L, arg, def));
}

/* ---------------------------------------------------------------------- */
/* User values, metatables, the registry.                                 */

static int db_getuservalue(kiv_Thread *L) {
  int n = optint(L, 2, 1);
  if (kiv_type(L, 1) != KIV_TYPE_USERDATA) {
    kivL_pushfail(L);
    return 1;
  }
  if (kiv_getiuservalue(L, 1, n) != KIV_TYPE_NONE) {
    kiv_pushboolean(L, 1);
    return 2;
  }
  return 1; /* no such user value: just the nil */
}

static int db_setuservalue(kiv_Thread *L) {
  int n = optint(L, 3, 1);
  kivL_checktype(L, 1, KIV_TYPE_USERDATA);
  kivL_checkany(L, 2);
  kiv_settop(L, 2);
  if (!kiv_setiuservalue(L, 1, n)) kivL_pushfail(L);
  return 1; /* the userdata, or fail */
}

static int db_getregistry(kiv_Thread *L) {
  kiv_pushvalue(L, KIV_REGISTRY_INDEX);
  return 1;
}

static int db_getmetatable(kiv_Thread *L) {
  kivL_checkany(L, 1);
  if (!kiv_getmetatable(L, 1)) kivL_pushfail(L);
  return 1;
}

static int db_setmetatable(kiv_Thread *L) {
  int t = kiv_type(L, 2);
  kivL_argexpected(L, t == KIV_TYPE_NIL || t == KIV_TYPE_TABLE, 2, "nil or table");
  kiv_settop(L, 2);
  kiv_setmetatable(L, 1);
  return 1; /* the value */
}

/* ---------------------------------------------------------------------- */
/* Upvalues.                                                              */

/* getupvalue (get = 1) or setupvalue (get = 0) of upvalue n of function 1;
** the value to set is argument 3. */
static int auxupvalue(kiv_Thread *L, int get) {
  int n = checkint(L, 2);
  kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
  const char *name = get ? kiv_getupvalue(L, 1, n) : kiv_setupvalue(L, 1, n);
  if (name == nullptr) return 0;
  kiv_pushstring(L, name);
  kiv_insert(L, -(get + 1)); /* the name goes before the value (get) */
  return get + 1;
}

static int db_getupvalue(kiv_Thread *L) { return auxupvalue(L, 1); }

/* The upvalues of a C function are its private state (a coroutine, a
** parser's userdata...), read back without checks: a script may look at
** them but not replace them, so setting one sets nothing, as for an upvalue
** that does not exist. */
static int db_setupvalue(kiv_Thread *L) {
  kivL_checkany(L, 3);
  kiv_settop(L, 3); /* the value set is argument 3, not a later one */
  if (kiv_iscfunction(L, 1)) {
    kivL_checkinteger(L, 2); /* the arguments are still checked */
    return 0;
  }
  return auxupvalue(L, 0);
}

/* The identity of upvalue argnup of function argf, or null.  With pnup,
** a missing upvalue is the argument error "invalid upvalue index" and the
** index is stored there. */
static void *checkupval(kiv_Thread *L, int argf, int argnup, int *pnup) {
  int nup = checkint(L, argnup);
  kivL_checktype(L, argf, KIV_TYPE_FUNCTION);
  void *id = kiv_upvalueid(L, argf, nup);
  if (pnup != nullptr) {
    kivL_argcheck(L, id != nullptr, argnup, "invalid upvalue index");
    *pnup = nup;
  }
  return id;
}

static int db_upvalueid(kiv_Thread *L) {
  void *id = checkupval(L, 1, 2, nullptr);
  if (id != nullptr)
    kiv_pushlightuserdata(L, id);
  else
    kivL_pushfail(L);
  return 1;
}

static int db_upvaluejoin(kiv_Thread *L) {
  int n1, n2;
  checkupval(L, 1, 2, &n1);
  checkupval(L, 3, 4, &n2);
  kivL_argcheck(L, !kiv_iscfunction(L, 1), 1, "Kiv function expected");
  kivL_argcheck(L, !kiv_iscfunction(L, 3), 3, "Kiv function expected");
  kiv_upvaluejoin(L, 1, n1, 3, n2);
  return 0;
}

/* ---------------------------------------------------------------------- */
/* Hooks.                                                                 */

/* Names of the hook events, indexed by the event code. */
static const char *const hooknames[] = {"call", "return", "line", "count", "tail call"};

/* Pushes the hook table, or nothing and returns 0 when the registry holds
** no table under HOOKKEY (a script may have replaced it). */
static int gethooktable(kiv_Thread *L) {
  if (kiv_getfield(L, KIV_REGISTRY_INDEX, HOOKKEY) == KIV_TYPE_TABLE) return 1;
  kiv_pop(L, 1);
  return 0;
}

/* The C hook behind every script hook: calls the running thread's entry
** of the hook table with the event name and the line (nil for events
** without one).  The hook machinery restores the stack afterwards. */
static void hookf(kiv_Thread *L, kiv_DebugInfo *ar) {
  if (!gethooktable(L)) return;
  kiv_pushthread(L);
  if (kiv_rawget(L, -2) == KIV_TYPE_FUNCTION) {
    kiv_pushstring(L, hooknames[ar->event]);
    if (ar->currentline >= 0)
      kiv_pushinteger(L, ar->currentline);
    else
      kiv_pushnil(L);
    kiv_call(L, 2, 0);
  }
}

static int makemask(const char *smask, int count) {
  int mask = 0;
  if (strchr(smask, 'c')) mask |= KIV_MASK_CALL;
  if (strchr(smask, 'r')) mask |= KIV_MASK_RET;
  if (strchr(smask, 'l')) mask |= KIV_MASK_LINE;
  if (count > 0) mask |= KIV_MASK_COUNT;
  return mask;
}

/* The mask letters of mask in the order c, r, l, written into smask. */
static char *unmakemask(int mask, char *smask) {
  int i = 0;
  if (mask & KIV_MASK_CALL) smask[i++] = 'c';
  if (mask & KIV_MASK_RET) smask[i++] = 'r';
  if (mask & KIV_MASK_LINE) smask[i++] = 'l';
  smask[i] = '\0';
  return smask;
}

static int db_gethook(kiv_Thread *L) {
  int arg;
  kiv_Thread *L1 = getthread(L, &arg);
  char buff[5];
  int mask = kiv_gethookmask(L1);
  kiv_HookFn hook = kiv_gethook(L1);
  if (hook == nullptr) {
    kivL_pushfail(L);
    return 1;
  }
  if (hook != hookf) {
    kiv_pushliteral(L, "external hook");
  } else if (gethooktable(L)) {
    checkstack(L, L1, 1);
    kiv_pushthread(L1);
    kiv_xmove(L1, L, 1);
    kiv_rawget(L, -2); /* the script hook of L1 */
    kiv_remove(L, -2);
  } else {
    kiv_pushnil(L); /* the table is gone: no script hook is known */
  }
  kiv_pushstring(L, unmakemask(mask, buff));
  kiv_pushinteger(L, kiv_gethookcount(L1));
  return 3;
}

static int db_sethook(kiv_Thread *L) {
  int arg, mask, count;
  kiv_HookFn func;
  kiv_Thread *L1 = getthread(L, &arg);
  if (kiv_isnoneornil(L, arg + 1)) { /* hooks off */
    kiv_settop(L, arg + 1);
    func = nullptr;
    mask = 0;
    count = 0;
  } else {
    const char *smask = kivL_checkstring(L, arg + 2);
    kivL_checktype(L, arg + 1, KIV_TYPE_FUNCTION);
    count = optint(L, arg + 3, 0);
    func = hookf;
    mask = makemask(smask, count);
  }
  if (!gethooktable(L)) {
    /* a new table: weak keys, so that a hook does not keep its thread;
    ** registered once complete, so that a memory error on the way
    ** cannot leave a table that keeps every hooked thread alive */
    kiv_createtable(L, 0, 2);
    kiv_pushliteral(L, "k");
    kiv_setfield(L, -2, "__mode");
    kiv_pushvalue(L, -1);
    kiv_setmetatable(L, -2); /* the table is its own metatable */
    kiv_pushvalue(L, -1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, HOOKKEY);
  }
  checkstack(L, L1, 1);
  kiv_pushthread(L1);
  kiv_xmove(L1, L, 1);
  kiv_pushvalue(L, arg + 1);
  kiv_rawset(L, -3); /* hooktable[L1] = the function (or nil) */
  kiv_sethook(L1, func, mask, count);
  return 0;
}

/* ---------------------------------------------------------------------- */
/* Activation records and locals.                                         */

static void settabss(kiv_Thread *L, const char *k, const char *v) {
  kiv_pushstring(L, v);
  kiv_setfield(L, -2, k);
}

static void settabsi(kiv_Thread *L, const char *k, int v) {
  kiv_pushinteger(L, v);
  kiv_setfield(L, -2, k);
}

static void settabsb(kiv_Thread *L, const char *k, int v) {
  kiv_pushboolean(L, v);
  kiv_setfield(L, -2, k);
}

/* Stores the value just under the table at the top (one that kiv_getinfo
** pushed) as field fname of the table. */
static void treatstackoption(kiv_Thread *L, const char *fname) {
  kiv_rotate(L, -2, 1); /* the value over the table */
  kiv_setfield(L, -2, fname);
}

/*
** Nothing here may allocate on another thread L1: L1 is not running, so a
** memory error raised there would find no recovery point in it, kill it
** and jump to the main thread's, past the running coroutine.  Option 'L'
** makes a table, so it is never asked of L1: information about a
** function is taken on L (it does not depend on the thread), and for a
** level of L1 the function comes from L1 ('f') and its lines from L.
** What L1 pushes is moved to L at once.
*/
static int db_getinfo(kiv_Thread *L) {
  kiv_DebugInfo ar;
  int arg;
  kiv_Thread *L1 = getthread(L, &arg);
  const char *options = kivL_optstring(L, arg + 2, "flnSrtu");
  checkstack(L, L1, 3);
  kivL_argcheck(L, options[0] != '>', arg + 2, "invalid option '>'");
  bool wantf = strchr(options, 'f') != nullptr;
  bool wantlines = strchr(options, 'L') != nullptr;
  const char *asked = options; /* what L1 is asked for */
  if (kiv_isfunction(L, arg + 1)) { /* information about a function */
    L1 = L;
    asked = kiv_pushfstring(L, ">%s", options);
    kiv_pushvalue(L, arg + 1);
  } else if (!kiv_getstack(L1, checkint(L, arg + 1), &ar)) {
    kivL_pushfail(L); /* no such level */
    return 1;
  } else if (L1 != L && wantlines) {
    /* (with 'f' first: removing 'L' must not make a '>' the first option) */
    asked = kiv_pushfstring(L, "f%s", kivL_gsub(L, options, "L", ""));
  }
  int top1 = kiv_gettop(L1);
  if (!kiv_getinfo(L1, asked, &ar)) {
    if (L1 != L) kiv_settop(L1, top1); /* drop what it pushed there */
    return kivL_argerror(L, arg + 2, "invalid option");
  }
  if (L1 != L) {
    kiv_xmove(L1, L, kiv_gettop(L1) - top1);
    if (wantlines) { /* the lines of the function L1 gave */
      kiv_DebugInfo far;
      if (wantf) kiv_pushvalue(L, -1);
      kiv_getinfo(L, ">L", &far);
    }
  }
  kiv_newtable(L);
  if (strchr(options, 'S')) {
    kiv_pushlstring(L, ar.source, ar.srclen);
    kiv_setfield(L, -2, "source");
    settabss(L, "short_src", ar.short_src);
    settabsi(L, "linedefined", ar.linedefined);
    settabsi(L, "lastlinedefined", ar.lastlinedefined);
    settabss(L, "what", ar.what);
  }
  if (strchr(options, 'l')) settabsi(L, "currentline", ar.currentline);
  if (strchr(options, 'u')) {
    settabsi(L, "nups", ar.nups);
    settabsi(L, "nparams", ar.nparams);
    settabsb(L, "isvararg", ar.isvararg);
  }
  if (strchr(options, 'n')) {
    settabss(L, "name", ar.name); /* a null name leaves the field out */
    settabss(L, "namewhat", ar.namewhat);
  }
  if (strchr(options, 'r')) {
    settabsi(L, "ftransfer", ar.ftransfer);
    settabsi(L, "ntransfer", ar.ntransfer);
  }
  if (strchr(options, 't')) settabsb(L, "istailcall", ar.istailcall);
  /* the table of lines was pushed after the function */
  if (wantlines) treatstackoption(L, "activelines");
  if (wantf) treatstackoption(L, "func");
  return 1;
}

static int db_getlocal(kiv_Thread *L) {
  int arg;
  kiv_Thread *L1 = getthread(L, &arg);
  int nvar = checkint(L, arg + 2);
  if (kiv_isfunction(L, arg + 1)) { /* a parameter of a function */
    kiv_pushvalue(L, arg + 1);
    kiv_pushstring(L, kiv_getlocal(L, nullptr, nvar));
    return 1;
  }
  kiv_DebugInfo ar;
  int level = checkint(L, arg + 1);
  if (!kiv_getstack(L1, level, &ar)) return kivL_argerror(L, arg + 1, "level out of range");
  checkstack(L, L1, 1);
  const char *name = kiv_getlocal(L1, &ar, nvar);
  if (name == nullptr) {
    kivL_pushfail(L);
    return 1;
  }
  kiv_xmove(L1, L, 1); /* the value */
  kiv_pushstring(L, name);
  kiv_rotate(L, -2, 1); /* name, value */
  return 2;
}

/* Sets local n of a level.  The slots of a C function hold what it checked
** once and then trusts (a string it reads through a pointer, the box of a
** string buffer): replacing one could free memory still in use, so a C
** level has no local that can be set (the result is nil). */
static int db_setlocal(kiv_Thread *L) {
  int arg;
  kiv_Thread *L1 = getthread(L, &arg);
  kiv_DebugInfo ar;
  int level = checkint(L, arg + 1);
  int nvar = checkint(L, arg + 2);
  if (!kiv_getstack(L1, level, &ar)) return kivL_argerror(L, arg + 1, "level out of range");
  kivL_checkany(L, arg + 3);
  kiv_settop(L, arg + 3);
  kiv_getinfo(L1, "S", &ar);
  if (*ar.what == 'C') { /* a C function's slots are read back unchecked */
    kivL_pushfail(L);    /* so nothing is set there */
    return 1;
  }
  checkstack(L, L1, 1);
  kiv_xmove(L, L1, 1);
  const char *name = kiv_setlocal(L1, &ar, nvar);
  if (name == nullptr) kiv_pop(L1, 1); /* nothing took the value */
  kiv_pushstring(L, name);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Tracebacks, the C-stack limit and the command loop.                    */

static int db_traceback(kiv_Thread *L) {
  int arg;
  kiv_Thread *L1 = getthread(L, &arg);
  const char *msg = kiv_tostring(L, arg + 1);
  if (msg == nullptr && !kiv_isnoneornil(L, arg + 1)) { /* a non-string message */
    kiv_pushvalue(L, arg + 1); /* is returned untouched */
  } else {
    int level = optint(L, arg + 2, (L == L1) ? 1 : 0);
    kivL_traceback(L, L1, msg, level);
  }
  return 1;
}

static int db_setcstacklimit(kiv_Thread *L) {
  int limit = checkint(L, 1);
  kiv_pushinteger(L, kiv_setcstacklimit(L, (unsigned int)limit));
  return 1;
}

/* Reads commands from standard input and runs each in protected mode until
** the line "cont" or the end of input; errors go to standard error. */
static int db_debug(kiv_Thread *L) {
  for (;;) {
    char buffer[DEBUG_LINE_SIZE];
    fputs("kiv_debug> ", stderr);
    fflush(stderr);
    if (fgets(buffer, sizeof(buffer), stdin) == nullptr || strcmp(buffer, "cont\n") == 0)
      return 0;
    if (kivL_loadbuffer(L, buffer, strlen(buffer), "=(debug command)") != KIV_STATUS_OK ||
        kiv_pcall(L, 0, 0, 0) != KIV_STATUS_OK) {
      fprintf(stderr, "%s\n", kivL_tolstring(L, -1, nullptr));
      fflush(stderr);
    }
    kiv_settop(L, 0);
  }
}

static const kivL_FuncEntry dblib[] = {
    {"getuservalue", db_getuservalue},
    {"setuservalue", db_setuservalue},
    {"gethook", db_gethook},
    {"sethook", db_sethook},
    {"getinfo", db_getinfo},
    {"getlocal", db_getlocal},
    {"setlocal", db_setlocal},
    {"getregistry", db_getregistry},
    {"getmetatable", db_getmetatable},
    {"setmetatable", db_setmetatable},
    {"getupvalue", db_getupvalue},
    {"setupvalue", db_setupvalue},
    {"upvalueid", db_upvalueid},
    {"upvaluejoin", db_upvaluejoin},
    {"traceback", db_traceback},
    {"setcstacklimit", db_setcstacklimit},
    {"debug", db_debug},
    {nullptr, nullptr}};

extern "C" int kivopen_debug(kiv_Thread *L) {
  kivL_newlib(L, dblib);
  return 1;
}
