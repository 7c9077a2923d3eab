// Binary chunks: the bytes of the format, the writer protocol, every error
// of the reader, and the verifier's rejection of chunks broken one rule at
// a time.
//
// Most broken chunks are made by compiling a small function, changing its
// prototype in place (an operand, a constant, a descriptor, the line
// information or the whole code) and dumping it: the writer writes what it
// finds.  Counts the compiler never makes are written byte by byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compile_helpers.h"

#include "debug.h"
#include "dump.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"
#include "string.h"
#include "tm.h"
#include "undump.h"

extern "C" {
#include "kivaux.h"
#include "kivlibs.h"
}

namespace {

// Writer callback that appends each block to the std::string passed as ud. Returning 0 tells the
// dump to go on, so a complete dump through it ends with status 0, which Undump::dump checks.
int collect(kiv_Thread *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

// Start of the messages expected for chunks loaded under the name "=bin". The reader drops the '='
// and puts its reason in parentheses, so the tests build an expected text as HEAD + reason + ")".
const std::string HEAD = "bin: bad binary format (";

// The pc of the first instruction op in f at or after from (-1 if none).
int find(const FunctionProto *f, OpCode op, int from = 0) {
  // A linear scan that starts at from, so passing an earlier hit plus one finds the next
  // occurrence. Most breaks index the code with the result directly, so the source in a table row
  // has to compile to the opcode searched for.
  for (int pc = from; pc < f->sizeCode; pc++)
    if (GET_OPCODE(f->code[pc]) == op) return pc;
  return -1;
}

// k is the extra flag bit of the instruction. It stays 0 unless a test needs it, such as a return
// that has to close captured variables.
Instruction ABC(OpCode op, int a, int b, int c, int k = 0) { return CREATE_ABCk(op, a, b, c, k); }
Instruction ABx(OpCode op, int a, unsigned bx) { return CREATE_ABx(op, a, bx); }
Instruction AX(unsigned ax) { return CREATE_Ax(OP_EXTRA_ARG, ax); }
// A jump at pc to target.
Instruction JMP(int pc, int target) { return CREATE_sJ(OP_JMP, target - (pc + 1), 0); }

// Fixture with a new state for each test. Its members are public because free helpers (setkstring,
// header) and the lambdas made by BREAK reach them through a plain Undump pointer.
class Undump : public ::testing::Test {
 public:
  kiv_Thread *L = nullptr;
  void SetUp() override {
    L = kivL_newstate();
    kivL_openlibs(L);
  }
  void TearDown() override { kiv_close(L); }

  // Compiles src; the closure stays on the stack, its prototype is returned.
  FunctionProto *compile(const std::string &src) {
    // A compile error is recorded with EXPECT and null is returned, since gtest's ASSERT macros
    // only work in functions that return void. expectRejected checks for the null itself before
    // using the prototype.
    std::string err;
    FunctionProto *f = compile::load(L, src, &err);
    EXPECT_NE(f, nullptr) << err;
    return f;
  }

  std::string dump(const FunctionProto *f, bool strip = false) {
    std::string out;
    // Dumps the prototype directly, not a closure on the stack. This lets a test dump a nested
    // function as if it were a main function, and dump a prototype again after changing it in
    // place.
    EXPECT_EQ(kivU_dump(L, f, collect, &out, strip), 0);
    return out;
  }

  // Loads bytes as a binary chunk: "" on success (the function stays on
  // the stack), else the error message (popped), with the status in *st.
  std::string load(const std::string &bytes, const char *name = "=bin", int *st = nullptr) {
    chunk::StringReader r{bytes.data(), bytes.size(), false};
    // Mode "b" admits only binary chunks, so bytes damaged in any way cannot end up being compiled
    // as source text.
    int status = kiv_load(L, chunk::readString, &r, name, "b");
    if (st) *st = status;
    if (status == KIV_STATUS_OK) return "";
    // The text is copied into msg before the pop, because the popped string may be collected. The
    // "?" covers an error value with no string form, as building a std::string from null is
    // undefined.
    std::string msg = kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "?";
    kiv_pop(L, 1);
    return msg;
  }

  // Calls the function on top with no arguments: its first result as
  // text, or "error: " and the message.
  std::string run() {
    // Whether the call succeeds or fails, it leaves exactly one value in place of the function.
    // Each branch copies that value's text and pops it, so the stack ends as it was before the
    // function was loaded.
    if (kiv_pcall(L, 0, 1, 0) != KIV_STATUS_OK) {
      std::string msg = std::string("error: ") + kiv_tostring(L, -1);
      kiv_pop(L, 1);
      return msg;
    }
    std::string v = chunk::valueText(L, -1);
    kiv_pop(L, 1);
    return v;
  }

  // Replaces f's code; its line information goes (it must match the
  // code's size) and its local variables cover nothing.
  void setcode(FunctionProto *f, const std::vector<Instruction> &code) {
    // Each array is freed with its old element count, so the free has to come before the size
    // field is changed. The new array comes from the state's own allocator because the prototype
    // owns it from here on.
    kivM_freearray(L, f->code, (size_t)f->sizeCode);
    f->code = kivM_newvector<Instruction>(L, code.size());
    f->sizeCode = (int)code.size();
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The "no code" row of VarargFramesAndReturns takes this path.
    if (!code.empty()) memcpy(f->code, code.data(), code.size() * sizeof(Instruction));
    kivM_freearray(L, f->lineInfo, (size_t)f->sizeLineInfo);
    f->lineInfo = nullptr;
    f->sizeLineInfo = 0;
    kivM_freearray(L, f->absLineInfo, (size_t)f->sizeAbsLineInfo);
    f->absLineInfo = nullptr;
    f->sizeAbsLineInfo = 0;
    // Ranges made for the old code could reach past the end of the new code, and the chunk would
    // then be refused for its local variables instead of the rule under test. An empty range at 0
    // fits code of any length.
    for (int i = 0; i < f->sizeLocVars; i++) f->locVars[i].endPc = f->locVars[i].startPc = 0;
  }

  // A rule broken: compile src (its dump must load), break its main
  // function, and the dump must fail with the reason why.
  struct Broken {
    // Label for failure messages only; it has no effect on the check.
    const char *rule;
    std::string src;
    // Receives the main function, but may also change its nested functions through f->protos. It
    // runs after the unbroken dump has loaded.
    std::function<void(Undump *, FunctionProto *)> breakit;
    // Only the words inside the parentheses of the message, without the "bad binary format" part.
    const char *why;
  };
  void expectRejected(const Broken &b) {
    FunctionProto *f = compile(b.src);
    ASSERT_NE(f, nullptr) << b.rule;
    // Loading the unbroken dump first shows that the source itself is acceptable, so a later
    // rejection can only come from breakit. A row whose source does not load stops here, before
    // anything is changed.
    ASSERT_EQ(load(dump(f)), "") << b.rule << ": unbroken";
    // Drops only the loaded copy. The closure compiled from src stays below it and keeps f alive
    // while breakit changes it and the broken version is dumped.
    kiv_pop(L, 1);
    b.breakit(this, f);
    // The dump is not stripped, so the line information and local variables are in the chunk and
    // the verifier sees breaks made there too. The whole message is compared, so a rejection for
    // some other reason fails the row.
    EXPECT_EQ(load(dump(f)), HEAD + b.why + ")") << b.rule;
    kiv_settop(L, 0);
  }
  void expectRejected(const std::vector<Broken> &table) {
    // Each row compiles its own source, so a break in one row does not carry over to the next.
    for (const Broken &b : table) expectRejected(b);
  }
};

using Broken = Undump::Broken;

// Constant k of f becomes the string s (with the collector's barrier).
void setkstring(Undump *t, FunctionProto *f, int k, const std::string &s) {
  // The length decides the kind of string: more than 40 bytes gives a long string, anything
  // shorter an interned one. ConstantKinds relies on this to put a long string where a short one
  // is required.
  StringObj *ts = kivS_newlstr(t->L, s.data(), s.size());
  setsvalue(t->L, &f->constants[k], ts);
  // f may already have been marked in the current collection cycle while ts is new. Without the
  // barrier the collector could miss the reference and free a string that f still uses.
  kivC_objbarrier(t->L, f, ts);
}

// Breaks written as lambdas over the fixture and the main function.
#define BREAK(...) [](Undump * t, FunctionProto * f) { (void)t; __VA_ARGS__; }

/* ---------------------------------------------------------------------- */
/* The format                                                             */

TEST_F(Undump, HeaderBytesAndMainUpvalueCount) {
  std::string d = dump(compile("return 1"));
  const unsigned char want[] = {0x1B, 'K', 'i', 'v', 0x54, 0, 0x19, 0x93, 0x0D, 0x0A, 0x1A, 0x0A,
                                4,    8,   8};
  // The fixed part is 31 bytes: signature (0-3), version (4), format (5), corruption check (6-11),
  // the sizes of Instruction, kiv_Integer and kiv_Number (12-14), then a sample integer (15-22)
  // and a sample float (23-30). The upvalue count, the source's size byte and its 4 characters
  // bring the total to 37.
  ASSERT_GE(d.size(), 37u);
  EXPECT_EQ(memcmp(d.data(), want, sizeof want), 0);
  kiv_Integer i;
  // Copied with memcpy because offset 15 is not aligned for an 8-byte value. Both samples are
  // stored in the byte order of the machine that wrote them.
  memcpy(&i, d.data() + 15, 8);
  EXPECT_EQ(i, 22136);
  kiv_Number x;
  memcpy(&x, d.data() + 23, 8);
  EXPECT_EQ(x, 370.5);
  EXPECT_EQ((unsigned char)d[31], 1) << "one upvalue: the environment";
  // Lengths are stored plus one so that 0 can stand for no string at all. The 5 fits in one 7-bit
  // group, and the last group of a varint carries the high bit: 5 | 0x80 = 0x85.
  EXPECT_EQ((unsigned char)d[32], 0x85) << "the source \"=src\": 4 bytes, written as 5";
  EXPECT_EQ(d.substr(33, 4), "=src");
}

TEST_F(Undump, VarintsAreMostSignificantGroupFirst) {
  FunctionProto *f = compile(std::string(299, '\n') + "local function g() end");
  std::string d = dump(f->protos[0], true);
  // a stripped function: no source (0x80), then lineDefined 300 as 0x02 0xAC
  ASSERT_GE(d.size(), 35u);
  EXPECT_EQ((unsigned char)d[32], 0x80);
  EXPECT_EQ((unsigned char)d[33], 0x02);
  EXPECT_EQ((unsigned char)d[34], 0xAC);
}

TEST_F(Undump, NestedFunctionWritesNoSource) {
  FunctionProto *f = compile("local function g() return 2 end return g");
  std::string d = dump(f);
  // the nested function's part starts with its source: a single 0x80
  // right after the main function's upvalue triples and its count of 1
  std::string marker = std::string("\x81", 1) + "\x80";
  // 0x81 is the varint 1, the number of nested functions, and 0x80 the varint 0, meaning no source
  // string.
  EXPECT_NE(d.find(marker), std::string::npos);
  // The search starts at 40 to pass over the main function's own source, which sits at bytes 33 to
  // 36.
  EXPECT_EQ(d.find("=src", 40), std::string::npos) << "the source is written once";
  ASSERT_EQ(load(d), "");
  const FunctionProto *g = clLvalue(s2v(L->top.p - 1))->proto;
  ASSERT_EQ(g->sizeProtos, 1);
  // Pointers are compared here: the nested function shares its parent's string object instead of
  // holding an equal copy.
  EXPECT_EQ(g->protos[0]->source, g->source) << "the nested function gets its parent's source";
  EXPECT_STREQ(getstr(g->source), "=src");
}

// Checks both sides of the length limit: 40 bytes must load as a short string and 41 as a long
// one.
TEST_F(Undump, StringsUpToFortyBytesAreInterned) {
  std::string s40(40, 'a'), s41(41, 'b');
  FunctionProto *f = compile("return '" + s40 + "', '" + s41 + "'");
  ASSERT_EQ(load(dump(f)), "");
  const FunctionProto *g = clLvalue(s2v(L->top.p - 1))->proto;
  ASSERT_EQ(g->sizeConstants, 2);
  EXPECT_EQ(ttypetag(&g->constants[0]), TAG_SHORT_STR);
  EXPECT_EQ(ttypetag(&g->constants[1]), TAG_LONG_STR);
  // Pointer equality is meaningful because the original and the loaded function live in the same
  // state, where equal short strings are one object.
  EXPECT_EQ(tsvalue(&g->constants[0]), tsvalue(&f->constants[0])) << "the same interned string";
  EXPECT_EQ(tsslen(tsvalue(&g->constants[1])), 41u);
}

TEST_F(Undump, RoundTripKeepsEveryField) {
  // The source mixes integers, floats, a negative zero, booleans, nil, a string, a 50-digit
  // numeral, a vararg function, a to-be-closed variable and closures that capture loop variables.
  // The 300 blank lines make a line step too large for one signed byte of line information, which
  // forces an absolute anchor.
  FunctionProto *f = compile(
      "local a <const> = 10\n"
      "local t = {1, 2.5, 'x', true, false, nil, 0x7fffffffffffffff, -0.0, " +
      std::string(50, '9') +
      "}\n"
      "local function g(p, ...) local q <close> = nil; return p + a, ... end\n"
      "for i = 1, 3 do t[i] = function() return i + #t end end\n" +
      std::string(300, '\n') + "return g, t\n");
  std::string d = dump(f);
  ASSERT_EQ(load(d), "");
  const FunctionProto *g = clLvalue(s2v(L->top.p - 1))->proto;
  // Comparing the two dumps covers every field that is written without naming each one: a field
  // lost or altered by the reader would change the second dump.
  EXPECT_EQ(dump(g), d) << "loading and dumping again gives the same bytes";
  EXPECT_GT(g->sizeAbsLineInfo, 0);
  EXPECT_EQ(g->sizeLocVars, f->sizeLocVars);
  std::string s = dump(f, true);
  ASSERT_EQ(load(s), "");
  const FunctionProto *h = clLvalue(s2v(L->top.p - 1))->proto;
  // The loaded function has no debug information left, and dumping it with strip set must still
  // give the same bytes.
  EXPECT_EQ(dump(h, true), s);
  EXPECT_EQ(h->source, nullptr);
  EXPECT_EQ(h->sizeLineInfo, 0);
  EXPECT_EQ(h->sizeAbsLineInfo, 0);
  EXPECT_EQ(h->sizeLocVars, 0);
  EXPECT_EQ(h->upvalues[0].name, nullptr);
  EXPECT_EQ(h->protos[0]->source, nullptr);
  EXPECT_LT(s.size(), d.size());
}

TEST_F(Undump, StrippedFunctionsReportNoPosition) {
  FunctionProto *f = compile("local t = nil\nreturn t.x");
  ASSERT_EQ(load(dump(f, true)), "");
  // Stripping removes three things this message would use: "?" replaces the source name, -1 the
  // line, and the variable's name is left out. The unstripped load below gives the same error with
  // all three present.
  EXPECT_EQ(run(), "error: ?:-1: attempt to index a nil value");
  ASSERT_EQ(load(dump(f)), "");
  EXPECT_EQ(run(), "error: src:2: attempt to index a nil value (local 't')");
}

TEST_F(Undump, LoadedMainGetsTheGlobals) {
  FunctionProto *f = compile("x = 41 return x + 1");
  // Only the loaded copy is run; the compiled original stays uncalled below it. The global x read
  // back at the end can therefore only have been set through the environment upvalue that loading
  // filled in.
  ASSERT_EQ(load(dump(f)), "");
  EXPECT_EQ(run(), "42");
  kiv_getglobal(L, "x");
  EXPECT_EQ(kiv_tointegerx(L, -1, nullptr), 41);
}

// Forms that only large functions get: a method name as a register (over
// 256 constants), OP_LOAD_CONST_X (over 2^17), list positions and array
// sizes with OP_EXTRA_ARG (over 255 items).
TEST_F(Undump, LargeFormsLoad) {
  // The 300 distinct strings take up more constant slots than an 8-bit operand can index, so
  // "late" has to be loaded into a register for the method call. The two list lengths also give
  // the result: 600 + 300 = 900.
  std::string src = "local o = {}\nlocal k = {";
  for (int i = 0; i < 300; i++) src += "'k" + std::to_string(i) + "',";
  src += "}\nlocal t = {";
  for (int i = 0; i < 600; i++) src += std::to_string(i) + ",";
  src += "}\nfunction o.late(self, x) return x end\nreturn o:late(#t + #k)";
  FunctionProto *f = compile(src);
  int self = find(f, OP_SELF);
  ASSERT_GE(self, 0);
  EXPECT_FALSE(TESTARG_k(f->code[self])) << "the method name is in a register";
  EXPECT_GE(find(f, OP_EXTRA_ARG), 0);
  ASSERT_EQ(load(dump(f)), "");
  EXPECT_EQ(run(), "900");
  // OP_LOAD_CONST_X, by hand in a function with constants
  f = compile("local a = 'x' return a");
  // Constant 0 is 'x', and the index travels in the extra argument while the load's own Bx stays
  // 0. In the return, B = 2 means one value, and C = 1 is the frame size that a return in a vararg
  // function must carry. Local a is still listed, but setcode has emptied its range.
  setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), ABx(OP_LOAD_CONST_X, 0, 0), AX(0),
              ABC(OP_RETURN, 0, 2, 1)});
  ASSERT_EQ(load(dump(f)), "");
  EXPECT_EQ(run(), "x");
}

