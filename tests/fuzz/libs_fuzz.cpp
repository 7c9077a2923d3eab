// The whole system at once: compiles arbitrary bytes and runs them, when
// they form a chunk, with the base, coroutine, table, string, math, utf8
// and io libraries and two functions of the debug library open, under the
// instruction budget of budget_run.h (every coroutine gets the hook too).
// Whatever a program does with the libraries together (sort comparators
// that format, gsub callbacks that yield or fail, coroutines closed inside
// metamethods, finalizers and to-be-closed variables that collect), the
// result is a value or an error, never a crash, a leak or a broken state.
//
// What the chunk gets, and why:
//   - The base library without dofile and loadfile (they read files);
//     print converts its arguments as usual but writes nothing; load takes
//     text only (binary chunks are trusted input: their instructions are
//     not checked); pcall, xpcall and collectgarbage stay: the hook raises
//     at every instruction once the budget is spent, so a program that
//     catches the budget error ends all the same.
//   - The io library on memory streams only: io.tmpfile gives a stream
//     over a fixed block of MEMFILE_SIZE bytes (fmemopen), the default
//     input and output are such streams (the input holds some text to
//     read), io.input, io.output and io.lines refuse file names, io.open,
//     io.popen and the three standard handles are gone.  Nothing reaches
//     a file, a descriptor or the terminal, and writes are bounded.
//   - debug.traceback and debug.getinfo: they only read the stacks of the
//     threads.  The rest of the debug library can break type discipline
//     by design (setmetatable on any value, setlocal, upvalueid...), os
//     and package reach the machine.
//   - math.randomseed() without arguments seeds with 0, and the generator
//     starts seeded with 0, so every run of an input is the same run.
//   - table.move refuses, once the library's own checks pass, a move that
//     would bring the elements moved in this run above MOVE_LIMIT: moving
//     1..math.maxinteger is allowed and runs no instruction, so the budget
//     cannot stop it.
//   - string.find, match, gmatch and gsub refuse calls whose worst case
//     (backtracking, the plain search) would take the run above
//     PATTERN_STEPS estimated steps: the budget cannot stop a match.
//   - collectgarbage takes pauses kept below MIN_PAUSE as MIN_PAUSE: with a
//     pause of 100 or less a new cycle starts as soon as one ends, and on
//     a small heap one step finishes a whole cycle, so every allocation
//     collects everything: slow by request, not a fault.
// Besides the budget, each run has a deadline of TIME_LIMIT_MS (the
// state's own time limit), which also makes every program meet that error.
// The allocator refuses single blocks above 64 MiB (budget_run.h), more
// than LIVE_LIMIT bytes in use at once and, once WORK_LIMIT bytes have
// been asked for in one run, everything: work done inside library
// functions (rep, concat, format, gsub) is bounded with the memory it
// builds.  A quarter of the inputs (by their length modulo 16) also run
// out of memory: once the libraries are open, allocation request N fails
// (N from a hash of the input, up to 2^FAIL_SPAN_BITS), alone or with every
// request after it, so that error paths everywhere meet arbitrary
// programs.  After the state is closed every block and every memory
// stream must have come back.  Inputs of odd length run with the
// collector in generational mode.  With LIBS_FUZZ_SHOW set in the environment, the
// outcome of each run goes to the standard error stream (for looking at
// what a seed or a finding does).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "budget_run.h"

namespace {

constexpr size_t LIVE_LIMIT = size_t{256} << 20;
constexpr size_t WORK_LIMIT = size_t{1} << 30;

constexpr uint32_t FAIL_SPAN_BITS = 13; /* failures up to 2^13 requests in */

/* The deadline of a run: some instructions cost in proportion to the data
** they meet (a vararg expression of 20000 values, a full collection of a
** big heap, a library call over a long string), so that the instruction
** budget bounds the work only loosely. */
constexpr kiv_Integer TIME_LIMIT_MS = 3000;

/* Bytes in use, and bytes asked for (growths) during this run. */
size_t live, work;
/* Requests (new blocks and growths) of this run; the one that fails (0:
** none), and whether every later one fails too. */
size_t requests, failat;
bool sticky;

void *libsAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  size_t old = (ptr == nullptr) ? 0 : osize;
  if (nsize > old) {
    size_t more = nsize - old;
    if (more > LIVE_LIMIT - live || more > WORK_LIMIT - work) return nullptr;
    requests++;
    if (failat != 0 && (requests == failat || (sticky && requests > failat))) return nullptr;
    work += more;
  }
  void *np = fuzzAlloc(ud, ptr, osize, nsize);
  if (np != nullptr || nsize == 0) live = live - old + nsize;
  return np;
}

