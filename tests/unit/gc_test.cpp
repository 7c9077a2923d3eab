// The collector seen through the C API: weak tables, finalizers, kiv_gc
// options, bounded heaps and emergency collections, plus a few checks of
// the collector's internal state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

extern "C" {
#include "kivaux.h"
#include "kivlibs.h"
}

#include "gc.h"
#include "state.h"

namespace {

// Ids recorded by the finalizer, in call order.
std::vector<long long> gcLog;
// Warnings received, concatenated piece by piece until the last piece.
std::vector<std::string> warnings;
std::string warnPending;

void collectWarnings(void *, const char *msg, int tocont) {
  warnPending += msg;
  if (!tocont) {
    warnings.push_back(warnPending);
    warnPending.clear();
  }
}

// The id of a finalizable object: field "id" of a table, or the integer
// stored in a userdata's block.
long long objid(kiv_Thread *L, int idx) {
  if (kiv_type(L, idx) == KIV_TYPE_TABLE) {
    kiv_getfield(L, idx, "id");
    long long id = kiv_tointeger(L, -1);
    kiv_pop(L, 1);
    return id;
  }
  return *static_cast<long long *>(kiv_touserdata(L, idx));
}

int recordgc(kiv_Thread *L) {
  gcLog.push_back(objid(L, 1));
  return 0;
}

int failinggc(kiv_Thread *L) {
  gcLog.push_back(objid(L, 1));
  kiv_pushstring(L, "boom");
  return kiv_error(L);
}

// Pushes a metatable whose "__gc" is f.
void pushgcmeta(kiv_Thread *L, kiv_CFunc f) {
  kiv_newtable(L);
  kiv_pushcfunction(L, f);
  kiv_setfield(L, -2, "__gc");
}

// Pushes a table (or a userdata) with the given id and finalizer f.
void pushfinalizable(kiv_Thread *L, long long id, kiv_CFunc f = recordgc, bool udata = false) {
  if (udata) {
    auto *p = static_cast<long long *>(kiv_newuserdatauv(L, sizeof(long long), 0));
    *p = id;
  } else {
    kiv_newtable(L);
    kiv_pushinteger(L, id);
    kiv_setfield(L, -2, "id");
  }
  pushgcmeta(L, f);
  kiv_setmetatable(L, -2);
}

// Pushes a table whose metatable has the given "__mode".
void pushweak(kiv_Thread *L, const char *mode) {
  kiv_newtable(L);
  kiv_newtable(L);
  kiv_pushstring(L, mode);
  kiv_setfield(L, -2, "__mode");
  kiv_setmetatable(L, -2);
}

int countentries(kiv_Thread *L, int idx) {
  idx = kiv_absindex(L, idx);
  int n = 0;
  kiv_pushnil(L);
  while (kiv_next(L, idx)) {
    n++;
    kiv_pop(L, 1);
  }
  return n;
}

size_t inuse(kiv_Thread *L) {
  return (size_t)kiv_gc(L, KIV_GC_COUNT) * 1024 + (size_t)kiv_gc(L, KIV_GC_COUNT_BYTES);
}

// Every test runs with the collector in each mode (the parameter is
// KIV_GC_INC or KIV_GC_GEN).
class Gc : public StateFixture<::testing::TestWithParam<int>> {
 protected:
  void SetUp() override {
    gcLog.clear();
    warnings.clear();
    warnPending.clear();
    StateFixture::SetUp();
    kiv_setwarnf(L, collectWarnings, nullptr);
    if (generational()) kiv_gc(L, KIV_GC_GEN, 0, 0);
  }
  bool generational() const { return GetParam() == KIV_GC_GEN; }
  void collect() { kiv_gc(L, KIV_GC_COLLECT); }
};

// ------------------------------------------------------------- weak tables

TEST_P(Gc, WeakValuesDropUnreachableObjectsButKeepStrings) {
  pushweak(L, "v");
  int t = kiv_gettop(L);
  kiv_newtable(L);  // anchored on the stack
  int anchored = kiv_gettop(L);
  kiv_newtable(L);
  kiv_rawseti(L, t, 1);  // only in the weak table
  kiv_pushvalue(L, anchored);
  kiv_rawseti(L, t, 2);
  kiv_pushstring(L, "a string value that is long enough not to be interned at all");
  kiv_rawseti(L, t, 3);
  kiv_pushstring(L, "short");
  kiv_setfield(L, t, "s");
  kiv_newuserdatauv(L, 8, 0);
  kiv_setfield(L, t, "u");  // in the hash part
  kiv_pushinteger(L, 7);
  kiv_setfield(L, t, "n");
  collect();
  EXPECT_EQ(kiv_rawgeti(L, t, 1), KIV_TYPE_NIL);
  kiv_pop(L, 1);
  EXPECT_EQ(kiv_rawgeti(L, t, 2), KIV_TYPE_TABLE);
  EXPECT_TRUE(kiv_rawequal(L, -1, anchored));
  kiv_pop(L, 1);
  EXPECT_EQ(kiv_rawgeti(L, t, 3), KIV_TYPE_STRING);
  kiv_pop(L, 1);
  EXPECT_EQ(kiv_getfield(L, t, "s"), KIV_TYPE_STRING);
  EXPECT_STREQ(kiv_tostring(L, -1), "short");
  kiv_pop(L, 1);
  EXPECT_EQ(kiv_getfield(L, t, "u"), KIV_TYPE_NIL);
  kiv_pop(L, 1);
  EXPECT_EQ(kiv_getfield(L, t, "n"), KIV_TYPE_NUMBER);
  kiv_pop(L, 1);
  EXPECT_EQ(countentries(L, t), 4);
}

TEST_P(Gc, WeakKeysDropEntriesOfUnreachableKeys) {
  for (const char *mode : {"k", "kv"}) {
    SCOPED_TRACE(mode);
    pushweak(L, mode);
    int t = kiv_gettop(L);
    kiv_newtable(L);
    int anchored = kiv_gettop(L);
    kiv_pushvalue(L, anchored);
    kiv_pushinteger(L, 1);
    kiv_settable(L, t);  // t[anchored] = 1
    kiv_newtable(L);
    kiv_pushinteger(L, 2);
    kiv_settable(L, t);  // t[{}] = 2, key unreachable
    kiv_pushstring(L, "key");
    kiv_pushinteger(L, 3);
    kiv_settable(L, t);  // string keys never go
    kiv_pushstring(L, "a long string key, longer than any interned string can be");
    kiv_pushinteger(L, 4);
    kiv_settable(L, t);
    collect();
    EXPECT_EQ(countentries(L, t), 3);
    kiv_pushvalue(L, anchored);
    EXPECT_EQ(kiv_gettable(L, t), KIV_TYPE_NUMBER);
    EXPECT_EQ(kiv_tointeger(L, -1), 1);
    kiv_settop(L, t - 1);
  }
}

TEST_P(Gc, EphemeronValueReferringToItsOwnKeyDoesNotKeepIt) {
  pushweak(L, "k");
  int t = kiv_gettop(L);
  kiv_newtable(L);  // keeps the keys alive until the check below
  int keep = kiv_gettop(L);
  for (int i = 0; i < 10; i++) {
    kiv_newtable(L);     // key k
    kiv_pushvalue(L, -1);
    kiv_rawseti(L, keep, i + 1);
    kiv_newtable(L);     // value v
    kiv_pushvalue(L, -2);
    kiv_setfield(L, -2, "back");  // v.back = k
    kiv_settable(L, t);  // t[k] = v
  }
  collect();
  EXPECT_EQ(countentries(L, t), 10);
  kiv_settop(L, t);
  collect();
  EXPECT_EQ(countentries(L, t), 0);
}

// A chain k1 -> k2 -> ... inside an ephemeron, with only k1 anchored: every
// link must survive, whichever order the entries were inserted in; with
// nothing anchored the whole chain goes.
TEST_P(Gc, EphemeronChainsConverge) {
  const int n = 40;
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    pushweak(L, "k");
    int t = kiv_gettop(L);
    ASSERT_TRUE(kiv_checkstack(L, n + 5));
    for (int i = 0; i < n; i++) kiv_newtable(L);  // keys at t+1 .. t+n
    for (int j = 0; j < n - 1; j++) {
      int i = forward ? j : n - 2 - j;
      kiv_pushvalue(L, t + 1 + i);
      kiv_pushvalue(L, t + 2 + i);
      kiv_settable(L, t);  // t[k_i] = k_(i+1)
    }
    kiv_pushvalue(L, t + 1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, "head");
    kiv_settop(L, t);
    collect();
    EXPECT_EQ(countentries(L, t), n - 1);
    kiv_pushnil(L);
    kiv_setfield(L, KIV_REGISTRY_INDEX, "head");
    collect();
    EXPECT_EQ(countentries(L, t), 0);
    kiv_settop(L, t - 1);
  }
}

