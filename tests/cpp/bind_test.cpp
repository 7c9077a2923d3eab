// C++ callables bound as Kiv functions: argument conversion and its errors,
// results, captures and their destruction, and errors in both directions
// (a C++ exception becomes a Kiv error; a Kiv error met inside a callable
// unwinds it as a C++ exception), with every destructor run.
#include <functional>
#include <new>

#include "host.h"

namespace {

int add(int a, int b) { return a + b; }
double half(double x) noexcept { return x / 2; }

struct Greeter {
  std::string greeting;
  std::string greet(const std::string &who) const { return greeting + ", " + who; }
};

TEST_F(HostTest, FreeFunctionsLambdasAndFunctionObjects) {
  auto &s = state();
  s.set_function("add", &add);
  s.set_function("half", half);
  std::string suffix(30, '!');
  s.set_function("shout", [suffix](std::string_view w) { return std::string(w) + suffix; });
  std::function<int(int)> sq = [](int x) { return x * x; };
  s.set_function("sq", sq);
  s["via_field"] = &add; // function pointers push as functions
  s["closure"] = [](int x) { return x + 100; }; // and so do closures
  EXPECT_EQ(s.run<int>("return add(2, 3)"), 5);
  EXPECT_EQ(s.run<double>("return half(5)"), 2.5);
  EXPECT_EQ(s.run<std::string>("return shout('hey')"), "hey" + suffix);
  EXPECT_EQ(s.run<int>("return sq(9)"), 81);
  EXPECT_EQ(s.run<int>("return via_field(1, 1) + closure(1)"), 103);
  // extra arguments are ignored, as by any C function
  EXPECT_EQ(s.run<int>("return add(1, 2, 'ignored')"), 3);
}

TEST_F(HostTest, MemberFunctionsTakeTheirObjectFirst) {
  auto &s = state();
  s.new_class<Greeter>("Greeter");
  s["g"] = Greeter{"hello"};
  s.set_function("greet", &Greeter::greet);
  EXPECT_EQ(s.run<std::string>("return greet(g, 'kiv')"), "hello, kiv");
  EXPECT_EQ(error("greet(1, 'kiv')"), "t:1: bad argument #1 to 'greet' (Greeter expected, got number)");
}

TEST_F(HostTest, ArgumentErrorsAreTheLibrarys) {
  auto &s = state();
  s.set_function("f", [](int, const std::string &, kiv::Table) {});
  EXPECT_EQ(error("f()"), "t:1: bad argument #1 to 'f' (number expected, got no value)");
  EXPECT_EQ(error("f(1)"), "t:1: bad argument #2 to 'f' (string expected, got no value)");
  EXPECT_EQ(error("f(1, 's', 2)"), "t:1: bad argument #3 to 'f' (table expected, got number)");
  EXPECT_EQ(error("f(1.5, 's', {})"), "t:1: bad argument #1 to 'f' (number has no integer representation)");
  EXPECT_EQ(error("f({}, 's', {})"), "t:1: bad argument #1 to 'f' (number expected, got table)");
  EXPECT_EQ(error("f(2^40, 's', {})"), "t:1: bad argument #1 to 'f' (value out of range)");
  EXPECT_EQ(error("local t = {f = f}; t:f(1, 's')"),
            "t:1: calling 'f' on bad self (number expected, got table)");
  EXPECT_EQ(error("f(1, io.stdout, {})"), "t:1: bad argument #2 to 'f' (string expected, got FILE*)");
  s.run<void>("f(1, 2, {})"); // a number is a string argument, as for the library
}

// The same bad arguments to a hand-written C function and to a bound one
// give the same messages.
int handwritten(kiv_Thread *L) {
  kiv_Integer a = kivL_checkinteger(L, 1);
  double b = kivL_checknumber(L, 2);
  size_t n;
  kivL_checklstring(L, 3, &n);
  kiv_pushnumber(L, static_cast<double>(a) + b + static_cast<double>(n));
  return 1;
}

TEST_F(HostTest, BoundAndHandWrittenChecksAgree) {
  auto &s = state();
  // the error message of a call, or its result
  auto outcome = [&](const char *call) {
    try {
      return std::to_string(s.run<double>(call, "=t"));
    } catch (const kiv::Error &e) {
      return std::string(e.what());
    }
  };
  const char *calls[] = {"return f()",           "return f(1)",          "return f(1, 2)",
                         "return f('x', 2, 's')", "return f(1.5, 2, 's')", "return f(1, {}, 's')",
                         "return f(1, 2, {})",    "return f(1, 2, nil)",   "return f('7', '8', 9)",
                         "return f(1, 2, 's')",   "return f(io.stdout, 2, 's')"};
  for (const char *call : calls) {
    kiv_pushcfunction(L(), handwritten);
    kiv_setglobal(L(), "f");
    std::string want = outcome(call);
    s.set_function("f", [](kiv_Integer a, double b, std::string_view c) {
      return static_cast<double>(a) + b + static_cast<double>(c.size());
    });
    EXPECT_EQ(outcome(call), want) << call;
  }
}

TEST_F(HostTest, OptionalsAndTheRunningThread) {
  auto &s = state();
  s.set_function("opt", [](std::optional<int> a, std::optional<std::string> b) {
    return std::to_string(a.value_or(-1)) + "/" + b.value_or("none");
  });
  EXPECT_EQ(s.run<std::string>("return opt()"), "-1/none");
  EXPECT_EQ(s.run<std::string>("return opt(nil, 'x')"), "-1/x");
  EXPECT_EQ(s.run<std::string>("return opt(3)"), "3/none");
  EXPECT_EQ(error("opt('z')"), "t:1: bad argument #1 to 'opt' (number expected, got string)");
  // a View parameter takes no argument: the indices after it stay right
  s.set_function("count", [](kiv::View v, int a, int b) {
    v["last"] = a * b;
    return kiv_gettop(v.get());
  });
  EXPECT_EQ(s.run<int>("return count(6, 7, 'extra')"), 3);
  EXPECT_EQ(s["last"].as<int>(), 42);
  EXPECT_EQ(error("count(6)"), "t:1: bad argument #2 to 'count' (number expected, got no value)");
}

TEST_F(HostTest, ResultsOfEveryShape) {
  auto &s = state();
  s.set_function("none", [] {});
  s.set_function("three", [] { return std::make_tuple(1, std::string("two"), 3.0); });
  s.set_function("pair", [] { return std::make_pair(true, nullptr); });
  s.set_function("maybe", [](bool b) { return b ? std::optional<int>(1) : std::nullopt; });
  s.set_function("table", [](kiv::View v) {
    kiv::Table t = v.new_table();
    t["k"] = "v";
    return t;
  });
  s.set_function("adder", [](kiv::View v, int n) {
    return v.function([n](int x) { return x + n; });
  });
  EXPECT_EQ(s.run<int>("return select('#', none())"), 0);
  EXPECT_EQ(s.run<std::string>("local a, b, c = three(); return a .. b .. c .. math.type(c)"),
            "1two3.0float");
  EXPECT_EQ(s.run<std::string>("local a, b = pair(); return tostring(a) .. tostring(b)"), "truenil");
  EXPECT_EQ(s.run<int>("return select('#', pair())"), 2);
  EXPECT_TRUE(s.run("return maybe(false)").is_nil());
  EXPECT_EQ(s.run<int>("return maybe(true)"), 1);
  EXPECT_EQ(s.run<std::string>("return table().k"), "v");
  EXPECT_EQ(s.run<int>("local add5 = adder(5); return add5(10)"), 15);
}

TEST_F(HostTest, CapturesAreDestroyedByTheCollector) {
  auto &s = state();
  {
    Tracked t(1);
    s.set_function("keep", [t](int x) { return t.id + x; });
  }
  EXPECT_EQ(Tracked::alive(), 1); // the copy inside the function
  EXPECT_EQ(s.run<int>("return keep(1)"), 2);
  s["keep"] = nullptr;
  s.collect();
  EXPECT_EQ(Tracked::alive(), 0);
  // a function still reachable at close is destroyed by kiv_close
  s.set_function("late", [t = Tracked(2)] { return t.id; });
  EXPECT_EQ(Tracked::alive(), 1);
}

TEST_F(HostTest, CppExceptionsBecomeKivErrors) {
  auto &s = state();
  s.set_function("fails", [](std::string what) -> int { throw std::runtime_error(what); });
  s.set_function("kivfails", [] { throw kiv::Error("made in C++"); });
  s.set_function("oom", [] { throw std::bad_alloc(); });
  s.set_function("odd", [] { throw 42; });
  EXPECT_EQ(error("fails('disk full')"), "t:1: disk full");
  EXPECT_EQ(error("\n\nkivfails()"), "t:3: made in C++");
  // caught by scripts like any error
  // called by pcall, a C function, the position is empty, as kivL_error makes it
  EXPECT_EQ(s.run<std::string>("local ok, m = pcall(fails, 'x'); return tostring(ok) .. ' ' .. m"),
            "false x");
  EXPECT_EQ(s.run<std::string>("return select(2, pcall(kivfails))"), "made in C++");
  // a memory error keeps its status
  {
    kiv::Error e = thrown([&] { s["oom"].call<void>(); });
    EXPECT_EQ(e.status(), KIV_STATUS_ERRMEM);
    EXPECT_STREQ(e.what(), "not enough memory");
  }
  EXPECT_EQ(s.run<std::string>("return select(2, pcall(odd))"), "C++ exception");
  EXPECT_EQ(s.run<int>("return 1 + 1"), 2); // the state goes on
}

// An exception that counts itself: raising before it is destroyed would
// leave it alive.
struct TrackedError : std::runtime_error {
  Tracked t;
  explicit TrackedError(const std::string &m) : std::runtime_error(m) {}
};

TEST_F(HostTest, DestructorsRunWhenACallableThrows) {
  auto &s = state();
  s.new_class<Tracked>("Tracked");
  s.set_function("throws", [](Tracked byvalue, const std::string &msg) {
    Tracked local(byvalue.id + 1);
    std::vector<Tracked> many(3);
    throw TrackedError(msg + std::to_string(local.id));
  });
  s["obj"] = Tracked(5);
  int before = Tracked::alive();
  EXPECT_EQ(error("throws(obj, 'lost ')"), "t:1: lost 6");
  EXPECT_EQ(Tracked::alive(), before);
}

// A raw raising call from a callable that holds nothing with a destructor
// leaves it by the library's own mechanism: a jump, or the library's C++
// exception, which the trampoline must let through (found by its probe of
// the mechanism) rather than turn into "C++ exception".
TEST_F(HostTest, RawErrorsLeaveCallablesWithNothingToDestroy) {
  auto &s = state();
  s.set_function("raw", [](kiv::View v, int n) -> int {
    if (n > 0) kivL_error(v.get(), "raw error %d", n);
    return 0;
  });
  EXPECT_EQ(error("raw(1)"), "t:1: raw error 1");
  EXPECT_EQ(s.run<std::string>("return select(2, pcall(raw, 2))"), "raw error 2");
  EXPECT_EQ(s.run<int>("return raw(0)"), 0);
}

TEST_F(HostTest, KivErrorsUnwindCallablesAsExceptions) {
  auto &s = state();
  int unwound = 0;
  s.set_function("call", [&unwound](kiv::Function f) {
    struct Sentinel {
      int &n;
      ~Sentinel() { n++; }
    } sentinel{unwound};
    Tracked local(1);
    f.call<void>(); // fails: Error through this frame
    return 0;
  });
  // the script's pcall sees the original error value, not a copy of its text
  EXPECT_EQ(s.run<std::string>("local e = {}\n"
                               "local ok, got = pcall(call, function() error(e) end)\n"
                               "return tostring(ok) .. ' ' .. tostring(got == e)"),
            "false true");
  EXPECT_EQ(unwound, 1);
  EXPECT_EQ(Tracked::alive(), 0);
  // a message keeps its own position, without a second one
  EXPECT_EQ(s.run<std::string>("return select(2, pcall(call, function() error('inner') end))", "=t"),
            "t:1: inner");
  EXPECT_EQ(unwound, 2);
  EXPECT_EQ(error("call(function() local x = nil; return x.y end)"),
            "t:1: attempt to index a nil value (local 'x')");
}

TEST_F(HostTest, ErrorsCrossManyLevelsOfBothLanguages) {
  auto &s = state();
  s.set_function("down", [](kiv::View, int n, kiv::Function next) {
    Tracked t(n);
    if (n == 0) throw std::runtime_error("bottom");
    return next.call<int>(n - 1, next) + t.id;
  });
  s.run<void>("function relay(n, self) return down(n, self) end", "=relay");
  kiv::Function relay = s["relay"];
  {
    kiv::Error e = thrown([&] { relay.call<int>(6, relay); });
    EXPECT_STREQ(e.what(), "relay:1: bottom");
    EXPECT_NE(e.traceback().find("in function 'down'"), std::string::npos) << e.traceback();
    EXPECT_NE(e.traceback().find("in function 'relay'"), std::string::npos) << e.traceback();
  }
  EXPECT_EQ(Tracked::alive(), 0);
  EXPECT_EQ(kiv_gettop(L()), 0);
  s.set_function("down", [](int n, kiv::Function next) -> int {
    Tracked t(n);
    return n == 0 ? 100 : next.call<int>(n - 1, next) + 1;
  });
  EXPECT_EQ(relay.call<int>(6, relay), 106);
}

TEST_F(HostTest, RecursionThroughBothLanguagesStopsAtTheCCallLimit) {
  auto &s = state();
  int depth = 0;
  s.set_function("dive", [&depth](kiv::Function self) {
    Tracked t(++depth);
    return self.call<int>(self) + 1; // never returns: the limit is reached
  });
  {
    kiv::Error e = thrown([&] { s["dive"].call<void>(s["dive"]); });
    EXPECT_NE(std::string(e.what()).find("stack overflow"), std::string::npos) << e.what();
  }
  EXPECT_GT(depth, 20);
  EXPECT_EQ(Tracked::alive(), 0);
  EXPECT_EQ(kiv_gettop(L()), 0);
  EXPECT_EQ(s.run<int>("return 2 + 2"), 4);
}

TEST_F(HostTest, CallsFromCppConvertArgumentsAndResults) {
  auto &s = state();
  s.run<void>("function describe(...)\n"
              "  local out = {}\n"
              "  for i = 1, select('#', ...) do out[i] = type((select(i, ...))) end\n"
              "  return table.concat(out, ','), select('#', ...)\n"
              "end");
  kiv::Table t = s.new_table();
  auto [types, n] = s["describe"].call<std::tuple<std::string, int>>(
      1, 2.5, "s", std::string("t"), true, nullptr, t, &add, [](int x) { return x; },
      std::optional<int>());
  EXPECT_EQ(types, "number,number,string,string,boolean,nil,table,function,function,nil");
  EXPECT_EQ(n, 10);
  // calling what is not callable
  EXPECT_STREQ(thrown([&] { s["nothing"].call<void>(); }).what(), "attempt to call a nil value");
  EXPECT_STREQ(thrown([&] { kiv::Value(s.make(3)).call<void>(); }).what(), "attempt to call a number value");
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, BoundCallablesCannotYield) {
  auto &s = state();
  s.set_function("yields", [](kiv::Function f) { f.call<void>(); });
  EXPECT_EQ(s.run<std::string>("local co = coroutine.wrap(function() yields(coroutine.yield) end)\n"
                               "return select(2, pcall(co))"),
            "attempt to yield from outside a coroutine");
  // but they run inside coroutines, and call back into Kiv from there
  s.set_function("twice", [](kiv::Function f, int x) { return f.call<int>(x) * 2; });
  EXPECT_EQ(s.run<int>("local co = coroutine.wrap(function(a)\n"
                       "  local b = coroutine.yield(twice(function(x) return x + 1 end, a))\n"
                       "  return twice(function(x) return x * 10 end, b)\n"
                       "end)\n"
                       "return co(1) + co(3)"),
            64);
}

} // namespace
