// Interpreter benchmarks over compiled snippets, run through the C API.
//
// Each snippet is loaded once per state; its main chunk defines a function
// `run(n)` that does n units of work (the unit is named in the counter
// "items").  The timed loop calls run with the benchmark's argument.
//
//   Fib            recursive calls and returns (fib(27), one item per call)
//   IntLoop        an integer for loop with integer arithmetic in the body
//   FloatLoop      a float for loop with float arithmetic
//   WhileLoop      a while loop with comparisons and jumps
//   Closures       creating closures that capture a loop variable, and
//                  calling them through their upvalues
//   FieldAccess    reads and writes of existing table fields
//   ArrayAccess    reads and writes of array-part integer keys
//   MethodCalls    o:method() calls through a metatable's "__index" table
//   TailCalls      a long chain of tail calls
//   Concat         concatenation of short strings and numbers
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

struct Src {
  const char *s;
  bool done;
};

const char *readSrc(kiv_Thread *, void *ud, size_t *sz) {
  Src *src = static_cast<Src *>(ud);
  if (src->done) {
    *sz = 0;
    return nullptr;
  }
  src->done = true;
  *sz = strlen(src->s);
  return src->s;
}

// setmetatable(t, mt) -> t, for snippets that run without the base library.
int setmt(kiv_Thread *L) {
  kiv_settop(L, 2);
  kiv_setmetatable(L, 1);
  return 1;
}

// A state whose global `run` is the function defined by the snippet.
kiv_Thread *prepare(const char *code) {
  kiv_Thread *L = kiv_newstate(plainAlloc, nullptr);
  if (L == nullptr) return nullptr;
  kiv_pushcclosure(L, setmt, 0);
  kiv_setglobal(L, "setmetatable");
  Src src{code, false};
  if (kiv_load(L, readSrc, &src, "=bench", "t") != KIV_STATUS_OK ||
      kiv_pcallk(L, 0, 0, 0, 0, nullptr) != KIV_STATUS_OK) {
    fprintf(stderr, "bench chunk failed: %s\n", kiv_tolstring(L, -1, nullptr));
    kiv_close(L);
    return nullptr;
  }
  return L;
}

void runSnippet(benchmark::State &state, const char *code, int64_t itemsPerRun) {
  kiv_Thread *L = prepare(code);
  if (L == nullptr) {
    state.SkipWithError("snippet did not load");
    return;
  }
  for (auto _ : state) {
    kiv_getglobal(L, "run");
    kiv_pushinteger(L, state.range(0));
    if (kiv_pcallk(L, 1, 1, 0, 0, nullptr) != KIV_STATUS_OK) {
      state.SkipWithError(kiv_tolstring(L, -1, nullptr));
      break;
    }
    benchmark::DoNotOptimize(kiv_tointegerx(L, -1, nullptr));
    kiv_settop(L, 0);
  }
  state.SetItemsProcessed(state.iterations() * itemsPerRun);
  kiv_close(L);
}

void Fib(benchmark::State &state) {
  // fib(27) makes 317811 * 2 - 1 calls.
  runSnippet(state,
             "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end "
             "function run(n) return fib(n) end",
             635621);
}
BENCHMARK(Fib)->Arg(27)->Unit(benchmark::kMillisecond);

void IntLoop(benchmark::State &state) {
  runSnippet(state,
             "function run(n) local s = 0 for i = 1, n do s = s + (i & 7) * 3 - 1 end return s end",
             state.range(0));
}
BENCHMARK(IntLoop)->Arg(10000000)->Unit(benchmark::kMillisecond);

void FloatLoop(benchmark::State &state) {
  runSnippet(state,
             "function run(n) local s = 0.0 for x = 1.0, n do s = s + x * 0.5 - s / 3.0 end "
             "return n end",
             state.range(0));
}
BENCHMARK(FloatLoop)->Arg(10000000)->Unit(benchmark::kMillisecond);

void WhileLoop(benchmark::State &state) {
  runSnippet(state,
             "function run(n) local i, c = 0, 0 while i < n do if i % 3 == 0 then c = c + 1 end "
             "i = i + 1 end return c end",
             state.range(0));
}
BENCHMARK(WhileLoop)->Arg(10000000)->Unit(benchmark::kMillisecond);

void Closures(benchmark::State &state) {
  runSnippet(state,
             "function run(n) local s = 0 for i = 1, n do local f = function() return i end "
             "s = s + f() end return s end",
             state.range(0));
}
BENCHMARK(Closures)->Arg(1000000)->Unit(benchmark::kMillisecond);

void FieldAccess(benchmark::State &state) {
  runSnippet(state,
             "function run(n) local p = {x = 1, y = 2, z = 3} for i = 1, n do "
             "p.x = p.y + p.z p.y = p.x - p.z end return p.x end",
             state.range(0));
}
BENCHMARK(FieldAccess)->Arg(10000000)->Unit(benchmark::kMillisecond);

void ArrayAccess(benchmark::State &state) {
  runSnippet(state,
             "local t = {} for i = 1, 1024 do t[i] = i end "
             "function run(n) local s = 0 for i = 1, n do local j = (i & 1023) + 1 "
             "s = s + t[j] t[j] = s & 255 end return s end",
             state.range(0));
}
BENCHMARK(ArrayAccess)->Arg(10000000)->Unit(benchmark::kMillisecond);

void MethodCalls(benchmark::State &state) {
  runSnippet(state,
             "local Acc = {} Acc.__index = Acc "
             "function Acc.add(self, d) self.v = self.v + d return self end "
             "local function new() local o = {v = 0} return setmetatable(o, Acc) end "
             "function run(n) local o = new() for i = 1, n do o:add(i) end return o.v end",
             state.range(0));
}
BENCHMARK(MethodCalls)->Arg(10000000)->Unit(benchmark::kMillisecond);

void TailCalls(benchmark::State &state) {
  runSnippet(state,
             "local function loop(n, acc) if n == 0 then return acc end return loop(n - 1, acc + 1) end "
             "function run(n) return loop(n, 0) end",
             state.range(0));
}
BENCHMARK(TailCalls)->Arg(10000000)->Unit(benchmark::kMillisecond);

void Concat(benchmark::State &state) {
  runSnippet(state,
             "function run(n) local c = 0 for i = 1, n do local s = 'k' .. i .. ':' .. (i & 15) "
             "c = c + #s end return c end",
             state.range(0));
}
BENCHMARK(Concat)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
