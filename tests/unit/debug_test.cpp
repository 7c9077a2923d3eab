// Debug support: activation records, kiv_getinfo options, locals, hooks and
// the variable names in runtime error messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calls_helpers.h"

#include "object.h"
#include "state.h"

using helpers::Case;
using helpers::State;

namespace {

// A std::string cannot be built from a null pointer, so null becomes the visible text "(null)".
// The tail call case depends on it: its name is null and prints as "n[,(null)]".
std::string str(const char *s) { return s ? s : "(null)"; }

// Text of the fields that the option letters of opts fill.
std::string describe(const kiv_DebugInfo &ar, const char *opts) {
  // The groups come out in the order of the letters in opts, so callers choose the layout: "Sl"
  // gives "S[main,chunk,0,0] l[2]". Pass the same letters that went to kiv_getinfo, because other
  // fields of ar may hold no value.
  std::string out;
  for (const char *o = opts; *o; o++) {
    // The separator is written just for letters that print a group. A letter without one, such as
    // the 'x' in "Sx", thus leaves no stray space behind, and t_info can append " invalid"
    // directly.
    if (!out.empty() && strchr("Slutnr", *o)) out += " ";
    switch (*o) {
      case 'S':
        out += "S[" + str(ar.what) + "," + ar.short_src + "," + std::to_string(ar.linedefined) +
               "," + std::to_string(ar.lastlinedefined) + "]";
        break;
      case 'l': out += "l[" + std::to_string(ar.currentline) + "]"; break;
      case 'u':
        out += "u[" + std::to_string(ar.nups) + "," + std::to_string(ar.nparams) + "," +
               std::to_string((int)ar.isvararg) + "]";
        break;
      // Prints the number held in the field, not a yes or no: the tail call case expects 32, an
      // ordinary call 0.
      case 't': out += "t[" + std::to_string((int)ar.istailcall) + "]"; break;
      case 'n': out += "n[" + str(ar.namewhat) + "," + str(ar.name) + "]"; break;
      case 'r':
        out += "r[" + std::to_string(ar.ftransfer) + "," + std::to_string(ar.ntransfer) + "]";
        break;
      default: break;
    }
  }
  return out;
}

// info(level, opts): the record of that level, or "none".
int t_info(kiv_Thread *L) {
  // Levels count from the running function: 0 is this C function itself, 1 the function that
  // called it.
  int level = (int)kiv_tointeger(L, 1);
  const char *opts = kiv_tostring(L, 2);
  kiv_DebugInfo ar;
  // A level outside the call stack leaves no record to describe, so the function returns before
  // kiv_getinfo. GetStackLevels reaches this with levels 2 and -1 from a main chunk.
  if (!kiv_getstack(L, level, &ar)) {
    kiv_pushstring(L, "none");
    return 1;
  }
  // An unknown option makes the result 0, but the valid letters are still filled in. That is why
  // the record is described first and marked afterwards: "Sx" gives "S[main,chunk,0,0] invalid".
  int ok = kiv_getinfo(L, opts, &ar);
  std::string s = describe(ar, opts);
  if (!ok) s += " invalid";
  kiv_pushstring(L, s.c_str());
  return 1;
}

// infof(f, opts): the record of function f (option '>').
int t_infof(kiv_Thread *L) {
  // Copies the option text into a string of its own before the next line drops the script's
  // argument from the stack.
  std::string opts = std::string(">") + kiv_tostring(L, 2);
  // Option '>' takes the function from the top of the stack, so f has to be the last value left
  // there.
  kiv_settop(L, 1);
  kiv_DebugInfo ar;
  kiv_getinfo(L, opts.c_str(), &ar);
  // Skips the '>' that was put in front, leaving just the letters the script asked for.
  kiv_pushstring(L, describe(ar, opts.c_str() + 1).c_str());
  return 1;
}

// lines(f): the valid lines of f, ascending, as text ("nil" for C functions).
int t_lines(kiv_Thread *L) {
  kiv_settop(L, 1);
  kiv_DebugInfo ar;
  // Takes f off the stack and leaves a table in its place whose keys are the line numbers, or nil
  // for a C function.
  kiv_getinfo(L, ">L", &ar);
  if (kiv_type(L, -1) == KIV_TYPE_NIL) {
    kiv_pushstring(L, "nil");
    return 1;
  }
  std::vector<long long> lines;
  // The nil key starts the traversal. From then on each round has the key at -2 and the value at
  // -1; popping just the value leaves the key that kiv_next needs to find the following entry.
  kiv_pushnil(L);
  while (kiv_next(L, -2)) {
    lines.push_back((long long)kiv_tointeger(L, -2));
    kiv_pop(L, 1);
  }
  // A table traversal promises no order, so the lines are sorted to make the text comparable.
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (long long l : lines) {
    if (!s.empty()) s += ' ';
    s += std::to_string(l);
  }
  kiv_pushstring(L, s.c_str());
  return 1;
}

// locals(level): "name=value" for every local, then every vararg.
int t_locals(kiv_Thread *L) {
  int level = (int)kiv_tointeger(L, 1);
  kiv_DebugInfo ar;
  // Returns no value at all when the level does not exist, unlike t_info, which returns "none".
  if (!kiv_getstack(L, level, &ar)) return 0;
  std::string s;
  const char *name;
  // Positive indices run through the active locals and then the unnamed temporaries of the frame.
  // Every successful kiv_getlocal pushes the value, so the loop pops it again; a null name ends
  // the loop with nothing to pop.
  for (int n = 1; (name = kiv_getlocal(L, &ar, n)) != nullptr; n++) {
    if (!s.empty()) s += ' ';
    s.append(name).append("=").append(chunk::valueText(L, -1));
    kiv_pop(L, 1);
  }
  // The bar is written even when one side is empty, so a function with a=5 and no varargs gives
  // "a=5 |", and one with no locals gives " |".
  s += " |";
  // Negative indices address the extra arguments: -1 is the first, -2 the second, until the name
  // comes back null.
  for (int n = -1; (name = kiv_getlocal(L, &ar, n)) != nullptr; n--) {
    s.append(" ").append(name).append("=").append(chunk::valueText(L, -1));
    kiv_pop(L, 1);
  }
  kiv_pushstring(L, s.c_str());
  return 1;
}

// setlocal(level, n, v): sets local n of that level; returns its name.
int t_setlocal(kiv_Thread *L) {
  kiv_DebugInfo ar;
  if (!kiv_getstack(L, (int)kiv_tointeger(L, 1), &ar)) return 0;
  // kiv_setlocal takes the new value from the top of the stack, so v, the third argument, must be
  // the top one.
  kiv_settop(L, 3);
  const char *name = kiv_setlocal(L, &ar, (int)kiv_tointeger(L, 2));
  // With no such local the value was not consumed, so it is dropped here. Both outcomes then leave
  // the same stack, and str turns the null name into "(null)".
  if (name == nullptr) kiv_pop(L, 1);
  kiv_pushstring(L, str(name).c_str());
  return 1;
}

// params(f): the parameter names of f.
int t_params(kiv_Thread *L) {
  // A null record makes kiv_getlocal read the function on top of the stack, so f must stay there
  // until the loop ends. In this form it yields parameter names and pushes no values, hence no
  // pop. Other locals and "..." are not listed, and a C function gives an empty text.
  kiv_settop(L, 1);
  std::string s;
  const char *name;
  for (int n = 1; (name = kiv_getlocal(L, nullptr, n)) != nullptr; n++) {
    if (n > 1) s += ' ';
    s += name;
  }
  kiv_pushstring(L, s.c_str());
  return 1;
}

// Forces a full collection so that finalizers of dead objects have run by the time the script
// continues. The finalizer case reads a global that its __gc function sets during this call.
int t_collect(kiv_Thread *L) {
  kiv_gc(L, KIV_GC_COLLECT, 0);
  return 0;
}

// The helpers become globals of this one state, so a test that makes its own State must call this
// before its script uses them. Being globals, they are reached through _ENV, which therefore
// counts as an upvalue in functions that call info.
void openDebugHelpers(kiv_Thread *L) {
  kiv_register(L, "info", t_info);
  kiv_register(L, "infof", t_infof);
  kiv_register(L, "lines", t_lines);
  kiv_register(L, "locals", t_locals);
  kiv_register(L, "setlocal", t_setlocal);
  kiv_register(L, "params", t_params);
  kiv_register(L, "collect", t_collect);
}

// Each case gets a fresh state, so globals left by one script cannot affect the next. A mismatch
// is reported under the case's name and the loop goes on, while a state that cannot be created
// ends the loop.
void runCases(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    State s;
    ASSERT_NE(s.L, nullptr);
    openDebugHelpers(s.L);
    EXPECT_EQ(s.run(cases[i].source), cases[i].expected) << cases[i].name;
  }
}

