/*
** Base library: the core functions every script sees as globals (print,
** type queries and conversions, metatables, raw access, iteration,
** protected calls, errors, loading chunks, warnings and collector
** control).  Everything here goes through the public API and the
** auxiliary library only.
*/
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "gc.h"
#include "object.h"
#include "state.h"
#include "string.h"
#include "table.h"

static int base_print(kiv_Thread *L) {
  int n = kiv_gettop(L);
  for (int i = 1; i <= n; i++) {
    size_t l;
    const char *s = kivL_tolstring(L, i, &l); /* honours __tostring, __name */
    if (i > 1) fwrite("\t", 1, 1, stdout);
    fwrite(s, 1, l, stdout);
    kiv_pop(L, 1); /* the converted string */
  }
  fwrite("\n", 1, 1, stdout);
  fflush(stdout);
  return 0;
}

/* warn(msg1, ...): every piece must be a string; all are checked before
** anything is emitted, so a bad argument emits nothing. */
static int base_warn(kiv_Thread *L) {
  int n = kiv_gettop(L);
  kivL_checkstring(L, 1); /* at least one piece */
  for (int i = 2; i <= n; i++) kivL_checkstring(L, i);
  for (int i = 1; i < n; i++) kiv_warning(L, kiv_tostring(L, i), 1);
  kiv_warning(L, kiv_tostring(L, n), 0);
  return 0;
}

static const char SPACECHARS[] = " \f\n\r\t\v";

/* Reads an integer numeral in base `base`; null when s is not one. */
static const char *b_str2int(const char *s, int base, kiv_Integer *pn) {
  kiv_Unsigned n = 0;
  int neg = 0;
  s += strspn(s, SPACECHARS); /* skip leading spaces */
  if (*s == '-') {
    s++;
    neg = 1;
  } else if (*s == '+') {
    s++;
  }
  if (!isalnum((unsigned char)*s)) return nullptr; /* no digit */
  do {
    int digit = isdigit((unsigned char)*s) ? *s - '0' : (toupper((unsigned char)*s) - 'A') + 10;
    if (digit >= base) return nullptr;
    n = n * (kiv_Unsigned)base + (kiv_Unsigned)digit; /* wraps silently */
    s++;
  } while (isalnum((unsigned char)*s));
  s += strspn(s, SPACECHARS); /* skip trailing spaces */
  *pn = (kiv_Integer)(neg ? (0u - n) : n);
  return s;
}

static int base_tonumber(kiv_Thread *L) {
  if (kiv_isnoneornil(L, 2)) { /* standard conversion */
    if (kiv_type(L, 1) == KIV_TYPE_NUMBER) {
      kiv_settop(L, 1); /* already a number */
      return 1;
    }
    size_t l;
    const char *s = kiv_tolstring(L, 1, &l);
    if (s != nullptr && kiv_stringtonumber(L, s) == l + 1) return 1;
    kivL_checkany(L, 1); /* (but there must be some argument) */
  } else {
    size_t l;
    kiv_Integer n = 0;
    kiv_Integer base = kivL_checkinteger(L, 2);
    kivL_checktype(L, 1, KIV_TYPE_STRING); /* no numbers as strings */
    const char *s = kiv_tolstring(L, 1, &l);
    kivL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
    if (b_str2int(s, (int)base, &n) == s + l) {
      kiv_pushinteger(L, n);
      return 1;
    }
  }
  kivL_pushfail(L); /* not a number */
  return 1;
}

static int base_error(kiv_Thread *L) {
  int level = (int)kivL_optinteger(L, 2, 1);
  kiv_settop(L, 1);
  if (kiv_type(L, 1) == KIV_TYPE_STRING && level > 0) {
    kivL_where(L, level); /* add position information */
    kiv_pushvalue(L, 1);
    kiv_concat(L, 2);
  }
  return kiv_error(L);
}

static int base_getmetatable(kiv_Thread *L) {
  kivL_checkany(L, 1);
  if (!kiv_getmetatable(L, 1)) {
    kiv_pushnil(L);
    return 1; /* no metatable */
  }
  kivL_getmetafield(L, 1, "__metatable");
  return 1; /* the __metatable field if present, else the metatable */
}