/* ---------------------------------------------------------------------- */
/* The writer protocol                                                    */

struct Calls {
  int calls = 0;
  int failAt = 0; /* the call that fails, 1-based; 0 never */
  // Set once a block of size 0 arrives; the tests require that the writer is not called with one.
  bool sawEmpty = false;
};

int counting(kiv_Thread *, const void *, size_t sz, void *ud) {
  Calls *c = static_cast<Calls *>(ud);
  c->calls++;
  if (sz == 0) c->sawEmpty = true;
  // calls is raised before the comparison and so is at least 1, which is why a failAt of 0 matches
  // no call. The 7 differs from both 0 and the 1 returned for a C function, so the test can tell
  // that the writer's own status came through.
  return (c->calls == c->failAt) ? 7 : 0;
}

TEST_F(Undump, WriterStopsAtItsFirstFailure) {
  std::string big(2000, 'z'); /* long enough for several blocks */
  // The leading 'y' keeps the two strings different, so both are written out in full. The returned
  // prototype is not needed, since kiv_dump works on the closure left on top of the stack.
  compile("local a = '" + big + "' local b = 'y" + big + "' return a .. b");
  Calls all;
  ASSERT_EQ(kiv_dump(L, counting, &all, 0), 0);
  EXPECT_FALSE(all.sawEmpty);
  ASSERT_GE(all.calls, 3);
  // The first dump only counted the blocks; now each of them fails in turn, including the last,
  // whose failure must still be reported although nothing is left to write.
  for (int at = 1; at <= all.calls; at++) {
    Calls c;
    c.failAt = at;
    EXPECT_EQ(kiv_dump(L, counting, &c, 0), 7) << "fails at call " << at;
    EXPECT_EQ(c.calls, at) << "no call after the failing one";
    EXPECT_FALSE(c.sawEmpty);
  }
  EXPECT_EQ(kiv_gettop(L), 1) << "the function stays";
  kiv_pushcfunction(L, [](kiv_Thread *) { return 0; });
  Calls c;
  EXPECT_EQ(kiv_dump(L, counting, &c, 0), 1) << "a C function cannot be dumped";
  EXPECT_EQ(c.calls, 0);
}