TEST_P(Gc, LongModeStringIsIgnored) {
  pushweak(L, "kv kv kv kv kv kv kv kv kv kv kv kv kv kv kv kv kv kv");
  int t = kiv_gettop(L);
  kiv_newtable(L);
  kiv_rawseti(L, t, 1);
  kiv_newtable(L);
  kiv_newtable(L);
  kiv_settable(L, t);
  collect();
  EXPECT_EQ(countentries(L, t), 2);
}

// Weak tables filled while a cycle is in progress (barriers at work).
TEST_P(Gc, WeakTablesWrittenDuringACycle) {
  pushweak(L, "v");
  int t = kiv_gettop(L);
  kiv_newtable(L);
  int keep = kiv_gettop(L);
  for (int round = 0; round < 200; round++) {
    kiv_gc(L, KIV_GC_STEP, 1);
    kiv_newtable(L);
    kiv_rawseti(L, t, round + 1);  // garbage
    kiv_newtable(L);
    kiv_pushvalue(L, -1);
    kiv_rawseti(L, keep, round + 1);  // anchored through keep
    kiv_rawseti(L, t, 1000 + round);
  }
  collect();
  EXPECT_EQ(countentries(L, t), 200);
  for (int round = 0; round < 200; round++) {
    EXPECT_EQ(kiv_rawgeti(L, t, 1000 + round), KIV_TYPE_TABLE);
    kiv_rawgeti(L, keep, round + 1);
    EXPECT_TRUE(kiv_rawequal(L, -1, -2));
    kiv_pop(L, 2);
  }
}

