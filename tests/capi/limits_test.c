/* Resource limits: the memory limit (kiv_setlimit with KIV_LIMIT_MEMORY),
** the instruction budget (KIV_LIMIT_INSTRUCTIONS) and the deadline
** (KIV_LIMIT_TIME), each on a fresh state on the counting allocator. */
#include "limits_util.h"

/* ---------------------------------------------------------------------- */
/* Memory                                                                 */

/* The counting allocator, also recording the most bytes it held. */
struct PeakAlloc {
  struct TestAlloc a;
  size_t maxlive;
  size_t calls;
};

static void *peakalloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  struct PeakAlloc *p = (struct PeakAlloc *)ud;
  void *r = testalloc(&p->a, ptr, osize, nsize);
  if (p->a.live > p->maxlive) p->maxlive = p->a.live;
  p->calls++;
  return r;
}

/* The same allocator under another name, to see which one a state calls. */
static void *peakalloc2(void *ud, void *ptr, size_t osize, size_t nsize) {
  return peakalloc(ud, ptr, osize, nsize);
}

static kiv_Integer memused(kiv_Thread *L) {
  kiv_Integer used = -1;
  kiv_getlimit(L, KIV_LIMIT_MEMORY, &used, NULL);
  return used;
}

static const kiv_Integer MEMROOM = 256 * 1024; /* bytes above what a state holds */

/* raise(): the host gives the script MEMROOM bytes more. */
static int h_raise(kiv_Thread *L) {
  kiv_setlimit(L, KIV_LIMIT_MEMORY, memused(L) + 8 * MEMROOM);
  return 0;
}

/* Scripts that allocate without end, each in its own way. */
static const char *const endless[] = {
    "local t = {} while true do t[#t + 1] = {} end",          /* many objects */
    "local s = 'x' while true do s = s .. s end",              /* doubling a string */
    "local t = {} for i = 1, 1e9 do t[i] = i end",             /* one growing array */
    "local s = string.rep('x', 1000) local t = {} "
    "while true do t[#t + 1] = s:rep(10) end",                 /* library buffers */
    "local t = {} while true do t[#t + 1] = tostring(#t) .. 'k' end", /* strings */
    NULL};