/* setmetatable(t, mt) for a table t whose metatable is absent or has no
** "__metatable" field, and mt a table or nil: what the public path below
** does then (kiv_setmetatable: the metatable set, the barrier, the
** finalizer check; result t), with the same single collector check point
** (kiv_pushstring's, taken only when t had a metatable to look into).
** Extra arguments are left where they are: the result is argument 1
** either way.  False, with nothing done, in every other case (wrong
** arguments, a protected metatable), which the public path handles. */
static bool setmetatable_direct(kiv_Thread *L) {
  StkId base = L->frame->func.p + 1;
  if (L->top.p - base < 2) return false;
  const TaggedValue *o = s2v(base);
  const TaggedValue *m = s2v(base + 1);
  if (!ttistable(o) || !(ttistable(m) || ttisnil(m))) return false;
  TableObj *t = hvalue(o);
  if (TableObj *oldmt = t->metatable; oldmt != nullptr) {
    /* as kivL_getmetafield: the old metatable and the key on the stack,
    ** the check point (where a finalizer may run, the stack move and the
    ** old metatable be replaced), then the lookup in the old one */
    sethvalue2s(L, L->top.p, oldmt);
    L->top.p++;
    StringObj *key = kivS_new(L, "__metatable");
    setsvalue2s(L, L->top.p, key);
    L->top.p++;
    kivC_checkGC(L);
    bool isprotected = !isempty(kivH_getshortstr(oldmt, key));
    L->top.p -= 2;
    if (isprotected) return false;
    base = L->frame->func.p + 1;
    m = s2v(base + 1);
  }
  TableObj *mt = ttisnil(m) ? nullptr : hvalue(m);
  t->metatable = mt;
  if (mt != nullptr) {
    kivC_objbarrier(L, t, mt);
    kivC_checkfinalizer(L, obj2gco(t), mt);
  }
  L->top.p = base + 1;
  return true;
}

static int base_setmetatable(kiv_Thread *L) {
  if (setmetatable_direct(L)) return 1;
  int t = kiv_type(L, 2);
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kivL_argexpected(L, t == KIV_TYPE_NIL || t == KIV_TYPE_TABLE, 2, "nil or table");
  if (kivL_getmetafield(L, 1, "__metatable") != KIV_TYPE_NIL)
    return kivL_error(L, "cannot change a protected metatable");
  kiv_settop(L, 2);
  kiv_setmetatable(L, 1);
  return 1;
}

static int base_rawequal(kiv_Thread *L) {
  kivL_checkany(L, 1);
  kivL_checkany(L, 2);
  kiv_pushboolean(L, kiv_rawequal(L, 1, 2));
  return 1;
}

static int base_rawlen(kiv_Thread *L) {
  int t = kiv_type(L, 1);
  kivL_argexpected(L, t == KIV_TYPE_TABLE || t == KIV_TYPE_STRING, 1, "table or string");
  kiv_pushinteger(L, (kiv_Integer)kiv_rawlen(L, 1));
  return 1;
}

static int base_rawget(kiv_Thread *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kivL_checkany(L, 2);
  kiv_settop(L, 2);
  kiv_rawget(L, 1);
  return 1;
}

static int base_rawset(kiv_Thread *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kivL_checkany(L, 2);
  kivL_checkany(L, 3);
  kiv_settop(L, 3);
  kiv_rawset(L, 1);
  return 1;
}

/* Previous collector mode as a name, or fail when the collector refused. */
static int pushmode(kiv_Thread *L, int oldmode) {
  if (oldmode == -1)
    kivL_pushfail(L);
  else
    kiv_pushstring(L, (oldmode == KIV_GC_INC) ? "incremental" : "generational");
  return 1;
}

