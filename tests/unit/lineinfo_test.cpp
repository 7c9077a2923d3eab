// Line information: per-instruction differences plus absolute anchors, and
// the lookup of an instruction's line.  The prototypes here are built by a
// small encoder that follows the writer's rules (differences below 128 in
// absolute value, an anchor after at most 128 differences), so that the
// lookup is checked over every instruction of sequences with large jumps and
// long runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "compile_helpers.h"
#include "fixture.h"
#include "debug.h"

namespace {

struct EncodedLines {
  std::vector<int8_t> info;
  std::vector<LineAnchor> anchors;
  std::vector<Instruction> code;
  FunctionProto proto;
};

// Encodes lines[] for a function defined at lineDefined.  extraAnchors
// lists pcs that get an anchor even when a difference would do (a writer
// may place more anchors, for example after removing an instruction).
void encode(EncodedLines &e, const std::vector<int> &lines, int lineDefined,
            const std::vector<int> &extraAnchors = {}) {
  e.info.clear();
  e.anchors.clear();
  e.code.assign(lines.size(), 0);
  int sinceAbs = 0;
  int prev = lineDefined;
  size_t nextExtra = 0;
  for (size_t pc = 0; pc < lines.size(); pc++) {
    int delta = lines[pc] - prev;
    bool forced = nextExtra < extraAnchors.size() && extraAnchors[nextExtra] == (int)pc;
    if (forced) nextExtra++;
    if (forced || std::abs(delta) >= LINE_DELTA_LIMIT || sinceAbs++ >= MAX_DELTA_RUN) {
      e.anchors.push_back(LineAnchor{(int32_t)pc, lines[pc]});
      e.info.push_back((int8_t)ABS_LINE_MARK);
      sinceAbs = 1;
    } else {
      e.info.push_back((int8_t)delta);
    }
    prev = lines[pc];
  }
  memset(&e.proto, 0, sizeof e.proto);
  e.proto.tag = TAG_PROTO;
  e.proto.lineDefined = lineDefined;
  e.proto.sizeCode = (int32_t)e.code.size();
  e.proto.code = e.code.data();
  e.proto.sizeLineInfo = (int32_t)e.info.size();
  e.proto.lineInfo = e.info.data();
  e.proto.sizeAbsLineInfo = (int32_t)e.anchors.size();
  e.proto.absLineInfo = e.anchors.empty() ? nullptr : e.anchors.data();
}

void expectAllLines(const std::vector<int> &lines, int lineDefined,
                    const std::vector<int> &extraAnchors = {}) {
  EncodedLines e;
  encode(e, lines, lineDefined, extraAnchors);
  // The encoded form obeys the spacing the lookup relies on.
  for (size_t i = 0; i < e.anchors.size(); i++) {
    ASSERT_LE(e.anchors[i].pc, (int)(128 * (i + 1)));
    if (i > 0) {
      ASSERT_LT(e.anchors[i - 1].pc, e.anchors[i].pc);
    }
  }
  for (size_t pc = 0; pc < lines.size(); pc++)
    ASSERT_EQ(kivG_getfuncline(&e.proto, (int)pc), lines[pc]) << "pc " << pc;
}

TEST(LineInfo, BigJumpGetsAnchorSmallJumpDoesNot) {
  EncodedLines e;
  encode(e, {1, 201, 328, 201, 74}, 0);
  // 0 -> 1: difference 1; +200: anchor; +127: byte; -127: byte; -127: byte.
  EXPECT_EQ(e.info[0], 1);
  EXPECT_EQ(e.info[1], ABS_LINE_MARK);
  EXPECT_EQ(e.info[2], 127);
  EXPECT_EQ(e.info[3], -127);
  EXPECT_EQ(e.info[4], -127);
  ASSERT_EQ(e.anchors.size(), 1u);
  EXPECT_EQ(e.anchors[0].pc, 1);
  EXPECT_EQ(e.anchors[0].line, 201);
  const int expected[] = {1, 201, 328, 201, 74};
  for (int pc = 0; pc < 5; pc++) EXPECT_EQ(kivG_getfuncline(&e.proto, pc), expected[pc]);
}

TEST(LineInfo, DifferenceOf128NeedsAnAnchor) {
  EncodedLines e;
  encode(e, {128, 0, 128}, 0);
  EXPECT_EQ(e.info[0], ABS_LINE_MARK);
  EXPECT_EQ(e.info[1], ABS_LINE_MARK);
  EXPECT_EQ(e.info[2], ABS_LINE_MARK);
  EXPECT_EQ(kivG_getfuncline(&e.proto, 0), 128);
  EXPECT_EQ(kivG_getfuncline(&e.proto, 1), 0);
  EXPECT_EQ(kivG_getfuncline(&e.proto, 2), 128);
}

TEST(LineInfo, LongRunOnOneLineHasAnchorsEvery128) {
  std::vector<int> lines(300, 7);
  EncodedLines e;
  encode(e, lines, 0);
  ASSERT_EQ(e.anchors.size(), 2u);
  EXPECT_EQ(e.anchors[0].pc, 128);
  EXPECT_EQ(e.anchors[1].pc, 256);
  for (int pc = 0; pc < 300; pc++)
    if (pc != 128 && pc != 256) {
      EXPECT_EQ(e.info[pc], pc == 0 ? 7 : 0) << pc;
    }
  expectAllLines(lines, 0);
}

TEST(LineInfo, FirstInstructionIsRelativeToLineDefined) {
  EncodedLines e;
  encode(e, {12, 12, 13}, 10);
  EXPECT_EQ(e.info[0], 2);
  EXPECT_EQ(kivG_getfuncline(&e.proto, 0), 12);
  EXPECT_EQ(kivG_getfuncline(&e.proto, 2), 13);
}

TEST(LineInfo, StrippedPrototypeHasNoLines) {
  EncodedLines e;
  encode(e, {3, 4, 5}, 1);
  e.proto.sizeLineInfo = 0;
  e.proto.lineInfo = nullptr;
  e.proto.sizeAbsLineInfo = 0;
  e.proto.absLineInfo = nullptr;
  for (int pc = 0; pc < 3; pc++) EXPECT_EQ(kivG_getfuncline(&e.proto, pc), -1);
}

TEST(LineInfo, SyntheticSequences) {
  struct Case {
    const char *name;
    std::vector<int> lines;
    int lineDefined;
  };
  std::vector<Case> cases;
  {
    std::vector<int> v;
    for (int i = 0; i < 1000; i++) v.push_back(1 + i);  // one line per instruction
    cases.push_back({"ascending", v, 0});
  }
  {
    std::vector<int> v;
    for (int i = 0; i < 700; i++) v.push_back(5000 - 3 * i);  // descending
    cases.push_back({"descending", v, 4990});
  }
  {
    std::vector<int> v;
    int line = 1;
    const int jumps[] = {0, 127, -127, 128, -128, 200, -200, 1000, -999, 1, 126, -126};
    for (int r = 0; r < 40; r++)
      for (int j : jumps) {
        line += j;
        if (line < 1) line = 1;
        v.push_back(line);
      }
    cases.push_back({"jumps", v, 0});
  }
  {
    std::vector<int> v;
    // Long runs between big jumps: anchors from both rules interleave.
    int line = 50;
    for (int block = 0; block < 6; block++) {
      for (int i = 0; i < 130 + 37 * block; i++) v.push_back(line + (i % 3 == 0 ? 1 : 0));
      line += 300;
    }
    cases.push_back({"runs and jumps", v, 40});
  }
  {
    std::vector<int> v;
    uint32_t seed = 12345;
    int line = 100;
    for (int i = 0; i < 5000; i++) {
      seed = seed * 1103515245u + 12345u;
      int r = (int)((seed >> 16) % 100);
      if (r < 70) {
      } else if (r < 90) {
        line += (int)(seed % 5) - 2;
      } else if (r < 97) {
        line += (int)(seed % 255) - 127;
      } else {
        line += (int)(seed % 4000) - 2000;
      }
      if (line < 1) line = 1;
      v.push_back(line);
    }
    cases.push_back({"random walk", v, 90});
  }
  cases.push_back({"single", {1}, 0});
  cases.push_back({"large line numbers", {1000000000, 1000000001, 2000000000, 5, 2147483000}, 999999999});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectAllLines(c.lines, c.lineDefined);
  }
}

