/* The debug library from a host's side: a hook installed from C is an
** "external hook" to debug.gethook, and a script hook is seen by
** kiv_gethook; user values of a host's userdata through
** debug.getuservalue and debug.setuservalue. */
#include "capi_util.h"
#include "kivlibs.h"

static int chookcalls = 0;
static void chook(kiv_Thread *L, kiv_DebugInfo *ar) {
  (void)L;
  (void)ar;
  chookcalls++;
}

/* Runs code, which must succeed, and checks its results as one string. */
static void expect(kiv_Thread *L, const char *code, const char *want) {
  int top = kiv_gettop(L);
  int st = run(L, code, KIV_MULTI_RESULTS);
  if (st != KIV_STATUS_OK) {
    fprintf(stderr, "%s: error %s\n", code, kiv_tostring(L, -1));
    failures++;
    kiv_settop(L, top);
    return;
  }
  kivL_StrBuf b;
  int n = kiv_gettop(L);
  kivL_buffinit(L, &b);
  for (int i = top + 1; i <= n; i++) {
    if (i > top + 1) kivL_addstring(&b, " ");
    kivL_tolstring(L, i, NULL);
    kivL_addvalue(&b);
  }
  kivL_pushresult(&b);
  CHECK_STR(kiv_tostring(L, -1), want);
  kiv_settop(L, top);
}

static void hooks(kiv_Thread *L) {
  kiv_sethook(L, chook, KIV_MASK_LINE, 0);
  expect(L, "return debug.gethook()", "external hook l 0");
  CHECK(chookcalls > 0);
  kiv_sethook(L, chook, KIV_MASK_CALL | KIV_MASK_COUNT, 5);
  expect(L, "return debug.gethook()", "external hook c 5");
  /* a script hook replaces it, and the host sees the library's hook */
  expect(L, "debug.sethook(function() end, 'lr', 3) return (select(2, debug.gethook()))", "rl");
  CHECK(kiv_gethook(L) != NULL && kiv_gethook(L) != chook);
  CHECK_INT(kiv_gethookmask(L), KIV_MASK_LINE | KIV_MASK_RET | KIV_MASK_COUNT);
  CHECK_INT(kiv_gethookcount(L), 3);
  expect(L, "debug.sethook() return debug.gethook()", "nil");
  CHECK(kiv_gethook(L) == NULL);
  CHECK_INT(kiv_gethookmask(L), 0);
  /* a hook on another thread, seen from a script */
  kiv_Thread *co = kiv_newthread(L);
  kiv_setglobal(L, "co");
  kiv_sethook(co, chook, KIV_MASK_RET, 0);
  expect(L, "return debug.gethook(co)", "external hook r 0");
  expect(L, "return debug.gethook()", "nil");
}

static void uservalues(kiv_Thread *L) {
  kiv_newuserdatauv(L, 8, 2);
  kiv_setglobal(L, "u");
  expect(L, "return debug.setuservalue(u, 'a') == u", "true");
  expect(L, "return debug.getuservalue(u)", "a true");
  expect(L, "return debug.getuservalue(u, 2)", "nil true");
  expect(L, "return debug.setuservalue(u, 'b', 2) == u, debug.getuservalue(u, 2)",
         "true b true");
  expect(L, "return select('#', debug.getuservalue(u, 3)), debug.getuservalue(u, 3)", "1 nil");
  expect(L, "return select('#', debug.getuservalue(u, 0)), debug.getuservalue(u, -1)", "1 nil");
  /* an index beyond int is no index, not one that wraps around to 1 */
  expect(L, "return select('#', debug.getuservalue(u, 2^32 + 1))", "1");
  expect(L, "return debug.setuservalue(u, 'x', 2^32 + 1), debug.setuservalue(u, 'x', 3)",
         "nil nil");
  expect(L, "return (debug.getuservalue(u, 1))", "a");
  kiv_getglobal(L, "u");
  CHECK_INT(kiv_getiuservalue(L, -1, 1), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "a");
  CHECK_INT(kiv_getiuservalue(L, -2, 2), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "b");
  kiv_pop(L, 3);
  /* a userdata without user values */
  kiv_newuserdatauv(L, 8, 0);
  kiv_setglobal(L, "u0");
  expect(L, "return select('#', debug.getuservalue(u0)), debug.setuservalue(u0, 1)", "1 nil");
}

int main(void) {
  kiv_Thread *L = kivL_newstate();
  kivL_openlibs(L);
  hooks(L);
  uservalues(L);
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L);
  return report("dblib");
}
