// Calls, results, errors, protected calls, message handlers, stack growth,
// to-be-closed variables and tail calls.
#include <gtest/gtest.h>

#include <string>

#include "calls_helpers.h"
#include "fixture.h"

#include <vector>

#include "do.h"
#include "func.h"
#include "mem.h"
#include "object.h"
#include "state.h"
#include "string.h"

using helpers::Case;
using helpers::State;

namespace {

// Each case gets a state of its own, so globals, metatables or a damaged stack from one case
// cannot change the result of the next. A failed ASSERT_NE returns from this helper and skips the
// remaining cases, while a mismatch is reported under the case's name and the loop goes on.
void runCases(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    State s;
    ASSERT_NE(s.L, nullptr);
    EXPECT_EQ(s.run(cases[i].source), cases[i].expected) << cases[i].name;
  }
}

// ---------------------------------------------------------------- C level

int cRaise(kiv_Thread *L) {
  // kiv_error raises the value on top of the stack, so the message has to be pushed right before
  // it.
  kiv_pushstring(L, "raised in C");
  return kiv_error(L);
}

// Each level calls itself through kiv_call and so nests another native C call. The limit on nested
// C calls therefore ends the recursion, and the error it raises means the return is not reached.
int cRecurse(kiv_Thread *L) {
  kiv_pushcfunction(L, cRecurse);
  kiv_call(L, 0, 0);
  return 0;
}

// A message handler gets the error object as argument 1, and its single result takes the place of
// that object in what kiv_pcall leaves on the stack.
int cHandler(kiv_Thread *L) {
  kiv_pushfstring(L, "handled <%s>", kiv_tostring(L, 1));
  return 1;
}

