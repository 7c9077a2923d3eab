// Metamethods: event names and type names, the absence cache, lookup by
// value, operator dispatch with its argument order and error messages,
// order metamethods, and the relocation of variable arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "gc.h"
#include "state.h"
#include "string.h"
#include "table.h"
#include "tm.h"

namespace {

// The value holds nothing but the C pointer, no collectable object, so unlike the strings and
// tables made below it needs no stack slot to stay alive.
TaggedValue Fn(kiv_CFunc f) { TaggedValue v; setfvalue(&v, f); return v; }

// What the metamethods below saw: the type tag of each argument and its
// integer value when it has one.
struct Seen {
  // Parallel to ints: entry i of both describes argument i, counting from 0.
  std::vector<int> tags;
  // Holds -1 for an argument that is not an integer, so an integer argument of -1 can be told
  // apart by its tag alone.
  std::vector<kiv_Integer> ints;
};
// Shared by the recording metamethods and overwritten as a whole by each recorded call. A test has
// to read it before it triggers the next one; an operation that fails before reaching a metamethod
// leaves the previous contents in place.
Seen seen;

// Walks the running C function's frame, from the slot above the function up to the top. It has to
// run before a result is pushed, or the result would be taken for one more argument.
void record(kiv_Thread *L) {
  seen = Seen{};
  for (StkId p = L->frame->func.p + 1; p < L->top.p; p++) {
    seen.tags.push_back(ttypetag(s2v(p)));
    seen.ints.push_back(ttisinteger(s2v(p)) ? ivalue(s2v(p)) : -1);
  }
}
// Ends a metamethod: the value goes on top of the stack and the returned 1 is the C function's
// result count. The top is read from L here, so it is right even when the stack has just moved.
int pushresult(kiv_Thread *L, const TaggedValue &v) {
  setobj2s(L, L->top.p, &v);
  L->top.p++;
  return 1;
}
// Returns 1000 + number of arguments.
int countargs(kiv_Thread *L) {
  record(L);
  // Two operands give 1002, three arguments 1003, so the result shows both that this function ran
  // and how many arguments it was given.
  return pushresult(L, I(1000 + (kiv_Integer)seen.tags.size()));
}
// Returns 2000 (to tell it from countargs).
int other(kiv_Thread *L) {
  record(L);
  return pushresult(L, I(2000));
}
// Order metamethod: true when its first argument is a number.
int firstisnumber(kiv_Thread *L) {
  record(L);
  // novariant drops the integer/float distinction, so both kinds of number count. The answer
  // depends on the first argument alone, which makes a swapped operand order visible in the
  // result.
  return pushresult(L, B(!seen.tags.empty() && novariant(seen.tags[0]) == KIV_TYPE_NUMBER));
}
int returnsnil(kiv_Thread *L) {
  record(L);
  return pushresult(L, Nil());
}
int returnszero(kiv_Thread *L) {
  record(L);
  return pushresult(L, I(0));
}
// Grows the stack so that it moves before returning 55.
int growsstack(kiv_Thread *L) {
  // The request is far above the room reserved in SetUp, so the stack block has to be reallocated
  // while the caller is still waiting to store a result in it. This function records nothing in
  // seen.
  kivD_checkstack(L, 5000);
  return pushresult(L, I(55));
}

class TmTest : public StateTest {
 protected:
  // The base class has to run first, since L is used right after it. The reservation matters
  // because push below does not check for room.
  void SetUp() override {
    StateTest::SetUp();
    kivD_checkstack(L, 100);
  }
  // Also serves as the anchor for new objects: what lies below the top is reachable for the
  // collector. The values stay there until a test resets the top.
  void push(const TaggedValue &v) {
    setobj2s(L, L->top.p, &v);
    L->top.p++;
  }
  // The string is pushed before anything else is allocated, so a later collection cannot free it
  // while the test still holds the pointer.
  StringObj *str(const char *s) {
    StringObj *ts = kivS_new(L, s);
    TaggedValue v;
    setsvalue(L, &v, ts);
    push(v);
    return ts;
  }
  TaggedValue S(const char *s) {
    TaggedValue v;
    setsvalue(L, &v, str(s));
    return v;
  }
  // The table stays on the stack, which keeps it alive for as long as the top is not lowered below
  // it.
  TableObj *newtable() {
    TableObj *t = kivH_new(L);
    TaggedValue v;
    sethvalue(L, &v, t);
    push(v);
    return t;
  }
  // Wraps without pushing, so t must already be anchored, as newtable does.
  TaggedValue T(TableObj *t) { TaggedValue v; sethvalue(L, &v, t); return v; }
  // A table whose metatable has field name = value.
  TaggedValue withmeta(const char *name, const TaggedValue &value) {
    // The result and its metatable both stay on the stack. A collectable value passed in has to be
    // anchored by the caller, because the allocations here come before it is stored.
    TableObj *t = newtable();
    TableObj *mt = newtable();
    rawset(mt, S(name), value);
    t->metatable = mt;
    return T(t);
  }
  // The set by itself leaves the absence bits alone, and a new table starts with all of them set.
  // Without the invalidation, a field such as "__index" would be stored but fasttm would go on
  // reporting it as missing.
  void rawset(TableObj *t, TaggedValue k, TaggedValue v) {
    ASSERT_EQ(protect(L, [&] { kivH_set(L, t, &k, &v); }), KIV_STATUS_OK);
    invalidateTMcache(t);
  }
  // Runs fn; the runtime error's message, "" when it succeeded.
  template <class F_>
  std::string error(F_ &&fn) {
    // Kept as an offset, not a pointer, because fn may reallocate the stack.
    ptrdiff_t top = savestack(L, L->top.p);
    int st = protect(L, fn);
    std::string msg;
    // A runtime error leaves its message on top of the stack. It is copied into msg before the top
    // is lowered, since the string may be collected after that. Other failures come back as
    // "status N", so they cannot pass for success.
    if (st == KIV_STATUS_ERRRUN && ttisstring(s2v(L->top.p - 1)))
      msg = svalue(s2v(L->top.p - 1));
    else if (st != KIV_STATUS_OK)
      msg = "status " + std::to_string(st);
    // Drops the message and whatever else fn left. The slots below the saved top keep their
    // contents, so a result stored in one of them can still be read afterwards.
    L->top.p = restorestack(L, top);
    return msg;
  }
  // Runs a binary operator; its result (or -1 when not an integer).
  kiv_Integer binop(TaggedValue p1, TaggedValue p2, TMS ev) {
    // Offset of the result slot that the next push reserves. It is turned back into a pointer at
    // each use, because the metamethod call may move the stack.
    ptrdiff_t res = savestack(L, L->top.p);
    push(Nil());
    EXPECT_EQ(error([&] { kivT_trybinTM(L, &p1, &p2, restorestack(L, res), ev); }), "");
    TaggedValue *r = s2v(restorestack(L, res));
    // If the operator failed, the slot still holds the nil pushed above, so the result is -1 and
    // the expectation before has already reported the message.
    kiv_Integer out = ttisinteger(r) ? ivalue(r) : -1;
    L->top.p = restorestack(L, res);
    return out;
  }
};

TEST_F(TmTest, EventNamesAreInternedFixedAndInOrder) {
  static const char *const names[] = {
      "__index", "__newindex", "__gc",  "__mode", "__len", "__eq",     "__add",
      "__sub",   "__mul",      "__mod", "__pow",  "__div", "__idiv",   "__band",
      "__bor",   "__bxor",     "__shl", "__shr",  "__unm", "__bnot",   "__lt",
      "__le",    "__concat",   "__call", "__close"};
  // Ties the list to the enumeration: a new event without a name here stops the build instead of
  // leaving an event untested.
  static_assert(sizeof(names) / sizeof(names[0]) == EV_N);
  GlobalState *g = G(L);
  for (int e = 0; e < EV_N; e++) {
    SCOPED_TRACE(names[e]);
    StringObj *s = g->eventNames[e];
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tag, TAG_SHORT_STR);
    EXPECT_STREQ(getstr(s), names[e]);
    EXPECT_STREQ(kivT_eventname(e), names[e]);
    // Making the same text again returns the same pointer, which is what allows a metatable key to
    // be matched with an event name by address.
    EXPECT_EQ(kivS_new(L, names[e]), s); // the interned object
    bool fixed = false;
    // Objects on this list are kept apart from the ordinary ones and are not freed by a
    // collection. The names rely on that, as no stack slot holds them here.
    for (GCHeader *o = g->fixedGc; o != nullptr; o = o->gcNext) fixed |= (o == obj2gco(s));
    EXPECT_TRUE(fixed);
  }
  // An operator code can therefore be turned into its event by adding the distance from KIV_OP_ADD
  // to EV_ADD. This checks the last operator, so a code or event inserted in just one of the two
  // lists shows up here.
  EXPECT_EQ(EV_ADD + (KIV_OP_BNOT - KIV_OP_ADD), EV_BNOT); // follows the operator codes
  // A full collection would free the names if the list above did not protect them; the last event
  // is then read as a sample.
  kivC_fullgc(L, 0);
  EXPECT_STREQ(getstr(g->eventNames[EV_CLOSE]), "__close");
}

