/* Tracebacks of coroutines taken from another thread: a suspended one,
** and one killed by an error, whose frames stay for inspection until it is
** closed (its last frame then has no free slot of its own). */
#include "capi_util.h"
#include "kivlibs.h"

static void test_tracebacks(kiv_Thread *L) {
  CHECK_INT(run(L,
                "function level2(x) if x then error('failed here') end coroutine.yield() end\n"
                "function level1(x) level2(x) return 1 end\n"
                "return coroutine.create(function(x) level1(x) level1(true) end)",
                1),
            KIV_STATUS_OK);
  kiv_Thread *co = kiv_tothread(L, -1);
  int nres;
  CHECK_INT(kiv_resume(co, L, 0, &nres), KIV_STATUS_YIELD);
  kivL_traceback(L, co, "suspended", 0);
  const char *tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "suspended\nstack traceback:\n\t[C]: in function 'coroutine.yield'");
  CHECK_HAS(tb, "\n\ttest:1: in function 'level2'");
  CHECK_HAS(tb, "\n\ttest:2: in function 'level1'");
  CHECK_HAS(tb, "\n\ttest:3: in function <test:3>");
  kiv_pop(L, 1);
  CHECK_INT(kiv_resume(co, L, 0, &nres), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(co, -1), "test:1: failed here");
  CHECK_INT(kiv_status(co), KIV_STATUS_ERRRUN);
  kivL_traceback(L, co, kiv_tostring(co, -1), 0);
  tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "test:1: failed here\nstack traceback:\n\t[C]: in function 'error'");
  CHECK_HAS(tb, "\n\ttest:1: in function 'level2'");
  CHECK_HAS(tb, "\n\ttest:2: in function 'level1'");
  CHECK_HAS(tb, "\n\ttest:3: in function <test:3>");
  kiv_pop(L, 1);
  /* closing resets it: no frames left, the error stays the result */
  CHECK_INT(kiv_closethread(co, L), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(co, -1), "test:1: failed here");
  kivL_traceback(L, co, NULL, 0);
  CHECK_STR(kiv_tostring(L, -1), "stack traceback:");
  kiv_settop(L, 0);
}


int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = kiv_newstate(testalloc, &a);
  CHECK(L != NULL);
  if (L == NULL) return 1;
  kivL_openlibs(L);
  test_tracebacks(L);
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L);
  CHECK_INT(a.live, 0);
  return report("coroutine_traceback");
}