/* ---------------------------------------------------------------------- */
/* Memory streams.                                                         */

constexpr size_t MEMFILE_SIZE = 64 * 1024;
constexpr int MEMFILE_MAX = 16; /* open at once */

int memfiles; /* open memory streams */

const char inputtext[] =
    "12 0x1F -3.5e2 .5 0x.8p1 nan 1e\n"
    "first line\n"
    "\n"
    "second line with a tab\tand more\n"
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"
    "last line without newline";

int memclose(kiv_Thread *L) {
  kivL_FileHandle *p = (kivL_FileHandle *)kivL_checkudata(L, 1, KIV_FILEHANDLE);
  memfiles--;
  errno = 0;
  return kivL_fileresult(L, fclose(p->stream) == 0, nullptr);
}

/* Pushes a handle on a new memory stream holding text, positioned at its
** start; or fail and a message, as io.tmpfile does when it cannot. */
int pushmemfile(kiv_Thread *L, const char *text) {
  kivL_FileHandle *p = (kivL_FileHandle *)kiv_newuserdatauv(L, sizeof(kivL_FileHandle), 0);
  p->stream = nullptr;
  p->closeFn = nullptr; /* closed until the stream exists */
  kivL_setmetatable(L, KIV_FILEHANDLE);
  if (memfiles >= MEMFILE_MAX) {
    kivL_pushfail(L);
    kiv_pushliteral(L, "too many memory files");
    return 2;
  }
  errno = 0;
  FILE *f = fmemopen(nullptr, MEMFILE_SIZE, "w+");
  if (f == nullptr) return kivL_fileresult(L, 0, nullptr);
  fputs(text, f);
  rewind(f);
  p->stream = f;
  p->closeFn = memclose;
  memfiles++;
  return 1;
}

int memtmpfile(kiv_Thread *L) { return pushmemfile(L, ""); }

/* The library functions that a wrapper below calls in its own frame (so
** the wrapper adds no call level and needs no continuation). */
kiv_CFunc origload, originput, origoutput, origlines, origseed;

int textload(kiv_Thread *L) {
  if (kiv_gettop(L) < 3) kiv_settop(L, 3); /* (an absent env stays absent) */
  kiv_pushliteral(L, "t");
  kiv_replace(L, 3);
  return origload(L);
}

int nonames(kiv_Thread *L, kiv_CFunc f) {
  int t = kiv_type(L, 1);
  if (t == KIV_TYPE_STRING || t == KIV_TYPE_NUMBER)
    return kivL_argerror(L, 1, "no file names here");
  return f(L);
}

int handleinput(kiv_Thread *L) { return nonames(L, originput); }
int handleoutput(kiv_Thread *L) { return nonames(L, origoutput); }
int handlelines(kiv_Thread *L) { return nonames(L, origlines); }

constexpr kiv_Integer MOVE_LIMIT = kiv_Integer{1} << 24;

kiv_CFunc origmove;
kiv_Integer moved; /* elements table.move moved in this run */

int boundedmove(kiv_Thread *L) {
  int okf, oke, okt;
  kiv_Integer f = kiv_tointegerx(L, 2, &okf);
  kiv_Integer e = kiv_tointegerx(L, 3, &oke);
  kiv_Integer t = kiv_tointegerx(L, 4, &okt);
  /* the checks of table.move, so that its own errors come first */
  if (okf && oke && okt && e >= f && (f > 0 || e < KIV_MAXINTEGER + f)) {
    kiv_Integer n = e - f + 1;
    if (t <= KIV_MAXINTEGER - n + 1) {
      if (n > MOVE_LIMIT - moved) return kivL_error(L, "fuzz: too many elements moved");
      moved += n;
    }
  }
  return origmove(L);
}

