// Tables: key normalisation, the sizes chosen by rehash, collisions and
// chains, borders and the length hint, traversal with deletions, and the
// table left intact by a failed resize.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "gc.h"
#include "state.h"
#include "string.h"
#include "table.h"

namespace {


// Allocator wrapper that refuses every request for a block (new, grown or
// shrunk) from number failFrom on, so the emergency collection's retry
// fails too.
struct FailFrom {
  TestAlloc *base;
  size_t failFrom;
  size_t seen = 0;
};
void *failFromAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *f = static_cast<FailFrom *>(ud);
  if (nsize > 0 && ++f->seen >= f->failFrom) return nullptr;
  return testAlloc(f->base, ptr, osize, nsize);
}

class TableTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    kivD_checkstack(L, 200);
  }
  // Values pushed on the stack stay reachable for the collector.
  void push(const TaggedValue &v) {
    kivD_checkstack(L, 2);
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
  TaggedValue S(const std::string &s) {
    TaggedValue v;
    setsvalue(L, &v, kivS_newlstr(L, s.data(), s.size()));
    push(v);
    return v;
  }
  TaggedValue T() {
    TaggedValue v;
    sethvalue(L, &v, newtable());
    return v;
  }
  // t[k] = v, expecting success.
  void set(TableObj *t, TaggedValue k, TaggedValue v) {
    ASSERT_EQ(protect(L, [&] { kivH_set(L, t, &k, &v); }), KIV_STATUS_OK);
  }
  void seti(TableObj *t, kiv_Integer k, kiv_Integer v) {
    TaggedValue tv = I(v);
    ASSERT_EQ(protect(L, [&] { kivH_setint(L, t, k, &tv); }), KIV_STATUS_OK);
  }
  // Runs fn; returns the message of the runtime error it raised ("" if none).
  template <class Fn>
  std::string error(Fn &&fn) {
    ptrdiff_t top = savestack(L, L->top.p);
    int st = protect(L, fn);
    std::string msg;
    if (st == KIV_STATUS_ERRRUN && ttisstring(s2v(L->top.p - 1))) msg = svalue(s2v(L->top.p - 1));
    else if (st != KIV_STATUS_OK) msg = "status " + std::to_string(st);
    L->top.p = restorestack(L, top);
    return msg;
  }
  // The integer value of t[k] (-1 when absent or not an integer).
  kiv_Integer geti(TableObj *t, kiv_Integer k) {
    const TaggedValue *v = kivH_getint(t, k);
    return ttisinteger(v) ? ivalue(v) : -1;
  }
  // Every (key tag, value) pair in traversal order, keys as text.
  std::vector<std::pair<std::string, kiv_Integer>> pairs(TableObj *t) {
    std::vector<std::pair<std::string, kiv_Integer>> out;
    ptrdiff_t k = savestack(L, L->top.p);
    push(Nil());
    push(Nil());
    for (;;) {
      int more = 0;
      EXPECT_EQ(protect(L, [&] { more = kivH_next(L, t, restorestack(L, k)); }), KIV_STATUS_OK);
      if (!more) break;
      TaggedValue *key = s2v(restorestack(L, k));
      TaggedValue *val = s2v(restorestack(L, k) + 1);
      out.emplace_back(keytext(key), ttisinteger(val) ? ivalue(val) : -1);
    }
    L->top.p = restorestack(L, k);
    return out;
  }
  static std::string keytext(const TaggedValue *key) {
    if (ttisinteger(key)) return "i" + std::to_string(ivalue(key));
    if (ttisfloat(key)) return "f" + std::to_string(fltvalue(key));
    if (ttisstring(key)) return "s" + std::string(svalue(key));
    return "t" + std::to_string(ttypetag(key));
  }
};

// ------------------------------------------------------------ keys