static int base_collectgarbage(kiv_Thread *L) {
  static const char *const opts[] = {"stop", "restart", "collect", "count", "step",
                                     "setpause", "setstepmul", "isrunning",
                                     "generational", "incremental", nullptr};
  static const int optsnum[] = {KIV_GC_STOP, KIV_GC_RESTART, KIV_GC_COLLECT,
                                KIV_GC_COUNT, KIV_GC_STEP, KIV_GC_SET_PAUSE,
                                KIV_GC_SET_STEPMUL, KIV_GC_IS_RUNNING, KIV_GC_GEN,
                                KIV_GC_INC};
  int o = optsnum[kivL_checkoption(L, 1, "collect", opts)];
  switch (o) {
    case KIV_GC_COUNT: {
      int k = kiv_gc(L, o);
      int b = kiv_gc(L, KIV_GC_COUNT_BYTES);
      if (k == -1) break; /* the collector refused */
      kiv_pushnumber(L, (kiv_Number)k + ((kiv_Number)b / 1024));
      return 1;
    }
    case KIV_GC_STEP: {
      int step = (int)kivL_optinteger(L, 2, 0);
      int res = kiv_gc(L, o, step);
      if (res == -1) break;
      kiv_pushboolean(L, res);
      return 1;
    }
    case KIV_GC_SET_PAUSE:
    case KIV_GC_SET_STEPMUL: {
      int p = (int)kivL_optinteger(L, 2, 0);
      int previous = kiv_gc(L, o, p);
      if (previous == -1) break;
      kiv_pushinteger(L, previous);
      return 1;
    }
    case KIV_GC_IS_RUNNING: {
      int res = kiv_gc(L, o);
      if (res == -1) break;
      kiv_pushboolean(L, res);
      return 1;
    }
    case KIV_GC_GEN: {
      int minormul = (int)kivL_optinteger(L, 2, 0);
      int majormul = (int)kivL_optinteger(L, 3, 0);
      return pushmode(L, kiv_gc(L, o, minormul, majormul));
    }
    case KIV_GC_INC: {
      int pause = (int)kivL_optinteger(L, 2, 0);
      int stepmul = (int)kivL_optinteger(L, 3, 0);
      int stepsize = (int)kivL_optinteger(L, 4, 0);
      return pushmode(L, kiv_gc(L, o, pause, stepmul, stepsize));
    }
    default: {
      int res = kiv_gc(L, o);
      if (res == -1) break;
      kiv_pushinteger(L, res);
      return 1;
    }
  }
  kivL_pushfail(L); /* invalid call (inside a finalizer) */
  return 1;
}

static int base_type(kiv_Thread *L) {
  int t = kiv_type(L, 1);
  kivL_argcheck(L, t != KIV_TYPE_NONE, 1, "value expected");
  kiv_pushstring(L, kiv_typename(L, t));
  return 1;
}

static int base_next(kiv_Thread *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  kiv_settop(L, 2); /* a missing key is nil */
  if (kiv_next(L, 1)) return 2;
  kiv_pushnil(L);
  return 1;
}

static int pairscont(kiv_Thread *, int, kiv_ContCtx) { return 3; }

static int base_pairs(kiv_Thread *L) {
  kivL_checkany(L, 1);
  if (kivL_getmetafield(L, 1, "__pairs") == KIV_TYPE_NIL) { /* no metamethod? */
    kiv_pushcfunction(L, base_next);
    kiv_pushvalue(L, 1);
    kiv_pushnil(L);
  } else {
    kiv_pushvalue(L, 1);                  /* argument 'self' to the metamethod */
    kiv_callk(L, 1, 3, 0, pairscont);     /* first three results */
  }
  return 3;
}

/* ipairs iterator: (t, i) -> i + 1, t[i + 1], or a single nil at the first
** nil value, which ends a generic for loop. */
static int ipairsaux(kiv_Thread *L) {
  kiv_Integer i = kivL_checkinteger(L, 2);
  i = (kiv_Integer)((kiv_Unsigned)i + 1u); /* next value, wrapping */
  kiv_pushinteger(L, i);
  if (kiv_geti(L, 1, i) == KIV_TYPE_NIL) {
    kiv_pushnil(L);
    return 1;
  }
  return 2;
}

static int base_ipairs(kiv_Thread *L) {
  kivL_checkany(L, 1);
  kiv_pushcfunction(L, ipairsaux);
  kiv_pushvalue(L, 1);
  kiv_pushinteger(L, 0);
  return 3;
}

/* Result of a load: the function (with env as its first upvalue when one
** was given) or fail plus the message. */
static int load_aux(kiv_Thread *L, int status, int envidx) {
  if (status == KIV_STATUS_OK) {
    if (envidx != 0) {
      kiv_pushvalue(L, envidx);
      if (!kiv_setupvalue(L, -2, 1)) kiv_pop(L, 1); /* no upvalue: drop env */
    }
    return 1;
  }
  kivL_pushfail(L);
  kiv_insert(L, -2); /* fail before the message */
  return 2;
}