/* ---------------------------------------------------------------------- */
/* Errors of the reader                                                   */

TEST_F(Undump, TruncatedAtEveryByte) {
  FunctionProto *f = compile("local function g(a) return a .. 'x', 1.5, 2 end return g(3)");
  std::string d = dump(f);
  // Every proper prefix must give the same message, so no cut may be taken for a complete chunk,
  // not even one that lacks only the final byte. The full chunk is loaded at the end to show that
  // the cuts alone caused the errors.
  for (size_t n = 1; n < d.size(); n++) {
    int st;
    EXPECT_EQ(load(d.substr(0, n), "=bin", &st), HEAD + "truncated chunk)") << "cut at " << n;
    EXPECT_EQ(st, KIV_STATUS_ERRSYNTAX);
  }
  EXPECT_EQ(load(d), "");
}

TEST_F(Undump, EachHeaderFieldAltered) {
  std::string d = dump(compile("return 1"));
  struct {
    size_t offset;
    const char *why;
  } fields[] = {
      {1, "not a binary chunk"},
      {2, "not a binary chunk"},
      {3, "not a binary chunk"},
      {4, "version mismatch"},
      {5, "format mismatch"},
      {6, "corrupted chunk"},
      {7, "corrupted chunk"},
      {8, "corrupted chunk"},
      {9, "corrupted chunk"},
      {10, "corrupted chunk"},
      {11, "corrupted chunk"},
      {12, "Instruction size mismatch"},
      {13, "kiv_Integer size mismatch"},
      {14, "kiv_Number size mismatch"},
  };
  for (const auto &fd : fields) {
    std::string bad = d;
    // Flipping one bit changes the byte whatever its value was: the size 8 becomes 12 and the size
    // 4 becomes 0. Only one field is wrong at a time, so the message shows which check caught it.
    bad[fd.offset] ^= 0x04;
    EXPECT_EQ(load(bad), HEAD + fd.why + ")") << "byte " << fd.offset;
  }
  // Bytes 15 to 22 hold the sample integer and 23 to 30 the sample float. Even the lowest bit of
  // any byte must be noticed, so the reader has to compare the samples exactly.
  for (size_t off = 15; off < 23; off++) {
    std::string bad = d;
    bad[off] ^= 0x01;
    EXPECT_EQ(load(bad), HEAD + "integer format mismatch)") << "byte " << off;
  }
  for (size_t off = 23; off < 31; off++) {
    std::string bad = d;
    bad[off] ^= 0x01;
    EXPECT_EQ(load(bad), HEAD + "float format mismatch)") << "byte " << off;
  }
  std::string small = d;
  small[13] = 4; /* a build with 4-byte integers */
  EXPECT_EQ(load(small), HEAD + "kiv_Integer size mismatch)");
}

