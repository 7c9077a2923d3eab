// The kiv program's size-class allocator (programs/alloc.cpp): every branch
// of the allocation contract, random sequences checked against a model of
// the live blocks, failures of the C heap, and whole states running on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif
#ifdef POOL_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"
}

namespace {

/* The C heap as the pool sees it, with failure injection: requests for more
** memory (chunks, large blocks and their growth) fail once they would pass
** `budget` bytes in all, or always while `failAll` is set; shrinking and
** freeing always work. */
struct Heap {
  bool failAll = false;
  size_t budget = SIZE_MAX;
  size_t used = 0;
  std::map<void *, size_t> live;
};
Heap heap;

void *testrealloc(void *ptr, size_t size) {
  size_t old = 0;
  if (ptr != nullptr) old = heap.live.at(ptr);
  if (size > old && (heap.failAll || heap.used - old + size > heap.budget)) return nullptr;
  void *q = realloc(ptr, size);
  if (q == nullptr) return nullptr;
  if (ptr != nullptr) heap.live.erase(ptr);
  heap.live[q] = size;
  heap.used = heap.used - old + size;
  return q;
}

void testfree(void *ptr) {
  if (ptr == nullptr) return;
  heap.used -= heap.live.at(ptr);
  heap.live.erase(ptr);
  free(ptr);
}

size_t cost(size_t n) { return (n + POOL_GRAIN - 1) / POOL_GRAIN * POOL_GRAIN; }
bool small(size_t n) { return n <= POOL_SMALL_LIMIT; }

void fill(void *p, size_t n, unsigned seed) {
  unsigned char *b = static_cast<unsigned char *>(p);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 8));
}
bool holds(const void *p, size_t n, unsigned seed) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 8))) return false;
  return true;
}
bool aligned(const void *p, size_t n) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return (a % 8 == 0) && (n % 16 != 0 || a % 16 == 0);
}

class Pool : public ::testing::Test {
 protected:
  KivPool pool;
  void SetUp() override {
    heap = Heap();
    kivpool_init(&pool);
    pool.sysRealloc = testrealloc;
    pool.sysFree = testfree;
  }
  void TearDown() override {
    kivpool_release(&pool);
    EXPECT_EQ(heap.used, 0u) << "blocks left on the C heap";
  }
  void *alloc(void *p, size_t o, size_t n) { return kivpool_alloc(&pool, p, o, n); }
};

TEST_F(Pool, NewBlockIgnoresTheKind) {
  // with a null block the old-size argument is a kind, whatever its value
  const size_t kinds[] = {0, KIV_TYPE_STRING, KIV_TYPE_TABLE, KIV_TYPE_THREAD, 9, 10, 100000};
  for (size_t kind : kinds) {
    for (size_t n : {size_t(1), size_t(56), POOL_SMALL_LIMIT, POOL_SMALL_LIMIT + 1, size_t(5000)}) {
      size_t s0 = pool.smallBytes, l0 = pool.largeBytes;
      void *p = alloc(nullptr, kind, n);
      ASSERT_NE(p, nullptr);
      fill(p, n, 3);
      EXPECT_TRUE(holds(p, n, 3));
      EXPECT_EQ(pool.smallBytes - s0, small(n) ? cost(n) : 0) << n;
      EXPECT_EQ(pool.largeBytes - l0, small(n) ? 0 : n) << n;
      alloc(p, n, 0);
      EXPECT_EQ(pool.smallBytes, s0);
      EXPECT_EQ(pool.largeBytes, l0);
    }
  }
}

TEST_F(Pool, ClassesAreEightBytesApart) {
  // a request costs its size rounded up to 8: a 56-byte record 56 bytes
  const struct { size_t n, cost; } cases[] = {
      {1, 8}, {8, 8}, {9, 16}, {32, 32}, {56, 56}, {57, 64}, {511, 512}, {512, 512}};
  for (auto c : cases) {
    void *p = alloc(nullptr, 0, c.n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.smallBytes, c.cost) << c.n;
    alloc(p, c.n, 0);
    EXPECT_EQ(pool.smallBytes, 0u);
  }
  // consecutive blocks of one class sit next to each other
  char *a = static_cast<char *>(alloc(nullptr, 0, 40));
  char *b = static_cast<char *>(alloc(nullptr, 0, 40));
  EXPECT_EQ(b - a, 40);
  alloc(a, 40, 0);
  alloc(b, 40, 0);
}

