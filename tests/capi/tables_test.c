/* Tables through the API: gets and sets with and without metamethods,
** traversal with kiv_next, metatables of tables and of all strings,
** globals, kivL_getsubtable. */
#include "capi_util.h"

static int f_index(kiv_Thread *L) {
  /* (table, key): answer with the key repeated */
  CHECK(kiv_istable(L, 1));
  kiv_pushvalue(L, 2);
  kiv_pushvalue(L, 2);
  kiv_concat(L, 2);
  return 1;
}

static int f_nextbad(kiv_Thread *L) {
  kiv_newtable(L);
  kiv_pushstring(L, "absent");
  kiv_next(L, 1);
  return 0;
}

static void test_tables(kiv_Thread *L) {
  kiv_createtable(L, 4, 4);
  for (int i = 1; i <= 4; i++) {
    kiv_pushinteger(L, i * 10);
    kiv_seti(L, 1, i);
  }
  kiv_pushstring(L, "one");
  kiv_setfield(L, 1, "a");
  kiv_pushstring(L, "k");
  kiv_pushstring(L, "v");
  kiv_settable(L, 1);
  kiv_pushnumber(L, 2.0); /* a float key with an integer value is that integer */
  CHECK_INT(kiv_gettable(L, 1), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_tointeger(L, -1), 20);
  kiv_pop(L, 1);
  CHECK_INT(kiv_geti(L, 1, 4), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_tointeger(L, -1), 40);
  CHECK_INT(kiv_geti(L, 1, 5), KIV_TYPE_NIL);
  CHECK_INT(kiv_getfield(L, 1, "k"), KIV_TYPE_STRING);
  kiv_settop(L, 1);
  CHECK_INT(kiv_rawlen(L, 1), 4);

  /* traversal with kiv_next */
  int pairs = 0;
  kiv_Integer sum = 0;
  kiv_pushnil(L);
  while (kiv_next(L, 1)) {
    pairs++;
    if (kiv_isinteger(L, -2)) sum += kiv_tointeger(L, -1);
    kiv_pop(L, 1);
  }
  CHECK_INT(pairs, 6);
  CHECK_INT(sum, 100);
  CHECK_INT(kiv_gettop(L), 1); /* the last key was popped */
  kiv_pushcfunction(L, f_nextbad);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK_HAS(kiv_tostring(L, -1), "invalid key to 'next'");
  kiv_settop(L, 1);

  /* __index functions and raw access */
  kiv_newtable(L);
  kiv_pushcfunction(L, f_index);
  kiv_setfield(L, -2, "__index");
  kiv_setmetatable(L, 1);
  CHECK_INT(kiv_getfield(L, 1, "ab"), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "abab");
  CHECK_INT(kiv_getfield(L, 1, "a"), KIV_TYPE_STRING); /* present: no metamethod */
  CHECK_STR(kiv_tostring(L, -1), "one");
  kiv_pushstring(L, "zz");
  CHECK_INT(kiv_rawget(L, 1), KIV_TYPE_NIL);
  CHECK_INT(kiv_rawgeti(L, 1, 99), KIV_TYPE_NIL);
  CHECK_INT(kiv_geti(L, 1, 7), KIV_TYPE_STRING); /* "__index" sees the integer key */
  CHECK_STR(kiv_tostring(L, -1), "77");
  kiv_settop(L, 1);
  CHECK_INT(kiv_getmetatable(L, 1), 1);
  kiv_pop(L, 1);
  kiv_pushnil(L);
  kiv_setmetatable(L, 1);
  CHECK_INT(kiv_getmetatable(L, 1), 0);
  CHECK_INT(kiv_getfield(L, 1, "ab"), KIV_TYPE_NIL);
  kiv_settop(L, 0);

  /* __newindex through kiv_setfield / kiv_seti, not through raw sets */
  CHECK_INT(run(L,
                "log = {}\n"
                "return {__newindex = function(t, k, v) log[#log + 1] = k end}",
                1),
            KIV_STATUS_OK);
  kiv_newtable(L);
  kiv_pushvalue(L, 1);
  kiv_setmetatable(L, 2);
  kiv_pushinteger(L, 1);
  kiv_setfield(L, 2, "f");
  kiv_pushinteger(L, 2);
  kiv_seti(L, 2, 9);
  kiv_pushinteger(L, 3);
  kiv_rawseti(L, 2, 10);
  kiv_pushstring(L, "g");
  kiv_pushinteger(L, 4);
  kiv_rawset(L, 2);
  CHECK_INT(kiv_rawlen(L, 2), 0);
  CHECK_INT(kiv_rawgeti(L, 2, 10), KIV_TYPE_NUMBER);
  kiv_pop(L, 1);
  kiv_getglobal(L, "log");
  CHECK_INT(kiv_rawlen(L, -1), 2);
  kiv_geti(L, -1, 1);
  CHECK_STR(kiv_tostring(L, -1), "f");
  kiv_settop(L, 0);

  /* a metatable for all strings */
  kiv_pushstring(L, "s");
  kiv_newtable(L);
  kiv_pushinteger(L, 1);
  kiv_setfield(L, -2, "marker");
  kiv_setmetatable(L, 1);
  kiv_pushstring(L, "another string");
  CHECK_INT(kiv_getmetatable(L, -1), 1);
  kiv_getfield(L, -1, "marker");
  CHECK_INT(kiv_tointeger(L, -1), 1);
  kiv_settop(L, 0);
  kiv_pushstring(L, "");
  kiv_pushnil(L);
  kiv_setmetatable(L, 1);
  CHECK_INT(kiv_getmetatable(L, 1), 0);
  kiv_settop(L, 0);

  /* globals */
  kiv_pushinteger(L, 77);
  kiv_setglobal(L, "g77");
  CHECK_INT(kiv_getglobal(L, "g77"), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_tointeger(L, -1), 77);
  CHECK_INT(kiv_getglobal(L, "nope"), KIV_TYPE_NIL);
  kiv_settop(L, 0);

  /* getsubtable */
  kiv_newtable(L);
  CHECK_INT(kivL_getsubtable(L, 1, "sub"), 0);
  kiv_pop(L, 1);
  CHECK_INT(kivL_getsubtable(L, 1, "sub"), 1);
  kiv_settop(L, 0);
}

int main(void) { return runtest("tables", test_tables); }
