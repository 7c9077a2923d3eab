// The cost of the C++ header (include/kiv.hpp) over hand-written C API
// code doing the same work.  Each pair runs the same script loop or host
// loop; items are single calls or operations.
//
// ScriptCallsC / ScriptCallsBound: a script loop of 1000 calls to add(a, b)
//   on two integers, a C function (kivL_checkinteger) / a bound function
//   pointer.  ScriptCallsBoundLambda: the same through a capturing closure.
// MethodC / MethodBound: obj:add(i) on a userdata, kivL_checkudata in C /
//   a member function of a bound class.
// StringArgC / StringArgBound: len(s) of a string argument,
//   kivL_checklstring / a std::string_view parameter.
// CallFromC / CallFromCpp: the host calls a script function of two
//   integers and reads the integer result: kiv_pcall by hand /
//   Function::call<kiv_Integer>.
// FieldC / FieldCpp: the host writes and reads back an integer field of a
//   table: kiv_setfield + kiv_getfield / t["field"] = i and as<kiv_Integer>.
//
// Instructions per item: run with KIV_BENCH_ITERATIONS=n under
// perf stat -e instructions:u, for two n, and divide the difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "kiv.hpp"

namespace {

// A script loop of n calls: s = f(s, i).
const char *loop =
    "local f, n = ...\n"
    "local s = 0\n"
    "for i = 1, n do s = f(s, i) end\n"
    "return s";

int cadd(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_checkinteger(L, 1) + kivL_checkinteger(L, 2));
  return 1;
}
kiv_Integer add(kiv_Integer a, kiv_Integer b) { return a + b; }

// Runs the script code over arg (its first argument; n = 1000 calls per
// iteration is the second).
void runloop(benchmark::State &st, kiv::State &s, const char *code, const kiv::Value &arg) {
  constexpr int n = 1000;
  kiv::Function body = s.load(code, "=loop");
  for (auto _ : st) benchmark::DoNotOptimize(body.call<kiv_Integer>(arg, n));
  st.SetItemsProcessed(st.iterations() * n);
}

void ScriptCallsC(benchmark::State &st) {
  kiv::State s;
  kiv_pushcfunction(s.get(), cadd);
  runloop(st, s, loop, kiv::Value::pop(s.get()));
}

void ScriptCallsBound(benchmark::State &st) {
  kiv::State s;
  runloop(st, s, loop, s.function(&add));
}

void ScriptCallsBoundLambda(benchmark::State &st) {
  kiv::State s;
  kiv_Integer bias = 0;
  runloop(st, s, loop, s.function([bias](kiv_Integer a, kiv_Integer b) { return a + b + bias; }));
}

struct Acc {
  kiv_Integer total = 0;
  kiv_Integer add(kiv_Integer x) { return total += x; }
};

int cacc_add(kiv_Thread *L) {
  auto *a = static_cast<Acc *>(kivL_checkudata(L, 1, "CAcc"));
  kiv_pushinteger(L, a->add(kivL_checkinteger(L, 2)));
  return 1;
}

const char *methodloop =
    "local o, n = ...\n"
    "local s = 0\n"
    "for i = 1, n do s = o:add(i) end\n"
    "return s";

void MethodC(benchmark::State &st) {
  kiv::State s;
  kiv_Thread *L = s.get();
  new (kiv_newuserdatauv(L, sizeof(Acc), 0)) Acc();
  kivL_newmetatable(L, "CAcc");
  kiv_newtable(L);
  kiv_pushcfunction(L, cacc_add);
  kiv_setfield(L, -2, "add");
  kiv_setfield(L, -2, "__index");
  kiv_setmetatable(L, -2);
  runloop(st, s, methodloop, kiv::Value::pop(L));
}

void MethodBound(benchmark::State &st) {
  kiv::State s;
  s.new_class<Acc>("Acc").method("add", &Acc::add);
  runloop(st, s, methodloop, s.make(Acc()));
}

int clen(kiv_Thread *L) {
  size_t n;
  kivL_checklstring(L, 2, &n);
  kiv_pushinteger(L, kivL_checkinteger(L, 1) + static_cast<kiv_Integer>(n));
  return 1;
}

const char *stringloop =
    "local f, n = ...\n"
    "local s = 0\n"
    "for i = 1, n do s = f(s, 'some text') end\n"
    "return s";

void StringArgC(benchmark::State &st) {
  kiv::State s;
  kiv_pushcfunction(s.get(), clen);
  runloop(st, s, stringloop, kiv::Value::pop(s.get()));
}

void StringArgBound(benchmark::State &st) {
  kiv::State s;
  runloop(st, s, stringloop, s.function([](kiv_Integer a, std::string_view t) {
    return a + static_cast<kiv_Integer>(t.size());
  }));
}

void CallFromC(benchmark::State &st) {
  kiv::State s;
  kiv_Thread *L = s.get();
  s.run<void>("function mul(a, b) return a * b end");
  kiv_Integer i = 0;
  for (auto _ : st) {
    kiv_getglobal(L, "mul");
    kiv_pushinteger(L, ++i);
    kiv_pushinteger(L, 3);
    if (kiv_pcall(L, 2, 1, 0) != KIV_STATUS_OK) std::abort();
    benchmark::DoNotOptimize(kiv_tointeger(L, -1));
    kiv_pop(L, 1);
  }
  st.SetItemsProcessed(st.iterations());
}

void CallFromCpp(benchmark::State &st) {
  kiv::State s;
  s.run<void>("function mul(a, b) return a * b end");
  kiv::Function mul = s["mul"];
  kiv_Integer i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(mul.call<kiv_Integer>(++i, 3));
  st.SetItemsProcessed(st.iterations());
}

void FieldC(benchmark::State &st) {
  kiv::State s;
  kiv_Thread *L = s.get();
  kiv_newtable(L);
  kiv_Integer i = 0;
  for (auto _ : st) {
    kiv_pushinteger(L, ++i);
    kiv_setfield(L, 1, "field");
    kiv_getfield(L, 1, "field");
    benchmark::DoNotOptimize(kiv_tointeger(L, -1));
    kiv_pop(L, 1);
  }
  kiv_pop(L, 1);
  st.SetItemsProcessed(st.iterations());
}

void FieldCpp(benchmark::State &st) {
  kiv::State s;
  kiv::Table t = s.new_table();
  kiv_Integer i = 0;
  for (auto _ : st) {
    t["field"] = ++i;
    benchmark::DoNotOptimize(t["field"].as<kiv_Integer>());
  }
  st.SetItemsProcessed(st.iterations());
}

} // namespace

// With KIV_BENCH_ITERATIONS=n every benchmark runs exactly n iterations, so
// that instruction counts of two runs (perf stat) give the cost of one.
int main(int argc, char **argv) {
  const char *iters = std::getenv("KIV_BENCH_ITERATIONS");
  struct Entry {
    const char *name;
    void (*fn)(benchmark::State &);
  };
  const Entry all[] = {
      {"ScriptCallsC", ScriptCallsC},
      {"ScriptCallsBound", ScriptCallsBound},
      {"ScriptCallsBoundLambda", ScriptCallsBoundLambda},
      {"MethodC", MethodC},
      {"MethodBound", MethodBound},
      {"StringArgC", StringArgC},
      {"StringArgBound", StringArgBound},
      {"CallFromC", CallFromC},
      {"CallFromCpp", CallFromCpp},
      {"FieldC", FieldC},
      {"FieldCpp", FieldCpp},
  };
  for (const Entry &e : all) {
    benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(e.name, e.fn);
    if (iters != nullptr) b->Iterations(std::atoll(iters));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