// -------------------------------------------------------------- finalizers

TEST_P(Gc, FinalizersRunOnceInReverseOrderOfRegistration) {
  for (bool udata : {false, true}) {
    SCOPED_TRACE(udata ? "userdata" : "table");
    gcLog.clear();
    for (int i = 1; i <= 5; i++) pushfinalizable(L, i, recordgc, udata);
    kiv_pop(L, 5);
    collect();
    EXPECT_EQ(gcLog, (std::vector<long long>{5, 4, 3, 2, 1}));
    collect();
    collect();
    EXPECT_EQ(gcLog.size(), 5u) << "a finalizer runs only once";
  }
}

TEST_P(Gc, ReachableObjectsAreNotFinalized) {
  pushfinalizable(L, 1);
  pushfinalizable(L, 2);
  kiv_pop(L, 1);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{2}));
  kiv_pop(L, 1);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{2, 1}));
}

TEST_P(Gc, MetatableWithoutGcAtSetTimeDoesNotRegister) {
  kiv_newtable(L);
  kiv_newtable(L);  // metatable without __gc
  kiv_pushvalue(L, -1);
  kiv_setmetatable(L, -3);
  kiv_pushcfunction(L, recordgc);
  kiv_setfield(L, -2, "__gc");  // added too late
  kiv_pop(L, 2);
  collect();
  EXPECT_TRUE(gcLog.empty());
}

int resurrect(kiv_Thread *L) {
  gcLog.push_back(objid(L, 1));
  kiv_pushvalue(L, 1);
  kiv_setfield(L, KIV_REGISTRY_INDEX, "resurrected");
  return 0;
}

TEST_P(Gc, ResurrectedObjectSurvivesAndIsNotFinalizedAgain) {
  pushfinalizable(L, 9, resurrect);
  kiv_newtable(L);
  kiv_setfield(L, -2, "payload");  // something that must survive with it
  kiv_pop(L, 1);
  collect();
  ASSERT_EQ(gcLog, (std::vector<long long>{9}));
  ASSERT_EQ(kiv_getfield(L, KIV_REGISTRY_INDEX, "resurrected"), KIV_TYPE_TABLE);
  EXPECT_EQ(kiv_getfield(L, -1, "payload"), KIV_TYPE_TABLE);
  EXPECT_EQ(objid(L, -2), 9);
  kiv_pop(L, 2);
  kiv_pushnil(L);
  kiv_setfield(L, KIV_REGISTRY_INDEX, "resurrected");
  collect();
  collect();
  EXPECT_EQ(gcLog.size(), 1u);
}

int reregister(kiv_Thread *L) {
  gcLog.push_back(objid(L, 1));
  if (gcLog.size() < 3) {  // set a new finalizer: it runs again later
    pushgcmeta(L, reregister);
    kiv_setmetatable(L, 1);
  }
  return 0;
}

TEST_P(Gc, FinalizerMaySetANewFinalizer) {
  pushfinalizable(L, 4, reregister);
  kiv_pop(L, 1);
  collect();
  EXPECT_EQ(gcLog.size(), 1u);
  collect();
  EXPECT_EQ(gcLog.size(), 2u);
  collect();
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{4, 4, 4}));
}

TEST_P(Gc, ErrorInFinalizerBecomesWarningAndOthersStillRun) {
  pushfinalizable(L, 1);
  pushfinalizable(L, 2, failinggc);
  pushfinalizable(L, 3);
  kiv_pop(L, 3);
  int top = kiv_gettop(L);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{3, 2, 1}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "error in __gc (boom)");
  EXPECT_EQ(kiv_gettop(L), top);
  // The state goes on working.
  kiv_newtable(L);
  EXPECT_EQ(kiv_type(L, -1), KIV_TYPE_TABLE);
}

int throwtable(kiv_Thread *L) {
  kiv_newtable(L);
  return kiv_error(L);
}

TEST_P(Gc, NonStringErrorInFinalizer) {
  pushfinalizable(L, 1, throwtable);
  kiv_pop(L, 1);
  collect();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "error in __gc (error object is not a string)");
}

TEST(GcClose, CloseRunsFinalizersOfReachableObjectsNewestFirst) {
  gcLog.clear();
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  ASSERT_NE(L, nullptr);
  kiv_gc(L, KIV_GC_STOP);  // object 3 must still be waiting at close
  pushfinalizable(L, 1);
  pushfinalizable(L, 2, recordgc, true);
  kiv_setfield(L, KIV_REGISTRY_INDEX, "two");
  pushfinalizable(L, 3);
  kiv_pop(L, 1);  // 3 is garbage, 1 stays on the stack
  pushfinalizable(L, 4);
  kiv_close(L);
  EXPECT_EQ(gcLog, (std::vector<long long>{4, 3, 2, 1}));
  EXPECT_EQ(a.live, 0u);
}