static void test_memory(void) {
  struct PeakAlloc p;
  memset(&p, 0, sizeof p);
  kiv_Thread *L = kiv_newstate(peakalloc, &p);
  kivL_openlibs(L);
  kiv_register(L, "raise", h_raise);
  CHECK_INT(kiv_getlimit(L, KIV_LIMIT_MEMORY, NULL, NULL), 0);
  CHECK_INT(memused(L), (kiv_Integer)p.a.live); /* without a limit: what the state holds */
  for (const char *const *src = endless; *src != NULL; src++) {
    kiv_gc(L, KIV_GC_COLLECT);
    kiv_Integer limit = memused(L) + MEMROOM;
    kiv_Integer before = kiv_getlimit(L, KIV_LIMIT_MEMORY, NULL, NULL);
    CHECK((src == endless) == (before == 0)); /* later: what raise() set */
    CHECK_INT(kiv_setlimit(L, KIV_LIMIT_MEMORY, limit), before);
    CHECK(kiv_getallocf(L, NULL) != peakalloc); /* the limit is in front */
    p.maxlive = p.a.live;
    int st = run(L, *src, 0);
    CHECK_INT(st, KIV_STATUS_ERRMEM);
    CHECK_STR(kiv_tostring(L, -1), "not enough memory");
    kiv_pop(L, 1);
    CHECK((kiv_Integer)p.maxlive <= limit); /* the allocator never held more */
    kiv_Integer used, peak;
    CHECK_INT(kiv_getlimit(L, KIV_LIMIT_MEMORY, &used, &peak), limit);
    CHECK_INT(used, (kiv_Integer)p.a.live); /* every block counted */
    CHECK_INT(peak, (kiv_Integer)p.maxlive);
    CHECK(peak > limit - MEMROOM / 2); /* it did come near the limit */
    /* the state is usable at once, under the same limit */
    CHECK_INT(run(L, "local t = {} for i = 1, 100 do t[i] = {i} end return #t", 1), KIV_STATUS_OK);
    CHECK_INT(kiv_tointeger(L, -1), 100);
    kiv_pop(L, 1);
    /* the same need fails, then succeeds once the host raises the limit */
    CHECK_INT(run(L, "local function grow() local t = {} for i = 1, 40000 do t[i] = i end return #t end\n"
                     "local ok, e = pcall(grow)\n"
                     "assert(not ok and e == 'not enough memory')\n"
                     "raise()\n"
                     "return grow()", 1), KIV_STATUS_OK);
    CHECK_INT(kiv_tointeger(L, -1), 40000);
    kiv_pop(L, 1);
  }
  /* another allocator set while the limit is on goes under it */
  kiv_setallocf(L, peakalloc2, &p);
  size_t calls = p.calls;
  kiv_Integer limit = memused(L) + MEMROOM;
  kiv_setlimit(L, KIV_LIMIT_MEMORY, limit);
  CHECK(kiv_getallocf(L, NULL) != peakalloc2);
  CHECK_INT(run(L, endless[1], 0), KIV_STATUS_ERRMEM);
  kiv_pop(L, 1);
  CHECK(p.calls > calls);
  /* giving back what kiv_getallocf returned changes nothing */
  void *ud;
  kiv_AllocFn f = kiv_getallocf(L, &ud);
  kiv_setallocf(L, f, ud);
  CHECK_INT(run(L, endless[1], 0), KIV_STATUS_ERRMEM);
  kiv_pop(L, 1);
  /* without a limit the host's allocator is called directly again */
  CHECK_INT(kiv_setlimit(L, KIV_LIMIT_MEMORY, 0), limit);
  CHECK(kiv_getallocf(L, &ud) == peakalloc2 && ud == &p);
  CHECK_INT(run(L, "return #string.rep('x', 4 * 1024 * 1024)", 1), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 4 * 1024 * 1024);
  kiv_pop(L, 1);
  /* a limit below what the state holds: growth fails, the state goes on */
  kiv_setlimit(L, KIV_LIMIT_MEMORY, 1024);
  CHECK_INT(run(L, "return {}", 1), KIV_STATUS_ERRMEM);
  kiv_pop(L, 1);
  kiv_setlimit(L, KIV_LIMIT_MEMORY, 0);
  CHECK_INT(run(L, "return 1", 1), KIV_STATUS_OK);
  kiv_pop(L, 1);
  CHECK_INT(kiv_setlimit(L, 99, 1), -1); /* not a resource */
  CHECK_INT(kiv_getlimit(L, 99, NULL, NULL), -1);
  /* a limit still set when the state closes */
  kiv_setlimit(L, KIV_LIMIT_MEMORY, memused(L) + MEMROOM);
  closestate(L, &p.a);
}

/* ---------------------------------------------------------------------- */
/* Instruction budget and deadline                                        */

static const kiv_Integer BUDGET = 200000;

/* Loops that never end, each hiding in a different place. */
static const char *const loops[] = {
    "while true do end",
    "local n = 0 repeat n = n + 1 until false",
    "local function f(n) return f(n + 1) end f(1)",           /* tail calls */
    "local function f(...) return f(...) end f(1, 2)",         /* vararg tail calls */
    "local t = {} for i = 1, 100 do t[i] = 100 - i end\n"
    "table.sort(t, function(a, b) while true do end end)",     /* a sort comparator */
    "string.gsub(string.rep('x', 10), 'x', function() while true do end end)",
    "while true do pcall(function() while true do end end) end", /* catch and retry */
    "while true do pcall(error, 'x') end",
    "while true do local ok, e = pcall(function() while true do end end)\n"
    "  if not ok then error(e, 0) end end",
    "local co = coroutine.wrap(function() while true do coroutine.yield() end end)\n"
    "while true do co() end",                                   /* coroutine ping-pong */
    "local a, b\n"
    "a = coroutine.create(function() while true do coroutine.resume(b) end end)\n"
    "b = coroutine.create(function() while true do coroutine.yield() end end)\n"
    "while true do coroutine.resume(a) end",                    /* a chain of them */
    "return setmetatable({}, {__index = function() while true do end end}).x",
    "for k in pairs(setmetatable({}, {__pairs = function() return function() return 1 end end})) do end",
    NULL};

static int hookcalls = 0;
static int linecalls = 0;
static void counthook(kiv_Thread *L, kiv_DebugInfo *ar) {
  (void)L;
  if (ar->event == KIV_HOOK_COUNT) hookcalls++;
  if (ar->event == KIV_HOOK_LINE) linecalls++;
}

static int h_setbudget(kiv_Thread *L) {
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, kivL_checkinteger(L, 1));
  return 0;
}