TEST_F(Pool, FreedBlocksAreReusedWithinTheirClass) {
  void *a = alloc(nullptr, 0, 50);
  void *b = alloc(nullptr, 0, 56);  // same class as 50
  alloc(a, 50, 0);
  alloc(b, 56, 0);
  EXPECT_EQ(alloc(nullptr, 0, 49), b);  // last freed first
  EXPECT_EQ(alloc(nullptr, 0, 55), a);
  void *c = alloc(nullptr, 0, 64);  // another class: not one of them
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  alloc(a, 55, 0);
  alloc(b, 49, 0);
  alloc(c, 64, 0);
  EXPECT_EQ(pool.nchunks, 1u);
}

// Whether every byte of [p, p + n) is poisoned / none is (always true
// without AddressSanitizer, where nothing is poisoned).
bool allpoisoned(const void *p, size_t n) {
#ifdef POOL_TEST_ASAN
  for (size_t i = 0; i < n; i++)
    if (!__asan_address_is_poisoned(static_cast<const char *>(p) + i)) return false;
#else
  (void)p, (void)n;
#endif
  return true;
}
bool nonepoisoned(const void *p, size_t n) {
#ifdef POOL_TEST_ASAN
  return __asan_region_is_poisoned(const_cast<void *>(p), n) == nullptr;
#else
  (void)p, (void)n;
  return true;
#endif
}

TEST_F(Pool, FreeListTakesAndGivesBackBlocks) {
  // freeing pushes a block on its class's list and a request of that class
  // pops the list, last freed first; a popped block is usable for its
  // request and poisoned beyond it, the blocks left on the list stay
  // poisoned whole, and so does a freed block
  const size_t sizes[] = {1, 8, 9, 16, 24, 31, 56, 100, 255, POOL_SMALL_LIMIT - 1, POOL_SMALL_LIMIT};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    size_t s = cost(n);
    void *b[3];
    for (void *&p : b) {
      p = alloc(nullptr, 0, n);
      ASSERT_NE(p, nullptr);
      fill(p, n, 5);
    }
    for (void *p : b) {
      alloc(p, n, 0);
      EXPECT_TRUE(allpoisoned(p, s));
    }
    EXPECT_EQ(pool.smallBytes, 0u);
    for (int i = 2; i >= 0; i--) {
      size_t m = n - (n - 1) % 8 + static_cast<size_t>(i);  // any size of the class
      if (m > s) m = s;
      void *p = alloc(nullptr, KIV_TYPE_TABLE, m);
      EXPECT_EQ(p, b[i]);
      EXPECT_TRUE(nonepoisoned(p, m));
      EXPECT_TRUE(allpoisoned(static_cast<char *>(p) + m, s - m));
      for (int j = 0; j < i; j++) EXPECT_TRUE(allpoisoned(b[j], s)) << "still free: " << j;
      fill(p, m, 6);
      EXPECT_TRUE(holds(p, m, 6));
      EXPECT_EQ(pool.smallBytes, (3 - static_cast<size_t>(i)) * s);
    }
    for (void *p : b) alloc(p, s, 0);
    EXPECT_EQ(pool.smallBytes, 0u);
  }
  EXPECT_EQ(pool.nchunks, 1u);
}

TEST_F(Pool, ResizeAcrossClassesReusesFreeBlocks) {
  // the pattern of a table constructor's array growing from 1 to 2 slots:
  // the new block comes off the target class's list, the old one goes back
  void *spare = alloc(nullptr, 0, 32);
  alloc(spare, 32, 0);
  void *p = alloc(nullptr, 0, 16);
  fill(p, 16, 9);
  void *q = alloc(p, 16, 32);
  EXPECT_EQ(q, spare);
  EXPECT_TRUE(holds(q, 16, 9));
  EXPECT_TRUE(nonepoisoned(q, 32));
  EXPECT_TRUE(allpoisoned(p, 16));
  EXPECT_EQ(pool.smallBytes, 32u);
  EXPECT_EQ(alloc(nullptr, 0, 10), p);  // the old block is free for its class
  alloc(p, 10, 0);
  alloc(q, 32, 0);
  EXPECT_EQ(pool.smallBytes, 0u);
}