int gcinfinalizer(kiv_Thread *L) {
  gcLog.push_back(kiv_gc(L, KIV_GC_COUNT));
  gcLog.push_back(kiv_gc(L, KIV_GC_COLLECT));
  gcLog.push_back(kiv_gc(L, KIV_GC_IS_RUNNING));
  return 0;
}

TEST_P(Gc, KivGcRefusesInsideFinalizer) {
  pushfinalizable(L, 0, gcinfinalizer);
  kiv_pop(L, 1);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{-1, -1, -1}));
}

// An object with a finalizer leaves weak-valued tables in the cycle that
// condemns it, but stays as a key of an ephemeron until really collected.
int checkweak(kiv_Thread *L) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, "wv");
  gcLog.push_back(countentries(L, -1));
  kiv_getfield(L, KIV_REGISTRY_INDEX, "wk");
  gcLog.push_back(countentries(L, -1));
  kiv_pop(L, 2);
  return 0;
}

TEST_P(Gc, FinalizedObjectsInWeakTables) {
  pushweak(L, "v");
  kiv_setfield(L, KIV_REGISTRY_INDEX, "wv");
  pushweak(L, "k");
  kiv_setfield(L, KIV_REGISTRY_INDEX, "wk");
  pushfinalizable(L, 0, checkweak);
  kiv_getfield(L, KIV_REGISTRY_INDEX, "wv");
  kiv_pushvalue(L, -2);
  kiv_rawseti(L, -2, 1);
  kiv_pop(L, 1);
  kiv_getfield(L, KIV_REGISTRY_INDEX, "wk");
  kiv_pushvalue(L, -2);
  kiv_pushboolean(L, 1);
  kiv_settable(L, -3);
  kiv_pop(L, 2);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{0, 1}));
  collect();
  kiv_getfield(L, KIV_REGISTRY_INDEX, "wk");
  EXPECT_EQ(countentries(L, -1), 0) << "gone once really collected";
  kiv_pop(L, 1);
}

// Registering a finalizer during the sweep, for the object right at the
// sweep position: the sweep must go on in allGc, not follow the object
// into the list of finalizable objects.
TEST_P(Gc, FinalizerRegisteredAtTheSweepPosition) {
  GlobalState *g = G(L);
  kiv_gc(L, KIV_GC_STOP);  // only the steps below
  collect();
  pushgcmeta(L, recordgc);
  int mt = kiv_gettop(L);
  for (int i = 0; i < 50; i++) {  // older live objects still to be swept
    kiv_newtable(L);
    kiv_setfield(L, KIV_REGISTRY_INDEX, ("old" + std::to_string(i)).c_str());
  }
  kiv_pushstring(L, "id");  // the key exists before the table
  kiv_newtable(L);          // the newest object: head of allGc
  kiv_pushinteger(L, 5);
  kiv_setfield(L, -2, "id");
  int t = kiv_gettop(L);
  kivC_runtilstate(L, 1 << GC_SWEEP_ALLGC);
  ASSERT_EQ(g->sweepGc, &obj2gco(kiv_topointer(L, t))->gcNext);
  kiv_pushvalue(L, mt);
  kiv_setmetatable(L, t);
  EXPECT_NE(g->sweepGc, &obj2gco(kiv_topointer(L, t))->gcNext);
  kivC_runtilstate(L, 1 << GC_PAUSE);
  for (GCHeader *o = g->allGc; o != nullptr; o = o->gcNext)
    ASSERT_FALSE(isblack(o)) << "every object of allGc was swept";
  for (GCHeader *o = g->finObj; o != nullptr; o = o->gcNext) ASSERT_FALSE(isblack(o));
  kiv_gc(L, KIV_GC_RESTART);
  kiv_settop(L, t - 1);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{5}));
}

// --------------------------------------------------------- kiv_gc options

TEST_P(Gc, StopRestartAndIsRunning) {
  EXPECT_EQ(kiv_gc(L, KIV_GC_IS_RUNNING), 1);
  EXPECT_EQ(kiv_gc(L, KIV_GC_STOP), 0);
  EXPECT_EQ(kiv_gc(L, KIV_GC_IS_RUNNING), 0);
  GlobalState *g = G(L);
  kiv_byte state = g->gcState;
  size_t before = inuse(L);
  for (int i = 0; i < 20000; i++) {
    kiv_newtable(L);
    kiv_pop(L, 1);
  }
  EXPECT_EQ(g->gcState, state) << "no step while stopped";
  EXPECT_GT(inuse(L), before + 20000 * sizeof(TableObj) / 2) << "allocation goes on";
  EXPECT_LE(g->gcDebt, 0);
  EXPECT_GE(g->gcDebt, -2000);
  EXPECT_EQ(kiv_gc(L, KIV_GC_RESTART), 0);
  EXPECT_EQ(kiv_gc(L, KIV_GC_IS_RUNNING), 1);
  EXPECT_EQ(g->gcDebt, 0);
  collect();
  EXPECT_LT(inuse(L), before + 4096);
}