static void test_budget(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  kivL_openlibs(L);
  for (const char *const *src = loops; *src != NULL; src++) {
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
    stopped(L, *src, "instruction limit exceeded");
    kiv_Integer used;
    CHECK_INT(kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL), BUDGET);
    CHECK_INT(used, BUDGET); /* exactly the budget ran */
  }
  /* the message carries the position of the instruction that was stopped */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  CHECK_INT(run(L, "local x = 0\nwhile true do\n  x = x + 1\nend", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "test:3: instruction limit exceeded");
  kiv_pop(L, 1);
  /* once spent it stays spent: every later chunk stops at once */
  stopped(L, "return 1", "test:1: instruction limit exceeded");
  /* until the host sets the budget again */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  CHECK_INT(run(L, "local n = 0 for i = 1, 1000 do n = n + i end return n", 1), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 500500);
  kiv_pop(L, 1);
  kiv_Integer used;
  kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
  CHECK(used > 1000 && used < 10000);
  /* exactly n instructions: the (n+1)-th stops */
  for (kiv_Integer n = 1; n <= 5; n++) {
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, n);
    /* "x = 1 x = 2 ..." is one instruction each after the first, which loads
    ** nothing; the chunk returns with the last one */
    int st = run(L, "local x\nx = 1\nx = 2\nx = 3\nx = 4\nx = 5\nx = 6\nx = 7", 0);
    CHECK_INT(st, KIV_STATUS_ERRRUN);
    char want[64];
    snprintf(want, sizeof want, "test:%d: instruction limit exceeded", (int)n + 1);
    CHECK_STR(kiv_tostring(L, -1), want);
    kiv_pop(L, 1);
  }
  /* removing it: code runs again, at full speed (the threads drop the trap) */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 1);
  CHECK_INT(kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0), 1);
  CHECK_INT(run(L, "local n = 0 for i = 1, 300000 do n = n + 1 end return n", 1), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 300000);
  kiv_pop(L, 1);
  CHECK_INT(kiv_gethookmask(L), 0);
  /* the host may give a running script a new budget (a C function it
  ** calls), and that one counts from then */
  kiv_register(L, "setbudget", h_setbudget);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 1000);
  CHECK_INT(run(L, "for i = 1, 100 do setbudget(500) for j = 1, 100 do end end\n"
                   "return 'done'", 1), KIV_STATUS_OK);
  CHECK_STR(kiv_tostring(L, -1), "done");
  kiv_pop(L, 1);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);
  closestate(L, &a);
}

/* Coroutines and threads made before the budget was set draw on it too. */
static void test_threads(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  kivL_openlibs(L);
  CHECK_INT(run(L, "co = coroutine.create(function() while true do end end)\n"
                   "wrapped = coroutine.wrap(function() while true do coroutine.yield() end end)\n"
                   "wrapped()", 0), KIV_STATUS_OK);
  kiv_Thread *T = kiv_newthread(L); /* a thread the host runs code on */
  int tref = kivL_ref(L, KIV_REGISTRY_INDEX);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  /* resumed straight from the host: only the coroutine runs */
  kiv_getglobal(L, "co");
  kiv_Thread *co = kiv_tothread(L, -1);
  int nres;
  CHECK_INT(kiv_resume(co, L, 0, &nres), KIV_STATUS_ERRRUN);
  CHECK_HAS(kiv_tostring(co, -1), "instruction limit exceeded");
  kiv_pop(L, 1);
  /* code called on the other thread */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  CHECK_INT(run(T, "while true do end", 0), KIV_STATUS_ERRRUN);
  CHECK_HAS(kiv_tostring(T, -1), "instruction limit exceeded");
  kiv_pop(T, 1);
  /* a suspended coroutine continued in a loop */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  stopped(L, "while true do wrapped() end", "instruction limit exceeded");
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);
  CHECK_INT(run(T, "return 7", 1), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(T, -1), 7);
  kiv_pop(T, 1);
  kivL_unref(L, KIV_REGISTRY_INDEX, tref);
  closestate(L, &a);
}