TEST_F(TableTest, FloatKeysWithIntegerValuesBecomeIntegers) {
  struct Case {
    const char *what;
    kiv_Number key;
    bool integral;
    kiv_Integer asint;
  } cases[] = {
      {"1.0", 1.0, true, 1},
      {"2^53", 9007199254740992.0, true, 9007199254740992LL},
      {"-0.0", -0.0, true, 0},
      {"-3.0", -3.0, true, -3},
      {"-2^63", -9223372036854775808.0, true, KIV_MININTEGER},
      {"2^63 (out of range)", 9223372036854775808.0, false, 0},
      {"1.5", 1.5, false, 0},
      {"-0.25", -0.25, false, 0},
      {"infinity", std::numeric_limits<double>::infinity(), false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TableObj *t = newtable();
    set(t, F(c.key), I(42));
    auto ps = pairs(t);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].second, 42);
    TaggedValue fk = F(c.key);
    const TaggedValue *v = kivH_get(t, &fk);
    ASSERT_TRUE(ttisinteger(v));
    EXPECT_EQ(ivalue(v), 42);
    if (c.integral) {
      EXPECT_EQ(ps[0].first, "i" + std::to_string(c.asint));
      EXPECT_EQ(geti(t, c.asint), 42);
      set(t, I(c.asint), I(7)); // the same entry
      EXPECT_EQ(pairs(t).size(), 1u);
      EXPECT_EQ(ivalue(kivH_get(t, &fk)), 7);
    } else {
      EXPECT_EQ(ps[0].first[0], 'f'); // still a float key
      if (std::isfinite(c.key) && std::fabs(c.key) < 1e18) {
        EXPECT_TRUE(isabstkey(kivH_getint(t, (kiv_Integer)std::floor(c.key))));
      }
    }
  }
}

TEST_F(TableTest, NilAndNaNKeys) {
  TableObj *t = newtable();
  set(t, I(1), I(1));
  TaggedValue nan = F(std::nan("")), nil = Nil(), one = I(1), none = Nil();
  EXPECT_TRUE(isabstkey(kivH_get(t, &nan))); // reading finds nothing, no error
  EXPECT_TRUE(isabstkey(kivH_get(t, &nil)));
  EXPECT_EQ(error([&] { kivH_set(L, t, &nan, &one); }), "table index is NaN");
  EXPECT_EQ(error([&] { kivH_set(L, t, &nil, &one); }), "table index is nil");
  EXPECT_EQ(error([&] { kivH_set(L, t, &nil, &none); }), "table index is nil");
  EXPECT_EQ(error([&] { kivH_newkey(L, t, &nan, &one); }), "table index is NaN");
  ASSERT_EQ(pairs(t).size(), 1u); // nothing was added
}

TEST_F(TableTest, StoringNilUnderANewKeyInsertsNothing) {
  TableObj *t = newtable();
  set(t, S("x"), Nil());
  set(t, I(5), Nil());
  set(t, F(0.5), Nil());
  EXPECT_TRUE(isdummy(t));
  EXPECT_EQ(kivH_realasize(t), 0u);
  EXPECT_TRUE(pairs(t).empty());
  TaggedValue x = S("x");
  EXPECT_TRUE(isabstkey(kivH_get(t, &x)));
}

TEST_F(TableTest, EveryKeyTypeRoundTrips) {
  TableObj *t = newtable();
  std::string longtext(60, 'L');
  int dummy = 0;
  std::vector<TaggedValue> keys = {I(1),      I(-7),          I(KIV_MAXINTEGER), I(1LL << 40),
                                   F(0.5),    F(-1e300),      B(true),           B(false),
                                   S("name"), S(longtext),    T(),               T()};
  TaggedValue lud;
  setpvalue(&lud, &dummy);
  keys.push_back(lud);
  TaggedValue cf;
  setfvalue(&cf, [](kiv_Thread *) { return 0; });
  keys.push_back(cf);
  for (size_t i = 0; i < keys.size(); i++) set(t, keys[i], I((kiv_Integer)i + 100));
  for (size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(i);
    const TaggedValue *v = kivH_get(t, &keys[i]);
    ASSERT_TRUE(ttisinteger(v));
    EXPECT_EQ(ivalue(v), (kiv_Integer)i + 100);
  }
  EXPECT_EQ(pairs(t).size(), keys.size());
  // a different long string object with the same bytes is the same key,
  // and the long string's hash was computed once and kept
  TaggedValue other = S(longtext);
  ASSERT_NE(tsvalue(&other), tsvalue(&keys[9]));
  EXPECT_EQ(tsvalue(&keys[9])->extra, 1);
  const TaggedValue *v = kivH_getstr(t, tsvalue(&other));
  ASSERT_TRUE(ttisinteger(v));
  EXPECT_EQ(ivalue(v), 109);
  // short strings by identity through kivH_getshortstr
  TaggedValue name = S("name");
  EXPECT_EQ(ivalue(kivH_getshortstr(t, tsvalue(&name))), 108);
  TaggedValue absent = S("nam");
  EXPECT_TRUE(isabstkey(kivH_getshortstr(t, tsvalue(&absent))));
}