TEST_P(Gc, CountReportsKilobytesAndBytes) {
  GlobalState *g = G(L);
  size_t total = gettotalbytes(g);
  EXPECT_EQ((size_t)kiv_gc(L, KIV_GC_COUNT), total / 1024);
  EXPECT_EQ((size_t)kiv_gc(L, KIV_GC_COUNT_BYTES), total % 1024);
  EXPECT_EQ(total, alloc.live) << "debt accounting matches the allocator";
}

TEST_P(Gc, StepFinishesACycleEventually) {
  if (generational()) GTEST_SKIP() << "generational collections never pause";
  collect();
  int steps = 0;
  while (kiv_gc(L, KIV_GC_STEP, 0) == 0) {
    ASSERT_LT(++steps, 100000);
  }
  EXPECT_EQ(G(L)->gcState, GC_PAUSE);
  // A large step request finishes a cycle at once.
  EXPECT_EQ(kiv_gc(L, KIV_GC_STEP, 100000), 1);
}

TEST_P(Gc, SetPauseAndStepMul) {
  EXPECT_EQ(kiv_gc(L, KIV_GC_SET_PAUSE, 1000), 200);
  EXPECT_EQ(G(L)->gcPause, 250);
  EXPECT_EQ(kiv_gc(L, KIV_GC_SET_PAUSE, 200), 1000);
  EXPECT_EQ(kiv_gc(L, KIV_GC_SET_STEPMUL, 400), 100);
  EXPECT_EQ(G(L)->gcStepMul, 100);
  EXPECT_EQ(kiv_gc(L, KIV_GC_SET_STEPMUL, 100), 400);
}

TEST_P(Gc, ModeSwitchAnswersThePreviousMode) {
  if (generational()) kiv_gc(L, KIV_GC_INC, 0, 0, 0);
  EXPECT_EQ(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_INC);
  EXPECT_EQ(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_GEN);
  EXPECT_EQ(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_GEN);
  EXPECT_EQ(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_INC);
}

// ------------------------------------------------------- heap and memory

TEST_P(Gc, AllocationLoopStaysWithinABoundedHeap) {
  collect();
  size_t base = inuse(L);
  size_t peak = 0;
  for (int i = 0; i < 300000; i++) {
    kiv_createtable(L, 2, 2);
    kiv_pushinteger(L, i);
    kiv_rawseti(L, -2, 1);
    kiv_pop(L, 1);
    if (i % 64 == 0) {
      size_t now = inuse(L);
      if (now > peak) peak = now;
    }
  }
  // The live set is tiny: the pause (200 %) keeps the heap near twice it,
  // plus what one cycle allocates while it runs.
  EXPECT_LT(peak, base * 4 + 512 * 1024) << "base " << base << " peak " << peak;
}

TEST_P(Gc, CycleWorksWhileMutating) {
  // Keep a linked list alive while many incremental steps interleave with
  // writes into old (black) tables.
  kiv_newtable(L);
  int root = kiv_gettop(L);
  for (int i = 1; i <= 5000; i++) {
    kiv_createtable(L, 0, 1);
    kiv_pushinteger(L, i);
    kiv_setfield(L, -2, "v");
    kiv_rawseti(L, root, i);
    if (i % 7 == 0) {
      kiv_rawgeti(L, root, i / 2);
      kiv_newtable(L);  // hang a fresh table from an older one
      kiv_setfield(L, -2, "child");
      kiv_pop(L, 1);
    }
  }
  collect();
  for (int i = 1; i <= 5000; i++) {
    ASSERT_EQ(kiv_rawgeti(L, root, i), KIV_TYPE_TABLE);
    kiv_getfield(L, -1, "v");
    ASSERT_EQ(kiv_tointeger(L, -1), i);
    kiv_pop(L, 2);
  }
  for (int i = 7; i <= 5000; i += 7) {
    kiv_rawgeti(L, root, i / 2);
    EXPECT_EQ(kiv_getfield(L, -1, "child"), KIV_TYPE_TABLE);
    kiv_pop(L, 2);
  }
}

// Objects moved from table to table while cycles are in progress: each
// store into a table that the collector has already traversed must pass
// through the barrier, or the moved object would be freed while in use.
TEST_P(Gc, ObjectsMovedBetweenTablesDuringCycles) {
  const int n = 300;
  ASSERT_TRUE(kiv_checkstack(L, 10));
  kiv_createtable(L, n, 0);
  int a = kiv_gettop(L);
  kiv_createtable(L, n, 0);
  int b = kiv_gettop(L);
  for (int i = 1; i <= n; i++) {
    kiv_createtable(L, 0, 1);
    kiv_pushinteger(L, i);
    kiv_setfield(L, -2, "id");
    kiv_rawseti(L, a, i);
  }
  unsigned int r = 12345;
  for (int round = 0; round < 4000; round++) {
    r = r * 1103515245u + 12345u;
    int i = 1 + (int)((r >> 8) % n);
    int j = 1 + (int)((r >> 20) % n);
    int from = (round & 1) ? a : b, to = (round & 1) ? b : a;
    // to[j], from[i] = from[i], to[j]: a swap through the stack.
    kiv_rawgeti(L, from, i);
    kiv_rawgeti(L, to, j);
    kiv_rawseti(L, from, i);
    kiv_rawseti(L, to, j);
    kiv_newtable(L);  // garbage, and a check point
    kiv_pop(L, 1);
    if (round % 3 == 0) kiv_gc(L, KIV_GC_STEP, 1);
  }
  collect();
  // Only swaps happened: together a and b hold every object once.
  std::vector<int> seen(n + 1, 0);
  for (int t : {a, b}) {
    for (int i = 1; i <= n; i++) {
      int ty = kiv_rawgeti(L, t, i);
      if (ty == KIV_TYPE_TABLE) {
        kiv_getfield(L, -1, "id");
        long long id = kiv_tointeger(L, -1);
        ASSERT_TRUE(id >= 1 && id <= n);
        seen[id]++;
        kiv_pop(L, 1);
      }
      kiv_pop(L, 1);
    }
  }
  for (int i = 1; i <= n; i++) EXPECT_EQ(seen[i], 1) << "object " << i;
}

