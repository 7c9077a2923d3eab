/* Errors seen by a host: message handlers and tracebacks (whole and
** elided), positions of kivL_where, memory-error strings, error objects of
** any type, syntax errors. */
#include "capi_util.h"

static int msgh(kiv_Thread *L) {
  const char *msg = kiv_tostring(L, 1);
  kivL_traceback(L, L, msg ? msg : "(error object is not a string)", 1);
  return 1;
}

static int f_tb(kiv_Thread *L) {
  kivL_traceback(L, L, NULL, 1);
  return 1;
}

static int f_memerr(kiv_Thread *L) {
  kiv_pushstring(L, "not enough memory");
  return kiv_error(L);
}

static int f_errtable(kiv_Thread *L) {
  kiv_newtable(L);
  kiv_pushinteger(L, 7);
  kiv_setfield(L, -2, "code");
  return kiv_error(L);
}

static void test_errors(kiv_Thread *L) {
  kiv_register(L, "fail", f_fail);
  kiv_register(L, "tb", f_tb);
  kiv_register(L, "where", f_where);
  kiv_pushcfunction(L, msgh);
  const char *code =
      "local function inner() fail('boom') end\n"
      "local function outer() inner() end\n"
      "outer()\n";
  CHECK_INT(kivL_loadbuffer(L, code, strlen(code), "=host"), KIV_STATUS_OK);
  CHECK_INT(kiv_pcall(L, 0, 0, 1), KIV_STATUS_ERRRUN);
  const char *tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "host:1: boom\nstack traceback:\n\t[C]: in ");
  CHECK_HAS(tb, "\n\thost:1: in upvalue 'inner'");
  CHECK_HAS(tb, "\n\thost:2: in local 'outer'");
  CHECK_HAS(tb, "\n\thost:3: in main chunk");
  CHECK_INT(kiv_gettop(L), 2); /* handler and message */
  kiv_settop(L, 0);

  /* the position of kivL_where is the calling line */
  CHECK_INT(run(L, "\n\nreturn where()", 1), KIV_STATUS_OK);
  CHECK_STR(kiv_tostring(L, -1), "test:3: ");
  kiv_settop(L, 0);

  /* traceback elision: 22 levels shown whole, 23 elided */
  CHECK_INT(run(L,
                "local function r(n) if n == 0 then local s = tb() return s end\n"
                "  local s = r(n - 1) return s end\n"
                "return r(20), r(21), r(40)",
                3),
            KIV_STATUS_OK);
  const char *t22 = kiv_tostring(L, 1), *t23 = kiv_tostring(L, 2), *t42 = kiv_tostring(L, 3);
  CHECK_INT(countentries(t22), 22);
  CHECK(strstr(t22, "skipping") == NULL);
  CHECK_INT(countentries(t23), 22);
  CHECK_HAS(t23, "\n\t...\t(skipping 1 levels)");
  CHECK_INT(countentries(t42), 22);
  CHECK_HAS(t42, "\n\t...\t(skipping 20 levels)");
  CHECK_HAS(t42, "\n\ttest:3: in main chunk");
  {
    static const char head[] = "stack traceback:\n\ttest:1: in ";
    CHECK(strncmp(t22, head, sizeof head - 1) == 0);
  }
  kiv_settop(L, 0);

  /* a traceback of another thread, and of an empty one */
  kiv_Thread *co = kiv_newthread(L);
  kivL_traceback(L, co, "msg", 0);
  CHECK_STR(kiv_tostring(L, -1), "msg\nstack traceback:");
  kiv_settop(L, 0);

  /* memory-error string as error object gives the memory status */
  kiv_pushcfunction(L, f_memerr);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRMEM);
  CHECK_STR(kiv_tostring(L, -1), "not enough memory");
  kiv_settop(L, 0);
  /* any value can be an error object */
  kiv_pushcfunction(L, f_errtable);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK(kiv_istable(L, -1));
  kiv_getfield(L, -1, "code");
  CHECK_INT(kiv_tointeger(L, -1), 7);
  kiv_settop(L, 0);
  /* syntax errors */
  CHECK_INT(kivL_loadstring(L, "x = = 1"), KIV_STATUS_ERRSYNTAX);
  CHECK_HAS(kiv_tostring(L, -1), "[string \"x = = 1\"]:1:");
  kiv_settop(L, 0);
}

int main(void) { return runtest("errors", test_errors); }