TEST_F(Undump, NamesInMessages) {
  // Ten bytes end inside the corruption check, so each load fails the same way and only the
  // printed name differs. A leading '@' or '=' is removed, and a name without either is shown as
  // it is.
  std::string cut = dump(compile("return 1")).substr(0, 10);
  const std::string why = ": bad binary format (truncated chunk)";
  EXPECT_EQ(load(cut, "@dir/file.kivc"), "dir/file.kivc" + why);
  EXPECT_EQ(load(cut, "=given"), "given" + why);
  EXPECT_EQ(load(cut, "plain"), "plain" + why);
  // As a C string, cut ends at its first zero byte, the format at offset 5, so the name passed is
  // just the signature and the version byte. A name that begins like a binary chunk is replaced by
  // "binary string" instead of being printed raw.
  EXPECT_EQ(load(cut, cut.c_str()), "binary string" + why)
      << "a name that is the chunk itself, as when loading a string without a name";
}

TEST_F(Undump, VarintOverflow) {
  std::string d = dump(compile("return 1"), true);
  // byte 32 is the source (0x80), byte 33 lineDefined (0x80): make that
  // five bytes 0x7F 0x7F 0x7F 0x7F 0xFF, beyond 2^31 - 1
  ASSERT_EQ((unsigned char)d[33], 0x80);
  // One byte is replaced by five, and the rest of the chunk follows unchanged. Five groups of
  // seven set bits make 2^35 - 1.
  std::string bad = d.substr(0, 33) + "\x7F\x7F\x7F\x7F\xFF" + d.substr(34);
  EXPECT_EQ(load(bad), HEAD + "integer overflow)");
  // the value read before the last group must stay below (2^31 - 1) / 128
  std::string fits = d.substr(0, 33) + "\x07\x7F\x7F\x7E\xFF" + d.substr(34);
  // The first four groups of fits make 16777214, one below (2^31 - 1) / 128 = 16777215 (rounded
  // down), so a fifth group is accepted: 16777214 * 128 + 127 = 2147483519. In over they make
  // 16777215, which is refused before the last group is added, although the result, 2147483520,
  // would still be below 2^31.
  EXPECT_EQ(load(fits), "") << "the largest value loads";
  std::string over = d.substr(0, 33) + "\x07\x7F\x7F\x7F\x80" + d.substr(34);
  EXPECT_EQ(load(over), HEAD + "integer overflow)") << "the next one does not";
}

TEST_F(Undump, ConstantStringMustExist) {
  std::string d = dump(compile("return 'abc'"), true);
  // the constant: tag 4, varint 4 (0x84), "abc"
  size_t at = d.find(std::string("\x04\x84" "abc", 5));
  // The pattern is written as two adjacent literals because a, b and c are hex digits and would
  // otherwise be read as part of the \x84 escape.
  ASSERT_NE(at, std::string::npos);
  // The tag byte at position at is kept; the length and the three letters after it become a single
  // 0x80, which means no string. That is allowed for a source name but not for a constant.
  std::string bad = d.substr(0, at + 1) + "\x80" + d.substr(at + 5);
  EXPECT_EQ(load(bad), HEAD + "bad format for constant string)");
  bad[at] = 20; /* the long-string tag as well */
  EXPECT_EQ(load(bad), HEAD + "bad format for constant string)");
  // All five bytes, tag included, are replaced by the one tag 7. The chunk still loads only
  // because the reader consumes nothing after a tag it does not know.
  std::string unknown = d.substr(0, at) + "\x07" + d.substr(at + 5);
  EXPECT_EQ(load(unknown), "") << "an unknown tag has no payload";
  EXPECT_EQ(run(), "nil") << "and leaves the constant nil";
}

TEST_F(Undump, LoadModes) {
  std::string d = dump(compile("return 7"));
  struct {
    const char *mode;
    const char *want;
  } modes[] = {{"t", "attempt to load a binary chunk (mode is 't')"},
               {"b", ""},
               {"bt", ""},
               {nullptr, ""}};
  for (const auto &m : modes) {
    // A new reader is made for each mode because a load uses it up. kiv_load is called directly
    // since the fixture's load fixes the mode at "b".
    chunk::StringReader r{d.data(), d.size(), false};
    int st = kiv_load(L, chunk::readString, &r, "=m", m.mode);
    // An empty want stands for success. The mode error has neither the chunk name nor the "bad
    // binary format" text, so it is compared whole.
    if (*m.want) {
      EXPECT_EQ(st, KIV_STATUS_ERRSYNTAX);
      EXPECT_STREQ(kiv_tostring(L, -1), m.want);
      kiv_pop(L, 1);
    } else {
      ASSERT_EQ(st, KIV_STATUS_OK) << (m.mode ? m.mode : "null");
      EXPECT_EQ(run(), "7");
    }
  }
}

