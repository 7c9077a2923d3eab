/* C functions and closures called from scripts, script functions called
** from C with every number of results, upvalues of C and script closures,
** joined upvalues. */
#include "capi_util.h"

static int f_add(kiv_Thread *L) {
  kiv_Integer a = kivL_checkinteger(L, 1), b = kivL_checkinteger(L, 2);
  kiv_pushinteger(L, a + b);
  return 1;
}

/* A counter kept in upvalue 1; upvalue 2 is the step. */
static int f_counter(kiv_Thread *L) {
  /* With upvalues 0 and 5 three calls return 5, 10 and 15. The upvalues belong to the closure, so
     the count survives between calls without a global. */
  kiv_Integer n = kiv_tointeger(L, kiv_upvalueindex(1)) + kiv_tointeger(L, kiv_upvalueindex(2));
  kiv_pushinteger(L, n);
  kiv_copy(L, -1, kiv_upvalueindex(1));
  return 1;
}

/* Returns all its arguments reversed. */
static int f_reverse(kiv_Thread *L) {
  int n = kiv_gettop(L);
  /* Swaps slot i with slot n - i + 1 through a copy on top. For n = 5 it swaps 1 with 5 and 2 with
     4, and slot 3 stays. kiv_replace pops the copy, so the top is n again after each round. */
  for (int i = 1; i <= n / 2; i++) {
    kiv_pushvalue(L, i);
    kiv_copy(L, n - i + 1, i);
    kiv_replace(L, n - i + 1);
  }
  return n;
}

static void test_functions(kiv_Thread *L) {
  kiv_register(L, "add", f_add);
  /* The push order gives the upvalue numbers: 0 becomes upvalue 1, the count, and 5 becomes
     upvalue 2, the step. kiv_pushcclosure takes both off the stack. */
  kiv_pushinteger(L, 0);
  kiv_pushinteger(L, 5);
  kiv_pushcclosure(L, f_counter, 2);
  kiv_setglobal(L, "counter");
  kiv_register(L, "reverse", f_reverse);
  CHECK_INT(kiv_gettop(L), 0);

  CHECK_INT(run(L, "counter() counter() return counter(), add(2, 40)", 2), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, 1), 15);
  CHECK_INT(kiv_tointeger(L, 2), 42);
  kiv_settop(L, 0);

  CHECK_INT(run(L, "return reverse(1, 2, 3, 4, 5)", KIV_MULTI_RESULTS), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 5);
  CHECK_INT(kiv_tointeger(L, 1), 5);
  CHECK_INT(kiv_tointeger(L, 5), 1);
  kiv_settop(L, 0);

  /* script functions called from C with arguments and results */
  CHECK_INT(run(L, "function ops(a, b) return a + b, a * b, a - b end", 0), KIV_STATUS_OK);
  CHECK_INT(kiv_getglobal(L, "ops"), KIV_TYPE_FUNCTION);
  kiv_pushinteger(L, 6);
  kiv_pushinteger(L, 7);
  kiv_call(L, 2, 3);
  CHECK_INT(kiv_gettop(L), 3);
  CHECK_INT(kiv_tointeger(L, 1), 13);
  CHECK_INT(kiv_tointeger(L, 2), 42);
  CHECK_INT(kiv_tointeger(L, 3), -1);
  kiv_settop(L, 0);
  static const int wanted[] = {0, 1, 5, KIV_MULTI_RESULTS};
  /* ops returns three values. A fixed count of 0 or 1 drops the surplus, 5 pads slots 4 and 5 with
     nil, and KIV_MULTI_RESULTS keeps all three. */
  static const int got[] = {0, 1, 5, 3};
  for (int i = 0; i < 4; i++) {
    kiv_getglobal(L, "ops");
    kiv_pushinteger(L, 1);
    kiv_pushinteger(L, 2);
    CHECK_INT(kiv_pcall(L, 2, wanted[i], 0), KIV_STATUS_OK);
    CHECK_INT(kiv_gettop(L), got[i]);
    if (got[i] == 5) CHECK(kiv_isnil(L, 4) && kiv_isnil(L, 5));
    kiv_settop(L, 0);
  }

  /* upvalue access */
  kiv_getglobal(L, "counter");
  CHECK_STR(kiv_getupvalue(L, -1, 1), "");
  /* kiv_getupvalue pushes the value besides returning the name, so it must be popped before index
     -1 means the closure again. */
  CHECK_INT(kiv_tointeger(L, -1), 15);
  kiv_pop(L, 1);
  kiv_pushinteger(L, 100);
  CHECK_STR(kiv_setupvalue(L, -2, 1), "");
  CHECK(kiv_getupvalue(L, -1, 3) == NULL);
  CHECK(kiv_upvalueid(L, -1, 1) != NULL);
  CHECK(kiv_upvalueid(L, -1, 1) != kiv_upvalueid(L, -1, 2));
  CHECK(kiv_upvalueid(L, -1, 3) == NULL);
  /* Proves that the value set from C is the one the closure uses: 100 + 5 gives 105. */
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 105);
  kiv_settop(L, 0);
  kiv_getglobal(L, "add");
  CHECK(kiv_upvalueid(L, -1, 1) == NULL); /* a light C function */
  CHECK(kiv_tocfunction(L, -1) == f_add);
  CHECK(kiv_iscfunction(L, -1));
  CHECK(kiv_topointer(L, -1) != NULL);
  kiv_settop(L, 0);

  CHECK_INT(run(L,
                "local a, b = 1, 2\n"
                "return function() return a end, function() return b end",
                2),
            KIV_STATUS_OK);
  CHECK_STR(kiv_getupvalue(L, 1, 1), "a");
  kiv_pop(L, 1);
  CHECK(kiv_upvalueid(L, 1, 1) != kiv_upvalueid(L, 2, 1));
  /* Makes the first closure share the variable b of the second, so calling it then returns 2
     instead of 1. */
  kiv_upvaluejoin(L, 1, 1, 2, 1);
  CHECK(kiv_upvalueid(L, 1, 1) == kiv_upvalueid(L, 2, 1));
  kiv_pushvalue(L, 1);
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 2);
  kiv_settop(L, 0);

  /* kiv_dump has no writer for binary chunks yet: a C function gives 1 */
  kiv_pushcfunction(L, f_add);
  CHECK(kiv_dump(L, NULL, NULL, 0) != 0);
  CHECK_INT(kiv_gettop(L), 1);
  kiv_settop(L, 0);
}

int main(void) { return runtest("functions", test_functions); }
