// Memory manager: debt accounting, allocation failures while a state is
// built, and the growth rule of vectors.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "do.h"
#include "mem.h"
#include "state.h"
#include "string.h"

namespace {

// Compares the state's own byte count with what a counting allocator, TestAlloc, says is live, and
// injects failures to see how the core recovers. Setting failAt makes one numbered request fail,
// counted from the allocator's first, so tests compute it from the requests already made. Blocks
// the tests take by hand must be freed with their current size before kiv_close, because the
// closing checks expect zero live bytes.
size_t totalBytes(kiv_Thread *L) { return gettotalbytes(G(L)); }

TEST(Mem, DebtTracksLiveBytes) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(totalBytes(L), a.live);
  void *b1 = kivM_malloc_(L, 100, 0);
  void *b2 = kivM_malloc_(L, 7, KIV_TYPE_STRING);
  EXPECT_EQ(totalBytes(L), a.live);
  b1 = kivM_saferealloc_(L, b1, 100, 300);
  EXPECT_EQ(totalBytes(L), a.live);
  b1 = kivM_realloc_(L, b1, 300, 50);  // shrink
  EXPECT_EQ(totalBytes(L), a.live);
  kivM_free_(L, b2, 7);
  // This string is never freed here. It belongs to the state, so kiv_close must release it for the
  // zero counts at the end to hold.
  StringObj *s = kivS_newlstr(L, "a long string that is not interned at all", 41);
  (void)s;
  EXPECT_EQ(totalBytes(L), a.live);
  kivE_setdebt(G(L), 12345);  // moves bytes between the two counters only
  EXPECT_EQ(G(L)->gcDebt, 12345);
  EXPECT_EQ(totalBytes(L), a.live);
  kivM_free_(L, b1, 50);
  EXPECT_EQ(totalBytes(L), a.live);
  kiv_close(L);
  EXPECT_EQ(a.live, 0u);
  EXPECT_EQ(a.blocks, 0u);
}

TEST(Mem, MallocOfZeroDoesNotCallTheAllocator) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  ASSERT_NE(L, nullptr);
  size_t before = a.requests, blocks = a.blocks;
  EXPECT_EQ(kivM_malloc_(L, 0, 0), nullptr);
  EXPECT_EQ(a.requests, before);
  EXPECT_EQ(a.blocks, blocks);
  kiv_close(L);
}

TEST(Mem, OneFailureIsRetriedAfterAnEmergencyCollection) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  ASSERT_NE(L, nullptr);
  kiv_mem debt = G(L)->gcDebt;
  a.failAt = a.requests + 1;  // the next request fails, the retry succeeds
  void *b = kivM_malloc_(L, 64, 0);
  ASSERT_NE(b, nullptr);
  // The failed request and its retry make at least two: with 40 requests before, failAt is 41 and
  // the count must reach 42. The collection in between may add more, so this is a lower bound.
  EXPECT_GE(a.requests, a.failAt + 1);
  EXPECT_EQ(totalBytes(L), a.live);
  (void)debt;
  kivM_free_(L, b, 64);
  kiv_close(L);
  EXPECT_EQ(a.live, 0u);
}

TEST(Mem, NewStateRefusedAtOnce) {
  TestAlloc a;
  a.failAt = 1;
  EXPECT_EQ(newTestState(&a), nullptr);
  EXPECT_EQ(a.requests, 1u);  // no retry, no collection
  EXPECT_EQ(a.live, 0u);
}

TEST(Mem, NewStateFailingAtEveryRequestLeaksNothing) {
  TestAlloc probe;
  kiv_Thread *L = newTestState(&probe);
  ASSERT_NE(L, nullptr);
  // Read before kiv_close, so n counts only the requests that building a state takes.
  size_t n = probe.requests;
  kiv_close(L);
  ASSERT_GT(n, 1u);
  // The extra round, i = n + 1, lets the whole construction succeed. That state has to be closed
  // before the leak checks.
  for (size_t i = 1; i <= n + 1; i++) {
    TestAlloc a;
    a.failAt = i;
    kiv_Thread *L1 = newTestState(&a);
    if (i <= n) {
      EXPECT_EQ(L1, nullptr) << "failing request " << i;
      EXPECT_LE(a.requests, i) << "failing request " << i << " was retried";
    }
    if (L1 != nullptr) kiv_close(L1);
    EXPECT_EQ(a.live, 0u) << "failing request " << i;
    EXPECT_EQ(a.blocks, 0u) << "failing request " << i;
  }
}

TEST(Mem, AlwaysFailingAllocatorDuringNewState) {
  TestAlloc a;
  a.failAlways = true;
  EXPECT_EQ(newTestState(&a), nullptr);
  EXPECT_EQ(a.live, 0u);
}

struct GrowCase {
  int nelems;
  int size;
  int expected;
};

struct GrowRun {
  int nelems;
  int size;
  int *block;
};

// Runs the growth under protect, so the limit error comes back as a status. The assignment to
// r.block is skipped when the call raises, which leaves the old pointer usable.
int grow(kiv_Thread *L, GrowRun &r) {
  return protect(L, [&] {
    r.block = (int *)kivM_growaux_(L, r.block, r.nelems, &r.size, (int)sizeof(int), 1000, "things");
  });
}

TEST(Mem, GrowVectorWithLimit) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  ASSERT_NE(L, nullptr);
  // Capacity doubles, with a floor of 4 and a cap at the limit: 1 gives 4, 3 gives 6, and 600
  // gives 1000 instead of 1200.
  const GrowCase cases[] = {
      {0, 0, 4}, {1, 1, 4}, {2, 2, 4}, {3, 3, 6}, {10, 10, 20},
      {500, 500, 1000}, {600, 600, 1000}, {999, 999, 1000},
      {2, 4, 4}, /* still fits: unchanged */
  };
  for (const GrowCase &c : cases) {
    GrowRun r{c.nelems, c.size, c.size ? kivM_newvector<int>(L, (size_t)c.size) : nullptr};
    ASSERT_EQ(grow(L, r), KIV_STATUS_OK);
    EXPECT_EQ(r.size, c.expected) << "from size " << c.size;
    EXPECT_EQ(totalBytes(L), a.live);
    kivM_freearray(L, r.block, (size_t)r.size);
  }
  // A full vector at the limit cannot grow.
  GrowRun r{1000, 1000, kivM_newvector<int>(L, 1000)};
  StkId top = L->top.p;
  ASSERT_EQ(grow(L, r), KIV_STATUS_ERRRUN);
  ASSERT_EQ(L->top.p, top + 1);
  ASSERT_TRUE(ttisstring(s2v(top)));
  EXPECT_EQ(std::string(svalue(s2v(top))), "too many things (limit is 1000)");
  EXPECT_EQ(r.size, 1000);
  L->top.p = top;
  // The failed growth left the old block alone, so it is still freed as 1000 ints.
  kivM_freearray(L, r.block, 1000);
  EXPECT_EQ(totalBytes(L), a.live);
  kiv_close(L);
  EXPECT_EQ(a.live, 0u);
}

}  // namespace