// ---------------------------------------------------------------- records

TEST(Debug, GetStackLevels) {
  State s;
  openDebugHelpers(s.L);
  kiv_DebugInfo ar;
  EXPECT_EQ(kiv_getstack(s.L, 0, &ar), 0); /* nothing running */
  EXPECT_EQ(kiv_getstack(s.L, -1, &ar), 0);
  // The script's main chunk is the outermost function here, so level 2 already lies past the end
  // of the stack.
  EXPECT_EQ(s.run("return info(0, 'S'), info(1, 'S'), info(2, 'S'), info(-1, 'S')"),
            "S[C,[C],-1,-1], S[main,chunk,0,0], none, none");
}

TEST(Debug, GetInfoOptions) {
  // In the "u" group the numbers are upvalues, parameters and the vararg flag. Calling a C
  // function in tail position keeps the caller's frame, so "return info(1, ...)" in the script
  // function case still finds f at level 1. A tail call between script functions replaces the
  // frame, and with it goes the call that would have named the function.
  static const Case cases[] = {
      {"main chunk", "local x = 1\nreturn info(1, 'Sl')", "S[main,chunk,0,0] l[2]"},
      {"C function", "return info(0, 'Sl')", "S[C,[C],-1,-1] l[-1]"},
      {"script function", /* its one upvalue is _ENV, for info */
       "local function f(a, b)\n  return info(1, 'Slu')\nend\nlocal r = f() return r",
       "S[Kiv,chunk,1,3] l[2] u[1,2,0]"},
      {"upvalues and vararg",
       "local up = 1\nlocal function f(...) local r = info(1, 'u') return r, up end\n"
       "local r = f() return r",
       "u[2,0,1]"}, /* up and _ENV (for info) */
      {"C function upvalues", "return info(0, 'u')", "u[0,0,1]"},
      {"name of a local", "local function f() local r = info(1, 'n') return r end local x = f() return x",
       "n[local,f]"},
      {"name of a global", "function gf() local r = info(1, 'n') return r end local x = gf() return x",
       "n[global,gf]"},
      {"name of a field", "local t = {} function t.fn() local r = info(1, 'n') return r end\n"
                          "local x = t.fn() return x",
       "n[field,fn]"},
      {"name of a method", "local t = {} function t:m() local r = info(1, 'n') return r end\n"
                           "local x = t:m() return x",
       "n[method,m]"},
      {"name of a metamethod",
       "local t = setmetatable({}, {__index = function(t, k) return info(1, 'n') end}) return t.x",
       "n[metamethod,index]"},
      {"name of an arithmetic metamethod",
       "local t = setmetatable({}, {__add = function(a, b) return info(1, 'n') end}) return t + 1",
       "n[metamethod,add]"},
      {"name of a for iterator",
       "local function it(s, i) if not i then return info(1, 'n') end end\n"
       "for v in it do return v end",
       "n[for iterator,for iterator]"},
      {"C function named by its caller", "return (info(0, 'n'))", "n[global,info]"},
      {"tail call has no name and is marked",
       "local function f() return info(1, 'nt') end local function g() return f() end\n"
       "local x = g() return x",
       "n[,(null)] t[32]"},
      {"no tail mark on an ordinary call",
       "local function f() local r = info(1, 't') return r end local x = f() return x", "t[0]"},
      {"invalid option", "return info(1, 'Sx')", "S[main,chunk,0,0] invalid"},
      {"function from the stack", "return infof(function(a, b, ...) end, 'Su')", "S[Kiv,chunk,1,1] u[0,2,1]"},
      {"C function from the stack", "return infof(info, 'Su')", "S[C,[C],-1,-1] u[0,0,1]"},
      {"finalizer name",
       "setmetatable({}, {__gc = function() gcname = info(1, 'n') end}) collect() return gcname",
       "n[metamethod,__gc]"},
  };
  runCases(cases, std::size(cases));
}