constexpr int MIN_PAUSE = 110;

kiv_CFunc origcollect;

int boundedcollect(kiv_Thread *L) {
  const char *opt = kiv_tostring(L, 1);
  bool setpause = opt != nullptr && strcmp(opt, "setpause") == 0;
  if (setpause || (opt != nullptr && strcmp(opt, "incremental") == 0)) {
    /* the pause as the library reads it (absent or nil is 0), then as the
    ** collector keeps it: an int, stored divided by 4 in 8 bits (so 1024
    ** is kept as 0); 0 sets a pause of 0 with "setpause" and keeps the
    ** current one with "incremental" */
    int isnum = 1;
    kiv_Integer arg = kiv_isnoneornil(L, 2) ? 0 : kiv_tointegerx(L, 2, &isnum);
    int pause = (int)arg;
    int kept = (int)(unsigned char)(pause / 4) * 4;
    if (isnum && (pause != 0 || setpause) && kept < MIN_PAUSE) {
      if (kiv_gettop(L) < 2) kiv_settop(L, 2);
      kiv_pushinteger(L, MIN_PAUSE);
      kiv_replace(L, 2);
    }
  }
  return origcollect(L);
}

/* Backtracking makes the cost of a match exponential in the repetition
** items of its pattern, and the plain search costs the product of both
** lengths: that is the matcher's nature, and the count hook cannot stop
** it.  So that only real hangs are timeouts, find, match, gmatch and gsub
** estimate the steps of the worst case (each of the n + 1 start positions
** where each '*', '+', '-', %b and back-reference may try every length,
** each '?' two ways and each item costs up to the pattern's length) and
** refuse a call that would take a run's estimates above PATTERN_STEPS. */
constexpr double PATTERN_STEPS = double(1 << 28);

double patternsteps; /* estimated in this run */

double worststeps(kiv_Thread *L) {
  size_t ls = 64, lp = 64; /* a number converts to a short string */
  const char *p = nullptr;
  if (kiv_type(L, 1) == KIV_TYPE_STRING) kiv_tolstring(L, 1, &ls);
  if (kiv_type(L, 2) == KIV_TYPE_STRING) p = kiv_tolstring(L, 2, &lp);
  int repeats = 0, optionals = 0;
  for (size_t i = 0; p != nullptr && i < lp; i++) {
    if (p[i] == '*' || p[i] == '+' || p[i] == '-') repeats++;
    else if (p[i] == '?') optionals++;
    else if (p[i] == '[') { /* a set: its '-' make ranges */
      size_t j = i + 1;
      if (j < lp && p[j] == '^') j++;
      for (bool first = true; j < lp && (first || p[j] != ']'); first = false)
        j += (p[j] == '%') ? 2 : 1;
      i = j;
    } else if (p[i] == '%' && i + 1 < lp) {
      char c = p[++i];
      if (c == 'b' || (c >= '1' && c <= '9')) repeats++;
    }
  }
  return std::pow(double(ls) + 1, repeats + 1) * std::ldexp(1.0, optionals) * (double(lp) + 1);
}

int boundedpattern(kiv_Thread *L, kiv_CFunc f) {
  double steps = worststeps(L);
  if (steps > PATTERN_STEPS - patternsteps)
    return kivL_error(L, "fuzz: pattern too costly for this subject");
  patternsteps += steps;
  return f(L);
}

kiv_CFunc origfind, origmatch, origgmatch, origgsub;

int boundedfind(kiv_Thread *L) { return boundedpattern(L, origfind); }
int boundedmatch(kiv_Thread *L) { return boundedpattern(L, origmatch); }
int boundedgmatch(kiv_Thread *L) { return boundedpattern(L, origgmatch); }
int boundedgsub(kiv_Thread *L) { return boundedpattern(L, origgsub); }