/* A chunk written byte by byte: header, upvalue count, then functions. */
struct Bytes {
  // The bytes written so far. The methods return *this so that a chunk can be spelled as one
  // chain, in the order in which the reader consumes it.
  std::string s;
  Bytes &byte(int b) {
    s += (char)b;
    return *this;
  }
  Bytes &varint(uint64_t x) {
    // Ten groups of 7 bits hold any 64-bit value. The 2^63 used for the string length needs all
    // ten.
    char buf[10];
    int n = 0;
    do {
      // The low group comes first, so the buffer is filled from its end backwards to put the most
      // significant group first. For 300, buf[9] gets 44 and buf[8] gets 2, and n ends as 2. The
      // do loop runs at least once, so 0 still produces one byte.
      buf[9 - n++] = (char)(x & 0x7F);
      x >>= 7;
    } while (x != 0);
    // The last group is marked only after the loop, and buf[9] is the last one for any length. For
    // 300 it becomes 0xAC, and the two bytes from buf + 8 are appended: 0x02 0xAC.
    buf[9] = (char)(buf[9] | 0x80);
    s.append(buf + 10 - n, (size_t)n);
    return *this;
  }
  Bytes &word(Instruction i) {
    s.append((const char *)&i, sizeof i);
    return *this;
  }
  // Source none, lines 0, no parameters, 2 registers, code OP_RETURN0.
  Bytes &functionstart() { return varint(0).varint(0).varint(0).byte(0).byte(0).byte(2).varint(1).word(ABC(OP_RETURN0, 0, 0, 0)); }
  // Zero counts for line information, anchors and local variables, plus the one count that follows
  // them. They come after the nested functions, so an enclosing function's nodebug has to be
  // written once its inner functions are complete.
  Bytes &nodebug() { return varint(0).varint(0).varint(0).varint(0); }
};

// Takes the 31 bytes before the upvalue count from a real dump, so the sizes and samples suit the
// machine running the test. The compiled closure stays on the stack, and the caller clears it.
std::string header(Undump *t) { return t->dump(t->compile("return")).substr(0, 31); }

TEST_F(Undump, CountsBeyondTheCompilersLimits) {
  std::string head = header(this);
  kiv_settop(L, 0);
  struct {
    const char *what;
    // Each body stops right after the bad count. The reader must refuse the number itself: if it
    // went on to read the items, it would report a truncated chunk instead.
    std::string body;
    const char *why;
  } cases[] = {
      {"upvalues", Bytes().functionstart().varint(0).varint(256).s, "too many upvalues"},
      {"constants", Bytes().functionstart().varint((1u << 25) + 1).s, "too many constants"},
      {"functions", Bytes().functionstart().varint(0).varint(0).varint((1u << 17) + 1).s,
       "too many functions"},
      {"line information", Bytes().functionstart().varint(0).varint(0).varint(0).varint(2).s,
       "bad line information"},
      {"anchors", Bytes().functionstart().varint(0).varint(0).varint(0).varint(0).varint(1).s,
       "bad line information"},
      {"local variables",
       Bytes().functionstart().varint(0).varint(0).varint(0).varint(0).varint(0).varint(32768).s,
       "bad local variable information"},
      {"string length", Bytes().varint((uint64_t)1 << 63).s, "string too long"},
  };
  // The std::string(1, '\0') is main's upvalue count; a "\0" literal would add nothing. With a
  // single instruction, 2 line marks cannot match the code, and 1 anchor cannot match line
  // information that is absent.
  for (const auto &c : cases)
    EXPECT_EQ(load(head + std::string(1, '\0') + c.body), HEAD + c.why + ")") << c.what;
  // functions nested 200 deep load, 201 deep do not
  for (int depth : {200, 201}) {
    Bytes b;
    // Each function has no constants, no upvalues and one nested function, whose bytes start right
    // there. Counting the innermost one, depth 200 makes 201 functions, main included.
    for (int i = 0; i < depth; i++) b.functionstart().varint(0).varint(0).varint(1);
    b.functionstart().varint(0).varint(0).varint(0).nodebug();
    // Closes the enclosing functions from the inside out, one nodebug for each.
    for (int i = 0; i < depth; i++) b.nodebug();
    EXPECT_EQ(load(head + std::string(1, '\0') + b.s),
              depth == 200 ? "" : HEAD + "functions nested too deep)")
        << depth;
    kiv_settop(L, 0);
  }
}

TEST_F(Undump, MainUpvalueCountMatchesItsPrototype) {
  std::string d = dump(compile("return x"));
  // Byte 31 repeats the number of upvalues that the prototype itself lists, here 1 for the
  // environment. Both a larger and a smaller number must be refused.
  d[31] = 2;
  EXPECT_EQ(load(d), HEAD + "wrong number of upvalues)");
  d[31] = 0;
  EXPECT_EQ(load(d), HEAD + "wrong number of upvalues)");
}

/* ---------------------------------------------------------------------- */
/* The verifier: instructions                                             */

TEST_F(Undump, OperandsInRange) {
  // Rows mostly use a value just past a limit. OP_LOAD_NIL covers A to A + B, so with A = 0 a B
  // equal to the stack size reaches one register too far. A numeric loop needs four registers from
  // A, so a stack of A + 3 is one short. The hash size of a new table is 2^(B - 1), so B = 32 asks
  // for 2^31.
  expectRejected(std::vector<Broken>{
      {"opcode beyond the last", "return 1", BREAK(SET_OPCODE(f->code[1], NUM_OPCODES)),
       "invalid opcode"},
      {"stack size over 254", "return 1", BREAK(f->maxStackSize = 255), "bad stack size"},
      {"parameters over the stack size", "local function g(a, b) return a end",
       BREAK(f->protos[0]->maxStackSize = 1), "bad stack size"},
      {"register at the stack size", "local a = 5 return a",
       BREAK(SETARG_A(f->code[find(f, OP_LOAD_INT)], f->maxStackSize)), "register out of range"},
      {"call arguments past the frame", "local f = ... f(1, 2)",
       BREAK(SETARG_B(f->code[find(f, OP_CALL)], f->maxStackSize)), "register out of range"},
      {"call results past the frame", "local f = ... local a, b = f()",
       BREAK(SETARG_C(f->code[find(f, OP_CALL)], f->maxStackSize + 1)), "register out of range"},
      {"return values past the frame", "local a, b = ... return a, b",
       BREAK(SETARG_B(f->code[find(f, OP_RETURN)], f->maxStackSize + 2)), "register out of range"},
      {"concatenation past the frame", "local a, b = ... return a .. b",
       BREAK(SETARG_B(f->code[find(f, OP_CONCAT)], f->maxStackSize)), "register out of range"},
      {"nil range past the frame", "local a, b, c",
       BREAK(SETARG_B(f->code[find(f, OP_LOAD_NIL)], f->maxStackSize)), "register out of range"},
      {"vararg values past the frame", "local a, b = ...",
       BREAK(SETARG_C(f->code[find(f, OP_VARARG)], f->maxStackSize + 2)), "register out of range"},
      {"list values past the frame", "local t = {1, 2, 3}",
       BREAK(SETARG_B(f->code[find(f, OP_SET_LIST)], f->maxStackSize)), "register out of range"},
      {"iterator results past the frame", "for k in next, {} do end",
       BREAK(SETARG_C(f->code[find(f, OP_TFOR_CALL)], 200)), "register out of range"},
      {"numeric loop block past the frame", "for i = 1, 2 do end",
       BREAK(f->maxStackSize = (kiv_byte)(GETARG_A(f->code[find(f, OP_FOR_PREP)]) + 3)),
       "register out of range"},
      {"method call pair past the frame", "local o = ... return o:m()",
       BREAK(SETARG_A(f->code[find(f, OP_SELF)], f->maxStackSize - 1)), "register out of range"},
      {"close above the frame", "do local x <close> = nil end",
       BREAK(SETARG_A(f->code[find(f, OP_CLOSE)], f->maxStackSize + 1)), "register out of range"},
      {"constant index", "return 'x'",
       BREAK(SETARG_Bx(f->code[find(f, OP_LOAD_CONST)], f->sizeConstants)),
       "constant out of range"},
      {"constant operand with the k bit", "local t = ... t[1] = 'v'",
       BREAK(SETARG_C(f->code[find(f, OP_SET_INT)], f->sizeConstants)), "constant out of range"},
      {"extra-argument constant", "return 'x'",
       BREAK(t->setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), ABx(OP_LOAD_CONST_X, 0, 0), AX(1),
                            ABC(OP_RETURN, 0, 2, 1)})),
       "constant out of range"},
      {"upvalue index", "return x", BREAK(SETARG_B(f->code[find(f, OP_GET_TABUP)], 1)),
       "upvalue out of range"},
      {"upvalue store index", "local x = 1 local function g() x = 2 end",
       BREAK(SETARG_B(f->protos[0]->code[find(f->protos[0], OP_SET_UPVAL)], 1)),
       "upvalue out of range"},
      {"function index", "local function g() end",
       BREAK(SETARG_Bx(f->code[find(f, OP_CLOSURE)], 1)), "function out of range"},
      {"table hash size beyond 2^30", "local t = {x = 1}",
       BREAK(SETARG_B(f->code[find(f, OP_NEW_TABLE)], 32)), "bad operand"},
      {"concatenation of one value", "local a, b = ... return a .. b",
       BREAK(SETARG_B(f->code[find(f, OP_CONCAT)], 1)), "bad operand"},
      {"iterator with no results", "for k in next, {} do end",
       BREAK(SETARG_C(f->code[find(f, OP_TFOR_CALL)], 0)), "bad operand"},
      {"constant load with an index in both places", "return 'x'",
       BREAK(t->setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), ABx(OP_LOAD_CONST_X, 0, 1), AX(0),
                            ABC(OP_RETURN, 0, 2, 1)})),
       "bad operand"},
  });
}