static int base_loadfile(kiv_Thread *L) {
  const char *fname = kivL_optstring(L, 1, nullptr);
  const char *mode = kivL_optstring(L, 2, nullptr);
  int env = (!kiv_isnone(L, 3) ? 3 : 0);
  int status = kivL_loadfilex(L, fname, mode);
  return load_aux(L, status, env);
}

/* Slot that keeps the reader's current piece alive. */
constexpr int RESERVEDSLOT = 5;

static const char *generic_reader(kiv_Thread *L, void *, size_t *size) {
  kivL_checkstack(L, 2, "too many nested functions");
  kiv_pushvalue(L, 1); /* the reader function */
  kiv_call(L, 0, 1);
  if (kiv_isnil(L, -1)) {
    kiv_pop(L, 1);
    *size = 0;
    return nullptr; /* end of the chunk */
  }
  if (!kiv_isstring(L, -1)) kivL_error(L, "reader function must return a string");
  kiv_replace(L, RESERVEDSLOT);
  return kiv_tolstring(L, RESERVEDSLOT, size);
}

/* load(chunk [, chunkname [, mode [, env]]]) with the mode and the
** environment (a stack index, 0 for none) already decided. */
static int loadchunk(kiv_Thread *L, const char *mode, int env) {
  int status;
  size_t l;
  const char *s = kiv_tolstring(L, 1, &l);
  if (s != nullptr) { /* loading a string */
    const char *chunkname = kivL_optstring(L, 2, s);
    status = kivL_loadbufferx(L, s, l, chunkname, mode);
  } else { /* loading from a reader function */
    const char *chunkname = kivL_optstring(L, 2, "=(load)");
    kivL_checktype(L, 1, KIV_TYPE_FUNCTION);
    kiv_settop(L, RESERVEDSLOT);
    status = kiv_load(L, generic_reader, nullptr, chunkname, mode);
  }
  return load_aux(L, status, env);
}

static int base_load(kiv_Thread *L) {
  const char *mode = kivL_optstring(L, 3, "bt");
  return loadchunk(L, mode, !kiv_isnone(L, 4) ? 4 : 0);
}

static int dofilecont(kiv_Thread *L, int, kiv_ContCtx) {
  return kiv_gettop(L) - 1;
}

static int base_dofile(kiv_Thread *L) {
  const char *fname = kivL_optstring(L, 1, nullptr);
  kiv_settop(L, 1);
  if (kivL_loadfile(L, fname) != KIV_STATUS_OK) return kiv_error(L);
  kiv_callk(L, 0, KIV_MULTI_RESULTS, 0, dofilecont);
  return dofilecont(L, 0, 0);
}

static int base_assert(kiv_Thread *L) {
  if (kiv_toboolean(L, 1)) return kiv_gettop(L); /* all its arguments */
  kivL_checkany(L, 1);                           /* there must be a condition */
  kiv_remove(L, 1);
  kiv_pushliteral(L, "assertion failed!"); /* default message */
  kiv_settop(L, 1);                        /* the message, if any, else the default */
  return base_error(L);
}

static int base_select(kiv_Thread *L) {
  int n = kiv_gettop(L);
  if (kiv_type(L, 1) == KIV_TYPE_STRING && *kiv_tostring(L, 1) == '#') {
    kiv_pushinteger(L, n - 1);
    return 1;
  }
  kiv_Integer i = kivL_checkinteger(L, 1);
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  kivL_argcheck(L, 1 <= i, 1, "index out of range");
  return n - (int)i;
}

/* Continuation of pcall and xpcall, and their common ending. */
static int finishpcall(kiv_Thread *L, int status, kiv_ContCtx extra) {
  if (status != KIV_STATUS_OK && status != KIV_STATUS_YIELD) { /* error? */
    kiv_pushboolean(L, 0);
    kiv_pushvalue(L, -2); /* the error value */
    return 2;
  }
  return kiv_gettop(L) - (int)extra; /* everything above the reserved slots */
}

static int base_pcall(kiv_Thread *L) {
  kivL_checkany(L, 1);
  kiv_pushboolean(L, 1); /* first result when there is no error */
  kiv_insert(L, 1);      /* (true, function, arguments...) */
  int status = kiv_pcallk(L, kiv_gettop(L) - 2, KIV_MULTI_RESULTS, 0, 0, finishpcall);
  return finishpcall(L, status, 0);
}

