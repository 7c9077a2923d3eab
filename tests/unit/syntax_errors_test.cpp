// Malformed programs and the exact messages the compiler gives for them,
// the compiler's limits, and deeply nested syntax.
#include <gtest/gtest.h>

#include <string>

#include "compile_helpers.h"
#include "fixture.h"

namespace {

// One program and the full text error() must return for it; "OK" as msg marks a program that has
// to compile.
struct Case {
  const char *src;
  const char *msg;
};

class SyntaxErrors : public StateTest {
 protected:
  // The error message of src, or "OK" when it compiles.
  std::string error(const std::string &src) {
    std::string err;
    // The two outcomes treat the stack differently: after a success this function drops whatever
    // the load left above top, while after a failure the load must already have restored the
    // height itself.
    int top = kiv_gettop(L);
    FunctionProto *p = compile::load(L, src, &err);
    if (p) {
      kiv_settop(L, top);
      return "OK";
    }
    EXPECT_EQ(kiv_gettop(L), top);
    return err;
  }
};

const Case kCases[] = {
    // token expectations
    {"x = = 1", "src:1: unexpected symbol near '='"},
    {"x = }", "src:1: unexpected symbol near '}'"},
    {"f(", "src:1: unexpected symbol near <eof>"},
    {"return 1 +", "src:1: unexpected symbol near <eof>"},
    {"return return", "src:1: unexpected symbol near 'return'"},
    {"x = 1 end", "src:1: <eof> expected near 'end'"},
    {"if x then", "src:1: 'end' expected near <eof>"},
    {"if x then\n\nx = 1", "src:3: 'end' expected (to close 'if' at line 1) near <eof>"},
    {"while true do", "src:1: 'end' expected near <eof>"},
    {"repeat\n x = 1", "src:2: 'until' expected (to close 'repeat' at line 1) near <eof>"},
    {"f(1,\n2", "src:2: ')' expected (to close '(' at line 1) near <eof>"},
    {"t = {1,\n2", "src:2: '}' expected (to close '{' at line 1) near <eof>"},
    {"function f()\nreturn 1", "src:2: 'end' expected (to close 'function' at line 1) near <eof>"},
    {"x = t[1", "src:1: ']' expected near <eof>"},
    {"if x y", "src:1: 'then' expected near 'y'"},
    {"for i = 1 do end", "src:1: ',' expected near 'do'"},
    {"for a, b do end", "src:1: 'in' expected near 'do'"},
    {"for i do end", "src:1: '=' or 'in' expected near 'do'"},
    {"for 1 = 1, 2 do end", "src:1: <name> expected near '1'"},
    {"local 1 = 2", "src:1: <name> expected near '1'"},
    {"x.1 = 2", "src:1: syntax error near '.1'"},
    {"x:1()", "src:1: <name> expected near '1'"},
    {"goto 1", "src:1: <name> expected near '1'"},
    {"local function f(a, 1) end", "src:1: <name> or '...' expected near '1'"},
    {"function f(a,) end", "src:1: <name> or '...' expected near ')'"},
    {"a.b:c = 1", "src:1: function arguments expected near '='"},
    {"a:b", "src:1: function arguments expected near <eof>"},
    {"local x <const", "src:1: '>' expected near <eof>"},
    // statements that are not statements
    {"x", "src:1: syntax error near <eof>"},
    {"(x)", "src:1: syntax error near <eof>"},
    {"f() = 1", "src:1: syntax error near '='"},
    {"a, b() = 1, 2", "src:1: syntax error near '='"},
    {"x + 1 = 2", "src:1: syntax error near '+'"},
    {"function f() ... end", "src:1: unexpected symbol near '...'"},
    // varargs
    {"function f() return ... end", "src:1: cannot use '...' outside a vararg function near '...'"},
    {"function f(a) local t = {...} end",
     "src:1: cannot use '...' outside a vararg function near '...'"},
    // semantic errors carry no near-text
    {"local x <foo> = 1", "src:1: unknown attribute 'foo'"},
    {"local a <close>, b <close> = 1", "src:1: multiple to-be-closed variables in local list"},
    {"local x <const> = 1; x = 2", "src:1: attempt to assign to const variable 'x'"},
    {"local x <const> = f(); x = 1", "src:1: attempt to assign to const variable 'x'"},
    {"local x <close> = nil; x = 1", "src:1: attempt to assign to const variable 'x'"},
    {"local x <const> = 1; function f() x = 2 end",
     "src:1: attempt to assign to const variable 'x'"},
    {"local x <const> = {}; function f() x = 2 end",
     "src:1: attempt to assign to const variable 'x'"},
    {"local x <const> = {}; local a, x = 1, 2; a, x = 1, 2", "OK"},
    {"local x <const> = 1; function x() end", "src:1: attempt to assign to const variable 'x'"},
    {"local t <const> = {}; function t.f() end; t.x = 1", "OK"},
    {"goto nowhere", "src:1: no visible label 'nowhere' for <goto> at line 1"},
    {"\n\nbreak", "src:3: break outside loop at line 3"},
    {"function f()\n break\nend", "src:3: break outside loop at line 2"},
    {"while x do local function f() break end end", "src:1: break outside loop at line 1"},
    {"do ::a:: ::a:: end", "src:1: label 'a' already defined on line 1"},
    {"::a::\ndo ::a:: end", "src:2: label 'a' already defined on line 1"},
    {"::a:: do end ::b:: ::a::", "src:1: label 'a' already defined on line 1"},
    {"goto f; local x; ::f:: print(x)",
     "src:1: <goto f> at line 1 jumps into the scope of local 'x'"},
    {"do goto f; local x; ::f:: end", "OK"},           // label at the end of its block
    {"do goto f; local x; ::f:: ; ; end", "OK"},       // trailing no-ops keep it last
    {"repeat goto f; local x; ::f:: until x",          // 'until' sees x: not the end
     "src:1: <goto f> at line 1 jumps into the scope of local 'x'"},
    {"::l:: goto l", "OK"},
    {"do ::l:: end goto l", "src:1: no visible label 'l' for <goto> at line 1"},
    {"::l:: function f() goto l end", "src:1: no visible label 'l' for <goto> at line 1"},
    {"while x do if y then break end end", "OK"},
    {"for i = 1, 2 do if i then break; end end", "OK"},
    // the scanner's errors come through the compiler unchanged
    {"x = 3..2", "src:1: malformed number near '3..2'"},
};

// A mismatch does not stop the loop, so one run shows every wrong message together with its
// source.
TEST_F(SyntaxErrors, Table) {
  for (const Case &c : kCases) EXPECT_EQ(error(c.src), c.msg) << "source: " << c.src;
}

// Puts sep only between names: names("a", 3, ",") gives "a0,a1,a2". An empty prefix gives plain
// numbers, which serve as call arguments.
std::string names(const char *prefix, int n, const char *sep) {
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += sep;
    s += prefix + std::to_string(i);
  }
  return s;
}