TEST(LineInfo, ExtraAnchorsAnywhereStillDecode) {
  // A writer that removed instructions may place anchors closer together.
  std::vector<int> lines;
  for (int i = 0; i < 600; i++) lines.push_back(10 + i / 4);
  expectAllLines(lines, 0, {0, 1, 2, 50, 129, 130, 131, 300, 301, 599});
  expectAllLines(lines, 0, {127, 255, 383, 511});
}

// ------------------------------------------------------ compiled chunks

// Checks the format rules on a prototype made by the compiler and decodes
// every instruction's line independently of kivG_getfuncline; returns the
// lines in pc order.
std::vector<int> checkFormat(const FunctionProto *p) {
  std::vector<int> lines;
  EXPECT_EQ(p->sizeLineInfo, p->sizeCode);
  int line = p->lineDefined;
  int anchor = 0;
  int run = 0;
  for (int pc = 0; pc < p->sizeLineInfo; pc++) {
    if (p->lineInfo[pc] == ABS_LINE_MARK) {
      EXPECT_LT(anchor, p->sizeAbsLineInfo);
      if (anchor >= p->sizeAbsLineInfo) break;
      EXPECT_EQ(p->absLineInfo[anchor].pc, pc);
      line = p->absLineInfo[anchor].line;
      anchor++;
      run = 0;
    } else {
      line += p->lineInfo[pc];
      run++;
      EXPECT_LE(run, MAX_DELTA_RUN) << "pc " << pc;
    }
    lines.push_back(line);
    EXPECT_EQ(kivG_getfuncline(p, pc), line) << "pc " << pc;
  }
  EXPECT_EQ(anchor, p->sizeAbsLineInfo) << "anchors without a mark";
  for (int i = 0; i < p->sizeAbsLineInfo; i++) EXPECT_LE(p->absLineInfo[i].pc, 128 * (i + 1));
  return lines;
}

