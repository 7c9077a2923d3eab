// Collector benchmarks through the C API.
//
// ManySmallTables: 10 million small tables, keeping only the last one; the
// heap in use is sampled every 1024 tables and the peak is reported
// (counter peak_KiB).
//
// BinaryTrees: one long-lived tree of depth 16 plus short-lived trees of
// the same depth built and checked.  It runs once with the collector
// working and once with the collector stopped (garbage collected outside
// the timed region); the difference between the two is the collector's
// share of the program.
#include <benchmark/benchmark.h>

#include <cstdlib>

extern "C" {
#include "kiv.h"
}

namespace {

void *plainAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, nsize);
}

size_t inuse(kiv_Thread *L) {
  return (size_t)kiv_gc(L, KIV_GC_COUNT) * 1024 + (size_t)kiv_gc(L, KIV_GC_COUNT_BYTES);
}

void ManySmallTables(benchmark::State &state) {
  const long n = 10000000;
  size_t peak = 0;
  for (auto _ : state) {
    kiv_Thread *L = kiv_newstate(plainAlloc, nullptr);
    kiv_pushnil(L);  // the slot that keeps the last table
    for (long i = 0; i < n; i++) {
      kiv_createtable(L, 0, 0);
      kiv_replace(L, 1);
      if ((i & 1023) == 0) {
        size_t now = inuse(L);
        if (now > peak) peak = now;
      }
    }
    benchmark::DoNotOptimize(kiv_gettop(L));
    kiv_close(L);
  }
  state.counters["peak_KiB"] = (double)peak / 1024.0;
  state.counters["tables"] = (double)n;
}
BENCHMARK(ManySmallTables)->Unit(benchmark::kMillisecond)->Iterations(1);

// Pushes a tree of the given depth: a table whose [1] and [2] are subtrees.
void maketree(kiv_Thread *L, int depth) {
  kiv_checkstack(L, 3);
  kiv_createtable(L, 2, 0);
  if (depth > 0) {
    maketree(L, depth - 1);
    kiv_rawseti(L, -2, 1);
    maketree(L, depth - 1);
    kiv_rawseti(L, -2, 2);
  }
}

// Counts the nodes of the tree on the top of the stack.
long checktree(kiv_Thread *L) {
  kiv_checkstack(L, 2);
  if (kiv_rawgeti(L, -1, 1) == KIV_TYPE_NIL) {
    kiv_pop(L, 1);
    return 1;
  }
  long n = 1 + checktree(L);
  kiv_pop(L, 1);
  kiv_rawgeti(L, -1, 2);
  n += checktree(L);
  kiv_pop(L, 1);
  return n;
}

void BinaryTrees(benchmark::State &state) {
  const bool collector = state.range(0) != 0;
  const int depth = 16;
  const int shortLived = 8;
  kiv_Thread *L = kiv_newstate(plainAlloc, nullptr);
  maketree(L, depth);  // long-lived
  long nodes = 0;
  size_t peak = 0;
  if (!collector) kiv_gc(L, KIV_GC_STOP);
  for (auto _ : state) {
    for (int i = 0; i < shortLived; i++) {
      maketree(L, depth);
      nodes += checktree(L);
      kiv_pop(L, 1);
      size_t now = inuse(L);
      if (now > peak) peak = now;
    }
    nodes += checktree(L);
    if (!collector) {
      state.PauseTiming();
      kiv_gc(L, KIV_GC_COLLECT);
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(nodes);
  kiv_close(L);
  state.counters["peak_KiB"] = (double)peak / 1024.0;
  state.SetLabel(collector ? "collector running" : "collector stopped (mutator only)");
}
BENCHMARK(BinaryTrees)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