TEST_F(Pool, FreeingNothing) {
  EXPECT_EQ(alloc(nullptr, 0, 0), nullptr);
  EXPECT_EQ(alloc(nullptr, KIV_TYPE_TABLE, 0), nullptr);
  EXPECT_EQ(pool.smallBytes, 0u);
  EXPECT_EQ(pool.nchunks, 0u);  // no memory taken for nothing
}

TEST_F(Pool, ResizeCopiesTheCommonPrefix) {
  const size_t L = POOL_SMALL_LIMIT;
  const struct { size_t o, n; bool same; } cases[] = {
      {56, 50, true},   {50, 56, true},    {49, 56, true},    // within a class
      {8, 1, true},     {L, L - 7, true},
      {56, 57, false},  {57, 56, false},   {8, 300, false},   // across classes
      {300, 8, false},  {L, L + 1, false}, {L + 1, L, false}, // across the limit
      {40, 4000, false}, {4000, 40, false},
      {1000, 3000, false}, {3000, 1000, false},                // large to large
  };
  for (auto c : cases) {
    void *p = alloc(nullptr, 0, c.o);
    ASSERT_NE(p, nullptr);
    fill(p, c.o, 11);
    void *q = alloc(p, c.o, c.n);
    ASSERT_NE(q, nullptr) << c.o << " -> " << c.n;
    if (c.same) {
      EXPECT_EQ(q, p) << c.o << " -> " << c.n;
    }
    if (!c.same && small(c.o) && small(c.n)) {
      EXPECT_NE(q, p);
    }
    EXPECT_TRUE(holds(q, c.o < c.n ? c.o : c.n, 11)) << c.o << " -> " << c.n;
    EXPECT_TRUE(aligned(q, c.n));
    EXPECT_EQ(pool.smallBytes, small(c.n) ? cost(c.n) : 0);
    EXPECT_EQ(pool.largeBytes, small(c.n) ? 0 : c.n);
    fill(q, c.n, 12);  // the whole new size is usable
    alloc(q, c.n, 0);
    EXPECT_EQ(pool.smallBytes, 0u);
    EXPECT_EQ(pool.largeBytes, 0u);
  }
}

TEST_F(Pool, AlignmentFollowsTheSize) {
  std::vector<std::pair<void *, size_t>> blocks;
  for (size_t i = 0; i < 5000; i++) {
    size_t n = 1 + (i * 37) % POOL_SMALL_LIMIT;
    void *p = alloc(nullptr, 0, n);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, cost(n))) << n;
    blocks.push_back({p, n});
  }
  EXPECT_GT(pool.nchunks, 1u);
  for (auto &b : blocks) alloc(b.first, b.second, 0);
}

// The link of a free block (poisoned under AddressSanitizer).
PoolFreeBlock *nextfree(PoolFreeBlock *f) {
#ifdef POOL_TEST_ASAN
  ASAN_UNPOISON_MEMORY_REGION(f, sizeof *f);
  PoolFreeBlock *next = f->next;
  ASAN_POISON_MEMORY_REGION(f, sizeof *f);
  return next;
#else
  return f->next;
#endif
}

// A C heap whose blocks are only 8-byte aligned: the pool still keeps
// 16-byte sizes on 16-byte boundaries, also in the rest of a full chunk.
void *shiftedrealloc(void *ptr, size_t size) {
  char *p = static_cast<char *>(testrealloc(ptr ? static_cast<char *>(ptr) - 8 : nullptr, size + 8));
  return p ? p + 8 : nullptr;
}
void shiftedfree(void *ptr) { testfree(static_cast<char *>(ptr) - 8); }

TEST_F(Pool, AlignmentWithAnEightByteAlignedHeap) {
  pool.sysRealloc = shiftedrealloc;
  pool.sysFree = shiftedfree;
  std::vector<std::pair<void *, size_t>> blocks;
  for (size_t i = 0; i < 3000; i++) {
    size_t n = (i % 3 == 0) ? POOL_SMALL_LIMIT : 1 + (i * 53) % POOL_SMALL_LIMIT;
    void *p = alloc(nullptr, 0, n);
    ASSERT_NE(p, nullptr);
    blocks.push_back({p, n});
  }
  ASSERT_GT(pool.nchunks, 2u);
  for (auto &b : blocks) alloc(b.first, b.second, 0);
  // carve everything again from the free lists, the donated rests included
  for (auto &b : blocks) {
    void *p = alloc(nullptr, 0, b.second);
    EXPECT_TRUE(aligned(p, cost(b.second))) << b.second;
    b.first = p;
  }
  for (size_t c = 0; c < POOL_NCLASSES; c++)
    for (PoolFreeBlock *f = pool.freeList[c]; f != nullptr; f = nextfree(f))
      EXPECT_TRUE(aligned(f, (c + 1) * POOL_GRAIN)) << "free block of class " << c;
  for (auto &b : blocks) alloc(b.first, b.second, 0);
}

