// The generational collector's ages, segments and barriers, checked on the
// collector's own records after each minor or major collection.
#include <gtest/gtest.h>

#include <vector>

#include "fixture.h"

extern "C" {
#include "kivaux.h"
#include "kivlibs.h"
}

#include "gc.h"
#include "state.h"

namespace {

GCHeader *objat(kiv_Thread *L, int idx) {
  return static_cast<GCHeader *>(const_cast<void *>(kiv_topointer(L, idx)));
}

bool inlist(GCHeader *list, GCHeader *o) {
  for (GCHeader *p = list; p != nullptr; p = p->gcNext)
    if (p == o) return true;
  return false;
}

GCHeader **gclistof(GCHeader *o) {
  switch (o->tag) {
    case TAG_TABLE: return &gco2t(o)->gcList;
    case TAG_THREAD: return &gco2th(o)->gcList;
    case TAG_SCRIPT_CLOSURE: return &gco2lcl(o)->gcList;
    case TAG_NATIVE_CLOSURE: return &gco2ccl(o)->gcList;
    case TAG_PROTO: return &gco2p(o)->gcList;
    default: return &gco2u(o)->gcList;
  }
}

bool ingrayagain(GlobalState *g, GCHeader *o) {
  for (GCHeader *p = g->grayAgain; p != nullptr; p = *gclistof(p))
    if (p == o) return true;
  return false;
}

class GcGen : public StateTest {
 protected:
  GlobalState *g = nullptr;
  void SetUp() override {
    StateTest::SetUp();
    g = G(L);
    kiv_gc(L, KIV_GC_STOP);  // only the collections the tests ask for
    ASSERT_EQ(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_INC);
  }
  // One minor collection (the debt is not positive, so never a major one).
  void minor() {
    // Every generational step is a whole collection, so it reports the end
    // of a cycle (a loop waiting for that must not spin forever).
    ASSERT_EQ(kiv_gc(L, KIV_GC_STEP, 0), 1);
    ASSERT_EQ(g->gcKind, GC_KIND_GEN);
    ASSERT_EQ(g->gcState, GC_PROPAGATE);
  }
  void major() { kiv_gc(L, KIV_GC_COLLECT); }
  // Globals setter(v) and getter() over one closed upvalue cell, made old
  // (with the closures) by a major collection.
  void oldcell() {
    kivL_openlibs(L);
    ASSERT_EQ(kivL_dostring(L,
                            "local cell\n"
                            "setter = function(v) cell = v end\n"
                            "getter = function() return cell end"),
              KIV_STATUS_OK)
        << kiv_tostring(L, -1);
    major();
  }

