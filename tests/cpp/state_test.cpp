// kiv::State and kiv::View: ownership, the libraries, globals, loading and
// running chunks, and the errors of each as kiv::Error.
#include <cstdio>
#include <fstream>

#include "host.h"

namespace {

// The tests follow a state from construction through moves, release and close, then use one to set
// globals, load and run chunks and files, and turn their failures into kiv::Error. Those about
// ownership and libraries build their own states; the rest take the fixture's, whose teardown
// checks the stack and the memory. Counter holds a Tracked object, so the number of live copies
// shows when a state has really been closed. Error messages and tracebacks are compared as a host
// would see them, after the stack has been unwound.
struct Counter {
  Tracked t{0};
};

TEST(State, MovesOwnershipAndClosesOnce) {
  Tracked::reset();
  {
    kiv::State a;
    a.new_class<Counter>("Counter");
    a["c"] = Counter{};
    // The temporary Counter is gone at the end of its statement, so the one left alive is the
    // object held by the state.
    EXPECT_EQ(Tracked::alive(), 1);
    kiv::State b(std::move(a));
    // A moved-from state holds no thread, so its destructor has nothing to close a second time.
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b["c"].type(), KIV_TYPE_USERDATA);
    kiv::State c(kiv::Libs::none);
    c = std::move(b); // closes c's own state, takes b's
    EXPECT_EQ(b.get(), nullptr);
    // Still one: the assignment closed the empty state that c had, and the one with the object
    // lives on in c.
    EXPECT_EQ(Tracked::alive(), 1);
    c.close(); // the finalizer destroys the object
    // After an explicit close the handle is null, and the end of the scope does nothing more.
    EXPECT_EQ(c.get(), nullptr);
    EXPECT_EQ(Tracked::alive(), 0);
  }
  // Checked after the three handles are destroyed: a second destruction of the object would push
  // gone past made.
  EXPECT_EQ(Tracked::made, Tracked::gone);
}

TEST(State, ReleaseHandsTheThreadOver) {
  kiv::State s;
  s["x"] = 7;
  // From here the caller owns the thread and must close it, as the last line does; s will not.
  kiv_Thread *L = s.release();
  EXPECT_EQ(s.get(), nullptr);
  kiv_getglobal(L, "x");
  EXPECT_EQ(kiv_tointeger(L, -1), 7);
  kiv_close(L);
}

TEST(State, OpensTheStandardLibrariesOrNone) {
  kiv::State full;
  EXPECT_EQ(full["string"].type(), KIV_TYPE_TABLE);
  EXPECT_EQ(full.run<std::string>("return string.rep('ab', 3)"), "ababab");
  kiv::State bare(kiv::Libs::none);
  // Without libraries even the basic functions such as print are missing, so chunks have just the
  // language itself.
  EXPECT_TRUE(bare["string"].is_nil());
  EXPECT_TRUE(bare["print"].is_nil());
}