TEST_F(TmTest, TypeNames) {
  struct Case {
    int code;
    const char *name;
  } cases[] = {{KIV_TYPE_NONE, "no value"},       {KIV_TYPE_NIL, "nil"},
               {KIV_TYPE_BOOLEAN, "boolean"},     {KIV_TYPE_LIGHTUSERDATA, "userdata"},
               {KIV_TYPE_NUMBER, "number"},       {KIV_TYPE_STRING, "string"},
               {KIV_TYPE_TABLE, "table"},         {KIV_TYPE_FUNCTION, "function"},
               {KIV_TYPE_USERDATA, "userdata"},   {KIV_TYPE_THREAD, "thread"},
               {TYPE_UPVAL, "upvalue"},           {TYPE_PROTO, "proto"}};
  // The code is added to the failure text because two rows share the name "userdata" and the name
  // alone would not tell them apart.
  for (const Case &c : cases) EXPECT_STREQ(ttypename(c.code), c.name) << c.code;
}

TEST_F(TmTest, AbsenceCacheSetByAMissClearedByARawSet) {
  // The six events from "__index" to "__eq" are the ones with a bit in flags, hence the mask value
  // 0x3F. Later events such as "__add" have no bit and are not asked for through fasttm here.
  for (int e = EV_INDEX; e <= EV_EQ; e++) {
    SCOPED_TRACE(kivT_eventname(e));
    // A fresh metatable for each event, so bits and fields from the previous round cannot affect
    // the exact flag values checked below.
    TableObj *mt = newtable();
    EXPECT_EQ(mt->flags & maskflags, 0x3F); // a new table has no metamethod
    // The bit is already set, so this null comes from the cache and says nothing about the table's
    // contents.
    EXPECT_EQ(fasttm(L, mt, (TMS)e), nullptr);
    invalidateTMcache(mt);
    EXPECT_EQ(mt->flags & maskflags, 0);
    EXPECT_EQ(fasttm(L, mt, (TMS)e), nullptr); // a real miss ...
    // For "__len", event 4, the flags become 16 and the other five bits stay clear.
    EXPECT_EQ(mt->flags & maskflags, 1 << e);  // ... sets exactly its bit
    TaggedValue k, v = I(e + 10);
    // The event name is a fixed object, so this key needs no anchor on the stack.
    setsvalue(L, &k, G(L)->eventNames[e]);
    ASSERT_EQ(protect(L, [&] { kivH_set(L, mt, &k, &v); }), KIV_STATUS_OK);
    // The field is in the table by now, but kivH_set did not clear the bit left by the miss. Code
    // that stores through it must invalidate the cache itself, or the metamethod stays invisible.
    EXPECT_EQ(fasttm(L, mt, (TMS)e), nullptr); // the cache still answers
    invalidateTMcache(mt);                     // what raw sets by key do
    const TaggedValue *tm = fasttm(L, mt, (TMS)e);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(ivalue(tm), e + 10);
    EXPECT_EQ(mt->flags & maskflags, 0); // a hit sets nothing
    // A value without a metatable can be passed straight in; the null is answered as "no
    // metamethod".
    EXPECT_EQ(fasttm(L, nullptr, (TMS)e), nullptr);
  }
}