TEST_F(SyntaxErrors, LocalVariableLimit) {
  EXPECT_EQ(error("local " + names("a", 200, ",")), "OK");
  EXPECT_EQ(error("local " + names("a", 201, ",")),
            "src:1: too many local variables (limit is 200) in main function near <eof>");
  EXPECT_EQ(error("local " + names("a", 200, ",") + "\nlocal b"),
            "src:2: too many local variables (limit is 200) in main function near <eof>");
  // Two line numbers are at work: 4 is where the name that did not fit stands, 3 is where the
  // function starts. The near-text is the token after the last name, here '='.
  EXPECT_EQ(error("\n\nlocal function g()\n local " + names("a", 201, ",") + " = 1 end"),
            "src:4: too many local variables (limit is 200) in function at line 3 near '='");
  // Compile-time constants count as declarations too.
  EXPECT_EQ(error("local " + names("a", 200, ",") + "\nlocal k <const> = 1"),
            "src:2: too many local variables (limit is 200) in main function near '<'");
  // Variables of closed blocks are gone.
  EXPECT_EQ(error("do local " + names("a", 150, ",") + " end local " + names("b", 150, ",")),
            "OK");
}

TEST_F(SyntaxErrors, UpvalueLimit) {
  // One function can declare only 200 locals, so passing 255 upvalues takes two enclosing
  // functions. Main gives 199 names, since m itself takes its 200th slot, and m gives the other
  // inner names. The innermost function uses them all: 199 + 56 = 255 fits, 199 + 57 = 256 does
  // not.
  auto prog = [](int inner) {
    return "local " + names("a", 199, ",") + "\nlocal function m() local " +
           names("b", inner, ",") + "\n return function() return " + names("a", 199, "+") +
           "+" + names("b", inner, "+") + " end end";
  };
  EXPECT_EQ(error(prog(56)), "OK");  // 255 upvalues
  EXPECT_EQ(error(prog(57)),
            "src:3: too many upvalues (limit is 255) in function at line 3 near 'end'");
}