/* A debug hook keeps firing with a budget set, and the budget keeps
** counting whatever the host does with the hook. */
static void test_hooks(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  kivL_openlibs(L);
  const char *work = "local n = 0\nfor i = 1, 1000 do\n  n = n + i\nend\nreturn n";
  /* a count hook of period 1 fires once per instruction: as often as the
  ** budget counts */
  kiv_sethook(L, counthook, KIV_MASK_COUNT | KIV_MASK_LINE, 1);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  hookcalls = linecalls = 0;
  CHECK_INT(run(L, work, 1), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 500500);
  kiv_pop(L, 1);
  kiv_Integer used;
  kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &used, NULL);
  CHECK(hookcalls > 2000); /* two instructions a round */
  CHECK_INT(hookcalls, used);
  CHECK(linecalls >= 2000); /* the loop's two lines, every time round */
  CHECK_INT(kiv_gethookmask(L), KIV_MASK_COUNT | KIV_MASK_LINE);
  CHECK_INT(kiv_gethookcount(L), 1);
  /* both go on: the hook fires until the budget stops the loop */
  hookcalls = 0;
  stopped(L, "while true do end", "instruction limit exceeded");
  CHECK_INT(hookcalls, BUDGET - used); /* the rest of the budget */
  /* a hook set, changed or removed after the budget leaves it in place */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  kiv_sethook(L, counthook, KIV_MASK_COUNT, 100);
  hookcalls = 0;
  stopped(L, "while true do end", "instruction limit exceeded");
  CHECK_INT(hookcalls, BUDGET / 100);
  kiv_sethook(L, NULL, 0, 0);
  CHECK_INT(kiv_gethookmask(L), 0);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
  stopped(L, "while true do end", "instruction limit exceeded");
  /* a hook written in the language (the debug library's, when this build
  ** has it): its own instructions count too */
  if (kiv_getglobal(L, "debug") == KIV_TYPE_TABLE) {
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
    stopped(L, "lines = 0 debug.sethook(function() lines = lines + 1 end, 'l')\n"
               "local ok, e = pcall(function() while true do end end)\n"
               "debug.sethook()", "instruction limit exceeded");
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);
    kiv_getglobal(L, "lines");
    CHECK(kiv_tointeger(L, -1) > 1000); /* the hook ran all along */
    kiv_pop(L, 1);
    kiv_sethook(L, NULL, 0, 0);
  }
  kiv_pop(L, 1);
  closestate(L, &a);
}

static void test_deadline(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  kivL_openlibs(L);
  static const char *const timed[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "local t = {} for i = 1, 50 do t[i] = i end\n"
      "while true do table.sort(t, function(a, b) return a > b end) end",
      NULL};
  for (const char *const *src = timed; *src != NULL; src++) {
    double start = seconds();
    CHECK_INT(kiv_setlimit(L, KIV_LIMIT_TIME, 100), 0);
    stopped(L, *src, "time limit exceeded");
    double took = seconds() - start;
    CHECK(took >= 0.099);
    CHECK(took < 20); /* (generous: sanitizer builds on a busy machine) */
    kiv_Integer used;
    CHECK_INT(kiv_getlimit(L, KIV_LIMIT_TIME, &used, NULL), 100);
    CHECK(used >= 100);
    stopped(L, "return 1", "time limit exceeded"); /* it stays passed */
    CHECK_INT(kiv_setlimit(L, KIV_LIMIT_TIME, 0), 100);
  }
  /* with a budget: whichever runs out first */
  kiv_setlimit(L, KIV_LIMIT_TIME, 60000);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 1000);
  stopped(L, "while true do end", "instruction limit exceeded");
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, (kiv_Integer)1 << 50);
  kiv_setlimit(L, KIV_LIMIT_TIME, 50);
  stopped(L, "while true do end", "time limit exceeded");
  /* each is reset on its own */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, (kiv_Integer)1 << 50);
  stopped(L, "return 1", "time limit exceeded"); /* still passed */
  kiv_setlimit(L, KIV_LIMIT_TIME, 0);
  CHECK_INT(run(L, "return 1", 0), KIV_STATUS_OK); /* the budget is left */
  kiv_setlimit(L, KIV_LIMIT_TIME, 60000);
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 10);
  stopped(L, "while true do end", "instruction limit exceeded");
  kiv_setlimit(L, KIV_LIMIT_TIME, 0);
  stopped(L, "return 1", "instruction limit exceeded"); /* still spent */
  kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, 0);
  /* a deadline far away lets the work finish */
  kiv_setlimit(L, KIV_LIMIT_TIME, 60000);
  CHECK_INT(run(L, "local n = 0 for i = 1, 100000 do n = n + 1 end return n", 1), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 100000);
  kiv_pop(L, 1);
  kiv_setlimit(L, KIV_LIMIT_TIME, 0);
  closestate(L, &a);
}

int main(void) {
  alarm(120); /* a limit that fails to stop a loop ends the test, not the run */
  test_memory();
  test_budget();
  test_threads();
  test_hooks();
  test_deadline();
  return report("limits_test");
}