TEST_F(TmTest, GetTmByObjUsesOwnOrPerTypeMetatables) {
  TaggedValue t = withmeta("__add", I(5));
  const TaggedValue *tm = kivT_gettmbyobj(L, &t, EV_ADD);
  ASSERT_TRUE(ttisinteger(tm));
  EXPECT_EQ(ivalue(tm), 5);
  EXPECT_TRUE(ttisnil(kivT_gettmbyobj(L, &t, EV_SUB)));
  TaggedValue plain = T(newtable());
  // Without a metatable the result is the address of the state's shared nil, not a null pointer,
  // so callers can test its type without a null check.
  EXPECT_EQ(kivT_gettmbyobj(L, &plain, EV_ADD), &G(L)->nilValue);
  TaggedValue n = I(3), f = F(0.5), lud;
  int x;
  // Just the address is stored and x is never read through it; any pointer would do.
  setpvalue(&lud, &x);
  EXPECT_EQ(kivT_gettmbyobj(L, &n, EV_ADD), &G(L)->nilValue);
  TableObj *nummt = newtable();
  rawset(nummt, S("__add"), I(9));
  // Numbers have no metatable field of their own, so the lookup goes through this array, indexed
  // by the basic type. Integers and floats therefore share one entry.
  G(L)->typeMetatables[KIV_TYPE_NUMBER] = nummt;
  EXPECT_EQ(ivalue(kivT_gettmbyobj(L, &n, EV_ADD)), 9);
  EXPECT_EQ(ivalue(kivT_gettmbyobj(L, &f, EV_ADD)), 9);     // both number variants
  EXPECT_EQ(kivT_gettmbyobj(L, &lud, EV_ADD), &G(L)->nilValue); // its own type
  // The entry is global to the state, so it is taken out again once the lookups are done.
  G(L)->typeMetatables[KIV_TYPE_NUMBER] = nullptr;
}

