// Table benchmarks on the raw table operations (no interpreter).
//
// IntFill / IntRead: integer keys 1..n inserted in order into an empty
// table (growing the array part by rehash) and read back.
// StrFill / StrRead: n distinct short-string keys inserted and read back.
// Churn: a table holding 1024 scattered integer keys in its hash part; each
// step inserts one new key and deletes the oldest, so dead nodes pile up
// and the table is rehashed from time to time.
// LengthGrowing: t[i] = i for i = 1..n with the border computed after
// every store (the length-hint path of the length operator).
//
// Tables made inside the timed loop are dropped and collected with the
// timer paused.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gc.h"
#include "state.h"
#include "string.h"
#include "table.h"

namespace {

void *plainAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, nsize);
}

// A state with a few helpers; values pushed on its stack stay alive.
struct Bench {
  kiv_Thread *L;
  Bench() : L(kiv_newstate(plainAlloc, nullptr)) {
    if (L == nullptr) std::abort();
    kiv_checkstack(L, 100);
  }
  ~Bench() { kiv_close(L); }
  void push(const TaggedValue &v) {
    setobj2s(L, L->top.p, &v);
    L->top.p++;
  }
  TableObj *newtable() {
    TableObj *t = kivH_new(L);
    TaggedValue v;
    sethvalue(L, &v, t);
    push(v);
    return t;
  }
  void pop() { L->top.p--; }
  // n distinct short strings, kept alive in the array part of a table.
  std::vector<StringObj *> keys(int n) {
    TableObj *anchor = newtable();
    kivH_resize(L, anchor, (unsigned)n, 0);
    std::vector<StringObj *> ks;
    char buf[32];
    for (int i = 0; i < n; i++) {
      int len = std::snprintf(buf, sizeof buf, "key_%d", i);
      StringObj *s = kivS_newlstr(L, buf, (size_t)len);
      setsvalue(L, &anchor->array[i], s);
      ks.push_back(s);
    }
    return ks;
  }
  void collect() { kivC_fullgc(L, 0); }
};

TaggedValue ival(kiv_Integer i) {
  TaggedValue v;
  setivalue(&v, i);
  return v;
}

void IntFill(benchmark::State &state) {
  Bench b;
  const int n = (int)state.range(0);
  for (auto _ : state) {
    TableObj *t = b.newtable();
    for (int i = 1; i <= n; i++) {
      TaggedValue v = ival(i);
      kivH_setint(b.L, t, i, &v);
    }
    benchmark::DoNotOptimize(t->array);
    state.PauseTiming();
    b.pop();
    b.collect();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(IntFill)->Arg(16)->Arg(1024)->Arg(65536);

void IntRead(benchmark::State &state) {
  Bench b;
  const int n = (int)state.range(0);
  TableObj *t = b.newtable();
  for (int i = 1; i <= n; i++) {
    TaggedValue v = ival(i);
    kivH_setint(b.L, t, i, &v);
  }
  for (auto _ : state) {
    kiv_Integer sum = 0;
    for (int i = 1; i <= n; i++) sum += ivalue(kivH_getint(t, i));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(IntRead)->Arg(1024)->Arg(65536);

void StrFill(benchmark::State &state) {
  Bench b;
  const int n = (int)state.range(0);
  std::vector<StringObj *> ks = b.keys(n);
  for (auto _ : state) {
    TableObj *t = b.newtable();
    for (int i = 0; i < n; i++) {
      TaggedValue k, v = ival(i);
      setsvalue(b.L, &k, ks[i]);
      kivH_set(b.L, t, &k, &v);
    }
    benchmark::DoNotOptimize(t->node);
    state.PauseTiming();
    b.pop();
    b.collect();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(StrFill)->Arg(16)->Arg(1024)->Arg(65536);

void StrRead(benchmark::State &state) {
  Bench b;
  const int n = (int)state.range(0);
  std::vector<StringObj *> ks = b.keys(n);
  TableObj *t = b.newtable();
  for (int i = 0; i < n; i++) {
    TaggedValue k, v = ival(i);
    setsvalue(b.L, &k, ks[i]);
    kivH_set(b.L, t, &k, &v);
  }
  for (auto _ : state) {
    kiv_Integer sum = 0;
    for (int i = 0; i < n; i++) sum += ivalue(kivH_getshortstr(t, ks[i]));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(StrRead)->Arg(16)->Arg(1024)->Arg(65536);

void Churn(benchmark::State &state) {
  Bench b;
  const kiv_Integer live = 1024, spread = 1000003; // keys far apart: all in the hash
  TableObj *t = b.newtable();
  kiv_Integer next = 0;
  for (; next < live; next++) {
    TaggedValue v = ival(next);
    kivH_setint(b.L, t, next * spread, &v);
  }
  TaggedValue nil;
  setnilvalue(&nil);
  for (auto _ : state) {
    TaggedValue v = ival(next);
    kivH_setint(b.L, t, next * spread, &v);
    kivH_setint(b.L, t, (next - live) * spread, &nil);
    next++;
  }
  benchmark::DoNotOptimize(t->node);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Churn);

void LengthGrowing(benchmark::State &state) {
  Bench b;
  const int n = (int)state.range(0);
  for (auto _ : state) {
    TableObj *t = b.newtable();
    kiv_Unsigned total = 0;
    for (int i = 1; i <= n; i++) {
      TaggedValue v = ival(i);
      kivH_setint(b.L, t, (kiv_Integer)kivH_getn(t) + 1, &v); // t[#t + 1] = i
      total += kivH_getn(t);
    }
    benchmark::DoNotOptimize(total);
    state.PauseTiming();
    b.pop();
    b.collect();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(LengthGrowing)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
