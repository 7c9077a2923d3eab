/* C functions that survive yields through continuations: kiv_yieldk,
** kiv_callk and kiv_pcallk with a continuation, each resumed several
** times, from C (kiv_resume) and from scripts (coroutine.resume); a close
** method yielding while a C function returns; hooks that yield; the
** places that cannot yield; tracebacks of suspended and dead coroutines
** taken from another thread. */
#include "capi_util.h"
#include "kivlibs.h"

/* Resumes co with the nargs values on its top; returns the status and
** leaves the nres results on co's stack. */
static int resume(kiv_Thread *co, kiv_Thread *from, int nargs, int *nres) {
  *nres = -1;
  return kiv_resume(co, from, nargs, nres);
}

/* ------------------------------------------------------------------ */
/* kiv_yieldk with a continuation: counter(n) yields 1..n, one value  */
/* per resume, adding up what each resume passes; the continuation    */
/* yields again from itself, and finally returns the sum.  Its state  */
/* lives in its own stack slots and in the context value.             */

static int counter_k(kiv_Thread *L, int status, kiv_ContCtx ctx) {
  CHECK_INT(status, KIV_STATUS_YIELD);
  /* stack: n, sum, then the resume values */
  kiv_Integer sum = kiv_tointeger(L, 2);
  for (int i = 3; i <= kiv_gettop(L); i++) sum += kiv_tointeger(L, i);
  kiv_settop(L, 2);
  kiv_pushinteger(L, sum);
  kiv_replace(L, 2);
  kiv_Integer n = kiv_tointeger(L, 1);
  if ((kiv_Integer)ctx < n) { /* yield the next number */
    kiv_pushinteger(L, (kiv_Integer)ctx + 1);
    return kiv_yieldk(L, 1, ctx + 1, counter_k);
  }
  kiv_pushstring(L, "sum");
  kiv_pushvalue(L, 2);
  return 2;
}

static int counter(kiv_Thread *L) {
  kivL_checkinteger(L, 1);
  kiv_settop(L, 1);
  kiv_pushinteger(L, 0); /* the sum */
  kiv_pushinteger(L, 1);
  return kiv_yieldk(L, 1, 1, counter_k);
}