TEST_F(HostTest, GlobalsAreReadAndWritten) {
  auto &s = state();
  s["n"] = 42;
  s["f"] = 2.5;
  s["b"] = true;
  // Length 3 keeps the zero byte in the middle, and #str below confirms that Kiv sees three bytes.
  s["str"] = std::string("a\0b", 3);
  s["sv"] = std::string_view("view");
  s["lit"] = "literal";
  EXPECT_EQ(s["n"].as<int>(), 42);
  EXPECT_EQ(s["f"].as<double>(), 2.5);
  EXPECT_TRUE(s["b"].as<bool>());
  EXPECT_EQ(s["str"].as<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ(s.run<std::string>("return sv .. lit"), "viewliteral");
  EXPECT_EQ(s.run<int>("return #str"), 3);
  // implicit conversions of a Field
  int n = s["n"];
  std::string str = s["sv"];
  EXPECT_EQ(n, 42);
  EXPECT_EQ(str, "view");
  // Assigning nullptr stores nil, which removes the global.
  s["n"] = nullptr;
  EXPECT_TRUE(s["n"].is_nil());
  EXPECT_EQ(s.run<std::string>("return type(n)"), "nil");
}

TEST_F(HostTest, GlobalsGoThroughTheMetamethodsOfTheGlobalTable) {
  auto &s = state();
  // __newindex must store with rawset, because a plain assignment to the absent key would call it
  // again. It doubles the value, so 21 is stored as 42 and shows that the C++ assignment went
  // through it.
  s.run<void>("setmetatable(_G, {__index = function(_, k) return 'no ' .. k end,"
              "  __newindex = function(t, k, v) rawset(t, k, v * 2) end})");
  EXPECT_EQ(s["missing"].as<std::string>(), "no missing");
  s["twice"] = 21;
  // rawget passes by the metamethods and shows what was really stored.
  EXPECT_EQ(s.run<int>("return rawget(_G, 'twice')"), 42);
  s.run<void>("setmetatable(_G, {__newindex = function() error('read-only globals') end})");
  {
    // __newindex runs just for absent keys, so this works because x has not been set before in
    // this state.
    kiv::Error e = thrown([&] { s["x"] = 1; });
    EXPECT_NE(std::string(e.what()).find("read-only globals"), std::string::npos) << e.what();
    EXPECT_EQ(e.status(), KIV_STATUS_ERRRUN);
  }
  s.run<void>("setmetatable(_G, nil)");
}

TEST_F(HostTest, RunConvertsTheResults) {
  auto &s = state();
  EXPECT_EQ(s.run<int>("return 6 * 7"), 42);
  auto [a, b, c] = s.run<std::tuple<int, std::string, bool>>("return 1, 'two', false");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "two");
  EXPECT_FALSE(c);
  // missing results read as nil
  auto [x, y] = s.run<std::tuple<int, std::optional<int>>>("return 5");
  EXPECT_EQ(x, 5);
  EXPECT_FALSE(y.has_value());
  // The length comes from the number of results and doesn't stop at a nil, so the middle one keeps
  // its place.
  auto all = s.run<std::vector<kiv::Value>>("return 1, nil, 3");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1].is_nil());
  EXPECT_EQ(all[2].as<int>(), 3);
  EXPECT_TRUE(s.run<std::vector<kiv::Value>>("return").empty());
  // A single Value takes the first result, and 'w' is dropped.
  kiv::Value first = s.run("return 'v', 'w'");
  EXPECT_EQ(first.as<std::string>(), "v");
  s.run<void>("x = 1");
  EXPECT_EQ(s["x"].as<int>(), 1);
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, SyntaxErrorsAreErrorsWithTheirStatus) {
  {
    kiv::Error e = thrown([&] { state().run("x = = 1", "=chunk"); });
    EXPECT_EQ(e.status(), KIV_STATUS_ERRSYNTAX);
    EXPECT_STREQ(e.what(), "chunk:1: unexpected symbol near '='");
    // Nothing ran, so there is no call stack to describe.
    EXPECT_EQ(e.traceback(), "");
  }
  // a text is its own chunk name, as kivL_loadstring makes it
  {
    kiv::Error e = thrown([&] { state().load("return +"); });
    // rfind with position 0 tests for a prefix: it yields 0 only if the message starts with the
    // text.
    EXPECT_EQ(std::string(e.what()).rfind("[string \"return +\"]:1:", 0), 0u) << e.what();
  }
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, RuntimeErrorsCarryMessageAndTraceback) {
  auto &s = state();
  s.run<void>("function inner() error('deep trouble') end\n"
              "function outer() inner() end",
              "=lib");
  {
    kiv::Error e = thrown([&] { s["outer"].call<void>(); });
    EXPECT_EQ(e.status(), KIV_STATUS_ERRRUN);
    EXPECT_STREQ(e.what(), "lib:1: deep trouble");
    const std::string &tb = e.traceback();
    // The traceback repeats the message first, so a host can print it alone.
    EXPECT_EQ(tb.rfind("lib:1: deep trouble\nstack traceback:\n", 0), 0u) << tb;
    EXPECT_NE(tb.find("in function 'inner'"), std::string::npos) << tb;
    EXPECT_NE(tb.find("in function 'outer'"), std::string::npos) << tb;
  }
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, AStackOverflowOfKivCodeIsAnError) {
  {
    // The addition waits for the inner call's result, so no level can finish and the frames pile
    // up until the limit.
    kiv::Error e =
        thrown([&] { state().run("local function f(n) return 1 + f(n + 1) end return f(1)", "=deep"); });
    EXPECT_NE(std::string(e.what()).find("stack overflow"), std::string::npos) << e.what();
  }
  EXPECT_EQ(kiv_gettop(L()), 0);
  // The state must still run code after the overflow.
  EXPECT_EQ(state().run<int>("return 1"), 1);
}