TEST_F(Undump, ConstantKinds) {
  // The instructions stay as they are and only the constant they refer to changes, with its index
  // read from the operand of the instruction. The value alone does not count: 240.0 equals 0xF0
  // but is refused because it is a float, and a 50-byte name is refused because names must be
  // short strings.
  expectRejected(std::vector<Broken>{
      {"field name not a string", "local t = ... return t.name",
       BREAK(setivalue(&f->constants[GETARG_C(f->code[find(f, OP_GET_FIELD)])], 3)),
       "wrong kind of constant"},
      {"global name a long string", "return x",
       BREAK(setkstring(t, f, GETARG_C(f->code[find(f, OP_GET_TABUP)]), std::string(50, 'x'))),
       "wrong kind of constant"},
      {"stored field name not a string", "local t = ... t.name = 1",
       BREAK(setbtvalue(&f->constants[GETARG_B(f->code[find(f, OP_SET_FIELD)])])),
       "wrong kind of constant"},
      {"bitwise constant not an integer", "local a = ... return a & 0xF0",
       BREAK(setfltvalue(&f->constants[GETARG_C(f->code[find(f, OP_BAND_K)])], 240.0)),
       "wrong kind of constant"},
      {"arithmetic constant not a number", "local a = ... return a * 2.5",
       BREAK(setkstring(t, f, GETARG_C(f->code[find(f, OP_MUL_K)]), "2.5")),
       "wrong kind of constant"},
      {"method name not a string", "local o = ... return o:m()",
       BREAK(setivalue(&f->constants[GETARG_C(f->code[find(f, OP_SELF)])], 1)),
       "wrong kind of constant"},
  });
}

TEST_F(Undump, Pairings) {
  // Some instructions are only valid next to a partner, and each row breaks one such pair. For
  // example, a - 1 is compiled as adding the immediate -1 with a fallback that names subtraction,
  // so naming addition there is wrong. With the k bit set, the extra argument counts in units of
  // 256, so 2^23 asks for 2^31 array items.
  expectRejected(std::vector<Broken>{
      {"test without its jump", "local a, b = ... if a == b then return 1 end",
       BREAK(f->code[find(f, OP_EQ) + 1] = ABC(OP_LOAD_NIL, 0, 0, 0)), "test without jump"},
      {"arithmetic without its fallback", "local a, b = ... return a + b",
       BREAK(f->code[find(f, OP_MM_BIN)] = ABC(OP_MOVE, 0, 0, 0)), "bad metamethod fallback"},
      {"fallback with another event", "local a, b = ... return a + b",
       BREAK(SETARG_C(f->code[find(f, OP_MM_BIN)], EV_SUB)), "bad metamethod fallback"},
      {"fallback over other operands", "local a, b = ... return a + b",
       BREAK(SETARG_B(f->code[find(f, OP_MM_BIN)], 0)), "bad metamethod fallback"},
      {"fallback of another form", "local a = ... return a + 1",
       BREAK(SET_OPCODE(f->code[find(f, OP_MM_BIN_IMM)], OP_MM_BIN_K)), "bad metamethod fallback"},
      {"fallback after no arithmetic", "local a, b = ... return a + b",
       BREAK(f->code[find(f, OP_ADD)] = ABC(OP_MOVE, 2, 0, 0)), "bad metamethod fallback"},
      {"negated immediate with the plain event", "local a = ... return a - 1",
       BREAK(SETARG_C(f->code[find(f, OP_MM_BIN_IMM)], EV_ADD)), "bad metamethod fallback"},
      {"table without its extra argument", "local t = {}",
       BREAK(f->code[find(f, OP_EXTRA_ARG)] = ABC(OP_LOAD_NIL, 0, 0, 0)), "bad OP_EXTRA_ARG"},
      {"array size over 2^31", "local t = {}",
       BREAK(SETARG_k(f->code[find(f, OP_NEW_TABLE)], 1);
             f->code[find(f, OP_EXTRA_ARG)] = AX(1u << 23)),
       "bad OP_EXTRA_ARG"},
      {"extra argument without the k bit", "local t = {}",
       BREAK(f->code[find(f, OP_EXTRA_ARG)] = AX(1)), "bad OP_EXTRA_ARG"},
      {"extra argument alone", "local a = 1 local b = 2",
       BREAK(f->code[find(f, OP_LOAD_INT) + 1] = AX(0)), "bad OP_EXTRA_ARG"},
      {"list position with k and no extra argument", "local t = {1}",
       BREAK(SETARG_k(f->code[find(f, OP_SET_LIST)], 1)), "bad OP_EXTRA_ARG"},
      {"numeric loop preparing another", "for i = 1, 2 do end",
       BREAK(SETARG_Bx(f->code[find(f, OP_FOR_PREP)], GETARG_Bx(f->code[find(f, OP_FOR_PREP)]) + 1)),
       "bad for loop"},
      {"numeric loop ending elsewhere", "for i = 1, 2 do end",
       BREAK(SETARG_A(f->code[find(f, OP_FOR_LOOP)], 1)), "bad for loop"},
      {"generic loop preparing another", "for k in next, {} do end",
       BREAK(SETARG_Bx(f->code[find(f, OP_TFOR_PREP)], 1)), "bad for loop"},
      {"iterator call without its loop", "for k in next, {} do end",
       BREAK(f->code[find(f, OP_TFOR_LOOP)] = ABC(OP_LOAD_NIL, 0, 0, 0)), "bad for loop"},
      {"tail call without its return", "local f = ... return f()",
       BREAK(SETARG_B(f->code[find(f, OP_TAILCALL) + 1], 1)), "bad return"},
  });
}