TEST_P(Gc, EmergencyCollectionRescuesAnAllocation) {
  kiv_gc(L, KIV_GC_STOP);
  for (int i = 0; i < 2000; i++) {
    kiv_createtable(L, 4, 0);
    kiv_pop(L, 1);
  }
  pushfinalizable(L, 77);
  kiv_pop(L, 1);
  size_t before = alloc.live;
  alloc.failAt = alloc.requests + 1;  // the next request fails once
  kiv_createtable(L, 0, 0);
  EXPECT_EQ(kiv_type(L, -1), KIV_TYPE_TABLE);
  EXPECT_LT(alloc.live, before) << "the emergency collection freed garbage";
  EXPECT_TRUE(gcLog.empty()) << "no finalizer in an emergency";
  EXPECT_EQ(gettotalbytes(G(L)), alloc.live);
  kiv_gc(L, KIV_GC_RESTART);
  collect();
  EXPECT_EQ(gcLog, (std::vector<long long>{77}));
}

int allocate(kiv_Thread *L) {
  kiv_createtable(L, 100, 0);
  return 1;
}

TEST_P(Gc, FailingAllocatorGivesMemoryError) {
  alloc.failAlways = true;
  kiv_pushcfunction(L, allocate);
  EXPECT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_ERRMEM);
  EXPECT_STREQ(kiv_tostring(L, -1), "not enough memory");
  alloc.failAlways = false;
  kiv_pop(L, 1);
}

int growstack(kiv_Thread *L) {
  if (!kiv_checkstack(L, 5000)) return 0;
  for (int i = 0; i < 5000; i++) kiv_pushinteger(L, i);
  return 0;
}

// Many short strings grow the string table; once they are garbage, each
// normal cycle halves it while it is less than a quarter full.  An
// emergency collection frees the strings but leaves the table's size (and
// the stacks) alone.
TEST_P(Gc, StringTableShrinksButNotInAnEmergency) {
  GlobalState *g = G(L);
  int initial = g->stringTable.size;
  kiv_gc(L, KIV_GC_STOP);
  char buf[32];
  for (int i = 0; i < 20000; i++) {
    snprintf(buf, sizeof buf, "str%d", i);
    kiv_pushstring(L, buf);
    kiv_pop(L, 1);
  }
  int grown = g->stringTable.size;
  ASSERT_GT(grown, initial);
  kiv_pushcfunction(L, growstack);  // grows the stack inside a call
  ASSERT_EQ(kiv_pcall(L, 0, 0, 0), KIV_STATUS_OK);
  int bigstack = stacksize(L);
  ASSERT_GT(bigstack, 5000);
  alloc.failAt = alloc.requests + 1;  // the next request fails once
  kiv_newuserdatauv(L, 64, 0);
  kiv_pop(L, 1);
  EXPECT_LT(g->stringTable.count, 100) << "the strings were freed";
  EXPECT_EQ(g->stringTable.size, grown) << "no shrinking in an emergency";
  EXPECT_EQ(stacksize(L), bigstack) << "no stack change in an emergency";
  kiv_gc(L, KIV_GC_RESTART);
  collect();
  EXPECT_EQ(g->stringTable.size, grown / 2);
  EXPECT_LT(stacksize(L), bigstack);
  for (int i = 0; i < 20; i++) collect();
  EXPECT_LE(g->stringTable.size, 4 * (g->stringTable.count + 1));
  EXPECT_LT(g->stringTable.size, grown / 2);
}

// Entries removed during a traversal leave dead keys behind after a
// collection; the traversal goes on through them.
TEST_P(Gc, TraversalContinuesThroughDeadKeys) {
  kiv_newtable(L);
  int t = kiv_gettop(L);
  const int n = 300;
  for (int i = 0; i < n; i++) {
    kiv_newtable(L);
    kiv_pushinteger(L, i);
    kiv_settable(L, t);
  }
  int seen = 0;
  kiv_pushnil(L);
  while (kiv_next(L, t)) {
    seen++;
    kiv_pop(L, 1);
    kiv_pushvalue(L, -1);
    kiv_pushnil(L);
    kiv_settable(L, t);  // t[k] = nil
    if (seen % 10 == 0) collect();  // the emptied nodes get dead keys
  }
  EXPECT_EQ(seen, n);
  EXPECT_EQ(countentries(L, t), 0);
}

