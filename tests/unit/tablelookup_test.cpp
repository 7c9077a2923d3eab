// Table lookups: the slot family (for stores: the writable value, or null
// when the key is absent) and the get family (for reads: the same value, or
// the absent key) must agree for every kind of key and for both parts of a
// table, and a present key with an empty value is held by both.  The
// interpreter's and the API's store fast paths write through slots; their
// slow path inserts a key only when the slot was null.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "state.h"
#include "string.h"
#include "table.h"

namespace {

class TableLookup : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    kivD_checkstack(L, 50);
  }
  TaggedValue push(TaggedValue v) { /* reachable for the collector */
    setobj2s(L, L->top.p, &v);
    L->top.p++;
    return v;
  }
  TaggedValue S(const std::string &s) {
    TaggedValue v;
    setsvalue(L, &v, kivS_newlstr(L, s.data(), s.size()));
    return push(v);
  }
  void set(TableObj *t, TaggedValue k, TaggedValue v) {
    ASSERT_EQ(protect(L, [&] { kivH_set(L, t, &k, &v); }), KIV_STATUS_OK);
  }
  // A table with 4 array slots (keys 1, 2 set; 3, 4 empty) and a hash part
  // holding an integer key, a float key, short and long strings and true.
  TableObj *sample() {
    TableObj *t = kivH_new(L);
    TaggedValue tv;
    sethvalue(L, &tv, t);
    push(tv);
    EXPECT_EQ(protect(L, [&] { kivH_resize(L, t, 4, 8); }), KIV_STATUS_OK);
    set(t, I(1), I(10));
    set(t, I(2), I(20));
    set(t, I(100), I(30));
    set(t, F(0.5), I(40));
    set(t, S("name"), I(50));
    set(t, S(std::string(60, 'L')), I(60));
    TaggedValue yes;
    setbtvalue(&yes);
    set(t, yes, I(70));
    return t;
  }
};

TEST_F(TableLookup, SlotAndGetAgreeForEveryKindOfKey) {
  TableObj *t = sample();
  ASSERT_EQ(t->arrayLimit, 4u);
  TaggedValue no, nil;
  setbfvalue(&no);
  setnilvalue(&nil);
  struct Case {
    const char *what;
    TaggedValue key;
    kiv_Integer want; /* 0: absent (-1: present with an empty value) */
  };
  std::vector<Case> cases = {
      {"array key", I(2), 20},
      {"empty array slot", I(3), -1},
      {"float key of an array slot", F(1.0), 10},
      {"hash integer", I(100), 30},
      {"absent integer", I(101), 0},
      {"zero", I(0), 0},
      {"negative", I(-5), 0},
      {"float", F(0.5), 40},
      {"absent float", F(0.25), 0},
      {"short string", S("name"), 50},
      {"absent short string", S("nam"), 0},
      {"long string, another object", S(std::string(60, 'L')), 60},
      {"absent long string", S(std::string(60, 'M')), 0},
      {"true", TaggedValue{}, 70},
      {"false", no, 0},
      {"nil", nil, 0},
  };
  setbtvalue(&cases[13].key);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    TaggedValue *s = kivH_slot(t, &c.key);
    const TaggedValue *g = kivH_get(t, &c.key);
    if (c.want == 0) {
      EXPECT_EQ(s, nullptr);
      EXPECT_TRUE(isabstkey(g));
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(g, s);
      if (c.want < 0) EXPECT_TRUE(isempty(s) && !isabstkey(s));
      else EXPECT_EQ(ivalue(s), c.want);
    }
    // the specialised lookups find the same value
    const TaggedValue *want = c.want == 0 ? nullptr : s;
    if (ttisinteger(&c.key)) {
      EXPECT_EQ(kivH_intslot(t, ivalue(&c.key)), want);
      EXPECT_EQ(kivH_getint(t, ivalue(&c.key)), c.want == 0 ? absentkey : s);
    }
    if (ttisstring(&c.key)) {
      EXPECT_EQ(kivH_strslot(t, tsvalue(&c.key)), want);
      EXPECT_EQ(kivH_getstr(t, tsvalue(&c.key)), c.want == 0 ? absentkey : s);
    }
    if (ttisshrstring(&c.key)) {
      EXPECT_EQ(kivH_shortstrslot(t, tsvalue(&c.key)), want);
      EXPECT_EQ(kivH_getshortstr(t, tsvalue(&c.key)), c.want == 0 ? absentkey : s);
    }
  }
}

TEST_F(TableLookup, StoresGoThroughTheSlotOrInsertWhenItIsNull) {
  TableObj *t = sample();
  // a hash key whose value became empty keeps its node: the store reuses it
  TaggedValue name = S("name");
  TaggedValue nil;
  setnilvalue(&nil);
  set(t, name, nil);
  TaggedValue *s = kivH_shortstrslot(t, tsvalue(&name));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(isempty(s));
  TaggedValue v = I(51);
  ASSERT_EQ(protect(L, [&] { kivH_finishset(L, t, &name, s, &v); }), KIV_STATUS_OK);
  EXPECT_EQ(kivH_shortstrslot(t, tsvalue(&name)), s);
  EXPECT_EQ(ivalue(kivH_getshortstr(t, tsvalue(&name))), 51);
  // an empty array slot, written in place
  TaggedValue *three = kivH_intslot(t, 3);
  ASSERT_EQ(three, &t->array[2]);
  TaggedValue k3 = I(3);
  setivalue(&v, 31);
  ASSERT_EQ(protect(L, [&] { kivH_finishset(L, t, &k3, three, &v); }), KIV_STATUS_OK);
  EXPECT_EQ(ivalue(kivH_getint(t, 3)), 31);
  // an absent key: null slot, inserted
  TaggedValue fresh = S("fresh");
  ASSERT_EQ(kivH_slot(t, &fresh), nullptr);
  setivalue(&v, 80);
  ASSERT_EQ(protect(L, [&] { kivH_finishset(L, t, &fresh, nullptr, &v); }), KIV_STATUS_OK);
  TaggedValue *got = kivH_slot(t, &fresh);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(ivalue(got), 80);
  // a write through a slot is what the readers see
  setivalue(got, 81);
  EXPECT_EQ(ivalue(kivH_get(t, &fresh)), 81);
}

}  // namespace