/* randomseed() seeds with 0; the wrapper has the generator's state as its
** upvalue, as randomseed itself. */
int fixedseed(kiv_Thread *L) {
  if (kiv_isnone(L, 1)) kiv_pushinteger(L, 0);
  return origseed(L);
}

int quietprint(kiv_Thread *L) {
  int n = kiv_gettop(L);
  for (int i = 1; i <= n; i++) {
    kivL_tolstring(L, i, nullptr); /* __tostring and __name as print uses them */
    kiv_pop(L, 1);
  }
  return 0;
}

void quietwarn(void *, const char *, int) {}

/* Replaces field name of the table at the top by f; returns the old
** function's C pointer. */
kiv_CFunc replace(kiv_Thread *L, const char *name, kiv_CFunc f) {
  kiv_getfield(L, -1, name);
  kiv_CFunc old = kiv_tocfunction(L, -1);
  kiv_pop(L, 1);
  kiv_pushcfunction(L, f);
  kiv_setfield(L, -2, name);
  return old;
}

void removefields(kiv_Thread *L, const char *const names[]) {
  for (int i = 0; names[i]; i++) {
    kiv_pushnil(L);
    kiv_setfield(L, -2, names[i]);
  }
}

/* Opens the libraries as described at the top; the globals end as the
** chunk sees them. */
int openlibs(kiv_Thread *L) {
  kivL_requiref(L, KIV_GNAME, kivopen_base, 1);
  static const char *const basegone[] = {"dofile", "loadfile", nullptr};
  removefields(L, basegone);
  replace(L, "print", quietprint);
  origload = replace(L, "load", textload);
  origcollect = replace(L, "collectgarbage", boundedcollect);
  kiv_pop(L, 1);

  kivL_requiref(L, KIV_COLIBNAME, kivopen_coroutine, 1);
  hookcoroutines(L);
  kiv_pop(L, 1);
  kivL_requiref(L, KIV_TABLIBNAME, kivopen_table, 1);
  origmove = replace(L, "move", boundedmove);
  kiv_pop(L, 1);
  kivL_requiref(L, KIV_STRLIBNAME, kivopen_string, 1); /* (the strings' __index) */
  origfind = replace(L, "find", boundedfind);
  origmatch = replace(L, "match", boundedmatch);
  origgmatch = replace(L, "gmatch", boundedgmatch);
  origgsub = replace(L, "gsub", boundedgsub);
  kiv_pop(L, 1);
  kivL_requiref(L, KIV_UTF8LIBNAME, kivopen_utf8, 1);
  kiv_pop(L, 1);

  kivL_requiref(L, KIV_MATHLIBNAME, kivopen_math, 1);
  kiv_getfield(L, -1, "randomseed");
  origseed = kiv_tocfunction(L, -1);
  kiv_getupvalue(L, -1, 1); /* the generator's state */
  kiv_pushcclosure(L, fixedseed, 1);
  kiv_pushvalue(L, -1);
  kiv_call(L, 0, 0); /* seeds with 0 */
  kiv_setfield(L, -3, "randomseed");
  kiv_pop(L, 2);

  kivL_requiref(L, KIV_IOLIBNAME, kivopen_io, 1);
  static const char *const iogone[] = {"open", "popen", "stdin", "stdout", "stderr", nullptr};
  removefields(L, iogone);
  replace(L, "tmpfile", memtmpfile);
  originput = replace(L, "input", handleinput);
  origoutput = replace(L, "output", handleoutput);
  origlines = replace(L, "lines", handlelines);
  static const struct {
    const char *setter;
    const char *text;
  } defaults[] = {{"input", inputtext}, {"output", ""}};
  for (const auto &d : defaults) {
    kiv_getfield(L, -1, d.setter);
    if (pushmemfile(L, d.text) != 1) kivL_error(L, "cannot open a memory file");
    kiv_call(L, 1, 0);
  }
  kiv_pop(L, 1);

  kivL_requiref(L, KIV_DBLIBNAME, kivopen_debug, 0);
  kiv_newtable(L);
  static const char *const dbkept[] = {"traceback", "getinfo", nullptr};
  for (int i = 0; dbkept[i]; i++) {
    kiv_getfield(L, -2, dbkept[i]);
    kiv_setfield(L, -2, dbkept[i]);
  }
  kiv_setglobal(L, KIV_DBLIBNAME);
  kiv_pop(L, 1);
  /* (the whole library stays in "_LOADED", which no chunk can reach) */
  return 0;
}