static void test_yieldk(kiv_Thread *L) {
  kiv_Thread *co = kiv_newthread(L);
  kiv_pushcfunction(co, counter);
  kiv_pushinteger(co, 4);
  int nres;
  int st = resume(co, L, 1, &nres);
  for (int i = 1; i <= 4; i++) {
    CHECK_INT(st, KIV_STATUS_YIELD);
    CHECK_INT(nres, 1);
    CHECK_INT(kiv_tointeger(co, -1), i);
    kiv_pop(co, nres);
    kiv_pushinteger(co, 100 * i); /* two values each time */
    kiv_pushinteger(co, 1);
    st = resume(co, L, 2, &nres);
  }
  CHECK_INT(st, KIV_STATUS_OK);
  CHECK_INT(nres, 2);
  CHECK_STR(kiv_tostring(co, -2), "sum");
  CHECK_INT(kiv_tointeger(co, -1), 1004);
  kiv_pop(co, nres);
  CHECK_INT(resume(co, L, 0, &nres), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(co, -1), "cannot resume dead coroutine");
  kiv_pop(L, 1); /* the thread */

  /* the same function driven by a script, through coroutine.wrap */
  kiv_register(L, "counter", counter);
  CHECK_INT(run(L,
                "local gen = coroutine.wrap(counter)\n"
                "local seen = gen(3)\n"
                "for i = 1, 3 do seen = seen .. ',' .. tostring(gen(i * 10)) end\n"
                "local co = coroutine.wrap(function() return counter(2) end)\n"
                "return seen, co(2), co(5), co(7)",
                4),
            KIV_STATUS_OK);
  CHECK_STR(kiv_tostring(L, -4), "1,2,3,sum"); /* the last call returns "sum", 60 */
  CHECK_INT(kiv_tointeger(L, -3), 1);
  CHECK_INT(kiv_tointeger(L, -2), 2);
  CHECK_STR(kiv_tostring(L, -1), "sum");
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* kiv_callk: calls its argument, a script function that yields       */
/* several times; the continuation gets its results and the C         */
/* function's own slots are intact.                                   */

static int callk_k(kiv_Thread *L, int status, kiv_ContCtx ctx) {
  /* stack: marker, results of the call (all of them) */
  CHECK_STR(kiv_tostring(L, 1), "marker");
  kiv_pushinteger(L, status);
  kiv_pushinteger(L, (kiv_Integer)ctx);
  return kiv_gettop(L) - 1;
}

static int callk(kiv_Thread *L) {
  kiv_pushstring(L, "marker");
  kiv_insert(L, 1); /* marker, function, arguments */
  kiv_callk(L, kiv_gettop(L) - 2, KIV_MULTI_RESULTS, 77, callk_k);
  return callk_k(L, KIV_STATUS_OK, 78);
}

static void test_callk(kiv_Thread *L) {
  kiv_register(L, "callk", callk);
  CHECK_INT(run(L,
                "local function body(a, b)\n"
                "  local c = coroutine.yield(a + b)\n"
                "  local d, e = coroutine.yield(c * 2)\n"
                "  return d, e, 'done'\n"
                "end\n"
                "local co = coroutine.create(callk)\n"
                "local out = ''\n"
                "local function add(ok, ...)\n"
                "  assert(ok, ...)\n"
                "  for i = 1, select('#', ...) do out = out .. tostring((select(i, ...))) .. ' ' end\n"
                "end\n"
                "add(coroutine.resume(co, body, 1, 2))\n"
                "add(coroutine.resume(co, 21))\n"
                "add(coroutine.resume(co, 'x', 'y'))\n"
                "local direct = {callk(function(...) return ... end, 'p', 'q')}\n"
                "return out, direct[1], direct[2], direct[3], direct[4], #direct",
                6),
            KIV_STATUS_OK);
  /* resumed twice: the continuation ran with status YIELD and its context */
  CHECK_STR(kiv_tostring(L, -6), "3 42 x y done 1 77 ");
  /* no yield: callk called its continuation itself */
  CHECK_STR(kiv_tostring(L, -5), "p");
  CHECK_STR(kiv_tostring(L, -4), "q");
  CHECK_INT(kiv_tointeger(L, -3), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -2), 78);
  CHECK_INT(kiv_tointeger(L, -1), 4);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* kiv_pcallk: the protected function yields several times, then       */
/* returns or fails; the continuation sees YIELD with the results, or  */
/* the error status with the error object (after the message handler), */
/* and the coroutine goes on.                                          */

static int pcallk_k(kiv_Thread *L, int status, kiv_ContCtx ctx) {
  /* stack: handler, results or error object */
  kiv_pushinteger(L, status);
  kiv_pushinteger(L, (kiv_Integer)ctx);
  return kiv_gettop(L) - 1;
}

static int pcallk(kiv_Thread *L) {
  kiv_pushvalue(L, kiv_upvalueindex(1));
  kiv_insert(L, 1); /* handler, function, arguments */
  int st = kiv_pcallk(L, kiv_gettop(L) - 2, KIV_MULTI_RESULTS, 1, 5, pcallk_k);
  return pcallk_k(L, st, 6);
}

static int handler(kiv_Thread *L) {
  kiv_pushfstring(L, "handled: %s", kiv_tostring(L, 1));
  return 1;
}

static void test_pcallk(kiv_Thread *L) {
  kiv_pushcfunction(L, handler);
  kiv_pushcclosure(L, pcallk, 1);
  kiv_setglobal(L, "pcallk");
  static const struct {
    const char *fn;
    int yields;
    const char *first; /* first value the continuation returns */
    int status;
    int ctx;
    const char *y2; /* value of the second yield (NULL: none) */
  } cases[] = {
      {"return function(a) local b = coroutine.yield(a) local c = coroutine.yield(b)"
       " return c, 'ok' end",
       2, "third", KIV_STATUS_YIELD, 5, "second"},
      {"return function(a) coroutine.yield(a) coroutine.yield() error('late', 0) end", 2,
       "handled: late", KIV_STATUS_ERRRUN, 5, NULL},
      {"return function(a) local t <close> = setmetatable({}, {__close = function(_, e)"
       " coroutine.yield('closing ' .. e) end}) coroutine.yield(a) error('inside', 0) end",
       2, "handled: inside", KIV_STATUS_ERRRUN, 5, "closing handled: inside"},
      /* an error without a yield also ends through the continuation */
      {"return function(a) error('at once', 0) end", 0, "handled: at once", KIV_STATUS_ERRRUN,
       5, NULL},
      {"return function(a) return 'no yield' end", 0, "no yield", KIV_STATUS_OK, 6, NULL},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    kiv_Thread *co = kiv_newthread(L);
    kiv_getglobal(co, "pcallk");
    CHECK_INT(run(co, cases[i].fn, 1), KIV_STATUS_OK);
    kiv_pushstring(co, "first");
    int nres;
    int st = resume(co, L, 2, &nres);
    static const char *const replies[] = {"second", "third"};
    for (int y = 0; y < cases[i].yields; y++) {
      CHECK_INT(st, KIV_STATUS_YIELD);
      if (y == 0) {
        CHECK_INT(nres, 1);
        CHECK_STR(kiv_tostring(co, -1), "first");
      } else if (cases[i].y2 == NULL) {
        CHECK_INT(nres, 0);
      } else {
        CHECK_INT(nres, 1);
        CHECK_STR(kiv_tostring(co, -1), cases[i].y2);
      }
      kiv_pop(co, nres);
      kiv_pushstring(co, replies[y]);
      st = resume(co, L, 1, &nres);
    }
    CHECK_INT(st, KIV_STATUS_OK);
    CHECK(nres >= 3);
    if (nres >= 3) {
      CHECK_STR(kiv_tostring(co, -nres), cases[i].first);
      CHECK_INT(kiv_tointeger(co, -2), cases[i].status);
      CHECK_INT(kiv_tointeger(co, -1), cases[i].ctx);
    }
    kiv_pop(L, 1);
  }
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* A C function yielding without a continuation: the resume values    */
/* become its results.  A close method yielding while a C function    */
/* returns: after the resume the return completes with its results.   */

static int plainyield(kiv_Thread *L) { return kiv_yield(L, kiv_gettop(L)); }

static int withclose(kiv_Thread *L) {
  /* argument 1: a value with a yielding __close; returns two values */
  kiv_toclose(L, 1);
  kiv_pushstring(L, "r1");
  kiv_pushstring(L, "r2");
  return 2;
}

static void test_plain_and_close(kiv_Thread *L) {
  kiv_register(L, "plainyield", plainyield);
  kiv_register(L, "withclose", withclose);
  CHECK_INT(run(L,
                "local co = coroutine.wrap(function(...)\n"
                "  local a, b, c = plainyield(...)\n"
                "  local tbc = setmetatable({}, {__close = function()\n"
                "    coroutine.yield('closing') coroutine.yield('closing again') end})\n"
                "  local x, y = withclose(tbc)\n"
                "  return a, b, c, x, y\n"
                "end)\n"
                "local first = co('y1', 'y2')\n"
                "local c1 = co('A', 'B', 'C')\n"
                "local c2 = co()\n"
                "return first, c1, c2, co()",
                8),
            KIV_STATUS_OK);
  static const char *const want[] = {"y1", "closing", "closing again", "A", "B", "C", "r1",
                                     "r2"};
  for (int i = 0; i < 8; i++) CHECK_STR(kiv_tostring(L, i + 1), want[i]);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Hooks: a count hook that yields preempts a coroutine looping        */
/* forever; each resume lets it run for another slice.                 */

static void preempt(kiv_Thread *L, kiv_DebugInfo *ar) {
  if (ar->event == KIV_HOOK_COUNT) kiv_yield(L, 0);
}

static void test_hooks(kiv_Thread *L) {
  CHECK_INT(run(L, "n = 0 return function() while true do n = n + 1 end end", 1),
            KIV_STATUS_OK);
  kiv_Thread *co = kiv_newthread(L);
  kiv_rotate(L, -2, 1);
  kiv_xmove(L, co, 1); /* the looping function */
  kiv_sethook(co, preempt, KIV_MASK_COUNT, 100);
  kiv_Integer last = 0;
  for (int slice = 0; slice < 5; slice++) {
    int nres;
    CHECK_INT(resume(co, L, 0, &nres), KIV_STATUS_YIELD);
    CHECK_INT(nres, 0);
    kiv_getglobal(L, "n");
    kiv_Integer n = kiv_tointeger(L, -1);
    kiv_pop(L, 1);
    CHECK(n > last);       /* it progressed */
    CHECK(n - last < 100); /* and was stopped within its slice */
    last = n;
  }
  /* yields of the hook and of the body itself, interleaved: each kind is
  ** resumed into the right place */
  CHECK_INT(run(L,
                "return function()\n"
                "  local s = 0\n"
                "  for i = 1, 6 do s = s + coroutine.yield(i) end\n"
                "  return s\n"
                "end",
                1),
            KIV_STATUS_OK);
  kiv_Thread *mixed = kiv_newthread(L);
  kiv_rotate(L, -2, 1);
  kiv_xmove(L, mixed, 1);
  kiv_sethook(mixed, preempt, KIV_MASK_COUNT, 2);
  int hookyields = 0, bodyyields = 0, nargs = 0, st, nres;
  while ((st = resume(mixed, L, nargs, &nres)) == KIV_STATUS_YIELD) {
    nargs = 0;
    if (nres == 0) {
      hookyields++;
    } else {
      CHECK_INT(nres, 1);
      bodyyields++;
      CHECK_INT(kiv_tointeger(mixed, -1), bodyyields);
      kiv_pop(mixed, 1);
      kiv_pushinteger(mixed, 10 * bodyyields);
      nargs = 1;
    }
    if (hookyields + bodyyields > 1000) break;
  }
  CHECK_INT(st, KIV_STATUS_OK);
  CHECK_INT(nres, 1);
  CHECK_INT(kiv_tointeger(mixed, -1), 210);
  CHECK_INT(bodyyields, 6);
  CHECK(hookyields > 6);
  kiv_pop(L, 1);
  /* the hooked coroutine is also a coroutine to scripts */
  kiv_setglobal(L, "looper");
  CHECK_INT(run(L, "local ok = coroutine.resume(looper) return ok, coroutine.status(looper), n",
                3),
            KIV_STATUS_OK);
  CHECK(kiv_toboolean(L, -3));
  CHECK_STR(kiv_tostring(L, -2), "suspended");
  CHECK(kiv_tointeger(L, -1) > last);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Places that cannot yield, seen from C.                             */

static int callnok(kiv_Thread *L) { /* a call without continuation */
  kiv_call(L, kiv_gettop(L) - 1, 0);
  return 0;
}

static void test_cannot_yield(kiv_Thread *L) {
  kiv_register(L, "callnok", callnok);
  CHECK_INT(run(L,
                "local co = coroutine.create(function() callnok(coroutine.yield, 1) end)\n"
                "return coroutine.resume(co)",
                2),
            KIV_STATUS_OK);
  CHECK(!kiv_toboolean(L, -2));
  CHECK_STR(kiv_tostring(L, -1), "attempt to yield across a C-call boundary");
  kiv_settop(L, 0);
  kiv_pushcfunction(L, plainyield);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "attempt to yield from outside a coroutine");
  CHECK_INT(kiv_isyieldable(L), 0);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Tracebacks taken from another thread: a suspended coroutine, and   */
/* one killed by an error, whose frames stay for inspection until it  */
/* is closed (its last frame then has no free slot of its own).       */

static void test_tracebacks(kiv_Thread *L) {
  CHECK_INT(run(L,
                "function level2(x) if x then error('failed here') end coroutine.yield() end\n"
                "function level1(x) level2(x) return 1 end\n"
                "return coroutine.create(function(x) level1(x) level1(true) end)",
                1),
            KIV_STATUS_OK);
  kiv_Thread *co = kiv_tothread(L, -1);
  int nres;
  CHECK_INT(resume(co, L, 0, &nres), KIV_STATUS_YIELD);
  kivL_traceback(L, co, "suspended", 0);
  const char *tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "suspended\nstack traceback:\n\t[C]: in function 'coroutine.yield'");
  CHECK_HAS(tb, "\n\ttest:1: in function 'level2'");
  CHECK_HAS(tb, "\n\ttest:2: in function 'level1'");
  CHECK_HAS(tb, "\n\ttest:3: in function <test:3>");
  kiv_pop(L, 1);
  CHECK_INT(resume(co, L, 0, &nres), KIV_STATUS_ERRRUN);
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
  test_yieldk(L);
  test_callk(L);
  test_pcallk(L);
  test_plain_and_close(L);
  test_hooks(L);
  test_cannot_yield(L);
  test_tracebacks(L);
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L);
  CHECK_INT(a.live, 0);
  CHECK_INT(a.blocks, 0);
  return report("coroutine_continuations");
}
