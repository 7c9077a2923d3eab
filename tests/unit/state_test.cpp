// States and threads: stack layout of a new thread, frame lists, the C-call
// limit, warnings, and leak-free creation and closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "do.h"
#include "state.h"
#include "string.h"

namespace {

// Adds a reader for the value on top of the stack to the StateTest fixture. The tests use it to
// look at error messages directly in the stack slots, without going through the API.
class ThreadTest : public StateTest {
 protected:
  std::string topstr() {
    const TaggedValue *o = s2v(L->top.p - 1);
    EXPECT_TRUE(ttisstring(o));
    // The length comes from the string object, so embedded zeros are kept. A value that is not a
    // string has already been recorded as a failure and gives an empty result.
    return ttisstring(o) ? std::string(svalue(o), vslen(o)) : std::string();
  }
};

TEST_F(ThreadTest, MainThreadAndRegistry) {
  GlobalState *g = G(L);
  EXPECT_EQ(g->mainThread, L);
  EXPECT_TRUE(completestate(g));
  EXPECT_EQ(g->gcStop, 0);
  EXPECT_FALSE(yieldable(L));
  ASSERT_TRUE(ttistable(&g->registry));
  // The state's own byte count must equal what the test allocator handed out; a difference means
  // some allocation or release bypassed the accounting.
  EXPECT_EQ(gettotalbytes(g), alloc.live);
  ASSERT_NE(g->memErrMsg, nullptr);
  EXPECT_STREQ(getstr(g->memErrMsg), "not enough memory");
  EXPECT_EQ(g->stringTable.size, MINSTRTABSIZE);
  EXPECT_NE(std::string(kiv_ident).find("Kiv 5.4"), std::string::npos);
}

TEST_F(ThreadTest, NewThreadStackLayout) {
  *(void **)kiv_getextraspace(L) = &alloc;  // copied into new threads
  // A raw stack pointer, good only while L's stack is not reallocated. The check on the new top
  // and the final reset both rely on it.
  StkId oldtop = L->top.p;
  kiv_Thread *L1 = kiv_newthread(L);
  ASSERT_NE(L1, nullptr);
  ASSERT_EQ(L->top.p, oldtop + 1);  // pushed on the creator's stack
  ASSERT_TRUE(ttisthread(s2v(oldtop)));
  EXPECT_EQ(thvalue(s2v(oldtop)), L1);
  EXPECT_EQ(G(L1), G(L));
  EXPECT_EQ(*(void **)kiv_getextraspace(L1), (void *)&alloc);
  ASSERT_NE(L1->stack.p, nullptr);
  EXPECT_EQ(stacksize(L1), BASIC_STACK_SIZE);
  EXPECT_TRUE(ttisnil(s2v(L1->stack.p)));
  EXPECT_EQ(L1->top.p, L1->stack.p + 1);
  EXPECT_EQ(L1->frame, &L1->baseFrame);
  EXPECT_EQ(L1->baseFrame.func.p, L1->stack.p);
  // Slot 0 holds the base frame's function entry, so the usable area starts at slot 1 and the
  // frame may grow KIV_MIN_STACK slots from there.
  EXPECT_EQ(L1->baseFrame.top.p, L1->top.p + KIV_MIN_STACK);
  EXPECT_EQ(L1->baseFrame.callStatus, CF_C);
  EXPECT_EQ(L1->baseFrame.previous, nullptr);
  EXPECT_EQ(L1->baseFrame.next, nullptr);
  EXPECT_GE(L1->stackLast.p - L1->top.p, KIV_MIN_STACK);
  // The loop runs past the nominal size into the EXTRA_STACK slots, which have to be set to nil as
  // well.
  for (int i = 0; i < stacksize(L1) + EXTRA_STACK; i++) EXPECT_TRUE(ttisnil(s2v(L1->stack.p + i)));
  EXPECT_EQ(L1->status, KIV_STATUS_OK);
  EXPECT_EQ(L1->nextWithUpvals, L1);
  // Unlike the main thread, a new thread may yield.
  EXPECT_TRUE(yieldable(L1));
  EXPECT_EQ(L1->nFrames, 0);
  EXPECT_EQ(gettotalbytes(G(L)), alloc.live);
  // resetting a fresh thread leaves it as it was
  EXPECT_EQ(kiv_closethread(L1, L), KIV_STATUS_OK);
  EXPECT_EQ(L1->top.p, L1->stack.p + 1);
  EXPECT_EQ(L1->baseFrame.top.p, L1->top.p + KIV_MIN_STACK);
  EXPECT_EQ(kiv_resetthread(L1), KIV_STATUS_OK);
  L->top.p = oldtop;
}

TEST_F(ThreadTest, FrameListExtendAndShrink) {
  kiv_Thread *L1 = kiv_newthread(L);
  // kivE_extendCI returns the new record, and making it current lets the next call chain behind
  // it. The result is the base frame followed by six records.
  for (int i = 0; i < 6; i++) L1->frame = kivE_extendCI(L1);
  EXPECT_EQ(L1->nFrames, 6);
  // Going back to the base frame turns all six records idle; shrinking takes its candidates from
  // those behind the current frame.
  L1->frame = &L1->baseFrame;
  kivE_shrinkCI(L1);  // every second idle frame goes
  int n = 0;
  for (CallFrame *ci = L1->baseFrame.next; ci; ci = ci->next) {
    // Removing a record from the middle must repair both links, so every survivor is checked from
    // its predecessor's side.
    EXPECT_EQ(ci->previous->next, ci);
    n++;
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(L1->nFrames, 3);
  EXPECT_EQ(next_ci(L1), L1->baseFrame.next);  // idle records are reused
  // Frees the remaining idle records. The base frame is a member of the thread, not a separate
  // block, so it stays and its next pointer becomes null.
  kivE_freeCI(L1);
  EXPECT_EQ(L1->nFrames, 0);
  EXPECT_EQ(L1->baseFrame.next, nullptr);
  EXPECT_EQ(gettotalbytes(G(L)), alloc.live);
  L->top.p--;
}

// Replaces the low 16 bits with n and keeps the upper half of the word. n must lie in 0 to 65535,
// or it would spill into that half.
void setccalls(kiv_Thread *L, int n) { L->cCalls = (L->cCalls & 0xffff0000u) | (uint32_t)n; }

TEST_F(ThreadTest, CCallLimit) {
  StkId base = L->top.p;
  uint32_t saved = L->cCalls;
  struct Case {
    int before;
    int status;
    const char *msg;
  };
  // The first number is the count before the increment. 198 goes to 199 and passes, 199 reaches
  // the limit of 200 and fails, and 200 to 218 pass again so that handling the error can itself
  // make calls. From 219 on, the failure becomes an error in error handling.
  const Case cases[] = {
      {0, KIV_STATUS_OK, nullptr},
      {198, KIV_STATUS_OK, nullptr},
      {199, KIV_STATUS_ERRRUN, "C stack overflow"},
      {200, KIV_STATUS_OK, nullptr}, /* room for the error handling */
      {218, KIV_STATUS_OK, nullptr},
      {219, KIV_STATUS_ERRERR, "error in error handling"},
      {230, KIV_STATUS_ERRERR, "error in error handling"},
  };
  for (const Case &c : cases) {
    setccalls(L, c.before);
    int st = protect(L, [&] { kivE_incCstack(L); });
    EXPECT_EQ(st, c.status) << "from " << c.before;
    if (c.msg) {
      EXPECT_EQ(topstr(), c.msg) << "from " << c.before;
    }
    // A failing case leaves its message on the stack; resetting the top gives each case the same
    // start.
    L->top.p = base;
  }
  L->cCalls = saved;
  // The requested limit has no effect: every argument, 0 and the largest unsigned value included,
  // gets 200 back.
  for (unsigned lim : {0u, 1u, 200u, 1000u, 0xffffffffu}) EXPECT_EQ(kiv_setcstacklimit(L, lim), 200);
}

struct Pieces {
  std::vector<std::pair<std::string, int>> got;
};

void warnf(void *ud, const char *msg, int tocont) {
  // ud must point to a Pieces object. The text is copied into a std::string, so msg need not
  // outlive the call.
  static_cast<Pieces *>(ud)->got.emplace_back(msg, tocont);
}

TEST_F(ThreadTest, Warnings) {
  Pieces p;
  kivE_warning(L, "nobody listens", 0);  // no warning function: nothing
  G(L)->warnFn = warnf;
  G(L)->warnUd = &p;
  setsvalue2s(L, L->top.p, kivS_newliteral(L, "boom"));
  L->top.p++;
  kivE_warnerror(L, "__gc");
  // kivE_warnerror left the error object in place, so the same slot can be overwritten with an
  // integer. A number is not converted to text; the fixed phrase is reported instead.
  setivalue(s2v(L->top.p - 1), 3);
  kivE_warnerror(L, "__gc");
  L->top.p--;
  // Two warnings of five pieces each. The second member is 1 while more pieces follow and 0 on the
  // last, which marks where one message ends.
  const std::vector<std::pair<std::string, int>> want = {
      {"error in ", 1}, {"__gc", 1}, {" (", 1}, {"boom", 1}, {")", 0},
      {"error in ", 1}, {"__gc", 1}, {" (", 1}, {"error object is not a string", 1}, {")", 0}};
  EXPECT_EQ(p.got, want);
}

TEST_F(ThreadTest, SetDebtKeepsTheTotal) {
  GlobalState *g = G(L);
  size_t total = gettotalbytes(g);
  // Setting the debt must not change the number of bytes in use, so the other part of the total
  // has to move the opposite way: a debt of -1000 raises totalBytes to the total plus 1000.
  kivE_setdebt(g, -1000);
  EXPECT_EQ(g->gcDebt, -1000);
  EXPECT_EQ(gettotalbytes(g), total);
  kivE_setdebt(g, KIV_MININTEGER);  // clipped so totalBytes stays in range
  EXPECT_EQ(gettotalbytes(g), total);
  EXPECT_LE(g->totalBytes, MAX_KIV_MEM);
  kivE_setdebt(g, 0);
  EXPECT_EQ(g->gcDebt, 0);
  EXPECT_EQ(gettotalbytes(g), total);
}


int yieldfn(kiv_Thread *L) { return kiv_yield(L, 0); }

class CoThreadTest : public ThreadTest {
 protected:
  // A coroutine running chunk src with a table (the log) as its argument.
  kiv_Thread *start(const char *src, int *status) {
    kivopen_base(L);
    kiv_pop(L, 1);
    kiv_register(L, "yield", yieldfn);
    kiv_newtable(L);
    // An absolute index into L's stack, which logged() uses later; the table must therefore stay
    // where it is.
    log = kiv_gettop(L);
    // The thread stays on L's stack above the log, which keeps it reachable for the collector
    // while the test uses it.
    kiv_Thread *co = kiv_newthread(L);
    EXPECT_EQ(kivL_loadstring(co, src), KIV_STATUS_OK);
    kiv_pushvalue(L, log);
    // Moves the pushed copy of the log to the coroutine, where it becomes the chunk's single
    // argument. Both threads then share one table, so entries written by the coroutine are visible
    // from L.
    kiv_xmove(L, co, 1);
    int nres = 0;
    *status = kiv_resume(co, L, 1, &nres);
    return co;
  }
  std::string logged() {
    std::string r;
    int n = (int)kivL_len(L, log);
    for (int i = 1; i <= n; i++) {
      kiv_rawgeti(L, log, i);
      // Entries must be strings or numbers: for other values kiv_tostring gives null, which cannot
      // be appended to a std::string.
      r += kiv_tostring(L, -1);
      kiv_pop(L, 1);
    }
    return r;
  }
  int log = 0;
};

TEST_F(CoThreadTest, ClosingASuspendedCoroutineRunsItsCloseMethods) {
  int status;
  kiv_Thread *co = start(
      "local log = ...\n"
      "local function closer(name)\n"
      "  return setmetatable({}, {__close = function() log[#log + 1] = name end})\n"
      "end\n"
      "local a <close> = closer('a')\n"
      "local b <close> = closer('b')\n"
      "local c <close> = closer('c')\n"
      "yield()\n"
      "log[#log + 1] = 'not reached'\n",
      &status);
  ASSERT_EQ(status, KIV_STATUS_YIELD);
  // The coroutine is suspended inside the scope of all three variables, so no close method has run
  // yet.
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(kiv_closethread(co, L), KIV_STATUS_OK);
  EXPECT_EQ(logged(), "cba");  // highest slot first
  EXPECT_EQ(kiv_gettop(co), 0);
  EXPECT_EQ(kiv_status(co), KIV_STATUS_OK);
  EXPECT_EQ(co->baseFrame.top.p, co->top.p + KIV_MIN_STACK);
  EXPECT_EQ(kiv_closethread(co, L), KIV_STATUS_OK);  // again: nothing left
  EXPECT_EQ(logged(), "cba");
}

TEST_F(CoThreadTest, ClosingADeadCoroutineReportsItsError) {
  int status;
  // Level 0 keeps position information out of the message, so the text can be compared exactly.
  kiv_Thread *co = start("error('dead', 0)", &status);
  ASSERT_EQ(status, KIV_STATUS_ERRRUN);
  // Closing returns the status the coroutine died with, not the outcome of the closing itself.
  EXPECT_EQ(kiv_closethread(co, L), KIV_STATUS_ERRRUN);
  ASSERT_EQ(kiv_gettop(co), 1);  // the error object is the only value
  EXPECT_STREQ(kiv_tostring(co, 1), "dead");
}

TEST_F(CoThreadTest, AFailingCloseMethodWinsAndTheOthersStillRun) {
  int status;
  kiv_Thread *co = start(
      "local log = ...\n"
      "local a <close> = setmetatable({}, {__close = function() log[#log + 1] = 'a' end})\n"
      "local b <close> = setmetatable({}, {__close = function() error('close failed', 0) end})\n"
      "local c <close> = setmetatable({}, {__close = function() log[#log + 1] = 'c' end})\n"
      "yield()\n",
      &status);
  ASSERT_EQ(status, KIV_STATUS_YIELD);
  // The coroutine was merely suspended, so this error comes from b's close method. It neither
  // stops a's method, which runs after it, nor gets lost.
  EXPECT_EQ(kiv_closethread(co, L), KIV_STATUS_ERRRUN);
  EXPECT_EQ(logged(), "ca");
  ASSERT_EQ(kiv_gettop(co), 1);
  EXPECT_STREQ(kiv_tostring(co, 1), "close failed");
}

TEST(State, CreateCloseCyclesLeakFree) {
  TestAlloc a;
  for (int i = 0; i < 20; i++) {
    kiv_Thread *L = newTestState(&a);
    ASSERT_NE(L, nullptr);
    // Adds 0 to 3 further threads depending on the cycle, so closing also has to release threads
    // other than the one it is called with.
    for (int k = 0; k < i % 4; k++) kiv_newthread(L);
    kiv_Thread *L1 = kiv_newthread(L);
    kiv_close(L1);  // any thread closes the whole state
    EXPECT_EQ(a.live, 0u) << "cycle " << i;
    EXPECT_EQ(a.blocks, 0u) << "cycle " << i;
  }
}

TEST(State, SeedsDiffer) {
  TestAlloc a;
  kiv_Thread *L1 = newTestState(&a);
  // Both states exist at the same time, so they cannot share an address. Closing the first one
  // earlier could let the allocator hand out the same block again.
  kiv_Thread *L2 = newTestState(&a);
  ASSERT_NE(L1, nullptr);
  ASSERT_NE(L2, nullptr);
  EXPECT_NE(G(L1)->seed, G(L2)->seed);  // different addresses
  kiv_close(L1);
  kiv_close(L2);
  EXPECT_EQ(a.live, 0u);
}

}  // namespace