TEST_F(Pool, FailuresLeaveTheOldBlockIntact) {
  const size_t L = POOL_SMALL_LIMIT;
  void *s = alloc(nullptr, 0, 100);
  void *big = alloc(nullptr, 0, 2000);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(big, nullptr);
  fill(s, 100, 5);
  fill(big, 2000, 6);
  heap.failAll = true;
  // use up the chunk (largest class, then 8-byte blocks to its last byte):
  // from now on every request that needs a new chunk or a large block fails
  std::vector<void *> bigs, tiny;
  void *p;
  while ((p = alloc(nullptr, 0, L)) != nullptr) bigs.push_back(p);
  while ((p = alloc(nullptr, 0, 8)) != nullptr) tiny.push_back(p);
  ASSERT_FALSE(bigs.empty());
  size_t sb = pool.smallBytes, lb = pool.largeBytes, nc = pool.nchunks;
  const struct { void *ptr; size_t o, n; } fails[] = {
      {nullptr, 0, 300},  // new small block, its class empty, no chunk
      {nullptr, 0, 5000}, // new large block
      {s, 100, 200},      // small to another small class
      {s, 100, 4000},     // small to large
      {big, 2000, 64},    // large to small
      {big, 2000, 9000},  // large growth
  };
  for (auto f : fails) {
    EXPECT_EQ(alloc(f.ptr, f.o, f.n), nullptr) << f.o << " -> " << f.n;
    EXPECT_EQ(pool.smallBytes, sb);
    EXPECT_EQ(pool.largeBytes, lb);
    EXPECT_EQ(pool.nchunks, nc);
  }
  EXPECT_TRUE(holds(s, 100, 5));
  EXPECT_TRUE(holds(big, 2000, 6));
  // what needs no new memory still works: the same class, freed blocks
  EXPECT_EQ(alloc(s, 100, 104), s);
  alloc(bigs.back(), L, 0);
  EXPECT_EQ(alloc(nullptr, 0, L - 3), bigs.back());
  void *shrunk = alloc(big, 2000, 1500);  // a shrinking realloc works
  ASSERT_NE(shrunk, nullptr);
  big = shrunk;
  EXPECT_TRUE(holds(big, 1500, 6));
  heap.failAll = false;
  void *q = alloc(s, 104, 200);  // now a new chunk can be had
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(holds(q, 100, 5));
  EXPECT_EQ(pool.nchunks, nc + 1);
  alloc(q, 200, 0);
  alloc(big, 1500, 0);
  for (void *b : bigs) alloc(b, L, 0);
  for (void *b : tiny) alloc(b, 8, 0);
  EXPECT_EQ(pool.smallBytes, 0u);
  EXPECT_EQ(pool.largeBytes, 0u);
}

TEST_F(Pool, ReleaseFreesEveryChunk) {
  for (int i = 0; i < 3000; i++) ASSERT_NE(alloc(nullptr, 0, 256), nullptr);  // never freed
  EXPECT_GE(pool.nchunks, 3u);
  EXPECT_EQ(heap.live.size(), pool.nchunks);
  kivpool_release(&pool);
  EXPECT_EQ(heap.used, 0u);
  EXPECT_EQ(pool.nchunks, 0u);
  EXPECT_NE(alloc(nullptr, 0, 24), nullptr);  // usable again after release
}