// A "__name" field is used just when it holds a string. With 42 in it, or with a metatable that
// lacks it, the value is called by its basic type, "table".
TEST_F(TmTest, ObjTypeNameHonoursStringNamesOnly) {
  TaggedValue named = withmeta("__name", S("Point"));
  TaggedValue badname = withmeta("__name", I(42));
  TaggedValue nameless = withmeta("__index", I(1));
  TaggedValue plain = T(newtable());
  UserdataObj *u = kivS_newudata(L, 16, 0);
  TaggedValue ud;
  setuvalue(L, &ud, u);
  // Anchored before newtable below allocates, since nothing else refers to the userdata yet.
  push(ud);
  TableObj *umt = newtable();
  rawset(umt, S("__name"), S("FILE*"));
  // Full userdata carries its own metatable, so "FILE*" applies to this object alone; the light
  // userdata in the list keeps the plain type name.
  u->metatable = umt;
  int x;
  TaggedValue lud;
  setpvalue(&lud, &x);
  struct Case {
    TaggedValue v;
    const char *name;
  } cases[] = {{named, "Point"},   {badname, "table"}, {nameless, "table"}, {plain, "table"},
               {ud, "FILE*"},      {lud, "userdata"},  {I(1), "number"},    {Nil(), "nil"},
               {B(false), "boolean"}, {S("s"), "string"}, {Fn(countargs), "function"}};
  for (const Case &c : cases) EXPECT_STREQ(kivT_objtypename(L, &c.v), c.name);
}

// ------------------------------------------------------------ dispatch

TEST_F(TmTest, BinaryDispatchKeepsTheOperandOrder) {
  TaggedValue t = withmeta("__add", Fn(countargs));
  // 1 + t: the metamethod comes from the second operand, called with (1, t)
  EXPECT_EQ(binop(I(1), t, EV_ADD), 1002);
  // Stops the test here if the count is wrong, because the lines below index into the vector.
  ASSERT_EQ(seen.tags.size(), 2u);
  EXPECT_EQ(seen.tags[0], TAG_INT);
  EXPECT_EQ(seen.ints[0], 1);
  EXPECT_EQ(seen.tags[1], TAG_TABLE);
  EXPECT_EQ(binop(t, I(2), EV_ADD), 1002);
  EXPECT_EQ(seen.tags[0], TAG_TABLE);
  EXPECT_EQ(seen.ints[1], 2);
  // both operands have one: the first operand's wins
  TaggedValue u = withmeta("__add", Fn(other));
  // The different base results, 2000 and 1002, show which of the two metamethods was chosen;
  // swapping the operands swaps the result.
  EXPECT_EQ(binop(u, t, EV_ADD), 2000);
  EXPECT_EQ(binop(t, u, EV_ADD), 1002);
  // the first has a metatable without this event: the second's is used
  TaggedValue w = withmeta("__sub", Fn(other));
  EXPECT_EQ(binop(w, t, EV_ADD), 1002);
}

TEST_F(TmTest, FlippedAndImmediateOperands) {
  TaggedValue t = withmeta("__sub", Fn(countargs));
  ptrdiff_t res = savestack(L, L->top.p);
  // One result slot serves the three calls below; each call overwrites the result of the one
  // before.
  push(Nil());
  TaggedValue k = I(5);
  // the compiler swapped (5 - t) into (t, 5) with flip set
  ASSERT_EQ(error([&] { kivT_trybinassocTM(L, &t, &k, 1, restorestack(L, res), EV_SUB); }), "");
  EXPECT_EQ(seen.tags[0], TAG_INT);
  EXPECT_EQ(seen.ints[0], 5);
  EXPECT_EQ(seen.tags[1], TAG_TABLE);
  // Without the flip the operands go through as they are given, (t, 5).
  ASSERT_EQ(error([&] { kivT_trybinassocTM(L, &t, &k, 0, restorestack(L, res), EV_SUB); }), "");
  EXPECT_EQ(seen.tags[0], TAG_TABLE);
  EXPECT_EQ(seen.ints[1], 5);
  // The immediate operand arrives as a plain C integer and is made into an integer value for the
  // call. With flip set the metamethod sees (-3, t).
  ASSERT_EQ(error([&] { kivT_trybiniTM(L, &t, -3, 1, restorestack(L, res), EV_SUB); }), "");
  EXPECT_EQ(seen.ints[0], -3);
  EXPECT_EQ(ivalue(s2v(restorestack(L, res))), 1002);
}