// ------------------------------------------------------------ sizes

TEST_F(TableTest, RehashChoosesArraySizeByCounting) {
  struct Case {
    const char *what;
    std::vector<kiv_Integer> keys;
    unsigned asize;  // real array size after the insertions
    unsigned hsize;  // hash nodes
    kiv_Unsigned border;
  } cases[] = {
      {"1..5", {1, 2, 3, 4, 5}, 8, 0, 5},
      {"1..8", {1, 2, 3, 4, 5, 6, 7, 8}, 8, 0, 8},
      {"1,2,3,5", {1, 2, 3, 5}, 4, 1, 3},
      {"1 and 2^40", {1, 1LL << 40}, 1, 1, 1},
      {"1..4 then 6..8", {1, 2, 3, 4, 6, 7, 8}, 8, 0, 8},
      {"sparse 1,10,20", {1, 10, 20}, 1, 2, 1},
      {"negative and zero", {0, -1, -2}, 0, 4, 0},
      {"1..3 then 100", {1, 2, 3, 100}, 4, 1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TableObj *t = newtable();
    for (kiv_Integer k : c.keys) seti(t, k, k * 10);
    EXPECT_EQ(kivH_realasize(t), c.asize);
    EXPECT_EQ(allocsizenode(t), c.hsize);
    for (kiv_Integer k : c.keys) EXPECT_EQ(geti(t, k), k * 10) << k;
    EXPECT_EQ(kivH_getn(t), c.border);
  }
}

TEST_F(TableTest, LengthOfFiveStoresTheHint) {
  TableObj *t = newtable();
  for (int k = 1; k <= 5; k++) seti(t, k, k);
  EXPECT_EQ(t->arrayLimit, 8u);
  EXPECT_TRUE(isrealasize(t));
  EXPECT_EQ(kivH_getn(t), 5u);
  EXPECT_EQ(t->arrayLimit, 5u); // the hint
  EXPECT_FALSE(isrealasize(t));
  EXPECT_EQ(kivH_realasize(t), 8u);
  TableObj *u = newtable();
  for (kiv_Integer k : {1, 2, 3, 5}) seti(u, k, k);
  EXPECT_EQ(kivH_getn(u), 3u);
  EXPECT_EQ(u->arrayLimit, 3u);
  EXPECT_FALSE(isrealasize(u));
  EXPECT_EQ(kivH_realasize(u), 4u);
  EXPECT_EQ(geti(u, 5), 5); // in the hash part
}

TEST_F(TableTest, PresizedTableFillsWithoutRehash) {
  TableObj *t = newtable();
  ASSERT_EQ(protect(L, [&] { kivH_resize(L, t, 4, 3); }), KIV_STATUS_OK);
  EXPECT_EQ(allocsizenode(t), 4u);
  TaggedValue *array = t->array;
  HashNode *node = t->node;
  for (int k = 1; k <= 4; k++) seti(t, k, k);
  for (const char *s : {"a", "b", "c", "d"}) set(t, S(s), I(1));
  EXPECT_EQ(t->array, array);
  EXPECT_EQ(t->node, node);
  set(t, S("e"), I(1)); // the fifth string key needs a rehash
  EXPECT_NE(t->node, node);
  EXPECT_EQ(allocsizenode(t), 8u);
  EXPECT_EQ(kivH_realasize(t), 4u);
  EXPECT_EQ(pairs(t).size(), 9u);
}

// A new table presized by a constructor or kiv_createtable gets both parts
// at once, every slot empty, and fills up to those sizes without a rehash.
TEST_F(TableTest, PresizingANewTable) {
  struct Case { unsigned asize, hsize, nodes; };
  for (Case c : {Case{0, 0, 0}, Case{3, 0, 0}, Case{0, 3, 4}, Case{5, 2, 2}, Case{300, 17, 32}}) {
    SCOPED_TRACE(std::to_string(c.asize) + " " + std::to_string(c.hsize));
    TableObj *t = newtable();
    ASSERT_EQ(protect(L, [&] { kivH_resize(L, t, c.asize, c.hsize); }), KIV_STATUS_OK);
    EXPECT_EQ(kivH_realasize(t), c.asize);
    EXPECT_TRUE(isrealasize(t));
    EXPECT_EQ(allocsizenode(t), c.nodes);
    EXPECT_EQ(t->array == nullptr, c.asize == 0);
    for (unsigned i = 0; i < c.asize; i++) EXPECT_TRUE(isempty(&t->array[i]));
    for (unsigned i = 0; i < c.nodes; i++) {
      EXPECT_TRUE(keyisnil(gnode(t, (int)i)));
      EXPECT_TRUE(isempty(gval(gnode(t, (int)i))));
    }
    EXPECT_EQ(kivH_getn(t), 0u);
    TaggedValue *array = t->array;
    HashNode *node = t->node;
    for (unsigned k = 1; k <= c.asize; k++) seti(t, k, k);
    for (unsigned k = 0; k < c.hsize; k++) set(t, S(std::string(1, 'k') + std::to_string(k)), I(k));
    EXPECT_EQ(t->array, array);
    EXPECT_EQ(t->node, node);
    EXPECT_EQ(kivH_getn(t), c.asize);
    EXPECT_EQ(pairs(t).size(), c.asize + c.hsize);
  }
}

// Presizing a new table when its array cannot be had: the hash part made
// first is freed again and the table stays empty and usable.
TEST_F(TableTest, PresizingANewTableFails) {
  for (size_t n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    TableObj *t = newtable();
    GlobalState *g = G(L);
    FailFrom ff{&alloc, n};
    g->allocFn = failFromAlloc;
    g->allocUd = &ff;
    int st = protect(L, [&] { kivH_resize(L, t, 4, 3); });
    g->allocFn = testAlloc;
    g->allocUd = &alloc;
    ASSERT_EQ(st, KIV_STATUS_ERRMEM);
    EXPECT_TRUE(isdummy(t));
    EXPECT_EQ(t->array, nullptr);
    EXPECT_EQ(kivH_realasize(t), 0u);
    seti(t, 1, 1);
    set(t, S("a"), I(2));
    EXPECT_EQ(pairs(t).size(), 2u);
  }
}

TEST_F(TableTest, ShrinkingArrayMovesTheVanishingSliceToTheHash) {
  TableObj *t = newtable();
  for (int k = 1; k <= 8; k++) seti(t, k, k * 10);
  for (int k = 3; k <= 7; k++) set(t, I(k), Nil());
  EXPECT_EQ(kivH_realasize(t), 8u); // clearing never shrinks by itself
  set(t, S("s"), I(1));             // rehash: keys 1, 2, 8 and "s"
  EXPECT_EQ(kivH_realasize(t), 2u);
  EXPECT_EQ(allocsizenode(t), 2u);
  EXPECT_EQ(geti(t, 1), 10);
  EXPECT_EQ(geti(t, 2), 20);
  EXPECT_EQ(geti(t, 8), 80);
  for (int k = 3; k <= 7; k++) EXPECT_TRUE(isempty(kivH_getint(t, k)));
  EXPECT_EQ(pairs(t).size(), 4u);
}

// A main position taken by a key of another chain: that key moves to a free
// node and the chains stay apart.  Integer keys in 8 nodes go to k mod 7.
TEST_F(TableTest, CollidingKeyOutOfItsMainPositionIsMoved) {
  TableObj *t = newtable();
  ASSERT_EQ(protect(L, [&] { kivH_resize(L, t, 0, 8); }), KIV_STATUS_OK);
  HashNode *lastfree = t->lastFree;
  for (kiv_Integer k : {7, 14, 21, 6}) {
    seti(t, k, k);
    EXPECT_LE(t->lastFree, lastfree) << "lastFree moves only downwards";
    lastfree = t->lastFree;
  }
  auto keyat = [&](int i) { return keyisinteger(gnode(t, i)) ? keyival(gnode(t, i)) : -1; };
  EXPECT_EQ(keyat(0), 7);  // main position 0
  EXPECT_EQ(keyat(7), 14); // first free node from the top
  EXPECT_EQ(keyat(6), 6);  // 21 was here (main position 0): moved away
  EXPECT_EQ(keyat(5), 21);
  EXPECT_EQ(t->lastFree, gnode(t, 5));
  auto chain = [&](int i) {
    std::vector<kiv_Integer> ks;
    for (HashNode *n = gnode(t, i);; n += gnext(n)) {
      ks.push_back(keyival(n));
      if (gnext(n) == 0) break;
    }
    return ks;
  };
  EXPECT_EQ(chain(0), (std::vector<kiv_Integer>{7, 21, 14}));
  EXPECT_EQ(chain(6), (std::vector<kiv_Integer>{6}));
  for (kiv_Integer k : {7, 14, 21, 6}) EXPECT_EQ(geti(t, k), k);
  EXPECT_TRUE(isabstkey(kivH_getint(t, 28)));
}

// ------------------------------------------------------------ borders

TEST_F(TableTest, Borders) {
  struct Case {
    const char *what;
    unsigned presizeArray, presizeHash;
    std::vector<kiv_Integer> keys;
    kiv_Unsigned border;
  } cases[] = {
      {"empty", 0, 0, {}, 0},
      {"array with trailing nils", 8, 0, {1, 2, 3}, 3},
      {"sequence in the hash part", 0, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
      {"full array continued in the hash", 4, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
      {"only hash, no 1", 0, 4, {2, 3}, 0},
      {"single element", 0, 0, {1}, 1},
      {"descending insertions", 0, 0, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TableObj *t = newtable();
    if (c.presizeArray || c.presizeHash) {
      ASSERT_EQ(protect(L, [&] { kivH_resize(L, t, c.presizeArray, c.presizeHash); }),
                KIV_STATUS_OK);
    }
    for (kiv_Integer k : c.keys) seti(t, k, k);
    if (c.presizeArray || c.presizeHash) {
      EXPECT_EQ(kivH_realasize(t), c.presizeArray);
    }
    EXPECT_EQ(kivH_getn(t), c.border);
    EXPECT_EQ(kivH_getn(t), c.border); // again, from the updated hint
  }
}

TEST_F(TableTest, HugeKeysBorder) {
  TableObj *t = newtable();
  seti(t, 1, 1);
  seti(t, 1LL << 40, 1);
  EXPECT_EQ(kivH_getn(t), 1u);
  TableObj *u = newtable(); // a long sequence in the hash reached by doubling
  ASSERT_EQ(protect(L, [&] { kivH_resize(L, u, 0, 128); }), KIV_STATUS_OK);
  for (int k = 1; k <= 100; k++) seti(u, k, k);
  EXPECT_EQ(kivH_getn(u), 100u);
  seti(u, KIV_MAXINTEGER, 1); // not contiguous: 100 is still a border
  EXPECT_EQ(kivH_getn(u), 100u);
}

// The hint below the real size: reads beyond it move it, and the length
// operator searches from it.
TEST_F(TableTest, LimitIsNotTheRealSize) {
  TableObj *t = newtable();
  for (int k = 1; k <= 5; k++) seti(t, k, k);
  ASSERT_EQ(kivH_getn(t), 5u);
  ASSERT_EQ(t->arrayLimit, 5u);
  // writes straight into the array (as a list constructor does) leave the
  // hint alone
  setivalue(&t->array[5], 6);
  setivalue(&t->array[6], 7);
  EXPECT_EQ(kivH_getn(t), 7u);
  EXPECT_EQ(t->arrayLimit, 7u);
  setivalue(&t->array[7], 8);
  EXPECT_EQ(kivH_getn(t), 8u);
  setempty(&t->array[7]);
  EXPECT_EQ(kivH_getn(t), 7u);
  setempty(&t->array[6]);
  setempty(&t->array[5]);
  EXPECT_EQ(kivH_getn(t), 5u);
  EXPECT_EQ(t->arrayLimit, 5u);
  setempty(&t->array[4]);
  setempty(&t->array[3]);
  EXPECT_EQ(kivH_getn(t), 3u);
  EXPECT_EQ(t->arrayLimit, 5u); // 3 is not above half of 8: not a hint
  EXPECT_EQ(kivH_realasize(t), 8u);
  // a read in the real array beyond the hint moves the hint to the key
  const TaggedValue *p = kivH_getint(t, 7);
  EXPECT_EQ(p, &t->array[6]);
  EXPECT_EQ(t->arrayLimit, 7u);
  EXPECT_FALSE(isrealasize(t));
  EXPECT_TRUE(isabstkey(kivH_getint(t, 9))); // beyond the real array
  EXPECT_EQ(t->arrayLimit, 7u);
  EXPECT_EQ(kivH_realasize(t), 8u);
  seti(t, 8, 8); // through the hint: stored in the array
  EXPECT_EQ(&t->array[7], kivH_getint(t, 8));
  EXPECT_TRUE(isdummy(t));
}

// ------------------------------------------------------------ traversal

TEST_F(TableTest, DeletingDuringTraversalVisitsEveryKeyOnce) {
  TableObj *t = newtable();
  std::vector<TaggedValue> keys;
  for (int k = 1; k <= 20; k++) keys.push_back(I(k));
  for (int k = 0; k < 30; k++) keys.push_back(T());
  for (int k = 0; k < 30; k++) keys.push_back(S("key" + std::to_string(k)));
  keys.push_back(F(2.5));
  keys.push_back(I(1000));
  for (size_t i = 0; i < keys.size(); i++) set(t, keys[i], I((kiv_Integer)i));

  std::set<kiv_Integer> seen;
  ptrdiff_t k = savestack(L, L->top.p);
  push(Nil());
  push(Nil());
  int steps = 0;
  for (;;) {
    int more = 0;
    ASSERT_EQ(protect(L, [&] { more = kivH_next(L, t, restorestack(L, k)); }), KIV_STATUS_OK);
    if (!more) break;
    TaggedValue *val = s2v(restorestack(L, k) + 1);
    ASSERT_TRUE(ttisinteger(val));
    EXPECT_TRUE(seen.insert(ivalue(val)).second) << "visited twice: " << ivalue(val);
    TaggedValue key;
    setobj(L, &key, s2v(restorestack(L, k)));
    TaggedValue nil = Nil();
    ASSERT_EQ(protect(L, [&] { kivH_set(L, t, &key, &nil); }), KIV_STATUS_OK);
    if (++steps % 10 == 0) kivC_fullgc(L, 0); // turns the cleared keys dead
  }
  L->top.p = restorestack(L, k);
  EXPECT_EQ(seen.size(), keys.size());
  EXPECT_TRUE(pairs(t).empty()); // nothing left
}

TEST_F(TableTest, AssigningExistingFieldsDuringTraversalKeepsOrder) {
  TableObj *t = newtable();
  for (int k = 1; k <= 6; k++) seti(t, k, k);
  for (const char *s : {"a", "b", "c", "d", "e"}) set(t, S(s), I(0));
  auto before = pairs(t);
  ptrdiff_t k = savestack(L, L->top.p);
  push(Nil());
  push(Nil());
  size_t n = 0;
  for (;;) {
    int more = 0;
    ASSERT_EQ(protect(L, [&] { more = kivH_next(L, t, restorestack(L, k)); }), KIV_STATUS_OK);
    if (!more) break;
    ASSERT_LT(n, before.size());
    EXPECT_EQ(keytext(s2v(restorestack(L, k))), before[n].first);
    TaggedValue key, v = I(99);
    setobj(L, &key, s2v(restorestack(L, k)));
    ASSERT_EQ(protect(L, [&] { kivH_set(L, t, &key, &v); }), KIV_STATUS_OK);
    n++;
  }
  L->top.p = restorestack(L, k);
  EXPECT_EQ(n, before.size());
  for (auto &p : pairs(t)) EXPECT_EQ(p.second, 99);
}

TEST_F(TableTest, NextWithAKeyNotInTheTable) {
  TableObj *t = newtable();
  seti(t, 1, 1);
  seti(t, 2, 2);
  set(t, S("a"), I(3));
  for (TaggedValue bad : {S("zzz"), I(100), I(0), F(0.5), T()}) {
    ptrdiff_t k = savestack(L, L->top.p);
    push(bad);
    push(Nil());
    EXPECT_EQ(error([&] { kivH_next(L, t, restorestack(L, k)); }), "invalid key to 'next'");
    L->top.p = restorestack(L, k);
  }
  // a float key with an integer value continues like the integer
  ptrdiff_t k = savestack(L, L->top.p);
  push(F(1.0));
  push(Nil());
  int more = 0;
  ASSERT_EQ(protect(L, [&] { more = kivH_next(L, t, restorestack(L, k)); }), KIV_STATUS_OK);
  ASSERT_EQ(more, 1);
  EXPECT_EQ(keytext(s2v(restorestack(L, k))), "i2");
  L->top.p = restorestack(L, k);
}

// ------------------------------------------------------------ model check

// Random stores, deletions, lengths and traversals compared with a plain
// map: every lookup agrees, every length is a border, and a traversal
// yields exactly the live entries.
TEST_F(TableTest, RandomOperationsMatchAReferenceModel) {
  std::vector<TaggedValue> pool;
  for (int k = -3; k <= 70; k++) pool.push_back(I(k));
  for (int k = 0; k < 8; k++) pool.push_back(F(k + 0.5));
  for (int k = 1; k <= 8; k++) pool.push_back(F(k)); // the same keys as integers
  for (kiv_Integer k : {1LL << 31, (1LL << 31) + 1, 1LL << 40, KIV_MAXINTEGER, KIV_MININTEGER})
    pool.push_back(I(k));
  for (int k = 0; k < 150; k++) pool.push_back(S(std::string("k").append(std::to_string(k))));
  pool.push_back(S(std::string(50, 'x')));
  pool.push_back(B(true));
  pool.push_back(B(false));
  auto norm = [](const TaggedValue &k) {
    if (ttisfloat(&k) && fltvalue(&k) == std::floor(fltvalue(&k)))
      return "i" + std::to_string((kiv_Integer)fltvalue(&k));
    return keytext(&k);
  };
  uint64_t seed = 12345;
  auto rnd = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    TableObj *t = newtable();
    std::map<std::string, kiv_Integer> model;
    for (int step = 0; step < 1500; step++) {
      const TaggedValue &k = pool[rnd(pool.size())];
      uint64_t op = rnd(100);
      if (op < 65) {
        kiv_Integer v = (kiv_Integer)step;
        set(t, k, I(v));
        model[norm(k)] = v;
      } else if (op < 90) {
        set(t, k, Nil());
        model.erase(norm(k));
      } else if (op < 97) {
        kiv_Unsigned b = kivH_getn(t);
        if (b > 0) {
          EXPECT_FALSE(isempty(kivH_getint(t, (kiv_Integer)b))) << b;
        }
        EXPECT_TRUE(isempty(kivH_getint(t, (kiv_Integer)b + 1))) << b;
      } else {
        kivC_fullgc(L, 0);
      }
      const TaggedValue *got = kivH_get(t, &k);
      auto it = model.find(norm(k));
      if (it == model.end())
        ASSERT_TRUE(isempty(got)) << norm(k);
      else
        ASSERT_TRUE(ttisinteger(got) && ivalue(got) == it->second) << norm(k);
    }
    std::map<std::string, kiv_Integer> seen;
    ptrdiff_t kslot = savestack(L, L->top.p);
    push(Nil());
    push(Nil());
    for (;;) {
      int more = 0;
      ASSERT_EQ(protect(L, [&] { more = kivH_next(L, t, restorestack(L, kslot)); }),
                KIV_STATUS_OK);
      if (!more) break;
      TaggedValue key;
      setobj(L, &key, s2v(restorestack(L, kslot)));
      EXPECT_TRUE(seen.emplace(norm(key), ivalue(s2v(restorestack(L, kslot) + 1))).second);
    }
    L->top.p = restorestack(L, kslot);
    EXPECT_EQ(seen, model);
    if (!isrealasize(t)) {
      EXPECT_GT(t->arrayLimit, kivH_realasize(t) / 2); // a hint stays above half
    }
  }
}

// ------------------------------------------------------------ memory errors

// The shapes whose next insertion rehashes: the array grows, the hash
// grows, or both are reallocated.
enum Shape { GROW_ARRAY, GROW_HASH, GROW_BOTH, SHRINK_ARRAY };

class ResizeFailure : public TableTest, public ::testing::WithParamInterface<Shape> {
 protected:
  // Builds the table; returns the key whose insertion rehashes.
  TaggedValue build(TableObj *t) {
    switch (GetParam()) {
      case GROW_ARRAY:
        for (int k = 1; k <= 4; k++) seti(t, k, k);
        return I(5);
      case GROW_HASH:
        for (int k = 0; k < 4; k++) set(t, S("s" + std::to_string(k)), I(k));
        return S("new");
      case GROW_BOTH:
        for (int k = 1; k <= 4; k++) seti(t, k, k);
        for (int k = 0; k < 4; k++) set(t, S("s" + std::to_string(k)), I(k));
        return I(5);
      case SHRINK_ARRAY:
        for (int k = 1; k <= 8; k++) seti(t, k, k);
        for (int k = 3; k <= 7; k++) set(t, I(k), Nil());
        return S("new");
    }
    return Nil();
  }
  void expectContents(TableObj *t, const std::vector<std::pair<std::string, kiv_Integer>> &want) {
    auto got = pairs(t);
    std::map<std::string, kiv_Integer> g(got.begin(), got.end()), w(want.begin(), want.end());
    EXPECT_EQ(g, w);
    EXPECT_EQ(got.size(), want.size());
  }
};

TEST_P(ResizeFailure, TableStaysUsableWhenEveryAllocationFails) {
  bool sawfailure = false;
  for (size_t n = 1; n < 10; n++) {
    SCOPED_TRACE(n);
    TableObj *t = newtable();
    TaggedValue key = build(t);
    auto before = pairs(t);
    unsigned asize = kivH_realasize(t), hsize = allocsizenode(t);
    TaggedValue *array = t->array;
    HashNode *node = t->node;
    GlobalState *g = G(L);
    FailFrom ff{&alloc, n};
    g->allocFn = failFromAlloc;
    g->allocUd = &ff;
    TaggedValue v = I(777);
    int st = protect(L, [&] { kivH_set(L, t, &key, &v); });
    g->allocFn = testAlloc;
    g->allocUd = &alloc;
    if (st == KIV_STATUS_OK) { // enough allocations went through
      before.emplace_back(keytext(&key), 777);
      expectContents(t, before);
      break;
    }
    ASSERT_EQ(st, KIV_STATUS_ERRMEM);
    sawfailure = true;
    EXPECT_EQ(kivH_realasize(t), asize);
    EXPECT_EQ(allocsizenode(t), hsize);
    EXPECT_EQ(t->array, array);
    EXPECT_EQ(t->node, node);
    EXPECT_TRUE(isabstkey(kivH_get(t, &key)) || isempty(kivH_get(t, &key)));
    expectContents(t, before);
    EXPECT_EQ(kivH_getn(t), GetParam() == GROW_HASH ? 0u : (GetParam() == SHRINK_ARRAY ? 8u : 4u));
    set(t, key, v); // works once memory is back
    before.emplace_back(keytext(&key), 777);
    expectContents(t, before);
  }
  EXPECT_TRUE(sawfailure);
}

// A single refused request: the emergency collection runs in the middle of
// the resize and the retry succeeds.
TEST_P(ResizeFailure, EmergencyCollectionDuringResize) {
  for (size_t n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    TableObj *t = newtable();
    TaggedValue key = build(t);
    auto want = pairs(t);
    want.emplace_back(keytext(&key), 777);
    alloc.failAt = alloc.requests + n;
    TaggedValue v = I(777);
    int st = protect(L, [&] { kivH_set(L, t, &key, &v); });
    alloc.failAt = 0;
    ASSERT_EQ(st, KIV_STATUS_OK);
    expectContents(t, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ResizeFailure,
                         ::testing::Values(GROW_ARRAY, GROW_HASH, GROW_BOTH, SHRINK_ARRAY));

TEST_F(TableTest, TableOverflow) {
  TableObj *t = newtable();
  EXPECT_EQ(error([&] { kivH_resize(L, t, 0, (1u << 30) + 1); }), "table overflow");
  EXPECT_TRUE(isdummy(t));
  seti(t, 1, 1);
  EXPECT_EQ(geti(t, 1), 1);
}

} // namespace
