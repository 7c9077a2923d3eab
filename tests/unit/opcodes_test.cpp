// Instruction words: field encoding and decoding at the limits, signed
// fields with their excess, and the opcode mode table.
#include <gtest/gtest.h>

#include <cstring>

#include "opcodes.h"

namespace {

// One row of expected values for an opcode. The mode byte is given twice, once whole in mode and
// once as format plus flags, so the table test can check a row against itself as well as against
// kivP_opmodes. For CALL, format 0 with "aio" gives 0x08 | 0x20 | 0x40 = 0x68.
struct OpRow {
  int code;
  const char *name; // without the "OP_" prefix
  // Low bits of the mode byte, 0 to 4 in these rows. LOAD_INT has format 2 and sets A, hence 2 |
  // 0x08 = 0x0a.
  int format;
  int mode;
  // A "-" matches no case in the decoding switch, so it stands for no flags and adds no bits.
  const char *flags; // a = sets A, t = test, i = top in, o = top out, m = metamethod
};

// The reference list of opcodes, in numeric order.
const OpRow kOps[] = {
    {0, "MOVE", 0, 0x08, "a"},
    {1, "LOAD_INT", 2, 0x0a, "a"},
    {2, "LOAD_FLT", 2, 0x0a, "a"},
    {3, "LOAD_CONST", 1, 0x09, "a"},
    {4, "LOAD_CONST_X", 1, 0x09, "a"},
    {5, "LOAD_FALSE", 0, 0x08, "a"},
    {6, "LOAD_FALSE_SKIP", 0, 0x08, "a"},
    {7, "LOAD_TRUE", 0, 0x08, "a"},
    {8, "LOAD_NIL", 0, 0x08, "a"},
    {9, "GET_UPVAL", 0, 0x08, "a"},
    {10, "SET_UPVAL", 0, 0x00, "-"},
    {11, "GET_TABUP", 0, 0x08, "a"},
    {12, "GET_TABLE", 0, 0x08, "a"},
    {13, "GET_INT", 0, 0x08, "a"},
    {14, "GET_FIELD", 0, 0x08, "a"},
    {15, "SET_TABUP", 0, 0x00, "-"},
    {16, "SET_TABLE", 0, 0x00, "-"},
    {17, "SET_INT", 0, 0x00, "-"},
    {18, "SET_FIELD", 0, 0x00, "-"},
    {19, "NEW_TABLE", 0, 0x08, "a"},
    {20, "SELF", 0, 0x08, "a"},
    {21, "ADD_IMM", 0, 0x08, "a"},
    {22, "ADD_K", 0, 0x08, "a"},
    {23, "SUB_K", 0, 0x08, "a"},
    {24, "MUL_K", 0, 0x08, "a"},
    {25, "MOD_K", 0, 0x08, "a"},
    {26, "POW_K", 0, 0x08, "a"},
    {27, "DIV_K", 0, 0x08, "a"},
    {28, "IDIV_K", 0, 0x08, "a"},
    {29, "BAND_K", 0, 0x08, "a"},
    {30, "BOR_K", 0, 0x08, "a"},
    {31, "BXOR_K", 0, 0x08, "a"},
    {32, "SHR_IMM", 0, 0x08, "a"},
    {33, "SHL_IMM", 0, 0x08, "a"},
    {34, "ADD", 0, 0x08, "a"},
    {35, "SUB", 0, 0x08, "a"},
    {36, "MUL", 0, 0x08, "a"},
    {37, "MOD", 0, 0x08, "a"},
    {38, "POW", 0, 0x08, "a"},
    {39, "DIV", 0, 0x08, "a"},
    {40, "IDIV", 0, 0x08, "a"},
    {41, "BAND", 0, 0x08, "a"},
    {42, "BOR", 0, 0x08, "a"},
    {43, "BXOR", 0, 0x08, "a"},
    {44, "SHL", 0, 0x08, "a"},
    {45, "SHR", 0, 0x08, "a"},
    {46, "MM_BIN", 0, 0x80, "m"},
    {47, "MM_BIN_IMM", 0, 0x80, "m"},
    {48, "MM_BIN_K", 0, 0x80, "m"},
    {49, "UNM", 0, 0x08, "a"},
    {50, "BNOT", 0, 0x08, "a"},
    {51, "NOT", 0, 0x08, "a"},
    {52, "LEN", 0, 0x08, "a"},
    {53, "CONCAT", 0, 0x08, "a"},
    {54, "CLOSE", 0, 0x00, "-"},
    {55, "TBC", 0, 0x00, "-"},
    {56, "JMP", 4, 0x04, "-"},
    {57, "EQ", 0, 0x10, "t"},
    {58, "LT", 0, 0x10, "t"},
    {59, "LE", 0, 0x10, "t"},
    {60, "EQ_K", 0, 0x10, "t"},
    {61, "EQ_IMM", 0, 0x10, "t"},
    {62, "LT_IMM", 0, 0x10, "t"},
    {63, "LE_IMM", 0, 0x10, "t"},
    {64, "GT_IMM", 0, 0x10, "t"},
    {65, "GE_IMM", 0, 0x10, "t"},
    {66, "TEST", 0, 0x10, "t"},
    {67, "TEST_SET", 0, 0x18, "at"},
    {68, "CALL", 0, 0x68, "aio"},
    {69, "TAILCALL", 0, 0x68, "aio"},
    {70, "RETURN", 0, 0x20, "i"},
    {71, "RETURN0", 0, 0x00, "-"},
    {72, "RETURN1", 0, 0x00, "-"},
    {73, "FOR_LOOP", 1, 0x09, "a"},
    {74, "FOR_PREP", 1, 0x09, "a"},
    {75, "TFOR_PREP", 1, 0x01, "-"},
    {76, "TFOR_CALL", 0, 0x00, "-"},
    {77, "TFOR_LOOP", 1, 0x09, "a"},
    {78, "SET_LIST", 0, 0x20, "i"},
    {79, "CLOSURE", 1, 0x09, "a"},
    {80, "VARARG", 0, 0x48, "ao"},
    {81, "VARARG_PREP", 0, 0x28, "ai"},
    {82, "EXTRA_ARG", 3, 0x03, "-"},
};

TEST(Opcodes, TableHasEveryOpcodeInOrder) {
  // This has to be an ASSERT: the loop below indexes kOps up to NUM_OPCODES, so a shorter
  // reference table would be read past its end.
  ASSERT_EQ(sizeof(kOps) / sizeof(kOps[0]), (size_t)NUM_OPCODES);
  for (int i = 0; i < NUM_OPCODES; i++) {
    SCOPED_TRACE(kOps[i].name);
    EXPECT_EQ(kOps[i].code, i);
    EXPECT_STREQ(kivP_opnames[i], kOps[i].name);
    EXPECT_EQ((int)kivP_opmodes[i], kOps[i].mode);
    EXPECT_EQ((int)getOpMode(i), kOps[i].format);
    // Rebuild the mode byte from its parts. TEST_SET starts at format 0, then 'a' and 't' add 0x08
    // and 0x10, giving the 0x18 listed in its row.
    int bits = kOps[i].format;
    for (const char *f = kOps[i].flags; *f; f++) {
      switch (*f) {
        case 'a': bits |= MODE_SETS_A; break;
        case 't': bits |= MODE_TEST; break;
        case 'i': bits |= MODE_TOP_IN; break;
        case 'o': bits |= MODE_TOP_OUT; break;
        case 'm': bits |= MODE_MM; break;
      }
    }
    EXPECT_EQ(bits, kOps[i].mode) << "flags and mode byte of the reference disagree";
    // The right-hand sides are bools, so the predicates must yield exactly 0 or 1. One that
    // returned the raw masked bit, such as 0x08, would compare unequal to true.
    EXPECT_EQ(testAMode(i), (bits & MODE_SETS_A) != 0);
    EXPECT_EQ(testTMode(i), (bits & MODE_TEST) != 0);
    EXPECT_EQ(testITMode(i), (bits & MODE_TOP_IN) != 0);
    EXPECT_EQ(testOTMode(i), (bits & MODE_TOP_OUT) != 0);
    EXPECT_EQ(testMMMode(i), (bits & MODE_MM) != 0);
  }
  // The name array holds one entry more than there are opcodes, a null that ends it.
  EXPECT_EQ(kivP_opnames[NUM_OPCODES], nullptr);
}

// The table test walks plain integers and uses no OP_ constant apart from the count. These checks
// tie the enumerators themselves to their numbers and mode bytes, so moving an opcode shows up
// here too.
TEST(Opcodes, ModeBytesOfSelectedOpcodes) {
  EXPECT_EQ(kivP_opmodes[OP_TEST_SET], 0x18);
  EXPECT_EQ(kivP_opmodes[OP_EXTRA_ARG], 0x03);
  EXPECT_EQ(kivP_opmodes[OP_JMP], 0x04);
  EXPECT_EQ(OP_JMP, 56);
  EXPECT_EQ(OP_EXTRA_ARG, 82);
}

// Limits follow from field widths: 17 bits give 2^17 - 1 = 131071 and 25 bits give 2^25 - 1 =
// 33554431. Each excess is half the maximum rounded down, for example 255 / 2 = 127.
TEST(Opcodes, FieldLimits) {
  EXPECT_EQ(MAXARG_A, 255);
  EXPECT_EQ(MAXARG_B, 255);
  EXPECT_EQ(MAXARG_C, 255);
  EXPECT_EQ(MAXARG_BW, 131071);
  EXPECT_EQ(MAXARG_AW, 33554431);
  EXPECT_EQ(OFFSET_SC, 127);
  EXPECT_EQ(OFFSET_SBW, 65535);
  EXPECT_EQ(OFFSET_SAW, 16777215);
}

// Patterns written around a field to check that writing it touches
// nothing else.
const Instruction kBackgrounds[] = {0u, 0xFFFFFFFFu, 0xA5A5A5A5u, 0x5A5A5A5Au};

TEST(Opcodes, ABCFieldsRoundTrip) {
  // 127 fills all seven opcode bits although it lies beyond the last opcode; encoding has to keep
  // it intact all the same.
  const int ops[] = {0, 1, 46, NUM_OPCODES - 1, 127};
  // Values on both sides of the top bit of an 8-bit field and at its two ends, where a wrong width
  // or a sign extension would show.
  const int vals[] = {0, 1, 127, 128, 254, 255};
  for (int op : ops)
    for (int a : vals)
      for (int b : vals)
        for (int c : vals)
          for (int k = 0; k <= 1; k++) {
            Instruction i = CREATE_ABCk(op, a, b, c, k);
            // ASSERT stops at the first bad combination; the loops build 5 * 6 * 6 * 6 * 2 = 2160
            // words, and each could otherwise report several failures.
            ASSERT_EQ((int)GET_OPCODE(i), op);
            ASSERT_EQ(GETARG_A(i), a);
            ASSERT_EQ(GETARG_B(i), b);
            ASSERT_EQ(GETARG_C(i), c);
            ASSERT_EQ(GETARG_k(i), k);
            ASSERT_EQ(TESTARG_k(i), k != 0);
            // The signed readings take the same stored bits minus 127, so 0 reads as -127, 127 as
            // 0 and 255 as 128.
            ASSERT_EQ(GETARG_sB(i), b - 127);
            ASSERT_EQ(GETARG_sC(i), c - 127);
          }
}

// A round trip still passes when the encoder and the decoder share a wrong shift. Comparing with
// literal words pins the layout itself.
TEST(Opcodes, ExplicitBitPositions) {
  // op 0-6, A 7-14, F 15, B 16-23, C 24-31
  EXPECT_EQ(CREATE_ABCk(0x7F, 0, 0, 0, 0), 0x7Fu);
  EXPECT_EQ(CREATE_ABCk(0, 0xFF, 0, 0, 0), 0xFFu << 7);
  EXPECT_EQ(CREATE_ABCk(0, 0, 0, 0, 1), 1u << 15);
  EXPECT_EQ(CREATE_ABCk(0, 0, 0xFF, 0, 0), 0xFFu << 16);
  EXPECT_EQ(CREATE_ABCk(0, 0, 0, 0xFF, 0), 0xFFu << 24);
  // BW covers bits 15-31, so it overlays the flag, B and C. An instruction uses either BW or those
  // three, not both.
  EXPECT_EQ(CREATE_ABx(0, 0, MAXARG_BW), 0x1FFFFu << 15);
  EXPECT_EQ(CREATE_Ax(0, MAXARG_AW), 0x1FFFFFFu << 7);
  // The flag shares bit 15 with the low bit of BW.
  EXPECT_EQ(GETARG_Bx(CREATE_ABCk(0, 0, 0, 0, 1)), 1);
}

TEST(Opcodes, SettersTouchOnlyTheirField) {
  struct Field {
    const char *name;
    int pos, size;
    // Plain function pointers: the lambdas below capture nothing, so they convert to this type.
    void (*set)(Instruction &, int);
    int (*get)(Instruction);
  };
  const Field fields[] = {
      {"op", 0, 7, [](Instruction &i, int v) { SET_OPCODE(i, v); }, [](Instruction i) { return (int)GET_OPCODE(i); }},
      {"A", 7, 8, [](Instruction &i, int v) { SETARG_A(i, v); }, GETARG_A},
      {"k", 15, 1, [](Instruction &i, int v) { SETARG_k(i, v); }, GETARG_k},
      {"B", 16, 8, [](Instruction &i, int v) { SETARG_B(i, v); }, GETARG_B},
      {"C", 24, 8, [](Instruction &i, int v) { SETARG_C(i, v); }, GETARG_C},
      {"Bx", 15, 17, [](Instruction &i, int v) { SETARG_Bx(i, v); }, GETARG_Bx},
      {"Ax", 7, 25, [](Instruction &i, int v) { SETARG_Ax(i, v); }, GETARG_Ax},
  };
  for (const Field &f : fields) {
    SCOPED_TRACE(f.name);
    // For B this gives ((1 << 8) - 1) << 16 = 0x00FF0000. The size 32 case is split off because
    // shifting a 32-bit value by 32 is undefined.
    const Instruction mask = (f.size == 32 ? ~0u : ((1u << f.size) - 1)) << f.pos;
    // For the one-bit flag maxv is 1, so the values tried below collapse to 0 and 1 and stay
    // within the field.
    const int maxv = (1 << f.size) - 1;
    // The all-ones background exposes a setter that ORs the value in without clearing the old
    // bits; the zero background exposes one that sets bits outside its field.
    for (Instruction bg : kBackgrounds)
      for (int v : {0, 1, maxv / 2, maxv - 1, maxv}) {
        Instruction i = bg;
        f.set(i, v);
        EXPECT_EQ(f.get(i), v);
        EXPECT_EQ(i & ~mask, bg & ~mask) << "bits outside the field changed";
        // Reads the raw bits without the getter, so a setter and getter that agree on a wrong
        // position still fail.
        EXPECT_EQ((i & mask) >> f.pos, (Instruction)v);
      }
  }
}

TEST(Opcodes, SignedBxUsesExcess65535) {
  // The range is lopsided: -65535 is stored as 0 and 65536 as 131071, so there is one more
  // positive value than negative ones.
  for (int v : {-65535, -65534, -1, 0, 1, 65535, 65536}) {
    for (Instruction bg : kBackgrounds) {
      Instruction i = bg;
      SETARG_sBx(i, v);
      EXPECT_EQ(GETARG_sBx(i), v);
      EXPECT_EQ(GETARG_Bx(i), v + 65535);
      // The opcode and A lie below bit 15 and must survive. The flag is not compared, since its
      // bit belongs to Bx here.
      EXPECT_EQ(GET_OPCODE(i), GET_OPCODE(bg));
      EXPECT_EQ(GETARG_A(i), GETARG_A(bg));
    }
    // v + OFFSET_SBW runs from 0 to 131071 for the values listed, so the conversion to unsigned
    // does not wrap.
    Instruction w = CREATE_ABx(OP_LOAD_INT, 7, (unsigned)(v + OFFSET_SBW));
    EXPECT_EQ(GETARG_sBx(w), v);
    EXPECT_EQ(GETARG_A(w), 7);
  }
  Instruction lo = CREATE_ABx(OP_LOAD_INT, 0, 0);
  Instruction hi = CREATE_ABx(OP_LOAD_INT, 0, 131071);
  EXPECT_EQ(GETARG_sBx(lo), -65535);
  EXPECT_EQ(GETARG_sBx(hi), 65536);
}

TEST(Opcodes, JumpOffsetsUseExcess16777215) {
  for (int v : {-16777215, -16777214, -2, -1, 0, 1, 16777215, 16777216}) {
    Instruction j = CREATE_sJ(OP_JMP, v, 0);
    EXPECT_EQ(GETARG_sJ(j), v);
    EXPECT_EQ(GET_OPCODE(j), OP_JMP);
    // The jump offset occupies the same 25 bits as Ax, so reading it as Ax shows the stored value
    // with the excess still added.
    EXPECT_EQ(GETARG_Ax(j), v + 16777215);
  }
  // Shifting out the seven opcode bits leaves the stored offset: -1 + 16777215 = 16777214.
  EXPECT_EQ(CREATE_sJ(OP_JMP, -1, 0) >> 7, 16777214u);
  EXPECT_EQ(CREATE_sJ(OP_JMP, 0, 0) >> 7, 16777215u);
  // Writing sAW replaces bits 7-31, the bit 15 position included.
  Instruction i = CREATE_ABCk(OP_JMP, 0xFF, 0xFF, 0xFF, 1);
  // The lowest offset is stored as 0, which leaves just the opcode in the word; the highest,
  // 16777216, is stored as 25 one bits.
  SETARG_sJ(i, -16777215);
  EXPECT_EQ(i, (Instruction)OP_JMP);
  SETARG_sJ(i, 16777216);
  EXPECT_EQ(i, (Instruction)OP_JMP | (0x1FFFFFFu << 7));
}

TEST(Opcodes, SignedCReadings) {
  EXPECT_EQ(GETARG_sC(CREATE_ABCk(0, 0, 0, 0, 0)), -127);
  EXPECT_EQ(GETARG_sC(CREATE_ABCk(0, 0, 0, 255, 0)), 128);
  EXPECT_EQ(GETARG_sB(CREATE_ABCk(0, 0, 0, 0, 0)), -127);
  EXPECT_EQ(GETARG_sB(CREATE_ABCk(0, 0, 255, 0, 0)), 128);
  // Covers all 256 values an 8-bit field can hold, from -127 stored as 0 to 128 stored as 255.
  for (int v = -127; v <= 128; v++) {
    EXPECT_EQ(sC2int(int2sC(v)), v);
    EXPECT_EQ(GETARG_sC(CREATE_ABCk(OP_ADD_IMM, 1, 2, int2sC(v), 0)), v);
  }
}

TEST(Opcodes, ImmediateFitChecks) {
  EXPECT_TRUE(fitsC(-127));
  EXPECT_TRUE(fitsC(128));
  EXPECT_FALSE(fitsC(-128));
  EXPECT_FALSE(fitsC(129));
  // The integer extremes catch a check that adds the excess in wrapping signed arithmetic and then
  // tests the upper bound alone: KIV_MAXINTEGER + 127 would wrap to a negative number and pass.
  EXPECT_FALSE(fitsC(KIV_MININTEGER));
  EXPECT_FALSE(fitsC(KIV_MAXINTEGER));
  EXPECT_TRUE(fitsBx(-65535));
  EXPECT_TRUE(fitsBx(65536));
  EXPECT_FALSE(fitsBx(-65536));
  EXPECT_FALSE(fitsBx(65537));
  EXPECT_FALSE(fitsBx(KIV_MININTEGER));
}

// Arguments after the opcode are A, B, C and the flag. For CALL, C = 0 means results up to the
// top, while C = 2 fixes their number; for RETURN, B = 0 plays that part on the input side.
TEST(Opcodes, StackTopPredicates) {
  EXPECT_TRUE(isOT(CREATE_ABCk(OP_CALL, 0, 1, 0, 0)));
  EXPECT_FALSE(isOT(CREATE_ABCk(OP_CALL, 0, 1, 2, 0)));
  EXPECT_TRUE(isOT(CREATE_ABCk(OP_VARARG, 0, 0, 0, 0)));
  // TAILCALL counts as leaving the top set even with a nonzero C, unlike CALL.
  EXPECT_TRUE(isOT(CREATE_ABCk(OP_TAILCALL, 0, 1, 3, 0)));
  // All operands are zero here too, so the answer has to come from the mode bits of the opcode and
  // not from the operands alone.
  EXPECT_FALSE(isOT(CREATE_ABCk(OP_MOVE, 0, 0, 0, 0)));
  EXPECT_TRUE(isIT(CREATE_ABCk(OP_RETURN, 0, 0, 0, 0)));
  EXPECT_TRUE(isIT(CREATE_ABCk(OP_SET_LIST, 0, 0, 0, 0)));
  EXPECT_FALSE(isIT(CREATE_ABCk(OP_RETURN, 0, 2, 0, 0)));
  EXPECT_FALSE(isIT(CREATE_ABCk(OP_MOVE, 0, 0, 0, 0)));
}

}  // namespace