static int base_xpcall(kiv_Thread *L) {
  int n = kiv_gettop(L);
  kivL_checktype(L, 2, KIV_TYPE_FUNCTION); /* the message handler */
  kiv_pushboolean(L, 1);
  kiv_pushvalue(L, 1);
  kiv_rotate(L, 3, 2); /* (function, handler, true, function, arguments...) */
  int status = kiv_pcallk(L, n - 2, KIV_MULTI_RESULTS, 2, 2, finishpcall);
  return finishpcall(L, status, 2);
}

static int base_tostring(kiv_Thread *L) {
  kivL_checkany(L, 1);
  kivL_tolstring(L, 1, nullptr);
  return 1;
}

static const kivL_FuncEntry base_funcs[] = {
    {"assert", base_assert},
    {"collectgarbage", base_collectgarbage},
    {"dofile", base_dofile},
    {"error", base_error},
    {"getmetatable", base_getmetatable},
    {"ipairs", base_ipairs},
    {"loadfile", base_loadfile},
    {"load", base_load},
    {"next", base_next},
    {"pairs", base_pairs},
    {"pcall", base_pcall},
    {"print", base_print},
    {"warn", base_warn},
    {"rawequal", base_rawequal},
    {"rawlen", base_rawlen},
    {"rawget", base_rawget},
    {"rawset", base_rawset},
    {"select", base_select},
    {"setmetatable", base_setmetatable},
    {"tonumber", base_tonumber},
    {"tostring", base_tostring},
    {"type", base_type},
    {"xpcall", base_xpcall},
    /* placeholders */
    {KIV_GNAME, nullptr},
    {"_VERSION", nullptr},
    {nullptr, nullptr}};

extern "C" int kivopen_base(kiv_Thread *L) {
  kiv_pushglobaltable(L);
  kivL_setfuncs(L, base_funcs, 0);
  kiv_pushvalue(L, -1);
  kiv_setfield(L, -2, KIV_GNAME); /* _G = the global table */
  kiv_pushliteral(L, KIV_VERSION);
  kiv_setfield(L, -2, "_VERSION");
  return 1;
}

/* ---------------------------------------------------------------------- */
/* The safe environment (kivL_newsandbox).
**
** A table for hosts to give untrusted chunks as their _ENV: the functions
** of this library that touch neither files nor the state's own workings,
** and fresh tables of the coroutine, table, string, math and utf8
** libraries.  Left out: dofile and loadfile (files), require and package
** (files and native code), io, os and debug, warn (its control messages
** switch the state's warnings), and the collectgarbage options that change
** the collector.  Four functions are the sandbox's own:
**
** - load compiles text only (loading checks a binary chunk only for what
**   keeps the interpreter sound, and it can hold code that no source text
**   compiles to) and gives a chunk the sandbox as its
**   environment unless one is passed;
** - getmetatable does not hand out the metatable that a value other than
**   a table or a full userdata shares with every value of its type (the
**   string metatable leads to the state's real string table, whose
**   functions every method call on a string uses), only its "__metatable"
**   field when it has one;
** - setmetatable refuses a metatable with a "__gc" field: a finalizer runs
**   whenever the collector gets to it, possibly after the host has lifted
**   the limits it ran the script under;
** - collectgarbage takes only "collect", "step", "count" and "isrunning".
**
** The library tables are made by their openers for this sandbox alone, so
** a script that changes them changes nothing outside (but string methods
** still go through the state's string metatable, as everywhere).
*/

static int sandbox_load(kiv_Thread *L) {
  const char *mode = kivL_optstring(L, 3, "bt");
  /* binary chunks are refused as a mode without 'b' refuses them */
  const char *textonly = (strchr(mode, 't') != nullptr) ? "t" : "";
  return loadchunk(L, textonly, !kiv_isnone(L, 4) ? 4 : kiv_upvalueindex(1));
}

static int sandbox_getmetatable(kiv_Thread *L) {
  kivL_checkany(L, 1);
  int t = kiv_type(L, 1);
  if (!kiv_getmetatable(L, 1)) {
    kiv_pushnil(L);
    return 1;
  }
  if (kivL_getmetafield(L, 1, "__metatable") != KIV_TYPE_NIL) return 1;
  if (t != KIV_TYPE_TABLE && t != KIV_TYPE_USERDATA) kiv_pushnil(L); /* shared: hidden */
  return 1;
}