// ----------------------------------------------------------------- threads

TEST_P(Gc, ThreadStacksAreRootsAndDeadThreadsAreFreed) {
  pushweak(L, "v");
  int t = kiv_gettop(L);
  kiv_Thread *co = kiv_newthread(L);
  kiv_pushvalue(L, -1);
  kiv_rawseti(L, t, 2);  // t[2] = the thread
  kiv_newtable(L);
  kiv_pushvalue(L, -1);
  kiv_rawseti(L, t, 1);  // t[1] = a table ...
  kiv_xmove(L, co, 1);   // ... that lives only on the thread's stack
  collect();
  EXPECT_EQ(kiv_rawgeti(L, t, 1), KIV_TYPE_TABLE) << "kept by the thread's stack";
  EXPECT_EQ(kiv_rawgeti(L, t, 2), KIV_TYPE_THREAD);
  kiv_settop(L, t);  // drop the thread
  collect();
  EXPECT_EQ(kiv_rawgeti(L, t, 1), KIV_TYPE_NIL);
  EXPECT_EQ(kiv_rawgeti(L, t, 2), KIV_TYPE_NIL);
  kiv_pop(L, 2);
}

TEST_P(Gc, FixedStringsSurviveCollections) {
  GlobalState *g = G(L);
  StringObj *m = g->memErrMsg;
  collect();
  collect();
  EXPECT_STREQ(getstr(g->memErrMsg), "not enough memory");
  EXPECT_EQ(m, g->memErrMsg);
  EXPECT_TRUE(isgray(obj2gco(m)));
  EXPECT_EQ(getage(obj2gco(m)), AGE_OLD);
}

// ------------------------------------------------------- script programs

size_t samplePeak = 0;
long samples = 0;

int sample(kiv_Thread *L) {
  size_t now = inuse(L);
  if (now > samplePeak) samplePeak = now;
  samples++;
  return 0;
}

int yieldall(kiv_Thread *L) { return kiv_yield(L, kiv_gettop(L)); }

class GcScript : public Gc {
 protected:
  void SetUp() override {
    Gc::SetUp();
    kivL_openlibs(L);
  }
  // Loads code and calls it with the nargs values on the top as arguments.
  void run(const char *code, int nargs, int nresults) {
    ASSERT_EQ(kivL_loadstring(L, code), KIV_STATUS_OK) << kiv_tostring(L, -1);
    kiv_insert(L, -(nargs + 1));
    ASSERT_EQ(kiv_pcall(L, nargs, nresults, 0), KIV_STATUS_OK) << kiv_tostring(L, -1);
  }
  // Allocates small tables, so that freed blocks are handed out again and a
  // value freed too early would be overwritten.
  void reusefreedmemory() {
    for (int i = 0; i < 1000; i++) {
      kiv_createtable(L, 2, 0);
      kiv_pop(L, 1);
    }
  }
  // Calls the getter on the top of the stack and checks that the table it
  // returns is still {n, s}.
  void expectgetter(kiv_Integer n, const char *s) {
    kiv_pushvalue(L, -1);
    ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
    ASSERT_EQ(kiv_type(L, -1), KIV_TYPE_TABLE);
    EXPECT_EQ(kiv_rawgeti(L, -1, 1), KIV_TYPE_NUMBER);
    EXPECT_EQ(kiv_tointeger(L, -1), n);
    EXPECT_EQ(kiv_rawgeti(L, -2, 2), KIV_TYPE_STRING);
    EXPECT_STREQ(kiv_tostring(L, -1), s);
  }
};

// Ten million short-lived tables, keeping only the last one: the heap in
// use, sampled from inside the loop, stays below 30 MiB.
TEST_P(GcScript, TenMillionTablesStayInABoundedHeap) {
  const kiv_Integer n = stressBuild(L) ? 20000 : 10000000;
  samplePeak = 0;
  samples = 0;
  kiv_pushcfunction(L, sample);
  kiv_pushinteger(L, n);
  run("local sample, n = ...\n"
      "local last\n"
      "for i = 1, n do\n"
      "  last = {i}\n"
      "  if i % 1000 == 0 then sample() end\n"
      "end\n"
      "return last[1]",
      2, 1);
  EXPECT_EQ(kiv_tointeger(L, -1), n);
  kiv_pop(L, 1);
  EXPECT_EQ(samples, (long)(n / 1000));
  RecordProperty("peak_bytes", std::to_string(samplePeak));
  EXPECT_LT(samplePeak, (size_t)30 * 1024 * 1024) << "peak " << samplePeak;
}

