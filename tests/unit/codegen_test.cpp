// Code generation: listings of small chunks compared with the instructions
// the compiler must choose (opcode forms, registers, flags, jump targets).
// Most of these cases would still run correctly with a worse choice, so
// only the listing can tell.
#include <gtest/gtest.h>

#include <string>

#include "compile_helpers.h"
#include "fixture.h"
#include "listing.h"

namespace {

struct Case {
  const char *src;
  const char *code;  // instruction listing, one "OPNAME operands ; note" per line
};

class Codegen : public StateTest {
 protected:
  std::string listing(const std::string &src, const ListingOptions &opt) {
    std::string err;
    FunctionProto *p = compile::load(L, src, &err);
    if (p == nullptr) return "error: " + err;
    std::string s = kivlist_proto(p, opt);
    kiv_settop(L, -2);
    return s;
  }
  // Instructions only, nested functions after a blank line.
  std::string code(const std::string &src) {
    ListingOptions opt;
    opt.header = opt.lines = opt.tables = false;
    return listing(src, opt);
  }
  void check(const Case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(code(cases[i].src), cases[i].code) << cases[i].src;
  }
};

#define CHECK_TABLE(t) check(t, sizeof(t) / sizeof(t[0]))

// Arithmetic: immediate, constant and register forms, each followed by its
// metamethod fallback with the right operand, event and flip flag.
const Case kArith[] = {
    {"local x; x = x + 1",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nADD_IMM 0 0 1\nMM_BIN_IMM 0 1 6 ; add\nRETURN 1 1 1\n"},
    {"local x; x = 1 + x",  // swapped: the fallback says so
     "VARARG_PREP 0\nLOAD_NIL 0 0\nADD_IMM 0 0 1\nMM_BIN_IMM 0 1 6 k ; add\nRETURN 1 1 1\n"},
    {"local x; x = x + 300",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nADD_K 0 0 0 ; 300\nMM_BIN_K 0 0 6 ; add 300\nRETURN 1 1 1\n"},
    {"local x; x = x - 1",  // negated immediate; the fallback keeps 1 and 'sub'
     "VARARG_PREP 0\nLOAD_NIL 0 0\nADD_IMM 0 0 -1\nMM_BIN_IMM 0 1 7 ; sub\nRETURN 1 1 1\n"},
    {"local x; x = x - (-128)",  // 128 does not fit: constant form
     "VARARG_PREP 0\nLOAD_NIL 0 0\nSUB_K 0 0 0 ; -128\nMM_BIN_K 0 0 7 ; sub -128\nRETURN 1 1 1\n"},
    {"local x; x = 2 * x",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nMUL_K 0 0 0 ; 2\nMM_BIN_K 0 0 8 k ; mul 2\nRETURN 1 1 1\n"},
    {"local x; x = 2 / x",  // not commutative: register form in source order
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_INT 1 2\nDIV 0 1 0\nMM_BIN 1 0 11 ; div\nRETURN 1 1 1\n"},
    {"local x, y; x = x % y",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nMOD 0 0 1\nMM_BIN 0 1 9 ; mod\nRETURN 2 1 1\n"},
    {"local x; x = x ^ 0.5",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nPOW_K 0 0 0 ; 0.5\nMM_BIN_K 0 0 10 ; pow 0.5\nRETURN 1 1 1\n"},
    {"local x; x = 1 << x",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nSHL_IMM 0 0 1\nMM_BIN_IMM 0 1 16 k ; shl\nRETURN 1 1 1\n"},
    {"local x; x = x << 2",  // coded as x >> -2, fallback with 2 and 'shl'
     "VARARG_PREP 0\nLOAD_NIL 0 0\nSHR_IMM 0 0 -2\nMM_BIN_IMM 0 2 16 ; shl\nRETURN 1 1 1\n"},
    {"local x; x = x >> 3",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nSHR_IMM 0 0 3\nMM_BIN_IMM 0 3 17 ; shr\nRETURN 1 1 1\n"},
    {"local x; x = 3 & x",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nBAND_K 0 0 0 ; 3\nMM_BIN_K 0 0 13 k ; band 3\nRETURN 1 1 1\n"},
    {"local x; x = x | 2.0",  // bitwise constants must be integers
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_FLT 1 2\nBOR 0 0 1\nMM_BIN 0 1 14 ; bor\nRETURN 1 1 1\n"},
    {"local x; x = -x",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nUNM 0 0\nRETURN 1 1 1\n"},
    {"local x = #t",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"t\"\nLEN 0 0\nRETURN 1 1 1\n"},
    {"local a, b, c, d; a = b .. c .. d",  // one concatenation over three registers
     "VARARG_PREP 0\nLOAD_NIL 0 3\nMOVE 4 1\nMOVE 5 2\nMOVE 6 3\nCONCAT 4 3\nMOVE 0 4\n"
     "RETURN 4 1 1\n"},
    {"local x = a .. b .. c .. d",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"a\"\nGET_TABUP 1 0 1 ; _ENV \"b\"\n"
     "GET_TABUP 2 0 2 ; _ENV \"c\"\nGET_TABUP 3 0 3 ; _ENV \"d\"\nCONCAT 0 4\nRETURN 1 1 1\n"},
};

TEST_F(Codegen, Arithmetic) { CHECK_TABLE(kArith); }

// Constant folding and the cases it must leave alone.
const Case kFolding[] = {
    {"local x = 1 // 0",
     "VARARG_PREP 0\nLOAD_INT 0 1\nIDIV_K 0 0 0 ; 0\nMM_BIN_K 0 0 12 ; idiv 0\nRETURN 1 1 1\n"},
    {"local x = 1 % 0",
     "VARARG_PREP 0\nLOAD_INT 0 1\nMOD_K 0 0 0 ; 0\nMM_BIN_K 0 0 9 ; mod 0\nRETURN 1 1 1\n"},
    {"local x = 1 / 0",
     "VARARG_PREP 0\nLOAD_INT 0 1\nDIV_K 0 0 0 ; 0\nMM_BIN_K 0 0 11 ; div 0\nRETURN 1 1 1\n"},
    {"local x = 0/0",
     "VARARG_PREP 0\nLOAD_INT 0 0\nDIV_K 0 0 0 ; 0\nMM_BIN_K 0 0 11 ; div 0\nRETURN 1 1 1\n"},
    {"local x = 7 // 0.0",
     "VARARG_PREP 0\nLOAD_INT 0 7\nIDIV_K 0 0 0 ; 0.0\nMM_BIN_K 0 0 12 ; idiv 0.0\nRETURN 1 1 1\n"},
    {"local x = 2^53", "VARARG_PREP 0\nLOAD_CONST 0 0 ; 9007199254740992.0\nRETURN 1 1 1\n"},
    {"local x = 3 // 2", "VARARG_PREP 0\nLOAD_INT 0 1\nRETURN 1 1 1\n"},
    {"local x = 7 // 2.0", "VARARG_PREP 0\nLOAD_FLT 0 3\nRETURN 1 1 1\n"},
    {"local x = -0.0", "VARARG_PREP 0\nLOAD_FLT 0 0\nUNM 0 0\nRETURN 1 1 1\n"},
    {"local x = 0.0 * -1",  // -0.0 result: not folded (the -1 is)
     "VARARG_PREP 0\nLOAD_INT 0 -1\nMUL_K 0 0 0 ; 0.0\nMM_BIN_K 0 0 8 k ; mul 0.0\nRETURN 1 1 1\n"},
    {"local x = 1e308 * 10", "VARARG_PREP 0\nLOAD_CONST 0 0 ; inf\nRETURN 1 1 1\n"},
    {"local x = 1.5 & 1",
     "VARARG_PREP 0\nLOAD_CONST 0 1 ; 1.5\nBAND_K 0 0 0 ; 1\nMM_BIN_K 0 0 13 ; band 1\n"
     "RETURN 1 1 1\n"},
    {"local x = 3.0 | 1", "VARARG_PREP 0\nLOAD_INT 0 3\nRETURN 1 1 1\n"},
    {"local x = ~5", "VARARG_PREP 0\nLOAD_INT 0 -6\nRETURN 1 1 1\n"},
    {"local x = ~1.5", "VARARG_PREP 0\nLOAD_CONST 0 0 ; 1.5\nBNOT 0 0\nRETURN 1 1 1\n"},
    {"local x = - - 3", "VARARG_PREP 0\nLOAD_INT 0 3\nRETURN 1 1 1\n"},
    {"local x = 1 - 1.5", "VARARG_PREP 0\nLOAD_CONST 0 0 ; -0.5\nRETURN 1 1 1\n"},
    {"local x = 2 * 3 + 4 * 5 - (1 << 4)", "VARARG_PREP 0\nLOAD_INT 0 10\nRETURN 1 1 1\n"},
    {"local x = -(-9223372036854775807 - 1)",  // integer wrap-around
     "VARARG_PREP 0\nLOAD_CONST 0 0 ; -9223372036854775808\nRETURN 1 1 1\n"},
    {"local x = \"a\" + 1",  // strings are not numerals
     "VARARG_PREP 0\nLOAD_CONST 0 0 ; \"a\"\nADD_IMM 0 0 1\nMM_BIN_IMM 0 1 6 ; add\n"
     "RETURN 1 1 1\n"},
    {"local k <const> = 4; local x = k * 2", "VARARG_PREP 0\nLOAD_INT 0 8\nRETURN 1 1 1\n"},
};

TEST_F(Codegen, ConstantFolding) { CHECK_TABLE(kFolding); }

// Loading constants: immediates versus the constant table.
const Case kLoads[] = {
    {"local a, b = 65536, 65537",
     "VARARG_PREP 0\nLOAD_INT 0 65536\nLOAD_CONST 1 0 ; 65537\nRETURN 2 1 1\n"},
    {"local a, b = -65535, -65536",
     "VARARG_PREP 0\nLOAD_INT 0 -65535\nLOAD_CONST 1 0 ; -65536\nRETURN 2 1 1\n"},
    {"local a, b = 3.0, 0.5", "VARARG_PREP 0\nLOAD_FLT 0 3\nLOAD_CONST 1 0 ; 0.5\nRETURN 2 1 1\n"},
    {"local a, b, c, d = 70000, 70000.0, \"s\", \"s\"",  // int and float apart, strings shared
     "VARARG_PREP 0\nLOAD_CONST 0 0 ; 70000\nLOAD_CONST 1 1 ; 70000.0\nLOAD_CONST 2 2 ; \"s\"\n"
     "LOAD_CONST 3 2 ; \"s\"\nRETURN 4 1 1\n"},
    {"local a, b, c = nil, true, false",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_TRUE 1\nLOAD_FALSE 2\nRETURN 3 1 1\n"},
    {"local a, b, c; local d",  // one merged OP_LOAD_NIL
     "VARARG_PREP 0\nLOAD_NIL 0 3\nRETURN 4 1 1\n"},
    {"local a; ::l:: local b",  // not merged across a jump target
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_NIL 1 0\nRETURN 2 1 1\n"},
    {"local a <const> = 10; local b = a + 1; local s <const> = \"x\"; return s, a",
     "VARARG_PREP 0\nLOAD_INT 0 11\nLOAD_CONST 1 0 ; \"x\"\nLOAD_INT 2 10\nRETURN 1 3 1\n"
     "RETURN 1 1 1\n"},
    {"local a; local c <const> = 1; local b = 2; return b",  // c takes no register
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_INT 1 2\nRETURN 1 2 1\nRETURN 2 1 1\n"},
    {"local c <const> = 1; local x = {}",
     "VARARG_PREP 0\nNEW_TABLE 0 0 0\nEXTRA_ARG 0\nRETURN 1 1 1\n"},
    {"local a, b <const> = 1, 2; return b",  // only b is a compile-time constant
     "VARARG_PREP 0\nLOAD_INT 0 1\nLOAD_INT 1 2\nRETURN 1 2 1\nRETURN 1 1 1\n"},
};

TEST_F(Codegen, Loads) { CHECK_TABLE(kLoads); }

// Comparisons: immediates, constants, the float flag C and the F bit.
const Case kCompare[] = {
    {"local x, y; y = x < 1",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nLT_IMM 0 1 0 k\nJMP 1 ; to 5\nLOAD_FALSE_SKIP 1\nLOAD_TRUE 1\n"
     "RETURN 2 1 1\n"},
    {"local x; if 1 < x then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nGT_IMM 0 1 0\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; if x < 1.0 then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLT_IMM 0 1 1\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; if x <= 2 then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLE_IMM 0 2 0\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; if x > -5 then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nGT_IMM 0 -5 0\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; if x >= 200 then x = 0 end",  // no immediate: registers, swapped
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_INT 1 200\nLE 1 0\nJMP 1 ; to 6\nLOAD_INT 0 0\n"
     "RETURN 1 1 1\n"},
    {"local x; if x == \"a\" then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nEQ_K 0 0 ; \"a\"\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; if x ~= 1 then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nEQ_IMM 0 1 0 k\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; if 2.5 == x then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nEQ_K 0 0 ; 2.5\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 1 1 1\n"},
    {"local x; local y = x == nil",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nEQ_K 0 0 k ; nil\nJMP 1 ; to 5\nLOAD_FALSE_SKIP 1\n"
     "LOAD_TRUE 1\nRETURN 2 1 1\n"},
    {"local x, y; if x == y then x = 0 end",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nEQ 0 1\nJMP 1 ; to 5\nLOAD_INT 0 0\nRETURN 2 1 1\n"},
};

TEST_F(Codegen, Comparisons) { CHECK_TABLE(kCompare); }

// Short-circuit operators and tests: OP_TEST in conditions, OP_TEST_SET when
// the value is kept.
const Case kLogic[] = {
    {"local a, b, c; c = a and b",
     "VARARG_PREP 0\nLOAD_NIL 0 2\nTEST_SET 2 0\nJMP 1 ; to 5\nMOVE 2 1\nRETURN 3 1 1\n"},
    {"local a, b; local c = a or b",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nTEST_SET 2 0 k\nJMP 1 ; to 5\nMOVE 2 1\nRETURN 3 1 1\n"},
    {"local a, b; if a and b then a = 1 end",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nTEST 0\nJMP 3 ; to 7\nTEST 1\nJMP 1 ; to 7\nLOAD_INT 0 1\n"
     "RETURN 2 1 1\n"},
    {"local a, b; local c = a and b or 3",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nTEST 0\nJMP 2 ; to 6\nTEST_SET 2 1 k\nJMP 1 ; to 7\n"
     "LOAD_INT 2 3\nRETURN 3 1 1\n"},
    {"local a, b; local c = (a == b) or 3",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nEQ 0 1 k\nJMP 3 ; to 7\nLOAD_INT 2 3\nJMP 2 ; to 8\n"
     "LOAD_FALSE_SKIP 2\nLOAD_TRUE 2\nRETURN 3 1 1\n"},
    {"local a; local b = not not a",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nNOT 1 0\nNOT 1 1\nRETURN 2 1 1\n"},
    {"local a; if not not a then a = 1 end",  // the outer NOT becomes the test
     "VARARG_PREP 0\nLOAD_NIL 0 0\nNOT 1 0\nTEST 1 k\nJMP 1 ; to 6\nLOAD_INT 0 1\n"
     "RETURN 1 1 1\n"},
    {"local a; if nil then a = 1 end",  // tested at run time (merged nil load)
     "VARARG_PREP 0\nLOAD_NIL 0 1\nTEST 1\nJMP 1 ; to 5\nLOAD_INT 0 1\nRETURN 1 1 1\n"},
    {"local a; if true then a = 1 end",  // always true: no test
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_INT 0 1\nRETURN 1 1 1\n"},
    {"local a; while true do a = 1 end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_INT 0 1\nJMP -2 ; to 2\nRETURN 1 1 1\n"},
};

TEST_F(Codegen, Logic) { CHECK_TABLE(kLogic); }

// Returns: RETURN0/RETURN1, tail calls, vararg and closing fix-ups.
const Case kReturns[] = {
    {"local function f() return end", "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nRETURN0\nRETURN0\n"},
    {"local function f(...) return end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nVARARG_PREP 0\nRETURN 0 1 1\nRETURN 0 1 1\n"},
    {"local function f(a) return a end", "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nRETURN1 0\nRETURN0\n"},
    {"local function f(a) return f(a) end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1 k\n\nGET_UPVAL 1 0 ; f\nMOVE 2 0\nTAILCALL 1 2 0\n"
     "RETURN 1 0 0\nRETURN0\n"},
    {"local function f(a, ...) return g(a) end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nVARARG_PREP 1\nGET_TABUP 1 0 0 ; _ENV \"g\"\n"
     "MOVE 2 0\nTAILCALL 1 2 2\nRETURN 1 0 2\nRETURN 1 1 2\n"},
    {"local function f(a) return (f(a)) end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1 k\n\nGET_UPVAL 1 0 ; f\nMOVE 2 0\nCALL 1 2 2\n"
     "RETURN1 1\nRETURN0\n"},
    {"local function f(a) local x <close> = a; return f(a) end",  // no tail call
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1 k\n\nMOVE 1 0\nTBC 1\nGET_UPVAL 2 0 ; f\nMOVE 3 0\n"
     "CALL 2 2 0\nRETURN 2 0 0 k\nRETURN 2 1 0 k\n"},
    {"local function f(a, b) return a, b end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nMOVE 2 0\nMOVE 3 1\nRETURN 2 3 0\nRETURN0\n"},
    {"local function f(...) return ... end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nVARARG_PREP 0\nVARARG 0 0\nRETURN 0 0 1\n"
     "RETURN 0 1 1\n"},
    {"return", "VARARG_PREP 0\nRETURN 0 1 1\nRETURN 0 1 1\n"},
    {"f(...)", "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"f\"\nVARARG 1 0\nCALL 0 0 1\nRETURN 0 1 1\n"},
};

TEST_F(Codegen, Returns) { CHECK_TABLE(kReturns); }

// Loops: numeric loops prepared the same way for integers and floats (the
// interpreter decides), generic loops with the closing value.
const Case kLoops[] = {
    {"for i = 1, 10 do end",
     "VARARG_PREP 0\nLOAD_INT 0 1\nLOAD_INT 1 10\nLOAD_INT 2 1\nFOR_PREP 0 0 ; exit to 6\n"
     "FOR_LOOP 0 1 ; to 5\nRETURN 0 1 1\n"},
    {"for i = 1.0, 10, 0.5 do end",
     "VARARG_PREP 0\nLOAD_FLT 0 1\nLOAD_INT 1 10\nLOAD_CONST 2 0 ; 0.5\nFOR_PREP 0 0 ; exit to 6\n"
     "FOR_LOOP 0 1 ; to 5\nRETURN 0 1 1\n"},
    {"for i = 10, 1, -1 do x = i end",
     "VARARG_PREP 0\nLOAD_INT 0 10\nLOAD_INT 1 1\nLOAD_INT 2 -1\nFOR_PREP 0 1 ; exit to 7\n"
     "SET_TABUP 0 0 3 ; _ENV \"x\"\nFOR_LOOP 0 2 ; to 5\nRETURN 0 1 1\n"},
    {"for k, v in next, t do f(k, v) end",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"next\"\nGET_TABUP 1 0 1 ; _ENV \"t\"\nLOAD_NIL 2 1\n"
     "TFOR_PREP 0 4 ; to 9\nGET_TABUP 6 0 2 ; _ENV \"f\"\nMOVE 7 4\nMOVE 8 5\nCALL 6 3 1\n"
     "TFOR_CALL 0 2\nTFOR_LOOP 0 6 ; to 5\nCLOSE 0\nRETURN 0 1 1 k\n"},
    {"while x do local y; local function f() return y end; if y then break end end",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"x\"\nTEST 0\nJMP 7 ; to 11\nLOAD_NIL 0 0\n"
     "CLOSURE 1 0\nTEST 0 k\nJMP 2 ; to 10\nCLOSE 0\nJMP -9 ; to 1\nCLOSE 0\nRETURN 0 1 1 k\n"
     "\nGET_UPVAL 0 0 ; y\nRETURN1 0\nRETURN0\n"},
    {"repeat local x = g(); h(function() return x end) until x",  // close on the way back
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"g\"\nCALL 0 1 2\nGET_TABUP 1 0 1 ; _ENV \"h\"\n"
     "CLOSURE 2 0\nCALL 1 2 1\nTEST 0\nJMP 2 ; to 10\nCLOSE 0\nJMP 2 ; to 12\nCLOSE 0\n"
     "JMP -11 ; to 1\nRETURN 0 1 1 k\n\nGET_UPVAL 0 0 ; x\nRETURN1 0\nRETURN0\n"},
    {"repeat local x = g() until x",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"g\"\nCALL 0 1 2\nTEST 0\nJMP -4 ; to 1\n"
     "RETURN 0 1 1\n"},
};

TEST_F(Codegen, Loops) { CHECK_TABLE(kLoops); }

// Gotos and labels, with OP_CLOSE where a jump leaves captured variables.
const Case kGotos[] = {
    {"do local x; local function f() return x end; goto out end ::out:: x = 1",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nCLOSURE 1 0\nJMP 1 ; to 5\nCLOSE 0\nCLOSE 0\n"
     "SET_TABUP 0 0 1 k ; _ENV \"x\" 1\nRETURN 0 1 1 k\n\nGET_UPVAL 0 0 ; x\nRETURN1 0\nRETURN0\n"},
    {"do local y; goto out end ::out:: x = 1",  // nothing captured: no close
     "VARARG_PREP 0\nLOAD_NIL 0 0\nJMP 0 ; to 3\nSET_TABUP 0 0 1 k ; _ENV \"x\" 1\nRETURN 0 1 1\n"},
    {"::top:: do local x; local f = function() return x end; goto top end",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nCLOSURE 1 0\nCLOSE 0\nJMP -4 ; to 1\nCLOSE 0\nRETURN 0 1 1 k\n"
     "\nGET_UPVAL 0 0 ; x\nRETURN1 0\nRETURN0\n"},
    {"goto a; ::b:: x = 1; ::a:: goto b",  // the forward jump is threaded to b
     "VARARG_PREP 0\nJMP 0 ; to 2\nSET_TABUP 0 0 1 k ; _ENV \"x\" 1\nJMP -2 ; to 2\n"
     "RETURN 0 1 1\n"},
    {"do goto e; local x; ::e:: end",  // label at the block's end: locals already gone
     "VARARG_PREP 0\nJMP 1 ; to 3\nLOAD_NIL 0 0\nRETURN 0 1 1\n"},
};

TEST_F(Codegen, GotosAndLabels) { CHECK_TABLE(kGotos); }

// Jump threading in the final pass: a jump to a jump goes to the end.
TEST_F(Codegen, JumpThreading) {
  // The inner loop's exit jumps to the outer loop's back jump, which jumps
  // to the outer loop's start: the exit is redirected there directly.
  EXPECT_EQ(code("while a do while b do end end"),
            "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"a\"\nTEST 0\nJMP 5 ; to 9\n"
            "GET_TABUP 0 0 1 ; _ENV \"b\"\nTEST 0\nJMP -6 ; to 1\nJMP -4 ; to 4\n"
            "JMP -8 ; to 1\nRETURN 0 1 1\n");
  // A cycle of jumps ends the threading after 100 steps without hanging.
  EXPECT_EQ(code("::a:: goto b ::b:: goto a"), "VARARG_PREP 0\nJMP -1 ; to 1\nJMP -2 ; to 1\nRETURN 0 1 1\n");
}

// Table constructors: sizes, record items, list flushes every 50 items.
const Case kTables[] = {
    {"local t = {1, 2, x = 3, [4] = 5, f()}",
     "VARARG_PREP 0\nNEW_TABLE 0 2 2\nEXTRA_ARG 0\nLOAD_INT 1 1\nLOAD_INT 2 2\n"
     "SET_FIELD 0 0 1 k ; \"x\" 3\nSET_INT 0 4 2 k ; 5\nGET_TABUP 3 0 3 ; _ENV \"f\"\nCALL 3 1 0\n"
     "SET_LIST 0 0 0\nRETURN 1 1 1\n"},
    {"local t = {f(), 1}",  // only the last item keeps all results
     "VARARG_PREP 0\nNEW_TABLE 0 0 2\nEXTRA_ARG 0\nGET_TABUP 1 0 0 ; _ENV \"f\"\nCALL 1 1 2\n"
     "LOAD_INT 2 1\nSET_LIST 0 2 0\nRETURN 1 1 1\n"},
    {"local t = {...}",
     "VARARG_PREP 0\nNEW_TABLE 0 0 0\nEXTRA_ARG 0\nVARARG 1 0\nSET_LIST 0 0 0\nRETURN 1 1 1\n"},
    {"local t = {}", "VARARG_PREP 0\nNEW_TABLE 0 0 0\nEXTRA_ARG 0\nRETURN 1 1 1\n"},
    {"local t = {[1]=1, 2}",
     "VARARG_PREP 0\nNEW_TABLE 0 1 1\nEXTRA_ARG 0\nSET_INT 0 1 0 k ; 1\nLOAD_INT 1 2\n"
     "SET_LIST 0 1 0\nRETURN 1 1 1\n"},
    {"local o; o:m(1)",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nSELF 1 0 0 k ; \"m\"\nLOAD_INT 3 1\nCALL 1 3 1\nRETURN 1 1 1\n"},
};

TEST_F(Codegen, Tables) { CHECK_TABLE(kTables); }

// Call forms: a table or a string literal is the single argument; a call
// may continue on the next line.
const Case kCalls[] = {
    {"f{...}",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"f\"\nNEW_TABLE 1 0 0\nEXTRA_ARG 0\nVARARG 2 0\n"
     "SET_LIST 1 0 0\nCALL 0 2 1\nRETURN 0 1 1\n"},
    {"f'str'",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"f\"\nLOAD_CONST 1 1 ; \"str\"\nCALL 0 2 1\n"
     "RETURN 0 1 1\n"},
    {"f\n(g)",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"f\"\nGET_TABUP 1 0 1 ; _ENV \"g\"\nCALL 0 2 1\n"
     "RETURN 0 1 1\n"},
    {"f(g())",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"f\"\nGET_TABUP 1 0 1 ; _ENV \"g\"\nCALL 1 1 0\n"
     "CALL 0 0 1\nRETURN 0 1 1\n"},
    {"f((g()))",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"f\"\nGET_TABUP 1 0 1 ; _ENV \"g\"\nCALL 1 1 2\n"
     "CALL 0 2 1\nRETURN 0 1 1\n"},
    {"function t.a.b:m() return self end",
     "VARARG_PREP 0\nGET_TABUP 0 0 0 ; _ENV \"t\"\nGET_FIELD 0 0 1 ; \"a\"\nGET_FIELD 0 0 2 ; \"b\"\n"
     "CLOSURE 1 0\nSET_FIELD 0 3 1 ; \"m\"\nRETURN 0 1 1\n\nRETURN1 0\nRETURN0\n"},
};

// Globals are fields of "_ENV", whatever _ENV is at that point.
const Case kGlobals[] = {
    {"local _ENV = {}; x = 1",
     "VARARG_PREP 0\nNEW_TABLE 0 0 0\nEXTRA_ARG 0\nSET_FIELD 0 0 1 k ; \"x\" 1\nRETURN 1 1 1\n"},
    {"function f() return x end",
     "VARARG_PREP 0\nCLOSURE 0 0\nSET_TABUP 0 0 0 ; _ENV \"f\"\nRETURN 0 1 1\n\n"
     "GET_TABUP 0 0 0 ; _ENV \"x\"\nRETURN1 0\nRETURN0\n"},
    {"local function f() local _ENV <const> = {y = 1}; return y end",
     "VARARG_PREP 0\nCLOSURE 0 0\nRETURN 1 1 1\n\nNEW_TABLE 0 1 0\nEXTRA_ARG 0\n"
     "SET_FIELD 0 0 1 k ; \"y\" 1\nGET_FIELD 1 0 0 ; \"y\"\nRETURN1 1\nRETURN0\n"},
};

TEST_F(Codegen, Globals) { CHECK_TABLE(kGlobals); }

TEST_F(Codegen, Calls) {
  CHECK_TABLE(kCalls);
  ListingOptions opt;
  opt.lines = false;
  std::string s = listing("function t:m(a) end", opt);
  EXPECT_NE(s.find("function <src:1,1> (1 instructions)\n2 params, 2 slots"), std::string::npos) << s;
  EXPECT_NE(s.find("locals (2):\n   0 self 0 1\n   1 a 0 1\n"), std::string::npos) << s;
}

std::string items(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += ',';
    s += std::to_string(i);
  }
  return s;
}

TEST_F(Codegen, LongConstructor) {
  // 120 items: flushed when the 51st and the 101st begin, then the last 20.
  std::string expect = "VARARG_PREP 0\nNEW_TABLE 0 0 120\nEXTRA_ARG 0\n";
  for (int i = 0; i < 120; i++) {
    expect += "LOAD_INT " + std::to_string(i % 50 + 1) + " " + std::to_string(i) + "\n";
    if (i == 49) expect += "SET_LIST 0 50 0\n";
    if (i == 99) expect += "SET_LIST 0 50 50\n";
  }
  expect += "SET_LIST 0 20 100\nRETURN 1 1 1\n";
  EXPECT_EQ(code("local t = {" + items(120) + "}"), expect);

  // 300 items: the array size and the last store need the extra argument.
  std::string c = code("local t = {" + items(300) + "}");
  EXPECT_EQ(c.substr(0, c.find("LOAD_INT")), "VARARG_PREP 0\nNEW_TABLE 0 0 44 k\nEXTRA_ARG 1\n");
  EXPECT_NE(c.find("SET_LIST 0 50 250\nRETURN"), std::string::npos) << c;
  std::string d = code("local t = {" + items(300) + ", f()}");
  EXPECT_NE(d.find("SET_LIST 0 0 44 k\nEXTRA_ARG 1\nRETURN"), std::string::npos) << d;
}

TEST_F(Codegen, IndexingKeys) {
  // Field names beyond constant 255 and long strings are keys in registers.
  std::string src = "local t = {";
  for (int i = 0; i < 256; i++) {
    if (i) src += ',';
    src += 'k';
    src += std::to_string(i) + "=1";
  }
  src += "}; return t.zz, t.k5, t[1], t[256], t[\"" + std::string(41, 'x') + "\"]";
  std::string c = code(src);
  size_t at = c.find("LOAD_CONST 1 256");
  ASSERT_NE(at, std::string::npos) << c;
  EXPECT_EQ(c.substr(at),
            "LOAD_CONST 1 256 ; \"k255\"\nSET_TABLE 0 1 1 k ; 1\n"
            "LOAD_CONST 1 257 ; \"zz\"\nGET_TABLE 1 0 1\nGET_FIELD 2 0 6 ; \"k5\"\n"
            "GET_INT 3 0 1\nLOAD_INT 4 256\nGET_TABLE 4 0 4\n"
            "LOAD_CONST 5 258 ; \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\nGET_TABLE 5 0 5\n"
            "RETURN 1 6 1\nRETURN 1 1 1\n");
}

// The constant operand of LOAD_CONST has 17 bits: constants 0 to 131071 load
// directly, later ones through LOAD_CONST_X and an extra argument (the
// interpreter tests check the values loaded).
TEST_F(Codegen, ConstantsBeyondTheLoadOperand) {
  const int n = 131074;
  std::string src = "local t = {";
  for (int i = 0; i < n; i++) src += std::to_string(i) + ".5,";
  src += "} return t";
  std::string c = code(src);
  // items go to registers 1 to 50, then a SET_LIST stores them
  EXPECT_NE(c.find("LOAD_CONST 22 131071 ; 131071.5\n"), std::string::npos);
  EXPECT_EQ(c.find("LOAD_CONST 23 131072"), std::string::npos);
  size_t at = c.find("LOAD_CONST_X");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(c.substr(at, c.find("SET_LIST", at) - at),
            "LOAD_CONST_X 23\nEXTRA_ARG 131072\nLOAD_CONST_X 24\nEXTRA_ARG 131073\n");
}

// Multiple assignment: values are evaluated before any store; a table
// target whose key is assigned later uses the key's old value.
const Case kAssign[] = {
    {"local a, b = 1; a, b = b, a",
     "VARARG_PREP 0\nLOAD_INT 0 1\nLOAD_NIL 1 0\nMOVE 2 1\nMOVE 1 0\nMOVE 0 2\nRETURN 2 1 1\n"},
    {"local t, i; t[i], i = 1, 2",
     "VARARG_PREP 0\nLOAD_NIL 0 1\nMOVE 2 1\nLOAD_INT 3 1\nLOAD_INT 1 2\nSET_TABLE 0 2 3\n"
     "RETURN 2 1 1\n"},
    {"local t; t.x, t.y = 1, 2",
     "VARARG_PREP 0\nLOAD_NIL 0 0\nLOAD_INT 1 1\nSET_FIELD 0 1 2 k ; \"y\" 2\nSET_FIELD 0 0 1 ; \"x\"\n"
     "RETURN 1 1 1\n"},
    {"a, b, c = f()",
     "VARARG_PREP 0\nGET_TABUP 0 0 3 ; _ENV \"f\"\nCALL 0 1 4\nSET_TABUP 0 2 2 ; _ENV \"c\"\n"
     "SET_TABUP 0 1 1 ; _ENV \"b\"\nSET_TABUP 0 0 0 ; _ENV \"a\"\nRETURN 0 1 1\n"},
    {"local a, b, c = 1", "VARARG_PREP 0\nLOAD_INT 0 1\nLOAD_NIL 1 1\nRETURN 3 1 1\n"},
    {"local a = 1, 2, 3", "VARARG_PREP 0\nLOAD_INT 0 1\nLOAD_INT 1 2\nLOAD_INT 2 3\nRETURN 1 1 1\n"},
};

TEST_F(Codegen, Assignment) { CHECK_TABLE(kAssign); }

// Upvalues of nested closures: from the enclosing function's registers
// (in stack) or from its own upvalues.
TEST_F(Codegen, UpvalueIndices) {
  ListingOptions opt;
  opt.header = opt.lines = false;
  std::string s = listing(
      "local a, b = 1, 2\n"
      "local function f() local c = 3; return function() return c + b + a end end", opt);
  const char *expect =
      "VARARG_PREP 0\nLOAD_INT 0 1\nLOAD_INT 1 2\nCLOSURE 2 0\nRETURN 3 1 1 k\n"
      "constants (0):\nlocals (3):\n   0 a 3 5\n   1 b 3 5\n   2 f 4 5\n"
      "upvalues (1):\n   0 _ENV 1 0 0\n\n"
      "LOAD_INT 0 3\nCLOSURE 1 0\nRETURN 1 2 0 k\nRETURN 1 1 0 k\n"
      "constants (0):\nlocals (1):\n   0 c 1 4\nupvalues (2):\n   0 b 1 1 0\n   1 a 1 0 0\n\n"
      "GET_UPVAL 0 0 ; c\nGET_UPVAL 1 1 ; b\nADD 0 0 1\nMM_BIN 0 1 6 ; add\n"
      "GET_UPVAL 1 2 ; a\nADD 0 0 1\nMM_BIN 0 1 6 ; add\nRETURN1 0\nRETURN0\n"
      "constants (0):\nlocals (0):\nupvalues (3):\n   0 c 1 0 0\n   1 b 0 0 0\n   2 a 0 1 0\n";
  EXPECT_EQ(s, expect);
  // Constants of outer functions are used directly, without an upvalue;
  // a <const> kept in a register is captured with its kind.
  s = listing("local k <const> = 5; local r <const> = f(); return function() return k, r end", opt);
  EXPECT_NE(s.find("LOAD_INT 0 5\nGET_UPVAL 1 0 ; r\nRETURN 0 3 0"), std::string::npos) << s;
  EXPECT_NE(s.find("upvalues (1):\n   0 r 1 0 1\n"), std::string::npos) << s;
}

// Header, line numbers and debug records.
TEST_F(Codegen, FullListing) {
  std::string s = listing("local x = 1\n\nlocal function f(a, b)\n  return a\nend\n", ListingOptions());
  const char *expect =
      "main <src:0,0> (4 instructions)\n"
      "0+ params, 2 slots, 1 upvalues, 2 locals, 0 constants, 1 functions\n"
      "   0 [1] VARARG_PREP 0\n   1 [1] LOAD_INT 0 1\n   2 [5] CLOSURE 1 0\n   3 [5] RETURN 2 1 1\n"
      "constants (0):\nlocals (2):\n   0 x 2 4\n   1 f 3 4\nupvalues (1):\n   0 _ENV 1 0 0\n\n"
      "function <src:3,5> (2 instructions)\n"
      "2 params, 2 slots, 0 upvalues, 2 locals, 0 constants, 0 functions\n"
      "   0 [4] RETURN1 0\n   1 [5] RETURN0\n"
      "constants (0):\nlocals (2):\n   0 a 0 2\n   1 b 0 2\nupvalues (0):\n";
  EXPECT_EQ(s, expect);
}

// The line given to each instruction: calls at their '(' line, operators
// at the operator, loop instructions at the 'for' line (numeric) or the line
// after 'in' (generic), function statements at the 'function' line.
TEST_F(Codegen, InstructionLines) {
  ListingOptions opt;
  opt.header = opt.tables = opt.nested = false;
  std::string s = listing(
      "local t = {}\nfor i = 1,\n 2 do\n t[i] = i\nend\nfor k, v in\n pairs(t) do\n print(k)\n"
      "end\nf(\n1,\n2)\nfunction t.x()\nend\nlocal y = 1 +\n t",
      opt);
  const char *expect =
      "   0 [1] VARARG_PREP 0\n   1 [1] NEW_TABLE 0 0 0\n   2 [1] EXTRA_ARG 0\n"
      "   3 [2] LOAD_INT 1 1\n   4 [3] LOAD_INT 2 2\n   5 [3] LOAD_INT 3 1\n"
      "   6 [3] FOR_PREP 1 1 ; exit to 9\n   7 [4] SET_TABLE 0 4 4\n   8 [2] FOR_LOOP 1 2 ; to 7\n"
      "   9 [7] GET_TABUP 1 0 0 ; _ENV \"pairs\"\n  10 [7] MOVE 2 0\n  11 [7] CALL 1 2 5\n"
      "  12 [7] TFOR_PREP 1 3 ; to 16\n  13 [8] GET_TABUP 7 0 1 ; _ENV \"print\"\n"
      "  14 [8] MOVE 8 5\n  15 [8] CALL 7 2 1\n  16 [7] TFOR_CALL 1 2\n  17 [7] TFOR_LOOP 1 5 ; to 13\n"
      "  18 [9] CLOSE 1\n  19 [10] GET_TABUP 1 0 2 ; _ENV \"f\"\n  20 [11] LOAD_INT 2 1\n"
      "  21 [12] LOAD_INT 3 2\n  22 [10] CALL 1 3 1\n  23 [14] CLOSURE 1 0\n"
      "  24 [13] SET_FIELD 0 3 1 ; \"x\"\n  25 [15] ADD_IMM 1 0 1\n  26 [15] MM_BIN_IMM 0 1 6 k ; add\n"
      "  27 [16] RETURN 2 1 1 k\n";
  EXPECT_EQ(s, expect);
}

// Line information: differences, and anchors for big jumps and long runs.
TEST_F(Codegen, LineInfo) {
  std::string src = "x = 1";
  src += std::string(200, '\n') + "y = 2\nz = 3";
  std::string err;
  FunctionProto *p = compile::load(L, src, &err);
  ASSERT_NE(p, nullptr) << err;
  ASSERT_EQ(p->sizeCode, 5);  // VARARG_PREP, 3 stores, RETURN
  ASSERT_EQ(p->sizeLineInfo, 5);
  EXPECT_EQ(p->lineInfo[0], 1);
  EXPECT_EQ(p->lineInfo[1], 0);
  EXPECT_EQ(p->lineInfo[2], -128);  // 200 lines later: anchored
  ASSERT_EQ(p->sizeAbsLineInfo, 1);
  EXPECT_EQ(p->absLineInfo[0].pc, 2);
  EXPECT_EQ(p->absLineInfo[0].line, 201);
  EXPECT_EQ(p->lineInfo[3], 1);
  kiv_settop(L, 0);

  // 127 lines later fits a difference.
  p = compile::load(L, "x = 1" + std::string(127, '\n') + "y = 2", &err);
  ASSERT_NE(p, nullptr) << err;
  EXPECT_EQ(p->lineInfo[2], 127);
  EXPECT_EQ(p->sizeAbsLineInfo, 0);
  kiv_settop(L, 0);

  // 300 instructions on one line: anchors at pc 128 and 256.
  std::string run;
  for (int i = 0; i < 298; i++) run += "x=1 ";
  p = compile::load(L, run, &err);
  ASSERT_NE(p, nullptr) << err;
  ASSERT_EQ(p->sizeCode, 300);  // VARARG_PREP, 298 stores, RETURN
  ASSERT_EQ(p->sizeAbsLineInfo, 2);
  EXPECT_EQ(p->absLineInfo[0].pc, 128);
  EXPECT_EQ(p->absLineInfo[1].pc, 256);
  for (int pc = 0; pc < p->sizeCode; pc++) {
    if (pc == 128 || pc == 256)
      EXPECT_EQ(p->lineInfo[pc], -128);
    else
      EXPECT_EQ(p->lineInfo[pc], pc == 0 ? 1 : 0) << pc;
  }
  kiv_settop(L, 0);
}

}  // namespace