TEST_F(TmTest, OperatorErrors) {
  TaggedValue t = T(newtable());
  TaggedValue point = withmeta("__name", S("Point"));
  TaggedValue badname = withmeta("__name", B(true));
  TaggedValue s = S("10");
  // Which message appears depends on the operands. For bitwise events, two numbers mean that one
  // has no integer form; otherwise the operand that is not a number is blamed, so 1.5 >> t names
  // the table and not the float. For arithmetic the second operand is blamed if the first is a
  // number, as in 1 * nil; otherwise the first is, as in "10" ^ t.
  struct Case {
    TMS ev;
    // Unary events pass their single operand twice, as the "__bnot" and "__unm" rows do.
    TaggedValue p1, p2;
    const char *msg;
  } cases[] = {
      {EV_BAND, F(1.5), I(1), "number has no integer representation"},
      {EV_BOR, I(1), F(2.5), "number has no integer representation"},
      {EV_BNOT, F(0.5), F(0.5), "number has no integer representation"},
      {EV_BAND, t, I(1), "attempt to perform bitwise operation on a table value"},
      {EV_SHL, I(1), t, "attempt to perform bitwise operation on a table value"},
      {EV_BXOR, s, I(1), "attempt to perform bitwise operation on a string value"},
      {EV_SHR, F(1.5), t, "attempt to perform bitwise operation on a table value"},
      {EV_ADD, t, I(1), "attempt to perform arithmetic on a table value"},
      {EV_MUL, I(1), Nil(), "attempt to perform arithmetic on a nil value"},
      {EV_UNM, t, t, "attempt to perform arithmetic on a table value"},
      {EV_POW, s, t, "attempt to perform arithmetic on a string value"},
      {EV_ADD, point, I(1), "attempt to perform arithmetic on a Point value"},
      {EV_ADD, badname, I(1), "attempt to perform arithmetic on a table value"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.msg);
    ptrdiff_t res = savestack(L, L->top.p);
    push(Nil());
    EXPECT_EQ(error([&] { kivT_trybinTM(L, &c.p1, &c.p2, restorestack(L, res), c.ev); }), c.msg);
    // error() has already dropped the message; this drops the result slot too, so each case starts
    // at the same height.
    L->top.p = restorestack(L, res);
  }
}

// Concatenation takes its operands from the two topmost slots and not through pointers, so each
// case has to push them in order. Strings and numbers can be concatenated, so the blame falls on
// the first operand that is neither: in 1 .. nil that is the nil.
TEST_F(TmTest, Concatenation) {
  TaggedValue t = T(newtable());
  struct Case {
    TaggedValue p1, p2;
    const char *msg;
  } cases[] = {
      {t, S("x"), "attempt to concatenate a table value"},
      {S("x"), t, "attempt to concatenate a table value"},
      {I(1), Nil(), "attempt to concatenate a nil value"},
      {B(true), I(1), "attempt to concatenate a boolean value"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.msg);
    ptrdiff_t base = savestack(L, L->top.p);
    push(c.p1);
    push(c.p2);
    EXPECT_EQ(error([&] { kivT_tryconcatTM(L); }), c.msg);
    L->top.p = restorestack(L, base);
  }
  TaggedValue m = withmeta("__concat", Fn(countargs));
  TaggedValue sa = S("a");
  ptrdiff_t base = savestack(L, L->top.p);
  push(sa);
  push(m);
  // error() puts the top back above both operands but leaves the slots as they are, so the result
  // can be read at base below.
  ASSERT_EQ(error([&] { kivT_tryconcatTM(L); }), "");
  EXPECT_EQ(seen.tags[0], TAG_SHORT_STR);
  EXPECT_EQ(seen.tags[1], TAG_TABLE);
  EXPECT_EQ(ivalue(s2v(restorestack(L, base))), 1002); // into the lower slot
  L->top.p = restorestack(L, base);
}

TEST_F(TmTest, OrderMetamethods) {
  TaggedValue lt = withmeta("__lt", Fn(firstisnumber));
  // Neither truth value, so a call that never assigned r would fail the first check.
  int r = -1;
  TaggedValue one = I(1);
  ASSERT_EQ(error([&] { r = kivT_callorderTM(L, &one, &lt, EV_LT); }), "");
  EXPECT_EQ(r, 1);
  // The same pair the other way round: the metamethod now gets the table first and answers false,
  // which shows that the operands are not reordered.
  ASSERT_EQ(error([&] { r = kivT_callorderTM(L, &lt, &one, EV_LT); }), "");
  EXPECT_EQ(r, 0);
  // "__le" does not fall back to "__lt"
  EXPECT_EQ(error([&] { kivT_callorderTM(L, &lt, &lt, EV_LE); }),
            "attempt to compare two table values");
  // constants: flip puts the constant first; isfloat makes it a float
  ASSERT_EQ(error([&] { r = kivT_callorderiTM(L, &lt, 7, 1, 0, EV_LT); }), "");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(seen.tags[0], TAG_INT);
  EXPECT_EQ(seen.ints[0], 7);
  ASSERT_EQ(error([&] { r = kivT_callorderiTM(L, &lt, 7, 1, 1, EV_LT); }), "");
  EXPECT_EQ(seen.tags[0], TAG_FLOAT);
  // Without the flip the constant comes second, so the call is (lt, 7) and the first argument is a
  // table: false.
  ASSERT_EQ(error([&] { r = kivT_callorderiTM(L, &lt, 7, 0, 0, EV_LT); }), "");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(seen.tags[1], TAG_INT);
  // the truth of the result: nil is false, 0 is true
  TaggedValue nilres = withmeta("__le", Fn(returnsnil));
  // In this language zero counts as true, so the result must be tested for nil or false and not
  // converted from its integer value.
  TaggedValue zerores = withmeta("__le", Fn(returnszero));
  ASSERT_EQ(error([&] { r = kivT_callorderTM(L, &nilres, &one, EV_LE); }), "");
  EXPECT_EQ(r, 0);
  ASSERT_EQ(error([&] { r = kivT_callorderTM(L, &zerores, &one, EV_LE); }), "");
  EXPECT_EQ(r, 1);
}

