/* Resource limits in library functions whose loops run no instructions:
** the instruction budget and the deadline stop them through
** kiv_checklimits, and that function itself. */
#include "limits_util.h"

/* ---------------------------------------------------------------------- */
/* Library loops that run no instructions                                 */

/* Calls of library functions that would run for hours (2^63 elements, or
** matching time polynomial or exponential in the subject) without running
** a single instruction; each sets up on line 1 and makes the call on line
** 2, so the error's position shows the script's line. */
static const char *const libloops[] = {
    /* table functions through the API: the elements need not exist */
    "local t = {}\ntable.move(t, 1, math.maxinteger, 1)",            /* forwards */
    "local t = {}\ntable.move(t, 1, math.maxinteger - 1, 2)",        /* backwards */
    "local t = {}\ntable.move(t, 2, math.maxinteger, 1, {})",        /* to another table */
    "local t = setmetatable({}, {__len = function() return math.maxinteger - 1 end})\n"
    "table.insert(t, 1, 0)",
    "local t = setmetatable({}, {__len = function() return math.maxinteger end})\n"
    "table.remove(t, 1)",
    "local t = setmetatable({}, {__index = table.concat})\n"       /* "" elements */
    "table.concat(t, '', 1, math.maxinteger)",
    "local t = setmetatable({}, {__len = function() return 2^31 - 2 end,\n"
    "  __index = rawlen, __newindex = rawequal}) table.sort(t)",  /* by "<" */
    "local t = setmetatable({}, {__len = function() return 2^31 - 2 end,\n"
    "  __index = rawlen, __newindex = rawequal}) table.sort(t, rawequal)", /* C comparison */
    /* the pattern matcher */
    "local s = string.rep('a', 5000)\nstring.find(s, string.rep('.-', 12) .. 'b')",
    "local s = string.rep('a', 5000)\nstring.match(s, string.rep('a*', 12) .. 'b')",
    "local s = string.rep('a', 5000)\nfor m in s:gmatch(string.rep('a?', 12) .. 'b') do end",
    "local s = string.rep('a', 5000)\nstring.gsub(s, string.rep('.-', 12) .. 'b', '')",
    "local s = string.rep('x', 1000000)\nstring.find(s, 'x-ab')",       /* a skipping scan */
    "local s = string.rep('x', 1000000)\nstring.find(s, 'x*ab')",
    "local s = string.rep('(', 1000000)\nstring.find(s, '%b()')",        /* balance runs */
    "local s = string.rep('a', 1000000)\nstring.find(s, '(a*)%1b')",     /* back-references */
    "local s = string.rep('a', 1000000)\n"
    "string.find(s, string.rep('a', 100000) .. 'b$')",                   /* a long pattern */
    "local s = string.rep('x', 100000)\n"
    "string.find(s, '[' .. string.rep('a', 100000) .. ']')",              /* a long set */
    "local s = string.rep('a', 100000)\n"
    "string.find(s, '[' .. string.rep('b', 100000) .. 'a]*$')",           /* repeated */
    "local s = string.rep('a', 100000)\n"
    "string.find(s, '[' .. string.rep('b', 100000) .. 'a]-$')",
    "local s = string.rep('a', 2000000)\n"
    "string.find(s, string.rep('a', 100000) .. 'b', 1, true)",           /* a plain search */
    NULL};

static int h_charge(kiv_Thread *L) {
  kiv_checklimits(L, kivL_checkinteger(L, 1));
  kiv_pushboolean(L, 1);
  return 1;
}

/* A check of no work called by the host itself, which must raise msg
** (with no script code between, there is no position). */
static void hostcheck(kiv_Thread *L, const char *msg) {
  kiv_pushcfunction(L, h_charge);
  kiv_pushinteger(L, 0);
  CHECK_INT(kiv_pcall(L, 1, 1, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), msg);
  kiv_pop(L, 1);
}

static void test_library(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  kivL_openlibs(L);
  /* a budget below one charge of library work: the first charge spends it */
  const kiv_Integer budget = 1000;
  for (const char *const *src = libloops; *src != NULL; src++) {
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, budget);
    stopped(L, *src, "test:2: instruction limit exceeded");
    kiv_Integer used;
    kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
    CHECK_INT(used, budget); /* (the charge went past it: the count stops there) */
    stopped(L, "return 1", "test:1: instruction limit exceeded"); /* sticky */
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);
    double start = seconds();
    kiv_setlimit(L, KIV_LIMIT_TIME, 50);
    stopped(L, *src, "test:2: time limit exceeded");
    CHECK(seconds() - start < 20);
    stopped(L, "return 1", "test:1: time limit exceeded");
    kiv_setlimit(L, KIV_LIMIT_TIME, 0);
  }
  /* caught inside the script, the error comes back at the next instruction */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, budget);
  stopped(L, "local ok, e = pcall(table.move, {}, 1, math.maxinteger, 1)\n"
             "return 'went on'", "instruction limit exceeded");
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);

  /* kiv_checklimits itself: nothing without limits */
  kiv_register(L, "charge", h_charge);
  CHECK_INT(run(L, "return charge(math.maxinteger)", 1), KIV_STATUS_OK);
  CHECK(kiv_toboolean(L, -1));
  kiv_pop(L, 1);
  kiv_Integer used;
  /* work counts as instructions, and the interpreter goes on counting
  ** from there: the loop below gets exactly the rest */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 1000);
  CHECK_INT(run(L, "return charge(900)", 1), KIV_STATUS_OK);
  kiv_pop(L, 1);
  kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
  CHECK(used >= 900 && used < 910);
  stopped(L, "while true do end", "instruction limit exceeded");
  kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
  CHECK_INT(used, 1000);
  /* the work that spends the budget raises, with the caller's position */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 1000);
  CHECK_INT(run(L, "charge(10)\ncharge(200)\nreturn charge(800)", 1), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "test:3: instruction limit exceeded");
  kiv_pop(L, 1);
  kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
  CHECK_INT(used, 1000);
  /* once spent, any later check raises, also one of no work from a host
  ** without a script between (no position then) */
  hostcheck(L, "instruction limit exceeded");
  /* the count saturates instead of wrapping */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, KIV_MAXINTEGER);
  CHECK_INT(run(L, "charge(math.maxinteger - 10)\ncharge(math.maxinteger)", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "test:2: instruction limit exceeded");
  kiv_pop(L, 1);
  kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
  CHECK_INT(used, KIV_MAXINTEGER);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);
  /* a deadline is seen at a check of no work */
  kiv_setlimit(L, KIV_LIMIT_TIME, 1);
  struct timespec pause = {0, 5000000};
  nanosleep(&pause, NULL);
  hostcheck(L, "time limit exceeded");
  stopped(L, "return 1", "test:1: time limit exceeded");
  kiv_setlimit(L, KIV_LIMIT_TIME, 0);
  CHECK_INT(run(L, "return charge(1)", 1), KIV_STATUS_OK);
  kiv_pop(L, 1);
  closestate(L, &a);
}

int main(void) {
  alarm(120); /* a limit that fails to stop a loop ends the test, not the run */
  test_library();
  return report("limits_lib_test");
}
