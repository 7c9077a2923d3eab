// Loading a binary chunk against compiling its source, for one large
// generated program (50000 functions of a dozen lines each: loops,
// constructors, closures, method calls, string and numeric constants).
//
// Compile: kiv_load of the source text.
// Load: kiv_load of its binary chunk (verification included).
// LoadStripped: the same without debug information.
// Verify: the verifier alone, over every function of the loaded chunk (the
// part of Load that checks instead of reading).
// Dump: kiv_dump of the compiled program into a string.
//
// With UNDUMP_BENCH_ITERATIONS=n each benchmark runs exactly n iterations:
// the difference of `perf stat -e instructions:u` between two counts,
// divided by the difference of n, is the count of one iteration (the
// program is generated and compiled once, before either).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

extern "C" {
#include "kiv.h"
#include "kivaux.h"
}

#include "object.h"
#include "state.h"
#include "undump.h"

namespace {

constexpr int NFUNCS = 50000;

std::string program() {
  std::string s = "local M = {}\n";
  for (int i = 0; i < NFUNCS; i++) {
    std::string n = std::to_string(i);
    s += "function M.f" + n + "(a, b, ...)\n"
         "  local t = {a, b, " + n + ", 'k" + n + "', x = a * 2.5}\n"
         "  local s = 0\n"
         "  for i = 1, #t do s = s + (t[i] or 0) end\n"
         "  for k, v in pairs(t) do if type(v) == 'number' then s = s + v end end\n"
         "  local g = function(y) return y + s + " + n + " end\n"
         "  if a < b then s = s - 1 elseif a == b then s = g(s) else s = s // 2 end\n"
         "  return M:name(s, ...), t.x, g\n"
         "end\n";
  }
  s += "function M:name(s) return s end\nreturn M\n";
  return s;
}

struct Reader {
  const std::string *text;
  bool done;
};

const char *read(kiv_Thread *, void *ud, size_t *size) {
  Reader *r = static_cast<Reader *>(ud);
  if (r->done) {
    *size = 0;
    return nullptr;
  }
  r->done = true;
  *size = r->text->size();
  return r->text->data();
}

int collect(kiv_Thread *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

void loadOrDie(kiv_Thread *L, const std::string &chunk, const char *mode) {
  Reader r{&chunk, false};
  if (kiv_load(L, read, &r, "=bench", mode) != KIV_STATUS_OK) std::abort();
}

const std::string &source() {
  static const std::string s = program();
  return s;
}

const std::string &binary(bool strip) {
  static std::string chunks[2];
  std::string &c = chunks[strip];
  if (c.empty()) {
    kiv_Thread *L = kivL_newstate();
    loadOrDie(L, source(), "t");
    kiv_dump(L, collect, &c, strip);
    kiv_close(L);
  }
  return c;
}

void run(benchmark::State &st, const std::string &chunk, const char *mode) {
  kiv_Thread *L = kivL_newstate();
  for (auto _ : st) {
    loadOrDie(L, chunk, mode);
    kiv_pop(L, 1);
    st.PauseTiming();
    kiv_gc(L, KIV_GC_COLLECT); /* each load starts from the same heap */
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * (int64_t)chunk.size());
  st.counters["functions"] = NFUNCS;
  kiv_close(L);
}

void Compile(benchmark::State &st) { run(st, source(), "t"); }

void Load(benchmark::State &st) { run(st, binary(false), "b"); }

void LoadStripped(benchmark::State &st) { run(st, binary(true), "b"); }

/* Children first, as the reader verifies them. */
void verifyall(kiv_Thread *L, const FunctionProto *f, const FunctionProto *parent, CharBuffer *b) {
  for (int i = 0; i < f->sizeProtos; i++) verifyall(L, f->protos[i], f, b);
  if (kivU_verify(L, f, parent, b) != nullptr) std::abort();
}

void Verify(benchmark::State &st) {
  kiv_Thread *L = kivL_newstate();
  loadOrDie(L, binary(false), "b");
  const FunctionProto *f = clLvalue(s2v(L->top.p - 1))->proto;
  CharBuffer scratch;
  kivZ_initbuffer(L, &scratch);
  for (auto _ : st) verifyall(L, f, nullptr, &scratch);
  kivZ_freebuffer(L, &scratch);
  kiv_close(L);
}

void Dump(benchmark::State &st) {
  kiv_Thread *L = kivL_newstate();
  loadOrDie(L, source(), "t");
  for (auto _ : st) {
    std::string out;
    kiv_dump(L, collect, &out, 0);
    benchmark::DoNotOptimize(out.data());
  }
  kiv_close(L);
}

}  // namespace

int main(int argc, char **argv) {
  const char *n = getenv("UNDUMP_BENCH_ITERATIONS");
  source(); /* generated and compiled before anything is measured */
  binary(false);
  binary(true);
  struct {
    const char *name;
    void (*fn)(benchmark::State &);
  } benches[] = {{"Compile", Compile}, {"Load", Load}, {"LoadStripped", LoadStripped},
                 {"Verify", Verify},   {"Dump", Dump}};
  for (const auto &b : benches) {
    benchmark::internal::Benchmark *r = benchmark::RegisterBenchmark(b.name, b.fn);
    r->Unit(benchmark::kMillisecond);
    if (n != nullptr) r->Iterations(atoi(n));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