TEST(Debug, ValidLines) {
  static const Case cases[] = {
      {"lines with code",
       "local function f()\n  local a = 1\n\n  return a\nend\nreturn lines(f)", ""},
      {"C function", "return lines(info)", "nil"},
  };
  State s;
  openDebugHelpers(s.L);
  std::string got = s.run(cases[0].source);
  /* lines 2 and 4 hold code, line 3 is empty, line 1 only the header */
  EXPECT_NE(got.find("2"), std::string::npos) << got;
  EXPECT_NE(got.find("4"), std::string::npos) << got;
  EXPECT_EQ(got.find("3"), std::string::npos) << got;
  EXPECT_EQ(s.run(cases[1].source), cases[1].expected);
}

TEST(Debug, FunctionWithoutLineInformationOrSource) {
  State s;
  openDebugHelpers(s.L);
  kiv_Thread *L = s.L;
  ASSERT_EQ(chunk::load(L, "local function f() return info(1, 'Sl') end return f"), KIV_STATUS_OK);
  ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
  /* strip f by hand: no line information, no source */
  FunctionProto *p = clLvalue(s2v(L->top.p - 1))->proto;
  // The pointers and their sizes are saved in pairs, to be put back at the end of the test.
  int8_t *lineinfo = p->lineInfo;
  int sizelineinfo = p->sizeLineInfo;
  LineAnchor *abslineinfo = p->absLineInfo;
  int sizeabs = p->sizeAbsLineInfo;
  StringObj *source = p->source;
  p->lineInfo = nullptr;
  p->sizeLineInfo = 0;
  p->absLineInfo = nullptr;
  p->sizeAbsLineInfo = 0;
  p->source = nullptr;
  // kiv_pcall consumes the function it calls, so a copy is called and f itself stays on the stack
  // for the second check.
  kiv_pushvalue(L, -1);
  ASSERT_EQ(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
  // Without source and line data the record falls back to "?" and -1. The lines of definition, 1
  // and 1, survive because they do not come from the cleared fields.
  EXPECT_EQ(chunk::valueText(L, -1), "S[Kiv,?,1,1] l[-1]");
  kiv_pop(L, 1);
  kiv_pushcfunction(L, t_lines);
  // f has moved to -2 under the C function just pushed; its copy becomes the argument.
  kiv_pushvalue(L, -2);
  ASSERT_EQ(kiv_pcall(L, 1, 1, 0), KIV_STATUS_OK);
  EXPECT_EQ(chunk::valueText(L, -1), ""); /* an empty table of lines */
  // Gives the prototype back its own arrays and sizes before the state that holds it goes away.
  p->lineInfo = lineinfo;
  p->sizeLineInfo = sizelineinfo;
  p->absLineInfo = abslineinfo;
  p->sizeAbsLineInfo = sizeabs;
  p->source = source;
}

TEST(Debug, PushesFunctionWithF) {
  State s;
  openDebugHelpers(s.L);
  kiv_Thread *L = s.L;
  kiv_pushcfunction(L, t_info);
  // Option '>' consumes one copy; the other stays to be compared with the function that 'f'
  // pushes.
  kiv_pushvalue(L, -1);
  kiv_DebugInfo ar;
  int top = kiv_gettop(L);
  EXPECT_EQ(kiv_getinfo(L, ">fS", &ar), 1);
  EXPECT_EQ(kiv_gettop(L), top); /* one popped, one pushed */
  EXPECT_TRUE(kiv_rawequal(L, -1, -2));
  EXPECT_STREQ(ar.what, "C");
  EXPECT_STREQ(ar.source, "=[C]");
  // The length of "=[C]", without the terminating zero.
  EXPECT_EQ(ar.srclen, 4u);
}

TEST(Debug, Locals) {
  // In the first case locals(1) runs while the call to pick3 is being prepared, so pick3, 10 and
  // 20 already sit in the frame as temporaries. The local r is missing from the list because it
  // becomes active after its initial value is computed. pick3 then returns its third argument,
  // which is the text itself.
  static const Case cases[] = {
      {"named, temporaries and varargs",
       "local function pick3(x, y, z) return z end\n"
       "local function f(a, b, ...) local c = 3 local r = pick3(10, 20, locals(1)) return r end\n"
       "return f(1, 2, 'x', 'y')",
       "a=1 b=2 c=3 (temporary)=function (temporary)=10 (temporary)=20 | (vararg)=x (vararg)=y"},
      {"no varargs in a fixed function",
       "local function f(a) local r = locals(1) return r end return (f(5))", "a=5 |"},
      {"C frame temporaries", "return locals(0)", "(C temporary)=0 |"},
      {"inactive locals are not listed",
       "local function f() do local inner = 1 end local r = locals(1) return r end return (f())",
       " |"},
      {"setlocal",
       "local function f() local x = 1 local n = setlocal(1, 1, 42) return n, x end return f()",
       "x, 42"},
      {"setlocal of a missing local", "local function f() return setlocal(1, 9, 42) end return (f())",
       "(null)"},
      {"parameter names", "return params(function(a, b, ...) local c end), params(info)", "a b, "},
  };
  runCases(cases, std::size(cases));
}

// ---------------------------------------------------------------- hooks

std::vector<std::string> events;

// Line events are recorded as bare numbers, the others as words. The record comes with currentline
// set for a line event, while "what" has to be asked for with kiv_getinfo.
void recordHook(kiv_Thread *L, kiv_DebugInfo *ar) {
  // Indexed by the event code, so the order must follow the KIV_HOOK_ values. "line" and "count"
  // hold their places although those events are handled before the lookup.
  static const char *names[] = {"call", "return", "line", "count", "tail call"};
  if (ar->event == KIV_HOOK_LINE) {
    events.push_back(std::to_string(ar->currentline));
  } else if (ar->event == KIV_HOOK_COUNT) {
    events.push_back("count");
  } else {
    kiv_getinfo(L, "S", ar);
    events.push_back(std::string(names[ar->event]) + " " + ar->what);
  }
}

std::string joined() {
  std::string s;
  for (auto &e : events) s += (s.empty() ? "" : ",") + e;
  return s;
}

// Events are cleared at the start, not at the end, so a caller can still inspect the vector after
// the return, as CountEvents does. The hook is installed once the state exists and removed before
// it closes, which limits the record to the script.
std::string runHooked(const char *src, int mask, int count = 0) {
  State s;
  events.clear();
  kiv_sethook(s.L, recordHook, mask, count);
  std::string r = s.run(src);
  kiv_sethook(s.L, nullptr, 0, 0);
  // Searching backwards from position 0 can match just at the start, so this rejects results that
  // begin with "error" and ignores the word elsewhere.
  EXPECT_EQ(r.rfind("error", 0), std::string::npos) << r;
  return joined();
}

TEST(Hooks, LineEvents) {
  static const Case cases[] = {
      {"straight code on one line fires once", "local a = 1 local b = 2 local c = a + b", "1"},
      {"one event per line", "local a = 1\nlocal b = 2\nreturn a + b", "1,2,3"},
      {"a one-line loop fires on every iteration",
       "local i = 0 while i < 3 do i = i + 1 end\nreturn i", "1,1,1,1,2"},
      {"lines of a called function",
       "local function f()\n  return 1\nend\nlocal x = f()\nreturn x", "3,4,2,5"}, /* the closure is made at its end line */
  };
  for (auto &c : cases) EXPECT_EQ(runHooked(c.source, KIV_MASK_LINE), c.expected) << c.name;
}

TEST(Hooks, CallAndReturnEvents) {
  EXPECT_EQ(runHooked("local function f() end f()", KIV_MASK_CALL | KIV_MASK_RET),
            "call main,call Kiv,return Kiv,return main");
  // The tail call puts g in the place of f, so the two calls share a single return event.
  EXPECT_EQ(runHooked("local function g() end local function f() return g() end f()",
                      KIV_MASK_CALL | KIV_MASK_RET),
            "call main,call Kiv,tail call Kiv,return Kiv,return main");
  EXPECT_EQ(runHooked("three()", KIV_MASK_CALL | KIV_MASK_RET),
            "call main,call C,return C,return main");
}

TEST(Hooks, CountEvents) {
  const char *loop = "local s = 0 for i = 1, 100 do s = s + i end return s";
  std::string every = runHooked(loop, KIV_MASK_COUNT, 1);
  // The size must be read before the next runHooked call, which clears the events.
  size_t n1 = events.size();
  runHooked(loop, KIV_MASK_COUNT, 2);
  size_t n2 = events.size();
  runHooked(loop, KIV_MASK_COUNT, 10);
  size_t n10 = events.size();
  EXPECT_GT(n1, 200u); /* at least two instructions per iteration */
  // With a count of 1 there is one event per instruction, so n1 is the length of the run. Larger
  // counts drop the incomplete last group, hence integer division: 205 instructions would give 102
  // events for 2 and 20 for 10.
  EXPECT_EQ(n2, n1 / 2);
  EXPECT_EQ(n10, n1 / 10);
}

TEST(Hooks, InstallAndRemove) {
  State s;
  kiv_sethook(s.L, recordHook, KIV_MASK_LINE | KIV_MASK_COUNT, 7);
  EXPECT_EQ(kiv_gethook(s.L), recordHook);
  EXPECT_EQ(kiv_gethookmask(s.L), KIV_MASK_LINE | KIV_MASK_COUNT);
  EXPECT_EQ(kiv_gethookcount(s.L), 7);
  kiv_sethook(s.L, recordHook, 0, 7); /* mask 0 removes the function too */
  EXPECT_EQ(kiv_gethook(s.L), nullptr);
  EXPECT_EQ(kiv_gethookmask(s.L), 0);
  // Drops whatever earlier tests left in the shared vector, so that an event found below can come
  // just from this script.
  events.clear();
  EXPECT_EQ(s.run("local a = 1\nreturn a"), "1");
  EXPECT_TRUE(events.empty());
}

std::string calledFromHook;

// Looks up its own name at level 0 and leaves the text in calledFromHook, since a function called
// from a hook has no script to return a result to.
int t_whoami(kiv_Thread *L) {
  kiv_DebugInfo ar;
  kiv_getstack(L, 0, &ar);
  kiv_getinfo(L, "n", &ar);
  calledFromHook = describe(ar, "n");
  return 0;
}

void callingHook(kiv_Thread *L, kiv_DebugInfo *) {
  kiv_pushcfunction(L, t_whoami);
  kiv_call(L, 0, 0);
}

TEST(Hooks, FunctionCalledByAHook) {
  State s;
  calledFromHook.clear();
  kiv_sethook(s.L, callingHook, KIV_MASK_LINE, 0);
  EXPECT_EQ(s.run("return 1"), "1");
  kiv_sethook(s.L, nullptr, 0, 0);
  // The call comes from the hook and not from an instruction in the script, so there is no
  // variable name to report and "?" stands in for it.
  EXPECT_EQ(calledFromHook, "n[hook,?]");
}

// Keeps just the events of C functions, which leaves out those of the main chunk. Whatever is not
// a plain call is written as "return", so a script used with this hook should contain no tail
// calls.
void transferHook(kiv_Thread *L, kiv_DebugInfo *ar) {
  kiv_getinfo(L, "Sr", ar);
  if (strcmp(ar->what, "C") == 0)
    events.push_back(std::string(ar->event == KIV_HOOK_CALL ? "call" : "return") + " " +
                     describe(*ar, "r"));
}

TEST(Hooks, TransferredValues) {
  State s;
  events.clear();
  kiv_sethook(s.L, transferHook, KIV_MASK_CALL | KIV_MASK_RET, 0);
  // The arguments 7 and 8 occupy indices 1 and 2 of the C frame, so the three results start at
  // index 3, which gives r[3,3].
  EXPECT_EQ(s.run("local a, b, c = three(7, 8) return c"), "3");
  kiv_sethook(s.L, nullptr, 0, 0);
  /* call: the 2 arguments from index 1; return: 3 results above them */
  EXPECT_EQ(joined(), "call r[1,2],return r[3,3]");
}

// Counterpart of transferHook for script functions; the main chunk is left out because its "what"
// is "main". Here whatever is not a return is written as "call".
void scriptTransferHook(kiv_Thread *L, kiv_DebugInfo *ar) {
  kiv_getinfo(L, "Sr", ar);
  if (strcmp(ar->what, "Kiv") == 0)
    events.push_back(std::string(ar->event == KIV_HOOK_RET ? "return" : "call") + " " +
                     describe(*ar, "r"));
}

TEST(Hooks, TransferredValuesOfScriptFunctions) {
  // In the first case a, b and c take indices 1 to 3, so the two results start at 4. In the second
  // there are no fixed parameters: the call reports 0,0 although three extra arguments were
  // passed, and the results start at 1.
  struct {
    const char *source;
    const char *expected;
  } cases[] = {
      {"local function f(a, b) local c = a return c, b end f(1, 2)",
       "call r[1,2],return r[4,2]"}, /* the results are copied above the locals */
      /* a vararg function runs above its extra arguments: indices are
      ** relative to where it runs */
      {"local function f(...) return 1, 2 end f(9, 9, 9)", "call r[0,0],return r[1,2]"},
  };
  for (auto &c : cases) {
    State s;
    events.clear();
    kiv_sethook(s.L, scriptTransferHook, KIV_MASK_CALL | KIV_MASK_RET, 0);
    s.run(c.source);
    kiv_sethook(s.L, nullptr, 0, 0);
    EXPECT_EQ(joined(), c.expected) << c.source;
  }
}

void growingHook(kiv_Thread *L, kiv_DebugInfo *) {
  static int grow = 0;
  // The static counter makes the requests differ from call to call: 4000 slots, then 7000, up to
  // 58000, then back to 1000.
  grow = (grow + 3000) % 60000;
  kiv_checkstack(L, 1000 + grow); /* moves the stack under the running code */
}

TEST(Hooks, StackMovesDuringHooks) {
  State s;
  kiv_sethook(s.L, growingHook, KIV_MASK_LINE | KIV_MASK_COUNT, 3);
  // The script keeps open upvalues, loop state and pending to-be-closed variables alive while the
  // stack moves. The two loops must bring x to 100, and closing in reverse order of declaration
  // must log b before a.
  EXPECT_EQ(s.run("local log = ''\n"
                  "local function mk(n) return setmetatable({}, {__close = function() log = log .. n end}) end\n"
                  "local x = 0\n"
                  "local function inc() x = x + 1 return x end\n"
                  "do\n"
                  "  local a <close> = mk'a'\n"
                  "  for i = 1, 50 do inc() end\n"
                  "  local b <close> = mk'b'\n"
                  "  for i = 1, 50 do inc() end\n"
                  "end\n"
                  "return x, log"),
            "100, ba");
  kiv_sethook(s.L, nullptr, 0, 0);
}

// ---------------------------------------------------------------- messages

TEST(Debug, ErrorMessagesNameVariables) {
  // The "error: " prefix comes from State::run; "chunk:1:" is the position in the message. A name
  // appears where the failing operand can be traced to a variable, field or constant: 1 + t blames
  // t and not the number. Comparisons mention just the types, and the nil returned by f() has no
  // name to show.
  static const Case cases[] = {
      {"global", "undefinedf()", "error: chunk:1: attempt to call a nil value (global 'undefinedf')"},
      {"local", "local x\nx.y = 1", "error: chunk:2: attempt to index a nil value (local 'x')"},
      {"field", "local t = {} t.x()", "error: chunk:1: attempt to call a nil value (field 'x')"},
      {"nested field", "local t = {} return t.a.b", "error: chunk:1: attempt to index a nil value (field 'a')"},
      {"global table field", "return undefinedt.x",
       "error: chunk:1: attempt to index a nil value (global 'undefinedt')"},
      {"method", "local t = {} t:m()", "error: chunk:1: attempt to call a nil value (method 'm')"},
      {"upvalue", "local u\nlocal function f() return u.x end\nf()",
       "error: chunk:2: attempt to index a nil value (upvalue 'u')"},
      {"constant", "return ('abc')()", "error: chunk:1: attempt to call a string value (constant 'abc')"},
      {"for iterator", "for k in 5 do end",
       "error: chunk:1: attempt to call a number value (for iterator 'for iterator')"},
      {"arithmetic names the table operand", "local t = {} return 1 + t",
       "error: chunk:1: attempt to perform arithmetic on a table value (local 't')"},
      {"arithmetic on a field", "local t = {} return t.x * 2",
       "error: chunk:1: attempt to perform arithmetic on a nil value (field 'x')"},
      {"bitwise on a float local", "local x = 1.5 return x | 1",
       "error: chunk:1: number (local 'x') has no integer representation"},
      {"bitwise on a table", "local t = {} return t & 1",
       "error: chunk:1: attempt to perform bitwise operation on a table value (local 't')"},
      {"concatenation", "local t = {} return 'a' .. t",
       "error: chunk:1: attempt to concatenate a table value (local 't')"},
      {"length", "local n = nil return #n", "error: chunk:1: attempt to get length of a nil value (local 'n')"},
      {"compare different types", "return 1 < {}", "error: chunk:1: attempt to compare number with table"},
      {"compare two tables", "return {} < {}", "error: chunk:1: attempt to compare two table values"},
      {"for initial value", "for i = 'a', 2 do end",
       "error: chunk:1: bad 'for' initial value (number expected, got string)"},
      {"call of a nil result", "local function f() end f()()",
       "error: chunk:1: attempt to call a nil value"},
      {"error from a C function has no position", "error('plain')", "error: plain"},
  };
  runCases(cases, std::size(cases));
}

}  // namespace