  // The segments of allGc must cover the list in order: new objects up to
  // survival, then survivals up to old1, then old1 up to reallyOld.  Every
  // object behind reallyOld is old, every object before survival is new or
  // made old by a barrier.
  void checksegments() {
    bool seensurvival = (g->survival == g->allGc), seenold1 = (g->old1 == g->allGc),
         seenold = (g->reallyOld == g->allGc);
    for (GCHeader *p = g->allGc; p != nullptr; p = p->gcNext) {
      if (p == g->survival) seensurvival = true;
      if (p == g->old1) seenold1 = true;
      if (p == g->reallyOld) seenold = true;
      int age = getage(p);
      if (seenold) {
        EXPECT_TRUE(isold(p)) << "young object among the old ones, age " << age;
      } else if (!seensurvival) {
        EXPECT_NE(age, AGE_SURVIVAL) << "survival in the new segment";
      }
    }
    EXPECT_TRUE(g->survival == nullptr || seensurvival);
    EXPECT_TRUE(g->old1 == nullptr || seenold1);
    EXPECT_TRUE(g->reallyOld == nullptr || seenold);
  }

};

TEST_F(GcGen, EnteringMakesEverySurvivorOldAndLeavingMakesEveryObjectNew) {
  for (GCHeader *p = g->allGc; p != nullptr; p = p->gcNext) {
    EXPECT_EQ(getage(p), AGE_OLD);
    if (p->tag == TAG_THREAD) {
      EXPECT_TRUE(isgray(p));  // threads are always revisited
    } else if (p->tag != TAG_UPVAL) {  // open upvalue cells stay gray
      EXPECT_TRUE(isblack(p)) << "tag " << int(p->tag);
    }
  }
  EXPECT_EQ(g->survival, g->allGc);
  EXPECT_EQ(g->reallyOld, g->allGc);
  kiv_newtable(L);  // some young objects too
  kiv_pushstring(L, "a young string");
  minor();
  EXPECT_EQ(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_GEN);
  EXPECT_EQ(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_INC);
  for (GCHeader *p = g->allGc; p != nullptr; p = p->gcNext) {
    EXPECT_EQ(getage(p), AGE_NEW);
    EXPECT_TRUE(iswhite(p));
  }
  EXPECT_EQ(g->gcState, GC_PAUSE);
  EXPECT_EQ(g->survival, nullptr);
  EXPECT_EQ(g->old1, nullptr);
  EXPECT_EQ(g->reallyOld, nullptr);
}

// new -> survival -> old1 -> old, one step per minor collection.
TEST_F(GcGen, AnObjectAgesOneStepPerMinorCollection) {
  kiv_newtable(L);
  GCHeader *t = objat(L, -1);
  EXPECT_EQ(getage(t), AGE_NEW);
  const int expected[] = {AGE_SURVIVAL, AGE_OLD1, AGE_OLD, AGE_OLD};
  for (int age : expected) {
    minor();
    EXPECT_EQ(getage(t), age);
    checksegments();
  }
  EXPECT_TRUE(inlist(g->reallyOld, t));
}

// Garbage that is still young goes at the next minor collection; garbage
// that became old stays until a major collection.
TEST_F(GcGen, MinorCollectionsFreeOnlyYoungGarbage) {
  size_t base = alloc.live;
  for (int i = 0; i < 100; i++) {
    kiv_createtable(L, 4, 0);
    kiv_pop(L, 1);
  }
  EXPECT_GT(alloc.live, base);
  minor();
  EXPECT_EQ(alloc.live, base) << "young garbage freed";

  kiv_createtable(L, 100, 0);  // becomes old, then garbage
  minor();
  minor();
  kiv_pop(L, 1);
  size_t withold = alloc.live;
  for (int i = 0; i < 3; i++) minor();
  EXPECT_EQ(alloc.live, withold) << "old garbage is not swept by minor collections";
  major();
  EXPECT_LT(alloc.live, withold) << "a major collection frees old garbage";
}

// An old table receiving a young value is touched: it is revisited in this
// cycle and the next one, which keeps the value alive while it ages, and
// then it leaves the gray lists.
TEST_F(GcGen, BackBarrierKeepsValuesStoredIntoAnOldTable) {
  kiv_newtable(L);
  int t = kiv_gettop(L);
  GCHeader *h = objat(L, t);
  major();
  ASSERT_EQ(getage(h), AGE_OLD);
  kiv_newtable(L);
  GCHeader *v = objat(L, -1);
  kiv_pushinteger(L, 42);
  kiv_setfield(L, -2, "x");
  kiv_rawseti(L, t, 1);  // the only reference to v is in the old table
  EXPECT_EQ(getage(h), AGE_TOUCHED1);
  EXPECT_TRUE(ingrayagain(g, h));

  minor();
  EXPECT_EQ(getage(h), AGE_TOUCHED2);
  EXPECT_TRUE(ingrayagain(g, h)) << "revisited in the next cycle too";
  EXPECT_EQ(getage(v), AGE_SURVIVAL);
  minor();
  EXPECT_EQ(getage(h), AGE_OLD);
  EXPECT_FALSE(ingrayagain(g, h)) << "no more visits after two cycles without writes";
  EXPECT_EQ(getage(v), AGE_OLD1);
  for (int i = 0; i < 3; i++) minor();
  EXPECT_EQ(getage(v), AGE_OLD);
  ASSERT_EQ(kiv_rawgeti(L, t, 1), KIV_TYPE_TABLE);
  EXPECT_EQ(objat(L, -1), v);
  kiv_getfield(L, -1, "x");
  EXPECT_EQ(kiv_tointeger(L, -1), 42);
  checksegments();
}

// A young object stored into an old closed upvalue cell is made old at
// once (AGE_OLD0), becomes AGE_OLD1 at the next minor collection and is
// never freed by minor collections.
TEST_F(GcGen, ForwardBarrierMakesAValueOfAnOldUpvalueOld) {
  oldcell();
  kiv_getglobal(L, "setter");
  kiv_newtable(L);
  GCHeader *v = objat(L, -1);
  kiv_pushstring(L, "payload");
  kiv_setfield(L, -2, "p");
  ASSERT_EQ(kiv_pcall(L, 1, 0, 0), KIV_STATUS_OK);
  EXPECT_EQ(getage(v), AGE_OLD0);
  minor();
  EXPECT_EQ(getage(v), AGE_OLD1);
  for (int i = 0; i < 3; i++) minor();
  EXPECT_EQ(getage(v), AGE_OLD);
  kiv_getglobal(L, "getter");
  ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
  EXPECT_EQ(objat(L, -1), v);
  kiv_getfield(L, -1, "p");
  EXPECT_STREQ(kiv_tostring(L, -1), "payload");
}

// A young value reachable only through an object that turned AGE_OLD1 in
// the young part of the list must still be marked: the old1 object is
// revisited once.  A table v made old by the forward barrier (stored into
// an old upvalue cell) holds a child w created with it; at the next minor
// collection v is traversed (it is gray from the barrier), so w survives
// as a young object while v turns AGE_OLD1 and black.  At the following
// minor collection nothing writes v and no barrier queues it: only the
// revisit of the old1 objects (firstOld1) marks w.
TEST_F(GcGen, ChildrenOfFreshlyOldObjectsSurvive) {
  oldcell();
  kiv_getglobal(L, "setter");
  kiv_newtable(L);
  GCHeader *v = objat(L, -1);
  kiv_newtable(L);
  GCHeader *w = objat(L, -1);
  kiv_pushinteger(L, 7);
  kiv_setfield(L, -2, "x");
  kiv_setfield(L, -2, "child");  // w is reachable only through v
  ASSERT_EQ(kiv_pcall(L, 1, 0, 0), KIV_STATUS_OK);
  ASSERT_EQ(kiv_gettop(L), 0);  // nothing on the stack refers to v or w
  EXPECT_EQ(getage(v), AGE_OLD0);
  EXPECT_EQ(getage(w), AGE_NEW);

  minor();
  EXPECT_EQ(getage(v), AGE_OLD1);
  EXPECT_TRUE(isblack(v));
  EXPECT_EQ(g->firstOld1, v) << "the first old1 object of the young part";
  EXPECT_EQ(getage(w), AGE_SURVIVAL);
  EXPECT_TRUE(iswhite(w));
  checksegments();

  minor();  // only the revisit of v marks w
  ASSERT_TRUE(inlist(g->allGc, w)) << "the child of a freshly old object was freed";
  EXPECT_EQ(getage(w), AGE_OLD1);
  EXPECT_EQ(getage(v), AGE_OLD);
  checksegments();
  kiv_getglobal(L, "getter");
  ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
  EXPECT_EQ(objat(L, -1), v);
  ASSERT_EQ(kiv_getfield(L, -1, "child"), KIV_TYPE_TABLE);
  EXPECT_EQ(objat(L, -1), w);
  kiv_getfield(L, -1, "x");
  EXPECT_EQ(kiv_tointeger(L, -1), 7);
}

// Live data that keeps growing makes major collections bad: the collector
// then runs full collections until the live set stops growing by an
// eighth, and returns to generational mode.
TEST_F(GcGen, GrowingLiveDataFallsBackToFullCollectionsAndReturns) {
  kiv_gc(L, KIV_GC_RESTART);
  if (stressBuild(L)) GTEST_SKIP() << "stress builds collect at every check point, not by pacing";
  kiv_createtable(L, 0, 0);
  int keep = kiv_gettop(L);
  bool sawbad = false;
  for (int i = 1; i <= 60000; i++) {
    kiv_createtable(L, 2, 0);
    kiv_rawseti(L, keep, i);
    if (g->lastAtomic != 0) {
      sawbad = true;
      EXPECT_EQ(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_GEN) << "still reported as generational";
    }
  }
  EXPECT_TRUE(sawbad) << "a growing heap makes a major collection bad";
  // Only garbage from now on: the live set stops growing.
  for (int i = 0; i < 400000 && (g->lastAtomic != 0 || g->gcKind != GC_KIND_GEN); i++) {
    kiv_createtable(L, 2, 0);
    kiv_pop(L, 1);
  }
  EXPECT_EQ(g->lastAtomic, 0u);
  EXPECT_EQ(g->gcKind, GC_KIND_GEN);
  for (int i = 1; i <= 60000; i += 599) {
    EXPECT_EQ(kiv_rawgeti(L, keep, i), KIV_TYPE_TABLE);
    kiv_pop(L, 1);
  }
}

int recordfin(kiv_Thread *L) {
  auto *log = static_cast<std::vector<int> *>(kiv_touserdata(L, kiv_upvalueindex(1)));
  kiv_getfield(L, 1, "id");
  log->push_back((int)kiv_tointeger(L, -1));
  return 0;
}

// Finalizers of young objects run at the minor collection that finds them
// dead; old objects with finalizers wait for a major collection; an
// emergency collection runs none.
TEST_F(GcGen, FinalizersOfYoungAndOldObjects) {
  std::vector<int> log;
  auto pushobj = [&](int id) {
    kiv_newtable(L);
    kiv_pushinteger(L, id);
    kiv_setfield(L, -2, "id");
    kiv_newtable(L);
    kiv_pushlightuserdata(L, &log);
    kiv_pushcclosure(L, recordfin, 1);
    kiv_setfield(L, -2, "__gc");
    kiv_setmetatable(L, -2);
  };
  pushobj(1);
  kiv_pop(L, 1);
  minor();
  EXPECT_EQ(log, std::vector<int>{1});
  pushobj(2);
  minor();
  minor();
  minor();
  kiv_pop(L, 1);  // old now, and garbage
  minor();
  EXPECT_EQ(log, std::vector<int>{1});
  alloc.failAt = alloc.requests + 1;  // the next request fails once
  kiv_createtable(L, 0, 0);           // emergency (major) collection
  EXPECT_EQ(log, std::vector<int>{1}) << "no finalizer in an emergency";
  major();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(g->gcKind, GC_KIND_GEN);
}

}  // namespace