TEST_F(TmTest, OrderErrors) {
  TaggedValue t = T(newtable()), u = T(newtable());
  TaggedValue point = withmeta("__name", S("Point"));
  // The wording compares type names, not types. Point and t are both tables, yet the message is
  // "Point with table"; t and u share the name "table" and give "two table values".
  struct Case {
    TaggedValue p1, p2;
    TMS ev;
    const char *msg;
  } cases[] = {
      {t, I(1), EV_LT, "attempt to compare table with number"},
      {I(1), t, EV_LE, "attempt to compare number with table"},
      {t, u, EV_LT, "attempt to compare two table values"},
      {B(true), B(false), EV_LE, "attempt to compare two boolean values"},
      {point, t, EV_LT, "attempt to compare Point with table"},
      {S("a"), I(1), EV_LT, "attempt to compare string with number"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(error([&] { kivT_callorderTM(L, &c.p1, &c.p2, c.ev); }), c.msg);
  }
}

TEST_F(TmTest, CallTMPassesThreeArgumentsAndKeepsTheTop) {
  TaggedValue f = Fn(countargs), t = T(newtable()), k = S("k"), v = I(9);
  StkId top = L->top.p;
  // The function is passed in directly, so no metatable is looked up. There is no result slot in
  // this form of the call, so the integer that countargs returns is discarded.
  ASSERT_EQ(error([&] { kivT_callTM(L, &f, &t, &k, &v); }), "");
  EXPECT_EQ(L->top.p, top);
  ASSERT_EQ(seen.tags.size(), 3u);
  EXPECT_EQ(seen.tags[0], TAG_TABLE);
  EXPECT_EQ(seen.tags[1], TAG_SHORT_STR);
  // The stored value comes last, after the table and the key, which is the argument order of
  // "__newindex".
  EXPECT_EQ(seen.ints[2], 9);
}

// Grown blocks always move (a fresh block, then the old one freed).
void *movingAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  // New blocks, frees and shrinking requests go straight to testAlloc; just real growth of an
  // existing block is made to move.
  if (ptr == nullptr || nsize <= osize) return testAlloc(ud, ptr, osize, nsize);
  void *np = testAlloc(ud, nullptr, 0, nsize);
  // The old block is still intact here, as a failed reallocation must leave it, because it is
  // copied and freed only after the new one exists.
  if (np == nullptr) return nullptr;
  std::memcpy(np, ptr, osize);
  testAlloc(ud, ptr, osize, 0);
  return np;
}

// An ordinary reallocation may extend the block in place, and then a result pointer kept across
// the call would still work by luck. Forcing a move makes such a pointer wrong.
TEST_F(TmTest, CallTMResSurvivesAStackMove) {
  TaggedValue f = Fn(growsstack), one = I(1);
  ptrdiff_t res = savestack(L, L->top.p);
  push(Nil());
  // Kept for comparison only; after the call it points into a freed block and must not be read
  // through.
  StkId oldstack = L->stack.p;
  G(L)->allocFn = movingAlloc;
  // Called through protect directly, because error() would put the top back itself and the top
  // left by the call is checked below.
  int st = protect(L, [&] { kivT_callTMres(L, &f, &one, &one, restorestack(L, res)); });
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and would
  // otherwise leave the moving allocator installed.
  G(L)->allocFn = testAlloc;
  ASSERT_EQ(st, KIV_STATUS_OK);
  EXPECT_NE(L->stack.p, oldstack); // the stack did move
  // The result slot is again the last one in use: the function, its arguments and its own result
  // have been popped.
  EXPECT_EQ(savestack(L, L->top.p), res + (ptrdiff_t)sizeof(StackSlot));
  TaggedValue *r = s2v(restorestack(L, res));
  ASSERT_TRUE(ttisinteger(r));
  EXPECT_EQ(ivalue(r), 55);
}

// ------------------------------------------------------------ varargs