// Random allocations, resizes and frees against a model of the live blocks;
// with failures on, a null result must leave the model's block as it was.
void randomrun(KivPool *pool, unsigned seed, bool failures) {
  std::mt19937 rng(seed);
  struct Block { size_t size; unsigned tag; };
  std::map<void *, Block> live;
  auto randsize = [&]() -> size_t {
    switch (rng() % 8) {
      case 0: return 1 + rng() % 16;
      case 1: return POOL_SMALL_LIMIT - 8 + rng() % 17;  // around the limit
      case 2: return POOL_SMALL_LIMIT + rng() % 4000;
      default: return 1 + rng() % POOL_SMALL_LIMIT;
    }
  };
  auto check = [&]() {
    size_t sb = 0, lb = 0;
    for (auto &[p, b] : live) {
      ASSERT_TRUE(holds(p, b.size, b.tag)) << "block of " << b.size << " bytes changed";
      if (small(b.size)) sb += cost(b.size); else lb += b.size;
    }
    ASSERT_EQ(pool->smallBytes, sb);
    ASSERT_EQ(pool->largeBytes, lb);
  };
  unsigned tags = 0;
  for (int step = 0; step < 40000; step++) {
    if (failures) heap.failAll = (rng() % 4 == 0);
    unsigned op = rng() % 20;
    if (live.empty() || op < 7) {
      size_t n = randsize();
      void *p = kivpool_alloc(pool, nullptr, rng() % 10, n);
      if (p == nullptr) {
        ASSERT_TRUE(failures);
        continue;
      }
      ASSERT_EQ(live.count(p), 0u) << "block handed out twice";
      ASSERT_TRUE(aligned(p, cost(n)));
      unsigned t = ++tags;
      fill(p, n, t);
      live[p] = {n, t};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      void *p = it->first;
      Block b = it->second;
      if (op < 13) {
        size_t n = (rng() % 3 == 0) ? b.size - (b.size - 1) % 8 + rng() % 8  // same class
                                    : randsize();
        void *q = kivpool_alloc(pool, p, b.size, n);
        if (q == nullptr) {
          ASSERT_TRUE(failures);
          ASSERT_TRUE(holds(p, b.size, b.tag));
          continue;
        }
        size_t keep = b.size < n ? b.size : n;
        ASSERT_TRUE(holds(q, keep, b.tag));
        ASSERT_TRUE(aligned(q, cost(n)));
        live.erase(it);
        ASSERT_EQ(live.count(q), 0u);
        unsigned t = ++tags;
        fill(q, n, t);
        live[q] = {n, t};
      } else {
        kivpool_alloc(pool, p, b.size, 0);
        live.erase(it);
      }
    }
    if (step % 5000 == 0) check();
  }
  heap.failAll = false;
  check();
  for (auto &[p, b] : live) kivpool_alloc(pool, p, b.size, 0);
  EXPECT_EQ(pool->smallBytes, 0u);
  EXPECT_EQ(pool->largeBytes, 0u);
}

TEST_F(Pool, RandomSequences) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    randomrun(&pool, seed, false);
  }
}

TEST_F(Pool, RandomSequencesWithFailures) {
  for (unsigned seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    randomrun(&pool, seed, true);
  }
}

// ---------------------------------------------------------------------------
// Whole states on the pool.

const char *const WORKLOAD = R"(
  local function tree(d)
    if d == 0 then return {} end
    return {tree(d - 1), tree(d - 1)}
  end
  local function count(t)
    if t[1] == nil then return 1 end
    return 1 + count(t[1]) + count(t[2])
  end
  local n = 0
  for i = 1, 20 do n = n + count(tree(10)) end
  local s = {}
  for i = 1, 3000 do s[#s + 1] = tostring(i) .. string_sep end
  local big = {}
  for i = 1, 20000 do big[i] = i * 2 end           -- array part beyond the limit
  local h = {}
  for i = 1, 2000 do h["k" .. i] = {i} end         -- hash part grows and rehashes
  for i = 1, 2000, 2 do h["k" .. i] = nil end
  local fs = {}
  for i = 1, 500 do local j = i fs[i] = function() return j end end
  local co = 0
  for i = 1, 500 do co = co + fs[i]() end
  collectgarbage()
  return n, #s, big[20000], co
)";

