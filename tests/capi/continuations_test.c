/* Continuations of kiv_pcallk across a yield (normal results, an error
** after the yield, no yield at all), the main thread that cannot yield,
** and the traceback of a suspended coroutine. */
#include "capi_util.h"

static int yielder(kiv_Thread *L) { return kiv_yield(L, kiv_gettop(L)); }

static int k_after(kiv_Thread *L, int status, kiv_ContCtx ctx) {
  kiv_pushinteger(L, status);
  kiv_pushinteger(L, (kiv_Integer)ctx);
  return kiv_gettop(L);
}

/* Calls the global named by its argument with a yieldable pcall. */
static int f_pcallk(kiv_Thread *L) {
  kiv_getglobal(L, kiv_tostring(L, 1));
  kiv_remove(L, 1);
  int st = kiv_pcallk(L, 0, 1, 0, 42, k_after);
  return k_after(L, st, 42);
}

static void test_continuations(kiv_Thread *L) {
  kiv_register(L, "fail", f_fail);
  /* tracebacks name global functions through the "_G" entry of "_LOADED" */
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_pushglobaltable(L);
  kiv_setfield(L, -2, "_G");
  kiv_pop(L, 1);
  kiv_register(L, "yielder", yielder);
  CHECK_INT(run(L,
                "function yok() yielder(7) return 'done' end\n"
                "function yerr() yielder(8) fail('late failure') end\n"
                "function nowait() return 'direct' end\n"
                "function deep() local function f() yielder(9) end f() end",
                0),
            KIV_STATUS_OK);
  static const struct {
    const char *fn;
    int yields, yielded;
    const char *first;
    int status;
  } cases[] = {
      {"yok", 1, 7, "done", KIV_STATUS_YIELD},
      {"yerr", 1, 8, "test:2: late failure", KIV_STATUS_ERRRUN},
      {"nowait", 0, 0, "direct", KIV_STATUS_OK},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    kiv_Thread *co = kiv_newthread(L);
    kiv_pushcfunction(co, f_pcallk);
    kiv_pushstring(co, cases[i].fn);
    int nres = -1;
    int st = kiv_resume(co, L, 1, &nres);
    if (cases[i].yields) {
      CHECK_INT(st, KIV_STATUS_YIELD);
      CHECK_INT(nres, 1);
      CHECK_INT(kiv_tointeger(co, -1), cases[i].yielded);
      kiv_pop(co, nres);
      st = kiv_resume(co, L, 0, &nres);
    }
    CHECK_INT(st, KIV_STATUS_OK);
    CHECK_INT(nres, 3);
    if (nres == 3) {
      CHECK_STR(kiv_tostring(co, -3), cases[i].first);
      CHECK_INT(kiv_tointeger(co, -2), cases[i].status);
      CHECK_INT(kiv_tointeger(co, -1), 42);
    }
    kiv_settop(L, 0);
  }
  /* the main thread cannot yield: a plain protected call */
  kiv_pushcfunction(L, f_pcallk);
  kiv_pushstring(L, "yok");
  CHECK_INT(kiv_pcall(L, 1, KIV_MULTI_RESULTS, 0), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 3);
  CHECK_HAS(kiv_tostring(L, 1), "attempt to yield from outside a coroutine");
  CHECK_INT(kiv_tointeger(L, 2), KIV_STATUS_ERRRUN);
  kiv_settop(L, 0);

  /* traceback of a suspended coroutine, from another thread */
  kiv_Thread *co = kiv_newthread(L);
  kiv_getglobal(co, "deep");
  int nres;
  CHECK_INT(kiv_resume(co, L, 0, &nres), KIV_STATUS_YIELD);
  kiv_pop(co, nres);
  kivL_traceback(L, co, "co", 0);
  const char *tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "co\nstack traceback:\n\t[C]: in ");
  CHECK_HAS(tb, "\n\ttest:4: in local 'f'");
  CHECK_HAS(tb, "\n\ttest:4: in function 'deep'"); /* a global, via "_G" */
  CHECK_INT(countentries(tb), 3);
  CHECK_INT(kiv_gettop(co), 0);
  kiv_settop(L, 0);
}

int main(void) { return runtest("continuations", test_continuations); }