TEST_F(SyntaxErrors, RegisterLimit) {
  // Argument i is the number i, so the near-text shows how far the compiler got. The function and
  // arguments 0 to 252 fill 254 registers; argument 253 does not fit, and by then the current
  // token is '254'.
  std::string args = names("", 300, ",");
  EXPECT_EQ(error("f(" + args + ")"),
            "src:1: function or expression needs too many registers near '254'");
  // 253 arguments plus the function fit in 254 registers.
  EXPECT_EQ(error("f(" + names("", 253, ",") + ")"), "OK");
  // One argument more needs 255 registers. Only the refusal is checked here, not its text.
  EXPECT_NE(error("f(" + names("", 254, ",") + ")"), "OK");
}

TEST_F(SyntaxErrors, LoopBodyTooLong) {
  std::string body;
  for (int i = 0; i < 140000; i++) body += "x=1 ";
  EXPECT_EQ(error("for i=1,2 do " + body + " end"),
            "src:1: control structure too long near 'end'");
  EXPECT_EQ(error("for k in x do " + body + " end"),
            "src:1: control structure too long near 'end'");
  // Plain jumps reach much farther.
  EXPECT_EQ(error("while x do " + body + " end"), "OK");
}

// Nesting is limited by the C-call counter; the limit is reached long
// before the native stack runs out, whatever the construct.
TEST_F(SyntaxErrors, DeepNesting) {
  const int N = 100000;
  // Unlike names(), this puts nothing between the copies, so each piece brings the spaces that
  // keep words apart: two of "do " followed by two of " end" read as two nested blocks.
  auto rep = [](const char *s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  // Not only brackets and blocks nest: the operand chains of '..' and '^' and the list of
  // assignment targets must also hit the limit, though they look flat.
  const std::string progs[] = {
      "x = " + rep("(", N) + "1" + rep(")", N),
      rep("do ", N) + rep(" end", N),
      "x = " + rep("{", N) + rep("}", N),
      "x = " + rep("- ", N) + "1",
      "x = " + rep("not ", N) + "1",
      "x = 1" + rep(" .. 1", N),
      "x = 1" + rep(" ^ 1", N),
      "a" + rep(",a", N) + " = 1",
      "x = " + rep("function() return ", N) + "1" + rep(" end", N),
      rep("if x then ", N) + rep(" end", N),
      rep("while x do ", N) + rep(" end", N),
      rep("repeat ", N) + rep(" until x", N),
      "x = " + rep("f(", N) + rep(")", N),
      "x = " + rep("t[", N) + "1" + rep("]", N),
  };
  // All programs run on one state, so the depth reached by one overflow has to be undone before
  // the next, or the valid programs further down would fail too.
  for (const std::string &p : progs) {
    std::string err = error(p);
    // Only part of the message is compared, because position and near-text differ between
    // constructs. The source is cut to 40 characters since each program is hundreds of thousands
    // long.
    EXPECT_NE(err.find("C stack overflow"), std::string::npos) << p.substr(0, 40) << ": " << err;
  }
  // Long flat chains do not nest.
  EXPECT_EQ(error("x = a" + rep(".b", N)), "OK");
  EXPECT_EQ(error("x = a" + rep("()", N)), "OK");
  // This also shows that the counter comes back down after each statement: one level kept per
  // statement would add up to 100000 and overflow like the programs above.
  EXPECT_EQ(error(rep("x = 1 ", N)), "OK");
  // Moderate nesting is fine.
  EXPECT_EQ(error("x = " + rep("(", 150) + "1" + rep(")", 150)), "OK");
  // The state still works after the errors.
  EXPECT_EQ(error("return 1"), "OK");
}

// Fails every request from number failFrom on (the memory manager retries
// a failed request once after an emergency collection).
struct FailFrom {
  TestAlloc base;
  // An absolute number on the scale of base.requests, counted from the creation of the state; 0
  // turns the failures off.
  size_t failFrom = 0;
};
void *failFromAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  FailFrom *f = static_cast<FailFrom *>(ud);
  // Decided before testAlloc counts the request, hence the + 1. With failFrom 7 and 6 requests
  // seen, the next one is refused; testAlloc counts it all the same, so the retry is number 8 and
  // is refused as well. TestAlloc's own failAt would refuse just one and let the retry through.
  // Frees and shrinks still work, as testAlloc looks at the flag only for growth.
  f->base.failAlways = f->failFrom != 0 && f->base.requests + 1 >= f->failFrom;
  return testAlloc(&f->base, ptr, osize, nsize);
}