TEST(PoolState, RunsAndClosesWithoutLeaks) {
  KivPool pool;
  kivpool_init(&pool);
  kiv_Thread *L = kiv_newstate(kivpool_alloc, &pool);
  ASSERT_NE(L, nullptr);
  kivL_setdefaults(L);
  kivL_openlibs(L);
  kiv_pushstring(L, ",");
  kiv_setglobal(L, "string_sep");
  ASSERT_EQ(kivL_loadstring(L, WORKLOAD), KIV_STATUS_OK) << kiv_tostring(L, -1);
  ASSERT_EQ(kiv_pcall(L, 0, 4, 0), KIV_STATUS_OK) << kiv_tostring(L, -1);
  EXPECT_EQ(kiv_tointeger(L, -4), 20 * 2047);
  EXPECT_EQ(kiv_tointeger(L, -3), 3000);
  EXPECT_EQ(kiv_tointeger(L, -2), 40000);
  EXPECT_EQ(kiv_tointeger(L, -1), 500 * 501 / 2);
  // the collector's count and the pool's agree on the live bytes
  size_t counted = size_t(kiv_gc(L, KIV_GC_COUNT)) * 1024 + size_t(kiv_gc(L, KIV_GC_COUNT_BYTES));
  EXPECT_LE(counted, pool.smallBytes + pool.largeBytes);  // classes round up
  EXPECT_GE(counted, pool.largeBytes + pool.smallBytes * 7 / 8 - 8);
  kiv_close(L);
  EXPECT_EQ(pool.smallBytes, 0u);  // every block came back
  EXPECT_EQ(pool.largeBytes, 0u);
  EXPECT_GT(pool.nchunks, 0u);
  kivpool_release(&pool);  // the leak checker sees any chunk left behind
  EXPECT_EQ(pool.nchunks, 0u);
}

// Userdata records need the maximum alignment; the pool aligns a block by
// its size class, so every size of userdata (with and without user values)
// must come out aligned for any scalar, in its record and its memory block.
TEST(PoolState, UserdataOfEverySizeIsAligned) {
  KivPool pool;
  kivpool_init(&pool);
  kiv_Thread *L = kiv_newstate(kivpool_alloc, &pool);
  ASSERT_NE(L, nullptr);
  ASSERT_TRUE(kiv_checkstack(L, 100));
  for (int nuv = 0; nuv <= 3; nuv++) {
    for (size_t n = 0; n <= 80; n++) {
      void *p = kiv_newuserdatauv(L, n, nuv);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u) << n << " " << nuv;
      memset(p, 0xAB, n);
    }
    kiv_settop(L, 0);
    kiv_gc(L, KIV_GC_COLLECT);
  }
  kiv_close(L);
  EXPECT_EQ(pool.smallBytes, 0u);
  EXPECT_EQ(pool.largeBytes, 0u);
  kivpool_release(&pool);
}

TEST(PoolState, OutOfMemoryIsAnErrorAndTheStateCloses) {
  heap = Heap();
  KivPool pool;
  kivpool_init(&pool);
  pool.sysRealloc = testrealloc;
  pool.sysFree = testfree;
  heap.budget = 4 << 20;  // 4 MiB of C heap in all
  kiv_Thread *L = kiv_newstate(kivpool_alloc, &pool);
  ASSERT_NE(L, nullptr);
  kivL_setdefaults(L);
  kivL_openlibs(L);
  const char *grow = "local t = {} local i = 0 while true do i = i + 1 t[i] = {i, i} end";
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(kivL_loadstring(L, grow), KIV_STATUS_OK);
    EXPECT_EQ(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRMEM);
    EXPECT_STREQ(kiv_tostring(L, -1), "not enough memory");
    kiv_pop(L, 1);
  }
  // the memory of the failed runs is reusable: a modest chunk still runs
  ASSERT_EQ(kivL_loadstring(L, "local t = {} for i = 1, 1000 do t[i] = {i} end return #t"),
            KIV_STATUS_OK);
  ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK) << kiv_tostring(L, -1);
  EXPECT_EQ(kiv_tointeger(L, -1), 1000);
  kiv_close(L);
  EXPECT_EQ(pool.smallBytes, 0u);
  EXPECT_EQ(pool.largeBytes, 0u);
  kivpool_release(&pool);
  EXPECT_EQ(heap.used, 0u);
}

TEST(PoolState, NoStateWhenTheHeapRefuses) {
  heap = Heap();
  heap.failAll = true;
  KivPool pool;
  kivpool_init(&pool);
  pool.sysRealloc = testrealloc;
  pool.sysFree = testfree;
  EXPECT_EQ(kiv_newstate(kivpool_alloc, &pool), nullptr);
  EXPECT_EQ(pool.smallBytes, 0u);
  EXPECT_EQ(pool.largeBytes, 0u);
  kivpool_release(&pool);
  EXPECT_EQ(heap.used, 0u);
}

}  // namespace