TEST_F(Undump, JumpsAndTheStackTop) {
  // VARARG_PREP; VARARG 0 3 (f, g); TEST; JMP; then f(g()) with the stack top
  const char *fg = "local f, g = ... if f then f(g()) end";
  // In f(g()) the inner call has C = 0 and sets the stack top, and the outer one, next to it, has
  // B = 0 and takes it. Nothing may come between them or jump to the second. OP_LOAD_FALSE_SKIP at
  // pc 2 would skip the inner call at 3 and land on the taker at 4. The OP_TFOR_LOOP at pc 1 with
  // Bx = 5 goes to 2 - 5 = -3.
  expectRejected(std::vector<Broken>{
      {"jump past the end", "local a = ... if a then a = 1 end",
       BREAK(f->code[find(f, OP_JMP)] = JMP(find(f, OP_JMP), f->sizeCode)), "jump out of range"},
      {"jump before the start", "local a = ... if a then a = 1 end",
       BREAK(f->code[find(f, OP_JMP)] = JMP(find(f, OP_JMP), -1)), "jump out of range"},
      {"loop back before the start", "for k in next, {} do end",
       BREAK(t->setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), ABx(OP_TFOR_LOOP, 0, 5),
                            ABC(OP_RETURN, 0, 1, 1)})),
       "jump out of range"},
      {"jump to the taker of the stack top", fg,
       BREAK(int j = find(f, OP_JMP); f->code[j] = JMP(j, find(f, OP_CALL) + 1)),
       "jump into an instruction pair"},
      {"skip to the taker of the stack top", "local f, g = ... f(g())",
       BREAK(t->setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), ABC(OP_VARARG, 0, 0, 3),
                            ABC(OP_LOAD_FALSE_SKIP, 2, 0, 0), ABC(OP_CALL, 1, 1, 0),
                            ABC(OP_CALL, 0, 0, 1), ABC(OP_RETURN, 0, 1, 1)})),
       "jump into an instruction pair"},
      {"stack top taken but not set", fg, BREAK(SETARG_C(f->code[find(f, OP_CALL)], 2)),
       "bad use of the stack top"},
      {"stack top set but not taken", fg, BREAK(SETARG_B(f->code[find(f, OP_CALL) + 1], 2)),
       "bad use of the stack top"},
      {"stack top taken below its values", "local f, g = ... local t = {f()}",
       BREAK(SETARG_A(f->code[find(f, OP_SET_LIST)], GETARG_A(f->code[find(f, OP_CALL)]))),
       "bad use of the stack top"},
  });
}

TEST_F(Undump, VarargFramesAndReturns) {
  // Two rows need care. In the while loop the first jump, right after OP_TEST, leaves the loop, so
  // the search starts two instructions past the test to find the jump back. JMP(1, 1) jumps to
  // itself, which keeps the target in range and leaves the missing final return as the only broken
  // rule.
  expectRejected(std::vector<Broken>{
      {"vararg in a fixed function", "local function g(a) return a end",
       BREAK(t->setcode(f->protos[0], {ABC(OP_VARARG, 0, 2, 0), ABC(OP_RETURN1, 0, 0, 0)})),
       "bad vararg frame"},
      {"vararg function without its preparation", "return ...",
       BREAK(f->code[0] = ABC(OP_LOAD_NIL, 0, 0, 0)), "bad vararg frame"},
      {"preparation for other parameters", "return ...", BREAK(SETARG_A(f->code[0], 1)),
       "bad vararg frame"},
      {"preparation in a fixed function", "local function g(a) return a end",
       BREAK(f->protos[0]->code[0] = ABC(OP_VARARG_PREP, 1, 0, 0)), "bad vararg frame"},
      {"jump back to the preparation", "local a = ... while a do end",
       BREAK(f->code[find(f, OP_JMP, find(f, OP_TEST) + 2)] =
                 JMP(find(f, OP_JMP, find(f, OP_TEST) + 2), 0)),
       "bad vararg frame"},
      {"vararg flag other than 0 or 1", "return ...", BREAK(f->isVararg = 2), "bad vararg frame"},
      {"plain return in a vararg function", "return",
       BREAK(t->setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), ABC(OP_RETURN0, 0, 0, 0)})),
       "bad return"},
      {"return without the vararg frame size", "return",
       BREAK(SETARG_C(f->code[find(f, OP_RETURN)], 0)), "bad return"},
      {"return with a vararg frame size in a fixed function", "local function g() return 1 end",
       BREAK(t->setcode(f->protos[0], {ABC(OP_LOAD_INT, 0, 0, 0), ABC(OP_RETURN, 0, 2, 1)})),
       "bad return"},
      {"code ending in a jump", "return",
       BREAK(t->setcode(f, {ABC(OP_VARARG_PREP, 0, 0, 0), JMP(1, 1)})),
       "code does not end with a return"},
      {"no code", "return", BREAK(t->setcode(f, {})), "code does not end with a return"},
  });
}

