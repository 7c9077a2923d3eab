// Host API benchmarks: the cost a C host or library function pays per
// API call.
//
// PushPop: push an integer, a float, a boolean and nil, then pop them.
// FieldSetGet: set and read back a string-keyed field of a table.
// IndexSetGet: kiv_seti / kiv_geti on the array part.
// CallCFunction: a script loop calling a C function that checks two
// integer arguments and returns their sum.
// PcallScript: kiv_pcall of a small script function from C.
// BufferBuild: a 4 KB string assembled piece by piece with a kivL_StrBuf
// (crosses from the in-place area into a box).
// Tolstring: kiv_tolstring of a fresh integer (conversion in place).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include "kiv.h"
#include "kivaux.h"
}

namespace {

struct Bench {
  kiv_Thread *L;
  Bench() : L(kivL_newstate()) {
    if (L == nullptr) std::abort();
  }
  ~Bench() { kiv_close(L); }
  void run(const char *code) {
    if (kivL_dostring(L, code) != KIV_STATUS_OK) std::abort();
    kiv_settop(L, 0);
  }
};

int add(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_checkinteger(L, 1) + kivL_checkinteger(L, 2));
  return 1;
}

void PushPop(benchmark::State &st) {
  Bench b;
  for (auto _ : st) {
    kiv_pushinteger(b.L, 1);
    kiv_pushnumber(b.L, 2.0);
    kiv_pushboolean(b.L, 1);
    kiv_pushnil(b.L);
    kiv_pop(b.L, 4);
  }
  st.SetItemsProcessed(st.iterations() * 4);
}
BENCHMARK(PushPop);

void FieldSetGet(benchmark::State &st) {
  Bench b;
  kiv_newtable(b.L);
  for (auto _ : st) {
    kiv_pushinteger(b.L, 7);
    kiv_setfield(b.L, 1, "field");
    kiv_getfield(b.L, 1, "field");
    kiv_pop(b.L, 1);
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(FieldSetGet);

void IndexSetGet(benchmark::State &st) {
  Bench b;
  kiv_createtable(b.L, 64, 0);
  kiv_Integer i = 0;
  for (auto _ : st) {
    i = (i & 63) + 1;
    kiv_pushinteger(b.L, i);
    kiv_seti(b.L, 1, i);
    kiv_geti(b.L, 1, i);
    kiv_pop(b.L, 1);
  }
  st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(IndexSetGet);

void CallCFunction(benchmark::State &st) {
  Bench b;
  kiv_register(b.L, "add", add);
  b.run("function loop(n) local s = 0 for i = 1, n do s = add(s, i) end return s end");
  for (auto _ : st) {
    kiv_getglobal(b.L, "loop");
    kiv_pushinteger(b.L, 1000);
    kiv_call(b.L, 1, 1);
    kiv_pop(b.L, 1);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(CallCFunction);

void PcallScript(benchmark::State &st) {
  Bench b;
  b.run("function f(a, b) return a * b + 1 end");
  for (auto _ : st) {
    kiv_getglobal(b.L, "f");
    kiv_pushinteger(b.L, 6);
    kiv_pushinteger(b.L, 7);
    if (kiv_pcall(b.L, 2, 1, 0) != KIV_STATUS_OK) std::abort();
    kiv_pop(b.L, 1);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(PcallScript);

void BufferBuild(benchmark::State &st) {
  Bench b;
  static const char piece[] = "0123456789abcdef";
  for (auto _ : st) {
    kivL_StrBuf buf;
    kivL_buffinit(b.L, &buf);
    for (int i = 0; i < 256; i++) kivL_addlstring(&buf, piece, sizeof piece - 1);
    kivL_pushresult(&buf);
    kiv_pop(b.L, 1);
  }
  st.SetBytesProcessed(st.iterations() * 4096);
}
BENCHMARK(BufferBuild);

void Tolstring(benchmark::State &st) {
  Bench b;
  kiv_Integer i = 0;
  for (auto _ : st) {
    kiv_pushinteger(b.L, i++);
    benchmark::DoNotOptimize(kiv_tolstring(b.L, -1, nullptr));
    kiv_pop(b.L, 1);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(Tolstring);

}  // namespace

BENCHMARK_MAIN();