TEST_F(HostTest, ErrorObjectsThatAreNotStrings) {
  // An error value without a text of its own is described by its type. A __tostring metamethod or
  // a number supplies the text instead.
  EXPECT_EQ(error("error({})"), "(error object is a table value)");
  EXPECT_EQ(error("error(setmetatable({}, {__tostring = function() return 'custom' end}))"),
            "custom");
  EXPECT_EQ(error("error(42)"), "42");
  EXPECT_EQ(error("error()"), "(error object is a nil value)");
}

TEST_F(HostTest, AnErrorOutlivesItsState) {
  std::optional<kiv::Error> kept;
  {
    // This state closes at the end of the block while the copied error lives on, so the error must
    // own its message and traceback and not point into the state.
    kiv::State other;
    try {
      other.run("error('from a closed state')", "=o");
    } catch (const kiv::Error &e) {
      kept = e;
    }
  }
  ASSERT_TRUE(kept.has_value());
  EXPECT_STREQ(kept->what(), "o:1: from a closed state");
  EXPECT_NE(kept->traceback().find("stack traceback:"), std::string::npos);
}

TEST_F(HostTest, FilesRunAndFailWithFileErrors) {
  const char *path = "kiv_hpp_state_test.kiv";
  {
    std::ofstream f(path);
    // The first line is no Kiv code and must be skipped by the loader. The file returns its
    // argument to show what reached it.
    f << "#!/usr/bin/env kiv\nlocal a = ...\nreturn 'file ran', a\n";
  }
  // Loading doesn't run the file; the call does, and the 9 arrives as the chunk's "..." argument.
  auto [what, arg] = state().load_file(path).call<std::tuple<std::string, std::optional<int>>>(9);
  EXPECT_EQ(what, "file ran");
  EXPECT_EQ(arg, 9);
  EXPECT_EQ(state().run_file<std::string>(path), "file ran");
  std::remove(path);
  {
    kiv::Error e = thrown([&] { state().run_file("no/such/file.kiv"); });
    EXPECT_EQ(e.status(), KIV_STATUS_ERRFILE);
    EXPECT_EQ(std::string(e.what()).rfind("cannot open no/such/file.kiv", 0), 0u) << e.what();
  }
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, ModesOfLoadAreHonoured) {
  {
    // The text is a valid chunk; mode "b" alone, which admits just binary chunks, makes it fail.
    kiv::Error e = thrown([&] { state().load("return 1", "=m", "b"); });
    EXPECT_EQ(e.status(), KIV_STATUS_ERRSYNTAX);
    EXPECT_STREQ(e.what(), "attempt to load a text chunk (mode is 'b')");
  }
}

// A hand-written C function can use the header through a View of its
// thread, between its own raw calls.
int viewing(kiv_Thread *L) {
  // Checked before the View exists: a raise leaves the function at once, and C++ destructors may
  // be skipped by it.
  kiv_Integer n = kivL_checkinteger(L, 1);
  kiv::View v(L);
  int got = 0;
  // The exception is caught here because it must not travel on into the Kiv code that called this
  // function. The caller would see -1 instead.
  try {
    v["seen"] = n + 1;
    got = v["seen"].as<int>();
  } catch (const kiv::Error &) {
    got = -1;
  }
  // The stack works as before after the View's use, so the result can be pushed by hand.
  kiv_pushinteger(L, got);
  return 1;
}

TEST_F(HostTest, AViewWorksInsideACFunction) {
  kiv_pushcfunction(L(), viewing);
  kiv_setglobal(L(), "viewing");
  EXPECT_EQ(state().run<int>("return viewing(4)"), 5);
  // The View wrote to the globals of the state that called it: viewing(4) stored 4 + 1.
  EXPECT_EQ(state()["seen"].as<int>(), 5);
}

TEST_F(HostTest, CollectRunsFinalizers) {
  auto &s = state();
  // The table is unreachable as soon as the statement ends, so one full collection is enough to
  // run its finalizer.
  s.run<void>("collected = 0; setmetatable({}, {__gc = function() collected = collected + 1 end})");
  s.collect();
  EXPECT_EQ(s["collected"].as<int>(), 1);
}

} // namespace