TEST_F(Undump, TablesOfTheFunction) {
  // A line mark of -128 says that the line is given by an anchor, so marks and anchors must agree
  // both ways. Main's lines count from 0, so a first step of -1 goes below zero. In the overflow
  // row the anchor is INT_MAX - 128: one step of 127 gives INT_MAX - 1, and the second goes beyond
  // the limit.
  expectRejected(std::vector<Broken>{
      {"captured register beyond the enclosing frame", "local a = 1 local function g() return a end",
       BREAK(f->protos[0]->upvalues[0].idx = f->maxStackSize), "bad upvalue description"},
      {"enclosing upvalue beyond its upvalues", "local function g() return x end",
       BREAK(f->protos[0]->upvalues[0].idx = 1), "bad upvalue description"},
      {"capture flag other than 0 or 1", "local a = 1 local function g() return a end",
       BREAK(f->protos[0]->upvalues[0].inStack = 2), "bad upvalue description"},
      {"unknown variable kind", "return x", BREAK(f->upvalues[0].kind = 9),
       "bad upvalue description"},
      {"line mark without an anchor", "return 1", BREAK(f->lineInfo[1] = -128),
       "bad line information"},
      {"anchor without a line mark", std::string(200, '\n') + "return 1",
       BREAK(f->lineInfo[f->absLineInfo[0].pc] = 0), "bad line information"},
      {"anchor beyond the code", std::string(200, '\n') + "return 1",
       BREAK(f->absLineInfo[0].pc = f->sizeCode), "bad line information"},
      {"line below zero", "return 1", BREAK(f->lineInfo[0] = -1), "bad line information"},
      {"line beyond 2^31 - 1", std::string(200, '\n') + "return 1",
       BREAK(int pc = f->absLineInfo[0].pc; f->absLineInfo[0].line = INT_MAX - 128;
             f->lineInfo[pc + 1] = 127; f->lineInfo[pc + 2] = 127),
       "bad line information"},
      {"local variable beyond the code", "local a = 1",
       BREAK(f->locVars[0].endPc = f->sizeCode + 1), "bad local variable information"},
      {"local variable ending before it starts", "local a = 1 local b = 2",
       BREAK(f->locVars[0].startPc = f->locVars[0].endPc + 1), "bad local variable information"},
      {"local variable without a name", "local a = 1", BREAK(f->locVars[0].varName = nullptr),
       "bad local variable information"},
  });
}

/* ---------------------------------------------------------------------- */
/* The verifier: register states                                          */

TEST_F(Undump, RegisterStates) {
  // These operands are all in range; what is wrong is what a register holds on some path.
  // Replacing OP_NEW_TABLE also means replacing the extra argument after it, or that leftover
  // would be refused first. Without its OP_CLOSE, the while loop comes back to OP_TBC with the
  // variable still pending. The k bit of a return or tail call makes it close variables, so
  // clearing it leaves them open.
  expectRejected(std::vector<Broken>{
      {"loop state overwritten in the body", "local s = 0 for i = 1, 3 do s = i end return s",
       BREAK(int p = find(f, OP_FOR_PREP);
             f->code[p + 1] = ABC(OP_LOAD_NIL, GETARG_A(f->code[p]), 0, 0)),
       "for loop state not prepared"},
      {"loop state captured by a closure", "for i = 1, 3 do local g = function() return i end end",
       BREAK(f->protos[0]->upvalues[0].idx = (kiv_byte)GETARG_A(f->code[find(f, OP_FOR_PREP)])),
       "for loop state not prepared"},
      {"jump into a loop body", "local a = ... if a then end for i = 1, 3 do a = i end",
       BREAK(int j = find(f, OP_JMP); f->code[j] = JMP(j, find(f, OP_FOR_PREP) + 1)),
       "for loop state not prepared"},
      {"list stored into an overwritten register", "local t = {1, 2}",
       BREAK(int s = find(f, OP_SET_LIST);
             SETARG_A(f->code[find(f, OP_LOAD_INT)], GETARG_A(f->code[s]))),
       "list store into a non-table"},
      {"list stored into a register never given a table", "local t = {1, 2}",
       BREAK(int n = find(f, OP_NEW_TABLE); f->code[n] = ABC(OP_LOAD_NIL, GETARG_A(f->code[n]), 0, 0);
             f->code[n + 1] = ABC(OP_LOAD_NIL, GETARG_A(f->code[n]), 0, 0)),
       "list store into a non-table"},
      {"method name in a register that holds no string", "local o = ... return o:m()",
       BREAK(int s = find(f, OP_SELF); SETARG_k(f->code[s], 0);
             SETARG_C(f->code[s], GETARG_B(f->code[s]))),
       "method name not a string"},
      {"to-be-closed variable below another", "local x <close> = nil local y <close> = nil",
       BREAK(SETARG_A(f->code[find(f, OP_TBC, find(f, OP_TBC) + 1)], 0)),
       "bad to-be-closed variable"},
      {"to-be-closed variable registered twice", "while true do local x <close> = nil end",
       BREAK(f->code[find(f, OP_CLOSE)] = ABC(OP_LOAD_NIL, 1, 0, 0)), "bad to-be-closed variable"},
      {"call above a to-be-closed variable", "local x <close> = nil local f = ... f()",
       BREAK(SETARG_A(f->code[find(f, OP_CALL)], 0)), "bad to-be-closed variable"},
      {"frame left with a to-be-closed variable", "local function g() local x <close> = nil end",
       BREAK(SETARG_k(f->protos[0]->code[find(f->protos[0], OP_RETURN)], 0)),
       "bad to-be-closed variable"},
      {"frame left with an open upvalue", "local x = 1 local g = function() return x end return g",
       BREAK(SETARG_k(f->code[find(f, OP_RETURN)], 0)), "frame left with open upvalues"},
      {"tail call with an open upvalue", "local x = 1 local g = function() return x end return g()",
       BREAK(SETARG_k(f->code[find(f, OP_TAILCALL)], 0)), "frame left with open upvalues"},
  });
}

// Loops that each learn of a captured register from a loop inside them
// send the state pass back to every loop head in turn: with thousands of
// them the work grows with their square and the bound stops it.
TEST_F(Undump, RevisitsAreBounded) {
  for (int heads : {100, 3000}) {
    FunctionProto *f = compile("local a, b = ... local function g() return b end");
    // The prototype is compiled only for its closure: g captures b, register 1 of main, and the
    // code built here uses that nested function. The fillers at pcs 1 to heads do nothing but
    // serve as separate jump targets.
    std::vector<Instruction> code = {ABC(OP_VARARG_PREP, 0, 0, 0)};
    for (int i = 0; i < heads; i++) code.push_back(ABC(OP_LOAD_NIL, 0, 0, 0)); /* heads 1.. */
    // Register 1 becomes captured only here, after all the loop heads. Each jump back therefore
    // brings its head news that the first pass over it did not have.
    code.push_back(ABx(OP_CLOSURE, 2, 0));
    for (int i = heads; i >= 1; i--) { /* innermost loop first */
      code.push_back(ABC(OP_TEST, 0, 0, 0));
      // code.size() is taken before the push and so is the pc the jump will have. The first pair
      // goes back to the nearest head, at pc heads, and each later pair to the head one earlier.
      code.push_back(JMP((int)code.size(), i));
    }
    // The k bit is set because b was captured; without it the chunk would be refused for leaving
    // the frame with open upvalues, whatever the number of heads.
    code.push_back(ABC(OP_RETURN, 0, 1, 1, 1));
    setcode(f, code);
    // Work of about heads squared is in the order of 10 thousand steps for 100 heads and 9 million
    // for 3000, while the code itself grows only from 303 to 9003 instructions. The bound is
    // therefore on the work done, not on the size of the function.
    EXPECT_EQ(load(dump(f)), heads == 100 ? "" : HEAD + "code too complex)") << heads;
    kiv_settop(L, 0);
  }
}

}  // namespace