class CompiledLines : public StateTest {
 protected:
};

TEST_F(CompiledLines, JumpsAndLongRunsDecodeToTheStatementLines) {
  // Line 1: one statement; 250 blank lines; line 252: 150 statements on one
  // line (well over 128 instructions); line 253; a function whose body
  // starts 300 lines below its header.
  std::string src = "x = 1\n" + std::string(250, '\n');
  for (int i = 0; i < 150; i++) src += "x = x + 1 ";
  src += "\ny = x\n";                                  // line 253
  src += "local function f(a)\n" + std::string(300, '\n') + "  return a + 1\nend\n";  // 254..556
  src += "z = f(2)";                                     // line 557
  std::string err;
  FunctionProto *p = compile::load(L, src, &err);
  ASSERT_NE(p, nullptr) << err;
  std::vector<int> lines = checkFormat(p);
  ASSERT_FALSE(lines.empty());
  const int codeLines[] = {1, 252, 253, 254, 556, 557};
  for (size_t pc = 0; pc < lines.size(); pc++) {
    if (pc > 0) {
      EXPECT_LE(lines[pc - 1], lines[pc]) << "no loops here: lines never go back";
    }
    bool known = false;
    for (int l : codeLines) known |= (l == lines[pc]);
    EXPECT_TRUE(known) << "pc " << pc << " on line " << lines[pc];
  }
  int on252 = 0;
  for (int l : lines) on252 += (l == 252);
  EXPECT_GT(on252, 2 * MAX_DELTA_RUN);
  EXPECT_GE(p->sizeAbsLineInfo, 3);  // the jump to 252 and two run anchors at least
  for (int l : {1, 252, 253, 557}) EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
  ASSERT_EQ(p->sizeProtos, 1);
  const FunctionProto *f = p->protos[0];
  EXPECT_EQ(f->lineDefined, 254);
  std::vector<int> flines = checkFormat(f);
  ASSERT_FALSE(flines.empty());
  EXPECT_EQ(flines.front(), 555);  // the return, 301 lines below the header
  EXPECT_EQ(f->lineInfo[0], ABS_LINE_MARK);
}

TEST_F(CompiledLines, LoopsJumpBackToTheirLines) {
  std::string src =
      "local s = 0\n"
      "for i = 1, 10 do\n"
      "  s = s + i\n"
      "end\n"
      "while s > 0 do\n"
      "  s = s - 7\n"
      "end\n"
      "return s\n";
  std::string err;
  FunctionProto *p = compile::load(L, src, &err);
  ASSERT_NE(p, nullptr) << err;
  std::vector<int> lines = checkFormat(p);
  for (int l : lines) EXPECT_TRUE(l >= 1 && l <= 8) << l;
  for (int l : {1, 2, 3, 5, 6, 8}) EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
}

}  // namespace
