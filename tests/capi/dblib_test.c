/* The debug library from a host's side: a hook installed from C is an
** "external hook" to debug.gethook, and a script hook is seen by
** kiv_gethook; user values of a host's userdata through
** debug.getuservalue and debug.setuservalue; debug.getinfo on another
** thread when memory runs out. */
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

/* debug.getinfo(co, ...) with "L" makes a table.  co is not running: a
** memory error raised there would find no recovery point in co, kill it
** and jump to the main thread's, past the coroutine that called getinfo
** (left "normal" for ever, with a recovery point in a dead C frame).
** Every allocation from request n on fails, for each n until the call
** succeeds; afterwards co is still suspended and resumes normally, and
** the caller is suspended (the call worked) or dead (the memory error
** ended it).  From a level of co, and for a function with co given. */
static void getinfonomemory(void) {
  static const char *const probes[] = {"debug.getinfo(co, 1, 'lLf')", "debug.getinfo(co, f, 'SL')",
                                       NULL};
  for (int k = 0; probes[k]; k++) {
    int done = 0;
    for (size_t n = 1; n <= 200 && !done; n++) {
      struct TestAlloc a = {0, 0, 0, 0, 1};
      kiv_Thread *L = teststate(&a);
      if (L == NULL) return;
      kivL_openlibs(L);
      char code[512];
      snprintf(code, sizeof code,
               "f = function() end\n"
               "co = coroutine.create(function() coroutine.yield() return 'co done' end)\n"
               "coroutine.resume(co)\n"
               "probe = coroutine.create(function()\n"
               "  while true do coroutine.yield(%s) end\n"
               "end)\n"
               "coroutine.resume(probe)\n",
               probes[k]);
      CHECK_INT(run(L, code, 0), KIV_STATUS_OK);
      kiv_getglobal(L, "coroutine");
      kiv_getfield(L, -1, "resume");
      kiv_getglobal(L, "probe");
      a.failAt = a.requests + n;
      int st = kiv_pcall(L, 1, 2, 0);
      a.failAt = 0;
      done = (st == KIV_STATUS_OK && kiv_toboolean(L, -2));
      kiv_settop(L, 0);
      CHECK_INT(run(L, "local s = coroutine.status(probe)\n"
                       "local again = s == 'dead' or select(2, coroutine.resume(probe)) ~= nil\n"
                       "return coroutine.status(co), s, again, select(2, coroutine.resume(co))",
                    4),
                KIV_STATUS_OK);
      CHECK_STR(kiv_tostring(L, 1), "suspended");
      const char *s = kiv_tostring(L, 2);
      CHECK(s != NULL && (strcmp(s, "suspended") == 0 || strcmp(s, "dead") == 0));
      CHECK(kiv_toboolean(L, 3));
      CHECK_STR(kiv_tostring(L, 4), "co done");
      kiv_settop(L, 0);
      closestate(L, &a);
    }
    CHECK(done);
  }
}

int main(void) {
  kiv_Thread *L = kivL_newstate();
  kivL_openlibs(L);
  hooks(L);
  uservalues(L);
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L);
  getinfonomemory();
  return report("dblib");
}