static int sandbox_setmetatable(kiv_Thread *L) {
  if (kiv_type(L, 2) == KIV_TYPE_TABLE) {
    kiv_pushliteral(L, "__gc");
    int gc = kiv_rawget(L, 2);
    kiv_pop(L, 1);
    if (gc != KIV_TYPE_NIL) return kivL_argerror(L, 2, "'__gc' not allowed in the sandbox");
  }
  return base_setmetatable(L);
}

static int sandbox_collectgarbage(kiv_Thread *L) {
  static const char *const opts[] = {"collect", "count", "step", "isrunning", nullptr};
  kivL_checkoption(L, 1, "collect", opts);
  return base_collectgarbage(L);
}

/* In the order of base_funcs.  A list of its own rather than base_funcs
** less some names: a function added to the base library later enters the
** sandbox only when someone puts it here. */
static const kivL_FuncEntry sandbox_funcs[] = {
    {"assert", base_assert},
    {"collectgarbage", sandbox_collectgarbage},
    {"error", base_error},
    {"getmetatable", sandbox_getmetatable},
    {"ipairs", base_ipairs},
    {"load", nullptr}, /* a closure over the sandbox, set below */
    {"next", base_next},
    {"pairs", base_pairs},
    {"pcall", base_pcall},
    {"print", base_print},
    {"rawequal", base_rawequal},
    {"rawlen", base_rawlen},
    {"rawget", base_rawget},
    {"rawset", base_rawset},
    {"select", base_select},
    {"setmetatable", sandbox_setmetatable},
    {"tonumber", base_tonumber},
    {"tostring", base_tostring},
    {"type", base_type},
    {"xpcall", base_xpcall},
    {KIV_GNAME, nullptr},
    {"_VERSION", nullptr},
    {nullptr, nullptr}};

/* Runs a library's opener and leaves its new table on the stack. */
static void openlib(kiv_Thread *L, kiv_CFunc opener) {
  kiv_pushcfunction(L, opener);
  kiv_call(L, 0, 1);
}

/* A fresh string library.  Its opener also makes the metatable of strings;
** when the state had one, that is put back (nothing between the opener's
** return and that can fail), and the sandbox gets a copy of the new table:
** the table the metatable leads to is never the sandbox's. */
static void openstring(kiv_Thread *L) {
  kiv_pushliteral(L, "");
  int hadmt = kiv_getmetatable(L, -1);
  openlib(L, kivopen_string);
  if (hadmt) {
    kiv_pushvalue(L, -2); /* the old metatable */
    kiv_setmetatable(L, -4); /* back on strings */
  }
  kiv_newtable(L);
  kiv_pushnil(L);
  while (kiv_next(L, -3)) {
    kiv_pushvalue(L, -2);
    kiv_insert(L, -2);
    kiv_rawset(L, -4);
  }
  kiv_replace(L, -3 - hadmt); /* the copy over the "" */
  kiv_pop(L, 1 + hadmt);
}

extern "C" void kivL_newsandbox(kiv_Thread *L) {
  kivL_checkstack(L, 8, "no room for the sandbox");
  kiv_createtable(L, 0, 32);
  kivL_setfuncs(L, sandbox_funcs, 0);
  kiv_pushvalue(L, -1);
  kiv_pushcclosure(L, sandbox_load, 1);
  kiv_setfield(L, -2, "load");
  kiv_pushvalue(L, -1);
  kiv_setfield(L, -2, KIV_GNAME); /* _G = the sandbox */
  kiv_pushliteral(L, KIV_VERSION);
  kiv_setfield(L, -2, "_VERSION");
  const struct {
    const char *name;
    kiv_CFunc open;
  } libs[] = {{KIV_COLIBNAME, kivopen_coroutine},
              {KIV_TABLIBNAME, kivopen_table},
              {KIV_MATHLIBNAME, kivopen_math},
              {KIV_UTF8LIBNAME, kivopen_utf8}};
  for (const auto &lib : libs) {
    openlib(L, lib.open);
    kiv_setfield(L, -2, lib.name);
  }
  openstring(L);
  kiv_setfield(L, -2, KIV_STRLIBNAME);
}
