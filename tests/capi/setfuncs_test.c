/* kivL_setfuncs: without upvalues into a table without a metatable it
** stores directly into the table; with upvalues, or into a table with a
** metatable, it stores through kiv_setfield.  Both must give the same
** table: functions and placeholders under their names, existing keys
** replaced, "__newindex" honoured, and a metamethod stored into a table
** already used as a metatable seen at once. */
#include "capi_util.h"
#include "kivaux.h"
#include "kivlibs.h"

static int f_one(kiv_Thread *L) {
  kiv_pushinteger(L, 1);
  return 1;
}
static int f_two(kiv_Thread *L) {
  kiv_pushinteger(L, 2);
  return 1;
}
/* Returns its first upvalue. */
static int f_up(kiv_Thread *L) {
  kiv_pushvalue(L, kiv_upvalueindex(1));
  return 1;
}
/* "__index" returning the key. */
static int f_key(kiv_Thread *L) {
  kiv_pushvalue(L, 2);
  return 1;
}

static const kivL_FuncEntry funcs[] = {
    {"one", f_one}, {"two", f_two}, {"spare", NULL}, {"__index", f_key}, {NULL, NULL}};

/* The raw value of field k of the table at the top, as a C function. */
static kiv_CFunc rawfunc(kiv_Thread *L, const char *k) {
  kiv_pushstring(L, k);
  kiv_rawget(L, -2);
  kiv_CFunc f = kiv_tocfunction(L, -1);
  kiv_pop(L, 1);
  return f;
}

/* Checks the table at the top holds exactly funcs' entries (raw). */
static void checkfuncs(kiv_Thread *L) {
  CHECK(rawfunc(L, "one") == f_one);
  CHECK(rawfunc(L, "two") == f_two);
  kiv_pushstring(L, "spare");
  CHECK(kiv_rawget(L, -2) == KIV_TYPE_BOOLEAN && !kiv_toboolean(L, -1));
  kiv_pop(L, 1);
  CHECK(rawfunc(L, "__index") == f_key);
  int n = 0;
  kiv_pushnil(L);
  while (kiv_next(L, -2)) {
    n++;
    kiv_pop(L, 1);
  }
  CHECK_INT(n, 4);
}

static void test(kiv_Thread *L) {
  kivL_openlibs(L); /* setmetatable for the chunks below */
  /* a plain table, with a key to replace and an array part left alone */
  kiv_newtable(L);
  kiv_pushinteger(L, 10);
  kiv_setfield(L, -2, "one");
  kivL_setfuncs(L, funcs, 0);
  checkfuncs(L);
  kiv_pop(L, 1);

  /* the same through a metatable without "__newindex" */
  kiv_newtable(L);
  kiv_newtable(L);
  kiv_setmetatable(L, -2);
  kiv_pushinteger(L, 10);
  kiv_setfield(L, -2, "one");
  kivL_setfuncs(L, funcs, 0);
  checkfuncs(L);
  kiv_pop(L, 1);

  /* "__newindex" receives every store: nothing lands in the table */
  CHECK(run(L,
            "local log = {}\n"
            "return setmetatable({}, {__newindex = function(t, k, v) log[#log + 1] = k end}), log",
            2) == KIV_STATUS_OK);
  kiv_pushvalue(L, -2);
  kivL_setfuncs(L, funcs, 0);
  kiv_pushnil(L);
  CHECK(kiv_next(L, -2) == 0); /* the target stays empty */
  kiv_pop(L, 1);
  CHECK_INT(kivL_len(L, -1), 4);
  kiv_pop(L, 2);

  /* upvalues: each function gets copies of them */
  kiv_newtable(L);
  kiv_pushinteger(L, 42);
  kivL_setfuncs(L, (const kivL_FuncEntry[]){{"up", f_up}, {NULL, NULL}}, 1);
  CHECK_INT(kiv_gettop(L), 1);
  kiv_getfield(L, -1, "up");
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 42);
  kiv_pop(L, 2);

  /* a table already used as a metatable, whose missing "__index" has been
  ** looked up (and its absence remembered), gets one from kivL_setfuncs */
  CHECK(run(L, "local mt = {} local obj = setmetatable({}, mt) local _ = obj.x return obj, mt", 2) ==
        KIV_STATUS_OK);
  kivL_setfuncs(L, funcs, 0);
  kiv_pop(L, 1);
  CHECK(kiv_getfield(L, -1, "x") == KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "x");
  kiv_pop(L, 2);
}

int main(void) { return runtest("setfuncs", test); }
