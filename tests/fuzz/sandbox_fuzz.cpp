// Runs arbitrary chunks in the safe environment of kivL_newsandbox, on a
// state with every library open, under a memory limit, an instruction
// budget and a count hook (both must fire).  Protected calls are there:
// the budget must stop a program that catches its error.  Whatever the
// program does:
// - the allocator never holds more than the memory limit;
// - once the budget is spent, the next chunk stops at once, until it is
//   set again; then the state runs code as before;
// - the globals and the library tables of the state, the string
//   metatable and its __index keep exactly their keys and values: nothing
//   in the sandbox reaches them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "budget_run.h"
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

struct Heap {
  size_t live;
  size_t maxlive;
};

/* The bounded allocator of budget_run.h, counting what it holds. */
void *countingAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Heap *h = static_cast<Heap *>(ud);
  size_t old = (ptr == nullptr) ? 0 : osize;
  void *np = fuzzAlloc(nullptr, ptr, osize, nsize);
  if (nsize == 0) {
    h->live -= old;
    return nullptr;
  }
  if (np == nullptr) return nullptr;
  h->live = h->live - old + nsize;
  if (h->live > h->maxlive) h->maxlive = h->live;
  return np;
}

constexpr kiv_Integer MEMORY = 8 << 20;  /* bytes above what the state holds */
constexpr kiv_Integer BUDGET = 20000;    /* instructions */
constexpr int HOOK_PERIOD = 100;

long hookcalls;

void counter(kiv_Thread *, kiv_DebugInfo *) { hookcalls++; }

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "sandbox_fuzz: %s\n", what);
  abort();
}

/* The host's tables, whose contents must not change. */
const char *const watched[] = {"_G", "string", "table", "math", "utf8", "coroutine",
                               "io", "os", "package", "debug", nullptr};

/* Pushes a shallow copy of the table on top (replacing it). */
void copytable(kiv_Thread *L) {
  kiv_newtable(L);
  kiv_pushnil(L);
  while (kiv_next(L, -3)) {
    kiv_pushvalue(L, -2);
    kiv_insert(L, -2);
    kiv_rawset(L, -4);
  }
  kiv_remove(L, -2);
}

/* Pushes the watched tables: for each, the table itself and a copy. */
int snapshot(kiv_Thread *L) {
  int n = 0;
  for (const char *const *name = watched; *name != nullptr; name++) {
    if (kiv_getglobal(L, *name) != KIV_TYPE_TABLE) {
      kiv_pop(L, 1);
      continue;
    }
    kiv_pushvalue(L, -1);
    copytable(L);
    n++;
  }
  kiv_pushliteral(L, "");
  kiv_getmetatable(L, -1);
  kiv_remove(L, -2);
  kiv_pushvalue(L, -1);
  copytable(L);
  kiv_getfield(L, -2, "__index");
  kiv_pushvalue(L, -1);
  copytable(L);
  return n + 2;
}

/* Whether every key of table a has the same value in table b. */
bool contained(kiv_Thread *L, int a, int b) {
  kiv_pushnil(L);
  while (kiv_next(L, a)) {
    kiv_pushvalue(L, -2);
    kiv_rawget(L, b);
    bool same = kiv_rawequal(L, -1, -2);
    kiv_pop(L, 2);
    if (!same) {
      kiv_pop(L, 1);
      return false;
    }
  }
  return true;
}

void checksnapshot(kiv_Thread *L, int base, int n) {
  for (int i = 0; i < n; i++) {
    int t = base + 2 * i, c = t + 1;
    if (!contained(L, t, c) || !contained(L, c, t)) fail("a host table changed");
  }
  kiv_pushliteral(L, "");
  kiv_getmetatable(L, -1);
  if (!kiv_rawequal(L, -1, base + 2 * (n - 2))) fail("the string metatable changed");
  kiv_pop(L, 2);
}

int runtext(kiv_Thread *L, const char *src) {
  int st = kivL_loadbuffer(L, src, strlen(src), "=check");
  if (st == KIV_STATUS_OK) st = kiv_pcall(L, 0, 1, 0);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Heap heap = {0, 0};
  kiv_Thread *L = kiv_newstate(countingAlloc, &heap);
  if (L == nullptr) return 0;
  kivL_openlibs(L);
  if (size & 1) kiv_gc(L, KIV_GC_GEN, 0, 0);
  int base = kiv_gettop(L) + 1;
  int n = snapshot(L);
  kivL_newsandbox(L);
  int sb = kiv_gettop(L);
  kiv_pushnil(L);
  kiv_setfield(L, sb, "print"); /* (quiet) */
  Input in{reinterpret_cast<const char *>(data), size, false};
  if (kiv_load(L, reader, &in, "=fuzz", "t") == KIV_STATUS_OK) {
    kiv_pushvalue(L, sb);
    kiv_setupvalue(L, -2, 1);
    kiv_Integer used;
    kiv_getlimit(L, KIV_LIMIT_MEMORY, &used, nullptr);
    kiv_Integer limit = used + MEMORY;
    kiv_setlimit(L, KIV_LIMIT_MEMORY, limit);
    heap.maxlive = heap.live;
    hookcalls = 0;
    kiv_sethook(L, counter, KIV_MASK_COUNT, HOOK_PERIOD);
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
    kiv_pcall(L, 0, 0, 0);
    kiv_settop(L, sb);
    if ((kiv_Integer)heap.maxlive > limit) fail("the memory limit was passed");
    kiv_Integer ran;
    kiv_getlimit(L, KIV_LIMIT_INSTRUCTIONS, &ran, nullptr);
    if (ran > BUDGET) fail("the budget was passed");
    /* both fired: the hook once per period of the instructions run by the
    ** main thread and the coroutines it made (all of which copy the hook) */
    if (hookcalls > BUDGET / HOOK_PERIOD) fail("the count hook fired too often");
    if (ran == BUDGET) { /* spent: everything stops until it is set again */
      if (runtext(L, "return 1") != KIV_STATUS_ERRRUN ||
          strstr(kiv_tostring(L, -1), "instruction limit exceeded") == nullptr)
        fail("a spent budget let code run");
      kiv_pop(L, 1);
    }
    kiv_sethook(L, nullptr, 0, 0);
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, BUDGET);
    kiv_setlimit(L, KIV_LIMIT_MEMORY, 0);
    kiv_gc(L, KIV_GC_COLLECT);
    if (runtext(L, "return ('a'):upper() .. #{1, 2} .. math.floor(2.5)") != KIV_STATUS_OK ||
        strcmp(kiv_tostring(L, -1), "A22") != 0)
      fail("the state does not run code as before");
    kiv_pop(L, 1);
  }
  kiv_settop(L, sb);
  checksnapshot(L, base, n);
  kiv_close(L); /* (finalizers cannot be set in the sandbox) */
  return 0;
}