class VarargTest : public TmTest {
 protected:
  // Lays out a call: a function and nargs arguments 101, 102, ...; returns
  // a frame for it (not linked into the thread's frames).
  void layout(int nargs) {
    // proto.maxStackSize has to be set before this runs, because the frame's limit is computed
    // from it.
    func = L->top.p;
    push(Fn(countargs));
    for (int i = 1; i <= nargs; i++) push(I(100 + i));
    std::memset((void *)&ci, 0, sizeof(ci));
    ci.func.p = func;
    ci.top.p = func + 1 + proto.maxStackSize;
  }
  // A raw stack pointer, valid only while the stack does not move. The few slots used by these
  // tests fit in the room reserved by SetUp.
  StkId func = nullptr;
  CallFrame ci;
  // Zeroed apart from maxStackSize, which each test sets.
  FunctionProto proto{};
};

TEST_F(VarargTest, ExtraArgumentsStayBelowTheMovedFrame) {
  proto.maxStackSize = 4;
  layout(5); // 2 fixed parameters, 3 extra arguments
  StkId oldtop = ci.top.p;
  kivT_adjustvarargs(L, 2, &ci, &proto);
  EXPECT_EQ(ci.u.l.nExtraArgs, 3);
  // The frame moves up past the function and all five arguments, 1 + 5 = 6 slots. The extra
  // arguments 103 to 105 are not copied: they stay at func + 3 to func + 5, directly below the
  // moved function, where kivT_getvarargs finds them.
  EXPECT_EQ(ci.func.p, func + 6);
  EXPECT_EQ(ci.top.p, oldtop + 6);
  EXPECT_TRUE(ttislcf(s2v(ci.func.p)));
  EXPECT_EQ(ivalue(s2v(ci.func.p + 1)), 101); // fixed parameters copied up
  EXPECT_EQ(ivalue(s2v(ci.func.p + 2)), 102);
  // The values now live in the copies above; clearing the old slots keeps them from holding
  // objects alive for the rest of the call.
  EXPECT_TRUE(ttisnil(s2v(func + 1))); // and cleared below
  EXPECT_TRUE(ttisnil(s2v(func + 2)));
  // The function and two fixed parameters; the extra arguments are no longer between the frame's
  // base and the top.
  EXPECT_EQ(L->top.p, ci.func.p + 3);
  struct Case {
    int wanted;
    std::vector<kiv_Integer> got; // -1 for nil
  } cases[] = {{0, {}}, {1, {103}}, {3, {103, 104, 105}}, {5, {103, 104, 105, -1, -1}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wanted);
    StkId where = L->top.p;
    // Marks six slots, one more than the largest request of 5, so there is always a marked slot
    // just after the requested ones.
    for (int i = 0; i < 6; i++) setivalue(s2v(where + i), 7777);
    kivT_getvarargs(L, &ci, where, c.wanted);
    for (int i = 0; i < c.wanted; i++) {
      TaggedValue *v = s2v(where + i);
      // Requests beyond the three extra arguments are filled with nil: asking for 5 gives 103,
      // 104, 105, nil, nil.
      EXPECT_EQ(ttisnil(v) ? -1 : ivalue(v), c.got[i]) << i;
    }
    EXPECT_EQ(ivalue(s2v(where + c.wanted)), 7777); // nothing written beyond
    EXPECT_EQ(L->top.p, where);                     // top unchanged
  }
  StkId where = L->top.p;
  kivT_getvarargs(L, &ci, where, -1); // all of them, top after them
  EXPECT_EQ(L->top.p, where + 3);
  EXPECT_EQ(ivalue(s2v(where)), 103);
  EXPECT_EQ(ivalue(s2v(where + 2)), 105);
}

TEST_F(VarargTest, NoExtraArguments) {
  proto.maxStackSize = 3;
  layout(2); // the call filled the missing fixed parameters already
  kivT_adjustvarargs(L, 2, &ci, &proto);
  EXPECT_EQ(ci.u.l.nExtraArgs, 0);
  StkId where = L->top.p;
  kivT_getvarargs(L, &ci, where, 3);
  // With nothing to copy, all the requested slots must still be written, or the caller would read
  // leftovers as arguments.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(ttisnil(s2v(where + i)));
  kivT_getvarargs(L, &ci, where, -1);
  // Asking for all of them with none present adds no values, so the top stays where it was.
  EXPECT_EQ(L->top.p, where);
}

} // namespace

// ------------------------------------------------------------ from scripts

#include "chunk.h"

