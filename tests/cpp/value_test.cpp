// kiv::Value and its kinds: registry references (copies, moves, release),
// fields with metamethods, iteration, equality, and values of the wrong
// state.
#include "host.h"

namespace {

// Slots of the header's table of references.
size_t refslots(kiv_Thread *L) {
  // The references live in a registry table keyed by the address of refsKey. Its raw length grows
  // when a new slot is needed and stays put when a released one is taken again.
  kiv_rawgetp(L, KIV_REGISTRY_INDEX, &kiv::detail::refsKey);
  size_t n = static_cast<size_t>(kiv_rawlen(L, -1));
  // Pops the table, as the fixture demands an empty stack at the end of the test.
  kiv_pop(L, 1);
  return n;
}

TEST_F(HostTest, CopiesAreReferencesOfTheirOwn) {
  auto &s = state();
  kiv::Value a = s.new_table();
  a["k"] = 1;
  kiv::Value b = a; // a second reference to the same table
  // Equality compares the referenced objects, so two different reference numbers can still be
  // equal values.
  EXPECT_NE(a.ref(), b.ref());
  EXPECT_TRUE(a == b);
  b["k"] = 2;
  EXPECT_EQ(a["k"].as<int>(), 2);
  a.reset();
  EXPECT_TRUE(a.is_nil());
  EXPECT_EQ(b["k"].as<int>(), 2); // b still holds it
  kiv::Value c = std::move(b);
  EXPECT_TRUE(b.is_nil());
  // 0 marks a Value that holds no reference; the move handed b's own to c without taking another.
  EXPECT_EQ(b.ref(), 0);
  EXPECT_EQ(c["k"].as<int>(), 2);
  kiv::Value &same = c;
  // Releasing the old reference before taking the new one would lose the table here, as both are
  // the same.
  c = same; // self-assignment keeps the value
  EXPECT_EQ(c.type(), KIV_TYPE_TABLE);
  kiv::Value d;
  d = c;
  // Overwriting c gives up its reference alone; d took its own when it was assigned.
  c = kiv::Value();
  EXPECT_EQ(d["k"].as<int>(), 2);
}

TEST_F(HostTest, ReferencesAreGivenBack) {
  auto &s = state();
  kiv::Table t = s.new_table();
  // One round has 40 references live at once, 20 in vs and 20 in copies. moved takes one over from
  // vs instead of adding to them, and leaving the lambda releases them all.
  auto round = [&] {
    std::vector<kiv::Value> vs;
    for (int i = 0; i < 20; i++) vs.push_back(t);
    std::vector<kiv::Value> copies = vs;
    kiv::Value moved = std::move(vs.front());
    EXPECT_TRUE(moved == t);
    EXPECT_TRUE(vs.front().is_nil());
  };
  round();
  // Measured after a first round, which has already grown the table to what a round needs. Fifty
  // more rounds take some 2000 references, so a leak would show as growth.
  size_t slots = refslots(L());
  for (int i = 0; i < 50; i++) round();
  EXPECT_EQ(refslots(L()), slots); // released references are taken again
  // nil takes no reference at all
  kiv::Value nil = s.make(nullptr);
  EXPECT_EQ(nil.ref(), 0);
  // many at once: the table grows, and every value stays right
  std::vector<kiv::Value> many;
  // Numbers take a slot too, so a thousand live values need at least a thousand slots.
  for (int i = 0; i < 1000; i++) many.push_back(s.make(i));
  for (int i = 0; i < 1000; i++) ASSERT_EQ(many[static_cast<size_t>(i)].as<int>(), i);
  EXPECT_GE(refslots(L()), 1000u);
}

TEST_F(HostTest, AValueKeepsItsObjectAlive) {
  auto &s = state();
  s.run<void>("collected = false\n"
              "held = setmetatable({}, {__gc = function() collected = true end})");
  kiv::Value held = s["held"];
  // With the global cleared, the C++ Value is the only thing that still reaches the table, so the
  // first collection must spare it.
  s["held"] = nullptr;
  s.collect();
  EXPECT_FALSE(s["collected"].as<bool>());
  // This gives up the last reference, and the next collection may run the finalizer.
  held.reset();
  s.collect();
  EXPECT_TRUE(s["collected"].as<bool>());
}

TEST_F(HostTest, NestedFieldsAndIntegerKeys) {
  auto &s = state();
  s.run<void>("config = {window = {size = {640, 480}}, name = 'app'}");
  // Integer keys count from 1 as in Kiv, so [2] is the second element, 480.
  EXPECT_EQ(s["config"]["window"]["size"][2].as<int>(), 480);
  s["config"]["window"]["title"] = "hello";
  EXPECT_EQ(s.run<std::string>("return config.window.title"), "hello");
  kiv::Table size = s["config"]["window"]["size"];
  size[3] = 32;
  // size refers to the table inside config and not to a copy: the third element also shows when a
  // chunk asks for the length.
  EXPECT_EQ(size.length(), 3u);
  EXPECT_EQ(s.run<int>("return #config.window.size"), 3);
  // proxies of tables with metamethods
  s.run<void>("log = {}\n"
              "proxy = setmetatable({}, {\n"
              "  __index = function(_, k) return 'got ' .. tostring(k) end,\n"
              "  __newindex = function(_, k, v) log[#log + 1] = tostring(k) .. '=' .. tostring(v) end})");
  EXPECT_EQ(s["proxy"]["x"].as<std::string>(), "got x");
  EXPECT_EQ(s["proxy"][7].as<std::string>(), "got 7");
  // The proxy stays empty because __newindex only logs, so each write and read reaches a
  // metamethod. The log keeps the order of the writes.
  s["proxy"]["y"] = 5;
  s["proxy"][1] = true;
  EXPECT_EQ(s.run<std::string>("return table.concat(log, ' ')"), "y=5 1=true");
  // errors of indexing
  {
    // The missing field itself is just nil; looking up "deeper" in that nil is the error.
    kiv::Error e = thrown([&] { (void)s["config"]["nothing"]["deeper"].as<int>(); });
    EXPECT_EQ(std::string(e.what()), "attempt to index a nil value");
  }
  {
    kiv::Error e = thrown([&] { s["config"]["name"]["x"] = 1; });
    EXPECT_NE(std::string(e.what()).find("attempt to index a string value"), std::string::npos) << e.what();
  }
  {
    kiv::Error e = thrown([&] {
      // This Value was made without a state, yet indexing it must give the usual error instead of
      // using a null thread.
      kiv::Value none;
      none["k"] = 1;
    });
    EXPECT_STREQ(e.what(), "attempt to index a nil value");
  }
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, FieldsOfTemporariesHoldTheirTable) {
  auto &s = state();
  s.run<void>("t = {inner = {v = 3}}");
  kiv::Field f = s["t"]["inner"]["v"]; // every intermediate Value is a temporary
  s.collect();
  EXPECT_EQ(f.as<int>(), 3);
  kiv::Field g = f; // copies keep their own table
  // Assigning to a Field writes into its table and doesn't rebind f. g names the same slot and
  // reads it afresh, so it sees 4.
  f = 4;
  EXPECT_EQ(g.as<int>(), 4);
  EXPECT_EQ(s.run<int>("return t.inner.v"), 4);
}

TEST_F(HostTest, IterationVisitsEveryPair) {
  auto &s = state();
  kiv::Table t = s.run("return {10, 20, 30, x = 'a', y = 'b'}");
  int sum = 0;
  std::string keys;
  t.for_each([&](const kiv::Value &k, const kiv::Value &v) {
    if (k.type() == KIV_TYPE_NUMBER)
      sum += v.as<int>();
    else
      keys += k.as<std::string>();
  });
  EXPECT_EQ(sum, 60);
  // String keys come in no fixed order, so they are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, "xy");
  // an exception from the callback leaves the stack as it was
  EXPECT_THROW(t.for_each([](const kiv::Value &, const kiv::Value &) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(kiv_gettop(L()), 0);
  int n = 0;
  s.new_table().for_each([&](auto &&, auto &&) { n++; });
  EXPECT_EQ(n, 0);
}

TEST_F(HostTest, EqualityIsPrimitive) {
  auto &s = state();
  // __eq answers true to everything, so a comparison that asked it would call two different tables
  // equal.
  s.run<void>("mt = {__eq = function() return true end}\n"
              "a = setmetatable({}, mt); b = setmetatable({}, mt)");
  kiv::Value a = s["a"], b = s["b"], a2 = s["a"];
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b); // no __eq
  // An integer and a float are equal when their numeric values are.
  EXPECT_TRUE(s.make(1) == s.make(1.0));
  EXPECT_TRUE(s.make("x") == s.make(std::string("x")));
  // A Value with no state at all equals a nil that came from one.
  EXPECT_TRUE(kiv::Value() == s.make(nullptr));
  EXPECT_TRUE(s.make(1) != s.make(2));
}

TEST_F(HostTest, KindsCheckTheirType) {
  auto &s = state();
  EXPECT_NO_THROW({ kiv::Table t = s.new_table(); });
  // The type is checked on construction, so a Function or Table that exists did hold the right
  // type when it was made.
  EXPECT_STREQ(thrown([&] { kiv::Function f = s.make(3); }).what(), "function expected, got number");
  EXPECT_STREQ(thrown([&] { kiv::Table t = s["undefined"]; }).what(), "table expected, got nil");
  kiv::Function print = s["print"];
  EXPECT_EQ(print.type(), KIV_TYPE_FUNCTION);
}

TEST_F(HostTest, ADefaultValueIsNil) {
  kiv::Value v;
  EXPECT_TRUE(v.is_nil());
  EXPECT_EQ(v.type(), KIV_TYPE_NIL);
  EXPECT_STREQ(v.type_name(), "nil");
  EXPECT_FALSE(v.as<bool>());
  EXPECT_EQ(v.as<std::optional<int>>(), std::nullopt);
  EXPECT_TRUE(v.is<std::optional<std::string>>());
  EXPECT_FALSE(v.is<int>());
  EXPECT_STREQ(thrown([&] { (void)v.as<int>(); }).what(), "number expected, got nil");
  // A default Value has no thread to call on, so the error must come without touching one.
  EXPECT_STREQ(thrown([&] { v.call<void>(); }).what(), "attempt to call a nil value");
  // pushed anywhere, it is nil
  state()["v"] = v;
  EXPECT_TRUE(state()["v"].is_nil());
}

TEST_F(HostTest, ValuesStayInTheirState) {
  kiv::State other;
  kiv::Value mine = state().new_table();
  // A reference number means something only in the table of its own state; used in another it
  // would name an unrelated value or none.
  EXPECT_STREQ(thrown([&] { other["t"] = mine; }).what(), "value of another state");
  // Arguments of a call are checked like assigned values.
  EXPECT_STREQ(thrown([&] { other["print"].call<void>(mine); }).what(), "value of another state");
  // The fixture looks only at its own state's stack, so the other one is checked here.
  EXPECT_EQ(kiv_gettop(other.get()), 0);
  EXPECT_TRUE(other["t"].is_nil());
}

TEST_F(HostTest, ValuesFromTheStackOfACoroutine) {
  auto &s = state();
  // The new thread lies on L's stack until pop moves it into keep, which protects co from
  // collection while it is in use.
  kiv_Thread *co = kiv_newthread(L());
  kiv::Value keep = kiv::Value::pop(L()); // the thread
  kiv_pushstring(co, "from the coroutine");
  // at takes a reference and leaves the string where it is, so the coroutine's stack still has to
  // be popped.
  kiv::Value v = kiv::Value::at(co, -1);
  kiv_pop(co, 1);
  // From here nothing holds the coroutine, and co must not be used again.
  keep.reset();
  s.collect(); // the coroutine is gone; the value is not
  EXPECT_EQ(v.as<std::string>(), "from the coroutine");
  // The value is tied to the main thread and not to the one it was read from, so it stays usable
  // after that thread is collected.
  EXPECT_EQ(v.thread(), L());
}

} // namespace