TEST(CallsC, ErrorInCFunctionThroughProtectedCall) {
  State s;
  kiv_Thread *L = s.L;
  kiv_pushinteger(L, 7); /* something below the call must survive */
  kiv_pushcfunction(L, cRaise);
  EXPECT_EQ(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  // The failed call removes the function and leaves one error object in its place, so the stack
  // holds the 7 and the message.
  EXPECT_EQ(kiv_gettop(L), 2);
  EXPECT_STREQ(kiv_tostring(L, -1), "raised in C");
  EXPECT_EQ(kiv_tointeger(L, 1), 7);
  kiv_settop(L, 0);
  /* with a message handler */
  kiv_pushcfunction(L, cHandler);
  // The handler sits at index 1, below the called function, and the last argument of kiv_pcall
  // names that index. It is not consumed by the call, which is why two values remain afterwards:
  // the handler and the message.
  kiv_pushcfunction(L, cRaise);
  EXPECT_EQ(kiv_pcall(L, 0, 0, 1), KIV_STATUS_ERRRUN);
  EXPECT_STREQ(kiv_tostring(L, -1), "handled <raised in C>");
  EXPECT_EQ(kiv_gettop(L), 2);
}

#if defined(KIV_USE_CXX_EXCEPTIONS)
// Throws a plain int, a type the library does not raise itself, through the library's frames. The
// protected call has to turn it into an ordinary error with a fixed message.
int cThrows(kiv_Thread *) { throw 42; }

TEST(CallsC, HostExceptionBecomesRuntimeError) {
  State s;
  kiv_pushcfunction(s.L, cThrows);
  EXPECT_EQ(kiv_pcall(s.L, 0, 0, 0), KIV_STATUS_ERRRUN);
  EXPECT_STREQ(kiv_tostring(s.L, -1), "C++ exception");
  // Running another chunk shows that the foreign exception left the state usable.
  EXPECT_EQ(s.run("return 1"), "1");
}
#endif

// Set by callInThread and read by the test after the error has unwound that function. The pointer
// stays valid because the global "keep" still refers to the thread.
kiv_Thread *unprotectedThread;

// Uses kiv_call on the new thread instead of kiv_resume, because a resume would set up a recovery
// point there. The error then goes to the kiv_pcall that the test made on the main thread, so the
// return is not reached.
int callInThread(kiv_Thread *L) {
  unprotectedThread = kiv_newthread(L);
  kiv_setglobal(L, "keep"); /* keep the thread alive */
  kiv_pushcfunction(unprotectedThread, cRaise);
  kiv_call(unprotectedThread, 0, 0); /* no recovery point in that thread */
  return 0;
}

TEST(CallsC, ErrorInThreadWithoutRecoveryGoesToMainThread) {
  State s;
  kiv_pushcfunction(s.L, callInThread);
  EXPECT_EQ(kiv_pcall(s.L, 0, 0, 0), KIV_STATUS_ERRRUN);
  EXPECT_STREQ(kiv_tostring(s.L, -1), "raised in C");
  // The error moves to the main thread, but the thread that raised it keeps the error status,
  // while the main thread can go on running chunks.
  EXPECT_EQ(kiv_status(unprotectedThread), KIV_STATUS_ERRRUN); /* dead */
  EXPECT_EQ(s.run("return 'main goes on'"), "main goes on");
}

// t_three returns 1, 2, 3 each time and the caller's wanted count shapes them: 1 keeps the first
// value, 5 pads with two nils, and KIV_MULTI_RESULTS keeps all three, so the top is then 3 and not
// the wanted number.
TEST(CallsC, ResultCountsAreAdjusted) {
  struct {
    int wanted;
    int top;
    const char *values;
  } cases[] = {{0, 0, ""}, {1, 1, "1"}, {5, 5, "1 2 3 nil nil"}, {KIV_MULTI_RESULTS, 3, "1 2 3"}};
  for (auto &c : cases) {
    State s;
    kiv_Thread *L = s.L;
    kiv_pushcfunction(L, helpers::t_three);
    kiv_call(L, 0, c.wanted);
    ASSERT_EQ(kiv_gettop(L), c.top) << c.wanted;
    std::string got;
    for (int i = 1; i <= kiv_gettop(L); i++) {
      if (i > 1) got += ' ';
      got += chunk::valueText(L, i);
    }
    EXPECT_EQ(got, c.values) << c.wanted;
  }
}

TEST(CallsC, NestedNativeCallsOverflow) {
  State s;
  kiv_Thread *L = s.L;
  kiv_pushcfunction(L, cRecurse);
  EXPECT_EQ(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  EXPECT_STREQ(kiv_tostring(L, -1), "C stack overflow");
  kiv_settop(L, 0);
  /* the count is restored: the state still works */
  kiv_pushcfunction(L, helpers::t_three);
  EXPECT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
  EXPECT_EQ(kiv_tointeger(L, -1), 1);
  // The lower 16 bits of cCalls count nested calls, and none is running here, so they must be
  // zero. If the unwinding left some of the count behind, each caught overflow would lower the
  // depth left for later calls.
  EXPECT_EQ(L->cCalls & 0xffff, 0u);
}

TEST(CallsC, StackGrowthLimits) {
  State s;
  kiv_Thread *L = s.L;
  EXPECT_TRUE(kiv_checkstack(L, 100000));
  EXPECT_GE(stacksize(L), 100000);
  // kiv_checkstack reports an impossible size by its result and raises no error, so it can be
  // called here without a protected call.
  EXPECT_FALSE(kiv_checkstack(L, KIV_MAX_STACK + 10));
  /* a refused request does not use the error reserve ... */
  EXPECT_LE(stacksize(L), KIV_MAX_STACK);
  /* ... so a later overflow is still an ordinary stack overflow */
  helpers::open(L);
  // The addition after f() returns keeps this from being a tail call. Each level holds its frame,
  // and the stack has to run into its limit.
  EXPECT_EQ(chunk::run(L, "local function f() return 1 + f() end return pcall(f)"),
            "false, chunk:1: stack overflow");
}

TEST(CallsC, ErrorSizeStackIsKeptWhileTheOverflowIsHandled) {
  State s;
  kiv_Thread *L = s.L;
  /* fill the normal stack almost to its limit, then overflow it */
  ASSERT_TRUE(kiv_checkstack(L, KIV_MAX_STACK - 100));
  // Puts nearly the whole stack in use. With so many live slots the later shrink attempts have no
  // reason to cut the stack down to a small size, which leaves the error reserve as the thing
  // under test.
  kiv_settop(L, KIV_MAX_STACK - 150);
  /* a request just past the limit raises the overflow */
  ASSERT_EQ(protect(L, [&] { kivD_growstack(L, KIV_MAX_STACK, 1); }), KIV_STATUS_ERRRUN);
  // Growing with the raise flag set first enlarges the stack to ERROR_STACK_SIZE and then raises,
  // so this size is what the following shrinks must preserve.
  ASSERT_EQ(stacksize(L), ERROR_STACK_SIZE);
  /* a collection (or a failed protected call) shrinks stacks; with the
  ** slots still in use it must keep the reserve that close methods and
  ** message handlers need to finish handling the error */
  kivD_shrinkstack(L);
  EXPECT_EQ(stacksize(L), ERROR_STACK_SIZE);
  kiv_gc(L, KIV_GC_COLLECT);
  EXPECT_EQ(stacksize(L), ERROR_STACK_SIZE);
}

/* Errors caught deep in a recursion leave its stack alone (the slots below
** the top are in use, and finding that out must not walk every frame); the
** error caught near the bottom gives back what the recursion took. */
TEST(Calls, CaughtErrorsShrinkTheStackWhenItCanShrink) {
  // The parentheses around f(n - 1) prevent a tail call, so 20000 frames are live when the 100
  // inner errors are caught. Each inner pcall gives false, so the loop runs out and 'bottom' is
  // raised, to be caught by the outer pcall.
  State s;
  EXPECT_EQ(s.run("local function f(n)\n"
                  "  if n == 0 then\n"
                  "    for i = 1, 100 do if pcall(error, i) then return i end end\n"
                  "    error('bottom')\n"
                  "  end\n"
                  "  return (f(n - 1))\n"
                  "end\n"
                  "local ok, e = pcall(f, 20000)\n"
                  "return ok, e"),
            "false, bottom");
  // The recursion needed at least one slot for each of its 20000 levels, so a size below 1000
  // shows that the stack was shrunk after the outer error was caught.
  EXPECT_LT(stacksize(s.L), 1000);
}

/* Every pending to-be-closed variable of an overflowing recursion is closed,
** also when a collection runs while the overflow error is raised. */
TEST(Calls, OverflowClosesEveryPendingVariable) {
  for (int pause : {200, 0}) { /* pause 0: a collector step at every check point */
    State s;
    kiv_gc(s.L, KIV_GC_SET_PAUSE, pause);
    // All levels share one object, so count is the number of closings and not of objects. depth
    // rises just after x is marked to be closed, so count == depth holds if each marked variable
    // was closed exactly once, also while the stack overflow unwinds.
    EXPECT_EQ(s.run("local count, depth = 0, 0\n"
                    "local obj = setmetatable({}, {__close = function() count = count + 1 end})\n"
                    "local function rec()\n"
                    "  local x <close> = obj\n"
                    "  depth = depth + 1\n"
                    "  return rec() + 1\n"
                    "end\n"
                    "local ok, e = pcall(rec)\n"
                    "return ok, e, count == depth"),
              "false, chunk:6: stack overflow, true")
        << "pause " << pause;
  }
}

// Returns normally instead of jumping out. The text on stderr lets the death test tell that the
// handler ran before the process ended.
int panicReturns(kiv_Thread *) {
  fprintf(stderr, "panic handler ran\n");
  return 0;
}

// EXPECT_DEATH runs its block in a child process, so each state is created inside the block and
// the abort does not end the test program. The second block shows that a panic handler that
// returns does not prevent the abort.
TEST(CallsCDeathTest, UnprotectedErrorAborts) {
  EXPECT_DEATH(
      {
        State s;
        kiv_pushcfunction(s.L, cRaise);
        kiv_call(s.L, 0, 0);
      },
      "");
  EXPECT_DEATH(
      {
        State s;
        kiv_atpanic(s.L, panicReturns);
        kiv_pushcfunction(s.L, cRaise);
        kiv_call(s.L, 0, 0);
      },
      "panic handler ran");
}

// Shared by the close methods made in pushClosable. It outlives a state, so a test has to clear it
// before it starts.
std::string closeLog;

// The name comes from the closure's first upvalue, so this one function can serve several closable
// objects and still tell them apart in closeLog.
int recordClose(kiv_Thread *L) {
  closeLog += chunk::valueText(L, kiv_upvalueindex(1)) + " ";
  return 0;
}

// Pushes a table whose close method records name.
void pushClosable(kiv_Thread *L, const char *name) {
  // The first table is the object and the second its metatable. The closure is stored in the
  // metatable as __close, and kiv_setmetatable then pops the metatable, leaving just the object on
  // top, as kiv_toclose(L, -1) needs it.
  kiv_newtable(L);
  kiv_newtable(L);
  kiv_pushstring(L, name);
  kiv_pushcclosure(L, recordClose, 1);
  kiv_setfield(L, -2, "__close");
  kiv_setmetatable(L, -2);
}

// Marks two slots more than 65535 slots apart to be closed, then returns.
int farApartSlots(kiv_Thread *L) {
  // The room covers the 70000 nils, the two closable objects with their temporary values and the
  // result. Pushing does not grow the stack by itself, so it has to be reserved beforehand.
  if (!kiv_checkstack(L, 70010)) return kiv_error(L);
  pushClosable(L, "low");
  kiv_toclose(L, -1);
  // The gap makes the distance between the two marked slots too large for a 16-bit field, so the
  // list of slots to be closed needs intermediate links.
  for (int i = 0; i < 70000; i++) kiv_pushnil(L);
  pushClosable(L, "high");
  kiv_toclose(L, -1);
  // The result is pushed above both marked slots. Their close methods run when this function
  // returns, and the value must survive them.
  kiv_pushstring(L, "result");
  return 1;
}

TEST(CallsC, DistantToBeClosedSlots) {
  State s;
  closeLog.clear();
  kiv_pushcfunction(s.L, farApartSlots);
  ASSERT_EQ(kiv_pcall(s.L, 0, 1, 0), KIV_STATUS_OK);
  EXPECT_EQ(chunk::valueText(s.L, -1), "result");
  EXPECT_EQ(closeLog, "high low "); /* each once, newest first; no dummy link called */
  // The list ends at the stack's base, so equality with stack.p means that it is empty, with
  // neither a marked slot nor an intermediate link left in it.
  EXPECT_EQ(s.L->tbcList.p, s.L->stack.p);
}

TEST(Upvalues, OpenListIsSharedAndOrdered) {
  State s;
  kiv_Thread *L = s.L;
  kiv_settop(L, 10);
  StkId base = L->stack.p;
  // The cells are requested in the order 5, 2, 8, which is neither ascending nor descending. The
  // expected order 8, 5, 2 can then come just from sorting by slot, highest first, and not from
  // the order of insertion.
  UpvalueCell *u5 = kivF_findupval(L, base + 5);
  UpvalueCell *u2 = kivF_findupval(L, base + 2);
  UpvalueCell *u8 = kivF_findupval(L, base + 8);
  EXPECT_EQ(kivF_findupval(L, base + 5), u5); /* one cell per slot */
  std::vector<UpvalueCell *> order;
  for (UpvalueCell *u = L->openUpvals; u; u = u->u.open.openNext) order.push_back(u);
  EXPECT_EQ(order, (std::vector<UpvalueCell *>{u8, u5, u2}));
  // A thread with open upvalues is linked into a list in the global state, and this one is at its
  // head.
  EXPECT_EQ(G(L)->threadsWithUpvals, L);
  // Writes to the stack slot while the cell is still open. After closing, the cell must hold its
  // own copy, which is why 55 is read back through valuePtr below.
  setivalue(s2v(base + 5), 55);
  kivF_closeupval(L, base + 4); /* closes u8 and u5, not u2 */
  EXPECT_FALSE(upisopen(u5));
  EXPECT_FALSE(upisopen(u8));
  EXPECT_TRUE(upisopen(u2));
  EXPECT_EQ(ivalue(u5->valuePtr.p), 55);
  EXPECT_EQ(L->openUpvals, u2);
  // openPrev holds the address of the pointer that refers to the cell. For the first cell this is
  // the list head itself, so once u8 and u5 are gone it must have been redirected there.
  EXPECT_EQ(u2->u.open.openPrev, &L->openUpvals);
  // Closing reaches every slot at or above the given level, so level 1 takes the remaining cell of
  // slot 2.
  kivF_closeupval(L, base + 1);
  EXPECT_EQ(L->openUpvals, nullptr);
}

TEST(Upvalues, LocalNamesByPc) {
  State s;
  kiv_Thread *L = s.L;
  FunctionProto *p = kivF_newproto(L);
  // Reserves a slot that the prototype then overwrites. The allocations below may run the
  // collector, and without this reference nothing would keep the prototype alive.
  kiv_pushnil(L);
  setgcovalue(L, s2v(L->top.p - 1), obj2gco(p)); /* keep it reachable */
  p->locVars = kivM_newvector<LocalVarInfo>(L, 3);
  p->sizeLocVars = 3;
  const char *names[] = {"a", "b", "c"};
  // A variable is active from its start pc up to, but not including, its end pc. "b" with {2, 5}
  // is therefore found at pc 3 and gone at pc 5.
  int ranges[][2] = {{0, 10}, {2, 5}, {6, 10}};
  for (int i = 0; i < 3; i++) {
    p->locVars[i].varName = kivS_new(L, names[i]);
    p->locVars[i].startPc = ranges[i][0];
    p->locVars[i].endPc = ranges[i][1];
  }
  // n counts from 1 over the variables active at pc, not over the array. At pc 7 "a" and "c" are
  // active, so number 2 is "c" although it is the third entry; at pc 3 there are just two, so
  // number 3 gives null, as does number 0.
  struct {
    int n, pc;
    const char *name;
  } cases[] = {{1, 0, "a"}, {1, 3, "a"}, {2, 3, "b"}, {3, 3, nullptr}, {2, 5, nullptr},
               {2, 7, "c"}, {1, 10, nullptr}, {2, 1, nullptr}, {0, 3, nullptr}};
  for (auto &c : cases) {
    const char *got = kivF_getlocalname(p, c.n, c.pc);
    // EXPECT_STREQ takes two null pointers as equal, so the same check covers the cases where no
    // name is expected.
    EXPECT_STREQ(got, c.name) << c.n << " at " << c.pc;
  }
  kiv_settop(L, 0);
}

// The mode lists the kinds of chunk allowed, and a null mode accepts text as well. The leading
// escape byte marks a chunk as binary, so "\x1bKiv" passes the "bt" check and then fails in the
// binary loader for lack of data. A null result means that the message text is not compared.
TEST(CallsC, ProtectedParserModes) {
  struct {
    const char *source;
    const char *mode;
    int status;
    const char *result;
  } cases[] = {
      {"return 1", "t", KIV_STATUS_OK, "function"},
      {"return 1", "bt", KIV_STATUS_OK, "function"},
      {"return 1", nullptr, KIV_STATUS_OK, "function"},
      {"return 1", "b", KIV_STATUS_ERRSYNTAX, "attempt to load a text chunk (mode is 'b')"},
      {"\x1bKiv", "t", KIV_STATUS_ERRSYNTAX, "attempt to load a binary chunk (mode is 't')"},
      {"\x1bKiv", "bt", KIV_STATUS_ERRSYNTAX, "chunk: bad binary format (truncated chunk)"},
      {"return +", "t", KIV_STATUS_ERRSYNTAX, nullptr},
  };
  for (auto &c : cases) {
    State s;
    EXPECT_EQ(chunk::load(s.L, c.source, "chunk", c.mode), c.status) << c.source;
    // Success leaves the function and failure leaves the message, so there is exactly one value
    // either way.
    EXPECT_EQ(kiv_gettop(s.L), 1) << c.source;
    if (c.result) {
      EXPECT_EQ(chunk::valueText(s.L, -1), c.result) << c.source;
    }
    // The upper 16 bits of cCalls count non-yieldable calls. Loading must leave them at NYCI, the
    // value of a main thread at rest, also when it ends in an error; the lower half is masked out
    // because it counts nested calls.
    EXPECT_EQ(s.L->cCalls & 0xffff0000u, NYCI) << "non-yieldable count restored";
  }
}

TEST(CallsC, LoadedChunkGetsGlobals) {
  State s;
  ASSERT_EQ(chunk::load(s.L, "x = 5 return x"), KIV_STATUS_OK);
  ASSERT_EQ(kiv_pcall(s.L, 0, 1, 0), KIV_STATUS_OK);
  EXPECT_EQ(kiv_tointeger(s.L, -1), 5);
  // A separately loaded chunk sees x, so both chunks use the same table of globals.
  EXPECT_EQ(s.run("return x"), "5");
}

// ---------------------------------------------------------------- chunks

TEST(Calls, ResultsAndCallables) {
  // A call in last position passes on all its results and elsewhere just one: nargs(0, three())
  // counts 0, 1, 2, 3 and gives 4, while nargs(three(), 0) counts 1, 0 and gives 2. With chained
  // __call each step puts its object in front, so outer(7) becomes inner(outer, 7) and then the
  // function receives inner, outer, 7.
  static const Case cases[] = {
      {"one of three", "local a = three() return a", "1"},
      {"five of three", "local a, b, c, d, e = three() return a, b, c, d, e", "1, 2, 3, nil, nil"},
      {"all of three", "return three()", "1, 2, 3"},
      {"parenthesised", "return (three())", "1"},
      {"in a constructor", "local t = {three()} return #t", "3"},
      {"as last argument", "return nargs(0, three())", "4"},
      {"as middle argument", "return nargs(three(), 0)", "2"},
      {"missing params are nil", "local function f(a, b, c) return c end return f(1)", "nil"},
      {"vararg count", "local function f(...) return nargs(...) end return f(1, nil, 3, nil)", "4"},
      {"__call gets the object first",
       "local t t = setmetatable({}, {__call = function(self, a, b) return self == t, a, b end})\n"
       "return t(1, 2)",
       "true, 1, 2"},
      {"__call chain inserts two",
       "local inner = setmetatable({}, {__call = function(a, b, c) return a, b, c end})\n"
       "local outer = setmetatable({}, {__call = inner})\n"
       "local a, b, c = outer(7) return a == inner, b == outer, c",
       "true, true, 7"},
      {"__call in tail position",
       "local t = setmetatable({}, {__call = function(self, x) return x * 2 end})\n"
       "local function f(x) return t(x) end return f(21)",
       "42"},
      {"table without __call", "local t = {} t()",
       "error: chunk:1: attempt to call a table value (local 't')"},
  };
  runCases(cases, std::size(cases));
}

TEST(Calls, TailCallsRunInConstantStack) {
  State s;
  EXPECT_EQ(s.run("local function loop(n) if n == 0 then return 'done' end return loop(n - 1) end\n"
                  "return loop(1000000)"),
            "done");
  // Both limits lie far below the million levels of the loop, so the calls must reuse their frame
  // instead of adding new ones.
  EXPECT_LT(stacksize(s.L), 1000);
  EXPECT_LT(s.L->nFrames, 20);
  /* the same recursion without the tail call cannot fit */
  EXPECT_EQ(s.run("local function loop(n) if n == 0 then return 'done' end return (loop(n - 1)) end\n"
                  "return pcall(loop, 1000000)"),
            "false, chunk:1: stack overflow");
}

TEST(Calls, StackOverflowIsRecoverable) {
  State s;
  EXPECT_EQ(s.run("local function f() return 1 + f() end\n"
                  "local ok, e = pcall(f) return ok, e"),
            "false, chunk:1: stack overflow");
  /* the stack is back to a small size and the state keeps working */
  EXPECT_LT(stacksize(s.L), 100000);
  // Recursing 10000 levels without tail calls shows that the normal depth is available again after
  // the overflow.
  EXPECT_EQ(s.run("local function f(n) if n == 0 then return 0 end return 1 + f(n - 1) end\n"
                  "return f(10000)"),
            "10000");
  /* unprotected inside the chunk: the outer protected call catches it */
  EXPECT_EQ(s.run("local function f() return 1 + f() end return f()"),
            "error: chunk:1: stack overflow");
  EXPECT_LT(stacksize(s.L), 100000);
  EXPECT_EQ(s.run("return 'still here'"), "still here");
}

// The helper error raises its value unchanged, so 'boom' carries no position, while errors raised
// by the running code start with chunk and line. The number after a failed xpcall is the status
// that helpers::t_xpcall appends: 2 where the handler delivered its result, 5 where the handler
// itself failed.
TEST(Calls, ErrorsAndMessageHandlers) {
  static const Case cases[] = {
      {"error value passes unchanged", "return pcall(error, 'boom')", "false, boom"},
      {"non-string error object", "local t = {} local ok, e = pcall(error, t) return ok, e == t",
       "false, true"},
      {"nested pcall",
       "local ok, e = pcall(function() local ok2, e2 = pcall(error, 'in') error(e2 .. '!') end)\n"
       "return ok, e",
       "false, in!"},
      {"runtime error position", "local ok, e = pcall(function()\n local x = nil\n return x.y\nend)\n"
                                 "return e",
       "chunk:3: attempt to index a nil value (local 'x')"},
      {"handler sees and replaces the message",
       "return xpcall(function() error('x') end, function(m) return 'handled: ' .. m end)",
       "false, handled: x, 2"},
      {"handler result on success is unused",
       "return xpcall(function() return 1, 2 end, function(m) return 'no' end)", "true, 1, 2"},
      {"handler that errors",
       "return xpcall(function() error('x') end, function(m) error('y') end)",
       "false, error in error handling, 5"},
      {"handler that overflows the stack",
       "local function r() return 1 + r() end\n"
       "return xpcall(function() error('x') end, function(m) return r() end)",
       "false, error in error handling, 5"},
      {"handler for a runtime error",
       "return xpcall(function() local a = {} return a.b.c end, function(m) return '<' .. m .. '>' end)",
       "false, <chunk:1: attempt to index a nil value (field 'b')>, 2"},
  };
  runCases(cases, std::size(cases));
}

// Closing log used by the to-be-closed cases: mk(name) makes a closable value
// that appends its name (and the error, if any) to s.
#define TBC_PRELUDE                                                                  \
  "local s = ''\n"                                                                   \
  "local function mk(name) return setmetatable({}, {__close = function(_, e)\n"      \
  "  s = s .. name .. (e ~= nil and ('(' .. str(e) .. ')') or '') .. ' ' end}) end\n"

// Closing runs from the newest variable to the oldest, and each method gets the error current at
// that moment. With error('E') both log E, giving "b(E) a(E) "; if the method of b raises 'C'
// instead, that replaces E, so a logs "a(C)". On a normal exit there is no error and the bare
// names appear.
TEST(Calls, ToBeClosedVariables) {
  static const Case cases[] = {
      {"normal exit, reverse order",
       TBC_PRELUDE "do local a <close> = mk'a' local b <close> = mk'b' end return s", "b a "},
      {"break", TBC_PRELUDE "for i = 1, 3 do local a <close> = mk('a' .. i) if i == 2 then break end end\n"
                            "return s",
       "a1 a2 "},
      {"return",
       TBC_PRELUDE "local function f() local a <close> = mk'a' local b <close> = mk'b' return 'r' end\n"
                   "local r = f() return r, s",
       "r, b a "},
      {"return keeps the results",
       TBC_PRELUDE "local function f() local a <close> = mk'a' return 1, 2, 3 end\n"
                   "local x, y, z = f() return x, y, z, s",
       "1, 2, 3, a "},
      {"error",
       TBC_PRELUDE "local function f() local a <close> = mk'a' local b <close> = mk'b' error('E') end\n"
                   "local ok, e = pcall(f) return ok, e, s",
       "false, E, b(E) a(E) "},
      {"error in a close method replaces the error",
       TBC_PRELUDE "local function f()\n"
                   "  local a <close> = mk'a'\n"
                   "  local b <close> = setmetatable({}, {__close = function() error('C') end})\n"
                   "  error('E')\n"
                   "end\n"
                   "local ok, e = pcall(f) return ok, e, s",
       "false, C, a(C) "},
      {"error in a close method on normal exit",
       TBC_PRELUDE "local function f()\n"
                   "  local a <close> = mk'a'\n"
                   "  local b <close> = setmetatable({}, {__close = function() error('C') end})\n"
                   "end\n"
                   "local ok, e = pcall(f) return ok, e, s",
       "false, C, a(C) "},
      {"nil and false are accepted",
       TBC_PRELUDE "do local x <close> = nil local y <close> = false end return 'ok', s", "ok, "},
      {"non-closable value",
       "local x <close> = {}", "error: chunk:1: variable 'x' got a non-closable value"},
      {"generic for closing value",
       TBC_PRELUDE "local function it(st, i) if i < 3 then return i + 1 end end\n"
                   "for i in it, nil, 0, mk'for' do if i == 2 then break end end return s",
       "for "},
      {"close after stack reallocation",
       TBC_PRELUDE "local function deep(n) if n == 0 then return 0 end return deep(n - 1) + 1 end\n"
                   "do local a <close> = mk'a' deep(20000) local b <close> = mk'b' deep(20000) end\n"
                   "return s",
       "b a "},
  };
  runCases(cases, std::size(cases));
}

// An open cell refers to a stack slot, so it must be redirected when the stack moves. In the
// second case deep adds 1 to x through the cell at the bottom of the recursion; the later read
// through get and the direct read of x must both give 2. The "+ 0" prevents a tail call, so the
// stack really grows.
TEST(Calls, UpvaluesSurviveStackReallocation) {
  static const Case cases[] = {
      {"shared cell while open and after close",
       "local get, set\n"
       "do local x = 1 get = function() return x end set = function(v) x = v end set(5)\n"
       "  assertx = get() end\n"
       "set(9) return assertx, get()",
       "5, 9"},
      {"open cells move with the stack",
       "local x = 1\n"
       "local function get() return x end\n"
       "local function deep(n) if n == 0 then x = x + 1 return 0 end return deep(n - 1) + 0 end\n"
       "deep(50000) return get(), x",
       "2, 2"},
      {"captured in opposite order",
       "local a, b = 1, 2\n"
       "local fb = function() return b end local fa = function() return a end\n"
       "a, b = 10, 20 return fa(), fb()",
       "10, 20"},
  };
  runCases(cases, std::size(cases));
}

// ---------------------------------------------------------------- coroutines

int t_yield(kiv_Thread *L) { return kiv_yield(L, kiv_gettop(L)); }

// Runs in two ways: called directly by t_pcallk if f did not yield, or by the library once a
// coroutine that yielded inside f is resumed. In the second case success arrives as
// KIV_STATUS_YIELD, so both statuses count as true.
int pcallkCont(kiv_Thread *L, int status, kiv_ContCtx) {
  kiv_pushboolean(L, status == KIV_STATUS_OK || status == KIV_STATUS_YIELD);
  kiv_insert(L, 1);
  return kiv_gettop(L);
}

// pcallk(f, ...): like pcall, but with a continuation, so f may yield.
int t_pcallk(kiv_Thread *L) {
  // This call returns here just when f finished or failed without yielding. After a yield this C
  // frame is gone and the library goes on in pcallkCont, so work needed in both cases belongs
  // there.
  int st = kiv_pcallk(L, kiv_gettop(L) - 1, KIV_MULTI_RESULTS, 0, 0, pcallkCont);
  return pcallkCont(L, st, 0);
}

// tbcret(v): marks its argument to be closed and returns "r1", "r2".
int t_tbcret(kiv_Thread *L) {
  // The close method runs after this function has returned, and it may yield. The two results must
  // survive that pause and still reach the caller.
  kiv_toclose(L, 1);
  kiv_pushstring(L, "r1");
  kiv_pushstring(L, "r2");
  return 2;
}

// resumeself(): tries to resume the running coroutine.
int t_resumeself(kiv_Thread *L) {
  int n;
  int st = kiv_resume(L, L, 0, &n);
  // The refused resume leaves its message on top. Inserting the status below it gives the results
  // in the order status, message.
  kiv_pushinteger(L, st);
  kiv_insert(L, -2);
  return 2;
}

// nest(): resumes a new coroutine running nest, and so on; returns the
// message that ended the chain.
int t_nest(kiv_Thread *L) {
  // The new thread stays on this stack during the resume, which keeps it from being collected.
  kiv_Thread *co = kiv_newthread(L);
  kiv_pushcfunction(co, t_nest);
  int n;
  // Passing L as the resuming thread carries its count of nested C calls over to co. That lets the
  // chain stop with an error before the native stack is used up.
  int st = kiv_resume(co, L, 0, &n);
  // Just the innermost level sees the failure. It returns the message as an ordinary result, and
  // the levels above hand it on through the success path.
  if (st != KIV_STATUS_OK) {
    kiv_xmove(co, L, 1);
    return 1;
  }
  kiv_xmove(co, L, n);
  return n;
}

void openCoroutineHelpers(kiv_Thread *L) {
  kiv_register(L, "yield", t_yield);
  kiv_register(L, "pcallk", t_pcallk);
  kiv_register(L, "tbcret", t_tbcret);
  kiv_register(L, "resumeself", t_resumeself);
  kiv_register(L, "nest", t_nest);
}

// Index from has to be absolute, since it is added to i. With n at 0 the result is empty, which is
// how a yield without values shows up in the output of drive.
std::string stackText(kiv_Thread *L, int from, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? ", " : "") + chunk::valueText(L, from + i);
  return s;
}

// A hook may yield, but without passing any values, hence the 0.
void yieldingHook(kiv_Thread *L, kiv_DebugInfo *ar) {
  if (ar->event == KIV_HOOK_LINE) kiv_yield(L, 0);
}

// Runs the function returned by src as a coroutine, resuming it with the
// resume number as argument until it ends; "y:values" per yield, then
// "r:results" or "e:message", joined by "; ".
std::string drive(const char *src, bool hookLines = false) {
  State s;
  openCoroutineHelpers(s.L);
  kiv_Thread *L = s.L;
  // The chunk itself runs on the main thread and just returns the function; that function becomes
  // the body of the coroutine.
  if (chunk::load(L, src) != KIV_STATUS_OK || kiv_pcall(L, 0, 1, 0) != KIV_STATUS_OK)
    return "load: " + chunk::valueText(L, -1);
  kiv_Thread *co = kiv_newthread(L);
  if (hookLines) kiv_sethook(co, yieldingHook, KIV_MASK_LINE, 0);
  // The new thread lies on top of the function, so the function is at -2. A copy is moved to co,
  // where the first resume expects it.
  kiv_pushvalue(L, -2);
  kiv_xmove(L, co, 1);
  std::string out;
  // The bound of 20 resumes keeps a coroutine that does not end from hanging the test; the output
  // then ends in " ...".
  for (int i = 1; i <= 20; i++) {
    if (i > 1) { /* no argument on the first resume */
      // Values are pushed onto co from outside, where no free slot is guaranteed, so room is
      // requested first.
      kiv_checkstack(co, 1);
      kiv_pushinteger(co, i);
    }
    int n;
    int st = kiv_resume(co, L, i == 1 ? 0 : 1, &n);
    if (!out.empty()) out += "; ";
    if (st == KIV_STATUS_YIELD) {
      // The n values lie on top of co's stack, so with a top of 5 and n of 2 the first one is at
      // 4. They are popped afterwards to leave just the argument for the next resume.
      out += "y:" + stackText(co, kiv_gettop(co) - n + 1, n);
      kiv_pop(co, n);
    } else if (st == KIV_STATUS_OK) {
      out += "r:" + stackText(co, kiv_gettop(co) - n + 1, n);
      kiv_pop(co, n);
      /* a finished coroutine is dead */
      kiv_pushinteger(co, 0);
      int m;
      // The extra resume must fail, and its message is added after " | ", so each normal ending
      // also checks that the coroutine is dead.
      if (kiv_resume(co, L, 1, &m) != KIV_STATUS_ERRRUN) out += " (resumable after end)";
      else out += " | " + chunk::valueText(co, -1);
      return out;
    } else {
      out += "e:" + chunk::valueText(co, -1);
      return out;
    }
  }
  return out + " ...";
}

TEST(Coroutines, YieldAndResume) {
  // The second resume passes 2, the third 3 and so on. One yield thus returns 2 and the missing b
  // becomes nil, and the comparison metamethod gets 2, which counts as true and gives 'yes'. The
  // plain pcall helper has no continuation, so a yield inside it is an error that this same pcall
  // catches.
  static const Case cases[] = {
      {"resume arguments become results of the yield",
       "return function() local a, b = yield('x', 'y') return a, b end",
       "y:x, y; r:2, nil | cannot resume dead coroutine"},
      {"several yields", "return function() for i = 1, 3 do yield(i * 10) end return 'end' end",
       "y:10; y:20; y:30; r:end | cannot resume dead coroutine"},
      {"error kills the coroutine", "return function() yield(1) error('dead') end", "y:1; e:dead"},
      {"yield across a non-yieldable call",
       "return function() return pcall(yield, 1) end",
       "r:false, attempt to yield across a C-call boundary | cannot resume dead coroutine"},
      {"resuming the running coroutine",
       "return function() return resumeself() end",
       "r:2, cannot resume non-suspended coroutine | cannot resume dead coroutine"},
      {"yield inside a comparison metamethod",
       "return function()\n"
       "  local mt = {__lt = function(a, b) return yield('lt') end}\n"
       "  local a, b = setmetatable({}, mt), setmetatable({}, mt)\n"
       "  if a < b then return 'yes' else return 'no' end\n"
       "end",
       "y:lt; r:yes | cannot resume dead coroutine"},
      {"protected call with continuation catches an error after a yield",
       "return function()\n"
       "  local ok, e = pcallk(function() yield('in') error('after') end)\n"
       "  yield('goes on')\n"
       "  return ok, e\n"
       "end",
       "y:in; y:goes on; r:false, after | cannot resume dead coroutine"},
      {"protected call with continuation, normal results",
       "return function() return pcallk(function(a) yield(a) return 'ok' end, 'p') end",
       "y:p; r:true, ok | cannot resume dead coroutine"},
      {"close method yields while a C function returns",
       "return function()\n"
       "  local t = setmetatable({}, {__close = function() yield('closing') end})\n"
       "  local a, b = tbcret(t)\n"
       "  return a, b\n"
       "end",
       "y:closing; r:r1, r2 | cannot resume dead coroutine"},
      {"chain of resumes overflows", "return function() return nest() end",
       "r:C stack overflow | cannot resume dead coroutine"},
  };
  for (auto &c : cases) EXPECT_EQ(drive(c.source), c.expected) << c.name;
}

TEST(Coroutines, LineHookYields) {
  EXPECT_EQ(drive("return function()\nlocal a = 1\nlocal b = 2\nreturn a + b\nend", true),
            "y:; y:; y:; r:3 | cannot resume dead coroutine");
}

// The main thread has no resumer to yield to, so the attempt is an ordinary error, and
// kiv_isyieldable reports 0 for it.
TEST(Coroutines, YieldOutsideACoroutine) {
  State s;
  openCoroutineHelpers(s.L);
  EXPECT_EQ(s.run("yield(1)"), "error: attempt to yield from outside a coroutine");
  EXPECT_EQ(kiv_isyieldable(s.L), 0);
}

}  // namespace