namespace {

TEST(TmScript, MetamethodsThroughTheInterpreter) {
  // The two rows that add a field later first read t.x or #t while the metamethod is missing. That
  // miss sets the absence bit, so the second read succeeds only if the assignment to mt clears it.
  struct Case {
    // Some operators are rewritten before they reach a metamethod: 2 > t is t < 2, so "__lt" gets
    // the table first and answers false, and t >= 1 is 1 <= t. Concatenation groups to the right:
    // 'b' .. t gives "stringtable" and then 'a' is joined to it. Negation passes its operand
    // twice, so rawequal is true.
    const char *src;
    // The chunk's results as text, joined by a comma and a space.
    const char *expected;
  } cases[] = {
      // the operands reach the metamethod in source order
      {"local t = setmetatable({}, {__add = function(a, b) return type(a) .. ',' .. type(b) end})\n"
       "return 1 + t, t + 1, t + t",
       "number,table, table,number, table,table"},
      {"local t = setmetatable({}, {__sub = function(a, b) return type(a) .. type(b) end})\n"
       "local x = 2 return 5 - t, t - 5, 2.5 - t, x - t",
       "numbertable, tablenumber, numbertable, numbertable"},
      {"local t = setmetatable({}, {__shl = function(a, b) return type(a) .. type(b) end,\n"
       "  __unm = function(a, b) return rawequal(a, b) end, __bnot = function(a) return 'bnot' end})\n"
       "return 1 << t, t << 1, -t, ~t",
       "numbertable, tablenumber, true, bnot"},
      {"local t = setmetatable({}, {__concat = function(a, b) return type(a) .. type(b) end})\n"
       "return 'x' .. t, t .. 1, 'a' .. 'b' .. t",
       "stringtable, tablenumber, astringtable"},
      // a field added to the metatable later is found (the cache is cleared)
      {"local mt = {} local t = setmetatable({}, mt) local a = t.x\n"
       "mt.__index = function(_, k) return k .. '!' end return a, t.x",
       "nil, x!"},
      {"local mt = {} local t = setmetatable({1, 2}, mt) local a = #t\n"
       "mt.__len = function() return 99 end return a, #t",
       "2, 99"},
      {"local log local t = setmetatable({}, {__newindex = function(t, k, v) log = k .. '=' .. v end})\n"
       "t.x = 5 return log, t.x",
       "x=5, nil"},
      // order metamethods, constants on either side
      {"local t = setmetatable({}, {__lt = function(a, b) return type(a) == 'number' end})\n"
       "return 1 < t, t < 1, 2 > t, 2.0 < t",
       "true, false, false, true"},
      {"local t = setmetatable({}, {__le = function() return nil end}) return t <= t, t >= 1",
       "false, false"},
      // varargs
      {"local function f(a, b, ...) local x, y, z = ... return select('#', ...), x, y, z end\n"
       "return f(1)",
       "0, nil, nil, nil"},
      {"local function f(a, b, ...) local x, y, z = ... return a, b, x, y, z end\n"
       "return f(1, 2, 3)",
       "1, 2, 3, nil, nil"},
      {"local function f(...) return ... end return f(1, nil, 3)", "1, nil, 3"},
      {"local function f(a, ...) local t = {...} return a, #t, t[1], t[2] end return f('a', 'b', 'c')",
       "a, 2, b, c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(chunk::runChunk(c.src, chunk::helpers), c.expected);
  }
}

TEST(TmScript, OperatorErrorsThroughTheInterpreter) {
  struct Case {
    const char *src;
    // Errors raised by the interpreter carry the position "chunk:1:". Arithmetic, bitwise and
    // concatenation errors on a wrong type also name the local variable at fault; comparison
    // errors do not. The last row shows that an error raised inside a metamethod comes out with
    // its own message, not replaced by an operator error.
    const char *expected;
  } cases[] = {
      {"local x = 1.5 return 1.5 & 1", "error: chunk:1: number has no integer representation"},
      {"local t = {} return t & 1",
       "error: chunk:1: attempt to perform bitwise operation on a table value (local 't')"},
      {"local t = {} return 1 + t",
       "error: chunk:1: attempt to perform arithmetic on a table value (local 't')"},
      {"local t = setmetatable({}, {__name = 42}) return t + 1",
       "error: chunk:1: attempt to perform arithmetic on a table value (local 't')"},
      {"local t = setmetatable({}, {__name = 'Point'}) return t * 2",
       "error: chunk:1: attempt to perform arithmetic on a Point value (local 't')"},
      {"local t = {} return 'x' .. t",
       "error: chunk:1: attempt to concatenate a table value (local 't')"},
      {"local t = {} return t < 1", "error: chunk:1: attempt to compare table with number"},
      {"local t = {} return 1 <= t", "error: chunk:1: attempt to compare number with table"},
      {"return {} < {}", "error: chunk:1: attempt to compare two table values"},
      {"local t = setmetatable({}, {__lt = function() return true end}) return t <= t",
       "error: chunk:1: attempt to compare two table values"},
      {"local t = setmetatable({}, {__add = function() error('inside') end}) return t + 1",
       "error: inside"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(chunk::runChunk(c.src, chunk::helpers), c.expected);
  }
}

} // namespace