// Every allocation of the compiler may fail: the error is a memory error
// and nothing leaks.
TEST(SyntaxErrorsMemory, AllocationFailures) {
  // Mixes a constant, a table constructor, a vararg function, closures over a local and a loop
  // variable, both for loops and a goto, so that the refused requests fall in many different parts
  // of the compiler.
  const char *src =
      "local a, b <const> = 1, 2\n"
      "local t = {1, 2, 3, x = 'a', [10] = function(...) return ... end}\n"
      "for i = 1, 10 do t[i] = function() return i + a end end\n"
      "for k, v in pairs(t) do print(k .. v) end\n"
      "do goto l; local z; ::l:: end\n";
  bool succeeded = false;
  int failures = 0;
  // Each round moves the first refused request one further, until the compile finishes before
  // reaching it. The bound of 2000 only keeps a compile that never succeeds from looping forever.
  for (size_t n = 1; n < 2000 && !succeeded; n++) {
    FailFrom a;
    kiv_Thread *L = kiv_newstate(failFromAlloc, &a);
    ASSERT_NE(L, nullptr);
    // Set after the state exists, so creating it cannot fail on purpose. If that took 50 requests,
    // n = 3 gives 53: the compile gets two requests through and is refused from the third on.
    a.failFrom = a.base.requests + n;
    std::string err;
    FunctionProto *p = compile::load(L, src, &err);
    if (p) succeeded = true;
    else {
      failures++;
      // The whole message is compared: a memory error carries no "src:" position, unlike the
      // syntax errors above.
      EXPECT_EQ(err, "not enough memory") << "failure at request " << n;
    }
    // Refusals end before the state is closed, so the byte count below reflects a close that ran
    // with memory available.
    a.failFrom = 0;
    a.base.failAlways = false;
    kiv_close(L);
    // testAlloc subtracts the size the caller passes when freeing, so a block released with a
    // wrong old size shows up here just as a lost one does.
    EXPECT_EQ(a.base.live, 0u);
  }
  // Tells a loop that ended with a complete compile from one that ran into the bound.
  EXPECT_TRUE(succeeded);
  // Guards against an empty success: if the refusals never took effect, the first round would
  // compile and failures would stay 0.
  EXPECT_GT(failures, 20);
}

}  // namespace