// A suspended coroutine that dies while one of its locals is still captured
// by a live closure: the captured value must survive the collection that
// frees the thread (its open upvalues are rescanned in the atomic phase).
TEST_P(GcScript, UpvaluesOfDeadThreadsKeepTheirValues) {
  kiv_pushcfunction(L, yieldall);
  run("local yield = ...\n"
      "return function()\n"
      "  local x = {42, 'forty-two'}\n"
      "  local function get() return x end\n"
      "  yield(get)\n"
      "  return x\n"
      "end",
      1, 1);
  int f = kiv_gettop(L);
  kiv_Thread *co = kiv_newthread(L);
  kiv_pushvalue(L, f);
  kiv_xmove(L, co, 1);
  int nres = 0;
  ASSERT_EQ(kiv_resume(co, L, 0, &nres), KIV_STATUS_YIELD);
  ASSERT_EQ(nres, 1);
  kiv_xmove(co, L, 1);  // get
  kiv_remove(L, -2);    // the thread is unreachable now
  for (int round = 0; round < 3; round++) {
    collect();
    reusefreedmemory();
  }
  expectgetter(42, "forty-two");
}

// The same, with the coroutine unreachable for a whole cycle but running in
// its middle: its open cell was marked with the old value, then the
// coroutine stored a new one on its stack (no barrier) and was dropped.
// Only the rescan of upvalues of unmarked threads keeps the new value.
TEST_P(GcScript, UpvalueWrittenByUnmarkedThreadDuringACycle) {
  if (generational()) GTEST_SKIP() << "drives the steps of one incremental cycle";
  kiv_pushcfunction(L, yieldall);
  run("local yield = ...\n"
      "return function()\n"
      "  local x = {1}\n"
      "  local function get() return x end\n"
      "  yield(get)\n"
      "  x = {99, 'ninety-nine'}\n"
      "  yield()\n"
      "end",
      1, 1);
  int f = kiv_gettop(L);
  kiv_gc(L, KIV_GC_STOP);  // only the steps below
  collect();               // start from a finished cycle
  kiv_Thread *co = kiv_newthread(L);
  kiv_pushvalue(L, f);
  kiv_xmove(L, co, 1);
  int nres = 0;
  ASSERT_EQ(kiv_resume(co, L, 0, &nres), KIV_STATUS_YIELD);
  kiv_xmove(co, L, 1);  // get, on the main stack
  kiv_remove(L, -2);    // co is reachable from nowhere (but not freed yet)
  GlobalState *g = G(L);
  ASSERT_EQ(g->gcState, GC_PAUSE);
  kivC_runtilstate(L, 1 << GC_PROPAGATE);      // roots marked
  kivC_runtilstate(L, 1 << GC_ENTER_ATOMIC);   // get and its open cell marked
  ASSERT_TRUE(iswhite(obj2gco(co)));
  ASSERT_EQ(kiv_resume(co, L, 0, &nres), KIV_STATUS_YIELD);  // x = {99, ...}
  kiv_settop(co, 0);
  kivC_runtilstate(L, 1 << GC_PAUSE);  // atomic, sweep: co is freed
  kiv_gc(L, KIV_GC_RESTART);
  reusefreedmemory();
  expectgetter(99, "ninety-nine");
}

// Weak tables and finalizers driven from scripts, with many collections
// while closures, upvalues and tables are being built.
TEST_P(GcScript, ScriptWeakTablesAndFinalizers) {
  run("local log = {}\n"
      "local weak = setmetatable({}, {__mode = 'v'})\n"
      "local eph = setmetatable({}, {__mode = 'k'})\n"
      "local keep = {}\n"
      "for i = 1, 200 do\n"
      "  local o = setmetatable({id = i}, {__gc = function(o) log[#log + 1] = o.id end})\n"
      "  weak[i] = o\n"
      "  eph[o] = {o}\n"
      "  if i % 2 == 0 then keep[i] = o end\n"
      "  local function counter() local c = i return function() c = c + 1 return c end end\n"
      "  weak[1000 + i] = counter()\n"
      "end\n"
      "collectgarbage()\n"
      "collectgarbage()\n"
      "local n, m = 0, 0\n"
      "for k, v in pairs(weak) do n = n + 1 end\n"
      "for k, v in pairs(eph) do m = m + 1; assert(v[1] == k) end\n"
      "local seen = {}\n"
      "for _, id in ipairs(log) do assert(id % 2 == 1 and not seen[id]); seen[id] = true end\n"
      "return n, m, #log, keep[2].id",
      0, 4);
  EXPECT_EQ(kiv_tointeger(L, -4), 100) << "odd objects and closures gone";
  EXPECT_EQ(kiv_tointeger(L, -3), 100);
  EXPECT_EQ(kiv_tointeger(L, -2), 100) << "each odd object finalized once";
  EXPECT_EQ(kiv_tointeger(L, -1), 2);
}

std::string modename(const ::testing::TestParamInfo<int> &info) {
  return info.param == KIV_GC_GEN ? "Generational" : "Incremental";
}

INSTANTIATE_TEST_SUITE_P(Modes, Gc, ::testing::Values(KIV_GC_INC, KIV_GC_GEN), modename);
INSTANTIATE_TEST_SUITE_P(Modes, GcScript, ::testing::Values(KIV_GC_INC, KIV_GC_GEN), modename);

}  // namespace