/* Stand-ins for the helpers of tests/scripts/check.kiv, so that the
** script tests make a seed corpus: they run what the real ones run and
** never fail. */
const char prelude[] =
    "function kind(v) return math.type(v) or type(v) end\n"
    "function show(v) return tostring(v) end\n"
    "function pack(...) return {n = select('#', ...), ...} end\n"
    "function check(c) return c end\n"
    "function eq(a, b) return a == b end\n"
    "function eqlist(a, b) return #a == #b end\n"
    "function raises(want, what, f, ...) local ok, e = pcall(f, ...) return e end\n"
    "function fails(src, msg, ...)\n"
    "  local f, e = load(src, '=c')\n"
    "  if f then local ok; ok, e = pcall(f, ...) end\n"
    "  return e\n"
    "end\n"
    "function loaderr(src) local f, e = load(src, '=c') return e end\n"
    "function npairs(t) local n = 0 for _ in next, t do n = n + 1 end return n end\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  live = work = 0;
  budget = 0;
  requests = failat = 0;
  memfiles = 0;
  moved = 0;
  patternsteps = 0;
  kiv_Thread *L = kiv_newstate(libsAlloc, nullptr);
  if (L == nullptr) return 0;
  kiv_setwarnf(L, quietwarn, nullptr);
  if (size & 1) kiv_gc(L, KIV_GC_GEN, 0, 0);
  kiv_pushcfunction(L, openlibs);
  if (kiv_pcall(L, 0, 0, 0) != KIV_STATUS_OK ||
      kivL_loadbuffer(L, prelude, sizeof(prelude) - 1, "=prelude") != KIV_STATUS_OK ||
      kiv_pcall(L, 0, 0, 0) != KIV_STATUS_OK)
    abort();
  switch (size % 16) { /* both collector modes, both kinds of failure */
    case 2: case 5: case 11: case 12: {
      uint32_t h = 2166136261u; /* FNV-1a */
      for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
      size_t span = size_t{1} << (h % FAIL_SPAN_BITS); /* small counts as often as big ones */
      failat = requests + 1 + (h >> 4) % span;          /* counted from here */
      sticky = (size % 16 == 2 || size % 16 == 11);
      break;
    }
    default: break;
  }
  Input in{reinterpret_cast<const char *>(data), size, false};
  int status = kiv_load(L, reader, &in, "=fuzz", "t");
  if (status == KIV_STATUS_OK) {
    budget = 2000;
    sethook(L);
    kiv_setlimit(L, KIV_LIMIT_TIME, TIME_LIMIT_MS);
    status = kiv_pcallk(L, 0, 0, 0, 0, nullptr);
  }
  static const bool show = getenv("LIBS_FUZZ_SHOW") != nullptr;
  if (show) {
    const char *msg = (status == KIV_STATUS_OK) ? "ok" : kiv_tostring(L, -1);
    fprintf(stderr, "status %d, budget left %d, %zu bytes asked for, %zu requests", status,
            budget, work, requests);
    if (failat != 0) fprintf(stderr, " (request %zu failed%s)", failat, sticky ? " and on" : "");
    fprintf(stderr, ": %s\n", msg ? msg : "(error object is not a string)");
  }
  kiv_close(L);
  if (live != 0 || memfiles != 0) {
    fprintf(stderr, "libs_fuzz: %zu bytes and %d memory files left after kiv_close\n", live,
            memfiles);
    abort();
  }
  return 0;
}
