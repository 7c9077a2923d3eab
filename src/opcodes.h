/*
** The instruction set: 32-bit words for a register machine.
**
**   FMT_ABC   op(7) A(8) F(1) B(8) C(8)
**   FMT_ABW   op(7) A(8) BW(17)
**   FMT_ASBW  op(7) A(8) sBW(17, excess 65535)
**   FMT_AW    op(7) AW(25)
**   FMT_J     op(7) sAW(25, excess 16777215)
**
** The opcode list is written once below (KIV_OPCODES) and expanded into the
** enum, the names and the mode table; the interpreter expands it into its
** dispatch table.
*/
#ifndef KIV_OPCODES_H
#define KIV_OPCODES_H

#include "object.h"

enum OpFormat { FMT_ABC, FMT_ABW, FMT_ASBW, FMT_AW, FMT_J };

/* Field sizes and positions. */
constexpr int SIZE_OP = 7;
constexpr int SIZE_A = 8;
constexpr int SIZE_B = 8;
constexpr int SIZE_C = 8;
constexpr int SIZE_BW = SIZE_C + SIZE_B + 1; /* 17 */
constexpr int SIZE_AW = SIZE_BW + SIZE_A;    /* 25 */
constexpr int POS_OP = 0;
constexpr int POS_A = POS_OP + SIZE_OP; /* 7 */
constexpr int POS_F = POS_A + SIZE_A;   /* 15 */
constexpr int POS_B = POS_F + 1;        /* 16 */
constexpr int POS_C = POS_B + SIZE_B;   /* 24 */
constexpr int POS_BW = POS_F;           /* 15 */
constexpr int POS_AW = POS_A;           /* 7 */

constexpr int MAXARG_A = (1 << SIZE_A) - 1;
constexpr int MAXARG_B = (1 << SIZE_B) - 1;
constexpr int MAXARG_C = (1 << SIZE_C) - 1;
constexpr int MAXARG_BW = (1 << SIZE_BW) - 1;  /* 131071 */
constexpr int MAXARG_AW = (1 << SIZE_AW) - 1;  /* 33554431 */
constexpr int OFFSET_SBW = MAXARG_BW >> 1;     /* 65535 */
constexpr int OFFSET_SAW = MAXARG_AW >> 1;     /* 16777215 */
constexpr int OFFSET_SC = MAXARG_C >> 1;       /* 127 */
constexpr int MAX_RK_INDEX = MAXARG_B;         /* largest constant operand */
constexpr int REG_NONE = MAXARG_A;             /* "no register" while generating */

/* Mode byte bits. */
constexpr kiv_byte MODE_SETS_A = 1 << 3;
constexpr kiv_byte MODE_TEST = 1 << 4;
constexpr kiv_byte MODE_TOP_IN = 1 << 5;
constexpr kiv_byte MODE_TOP_OUT = 1 << 6;
constexpr kiv_byte MODE_MM = 1 << 7;

/* X(name, format, mode byte) in numeric order. */
#define KIV_OPCODES(X)                 \
  X(OP_MOVE, FMT_ABC, 0x08)            \
  X(OP_LOAD_INT, FMT_ASBW, 0x0a)       \
  X(OP_LOAD_FLT, FMT_ASBW, 0x0a)       \
  X(OP_LOAD_CONST, FMT_ABW, 0x09)      \
  X(OP_LOAD_CONST_X, FMT_ABW, 0x09)    \
  X(OP_LOAD_FALSE, FMT_ABC, 0x08)      \
  X(OP_LOAD_FALSE_SKIP, FMT_ABC, 0x08) \
  X(OP_LOAD_TRUE, FMT_ABC, 0x08)       \
  X(OP_LOAD_NIL, FMT_ABC, 0x08)        \
  X(OP_GET_UPVAL, FMT_ABC, 0x08)       \
  X(OP_SET_UPVAL, FMT_ABC, 0x00)       \
  X(OP_GET_TABUP, FMT_ABC, 0x08)       \
  X(OP_GET_TABLE, FMT_ABC, 0x08)       \
  X(OP_GET_INT, FMT_ABC, 0x08)         \
  X(OP_GET_FIELD, FMT_ABC, 0x08)       \
  X(OP_SET_TABUP, FMT_ABC, 0x00)       \
  X(OP_SET_TABLE, FMT_ABC, 0x00)       \
  X(OP_SET_INT, FMT_ABC, 0x00)         \
  X(OP_SET_FIELD, FMT_ABC, 0x00)       \
  X(OP_NEW_TABLE, FMT_ABC, 0x08)       \
  X(OP_SELF, FMT_ABC, 0x08)            \
  X(OP_ADD_IMM, FMT_ABC, 0x08)         \
  X(OP_ADD_K, FMT_ABC, 0x08)           \
  X(OP_SUB_K, FMT_ABC, 0x08)           \
  X(OP_MUL_K, FMT_ABC, 0x08)           \
  X(OP_MOD_K, FMT_ABC, 0x08)           \
  X(OP_POW_K, FMT_ABC, 0x08)           \
  X(OP_DIV_K, FMT_ABC, 0x08)           \
  X(OP_IDIV_K, FMT_ABC, 0x08)          \
  X(OP_BAND_K, FMT_ABC, 0x08)          \
  X(OP_BOR_K, FMT_ABC, 0x08)           \
  X(OP_BXOR_K, FMT_ABC, 0x08)          \
  X(OP_SHR_IMM, FMT_ABC, 0x08)         \
  X(OP_SHL_IMM, FMT_ABC, 0x08)         \
  X(OP_ADD, FMT_ABC, 0x08)             \
  X(OP_SUB, FMT_ABC, 0x08)             \
  X(OP_MUL, FMT_ABC, 0x08)             \
  X(OP_MOD, FMT_ABC, 0x08)             \
  X(OP_POW, FMT_ABC, 0x08)             \
  X(OP_DIV, FMT_ABC, 0x08)             \
  X(OP_IDIV, FMT_ABC, 0x08)            \
  X(OP_BAND, FMT_ABC, 0x08)            \
  X(OP_BOR, FMT_ABC, 0x08)             \
  X(OP_BXOR, FMT_ABC, 0x08)            \
  X(OP_SHL, FMT_ABC, 0x08)             \
  X(OP_SHR, FMT_ABC, 0x08)             \
  X(OP_MM_BIN, FMT_ABC, 0x80)          \
  X(OP_MM_BIN_IMM, FMT_ABC, 0x80)      \
  X(OP_MM_BIN_K, FMT_ABC, 0x80)        \
  X(OP_UNM, FMT_ABC, 0x08)             \
  X(OP_BNOT, FMT_ABC, 0x08)            \
  X(OP_NOT, FMT_ABC, 0x08)             \
  X(OP_LEN, FMT_ABC, 0x08)             \
  X(OP_CONCAT, FMT_ABC, 0x08)          \
  X(OP_CLOSE, FMT_ABC, 0x00)           \
  X(OP_TBC, FMT_ABC, 0x00)             \
  X(OP_JMP, FMT_J, 0x04)               \
  X(OP_EQ, FMT_ABC, 0x10)              \
  X(OP_LT, FMT_ABC, 0x10)              \
  X(OP_LE, FMT_ABC, 0x10)              \
  X(OP_EQ_K, FMT_ABC, 0x10)            \
  X(OP_EQ_IMM, FMT_ABC, 0x10)          \
  X(OP_LT_IMM, FMT_ABC, 0x10)          \
  X(OP_LE_IMM, FMT_ABC, 0x10)          \
  X(OP_GT_IMM, FMT_ABC, 0x10)          \
  X(OP_GE_IMM, FMT_ABC, 0x10)          \
  X(OP_TEST, FMT_ABC, 0x10)            \
  X(OP_TEST_SET, FMT_ABC, 0x18)        \
  X(OP_CALL, FMT_ABC, 0x68)            \
  X(OP_TAILCALL, FMT_ABC, 0x68)        \
  X(OP_RETURN, FMT_ABC, 0x20)          \
  X(OP_RETURN0, FMT_ABC, 0x00)         \
  X(OP_RETURN1, FMT_ABC, 0x00)         \
  X(OP_FOR_LOOP, FMT_ABW, 0x09)        \
  X(OP_FOR_PREP, FMT_ABW, 0x09)        \
  X(OP_TFOR_PREP, FMT_ABW, 0x01)       \
  X(OP_TFOR_CALL, FMT_ABC, 0x00)       \
  X(OP_TFOR_LOOP, FMT_ABW, 0x09)       \
  X(OP_SET_LIST, FMT_ABC, 0x20)        \
  X(OP_CLOSURE, FMT_ABW, 0x09)         \
  X(OP_VARARG, FMT_ABC, 0x48)          \
  X(OP_VARARG_PREP, FMT_ABC, 0x28)     \
  X(OP_EXTRA_ARG, FMT_AW, 0x03)

enum OpCode {
#define KIV_OP_ENUM(name, fmt, mode) name,
  KIV_OPCODES(KIV_OP_ENUM)
#undef KIV_OP_ENUM
  NUM_OPCODES
};
static_assert(NUM_OPCODES == 83);

KIVI_DDEC(const kiv_byte kivP_opmodes[NUM_OPCODES]);
KIVI_DDEC(const char *const kivP_opnames[NUM_OPCODES + 1]); /* names without "OP_" */

KIV_INLINE OpFormat getOpMode(int m) { return (OpFormat)(kivP_opmodes[m] & 7); }
KIV_INLINE bool testAMode(int m) { return kivP_opmodes[m] & MODE_SETS_A; }
KIV_INLINE bool testTMode(int m) { return kivP_opmodes[m] & MODE_TEST; }
KIV_INLINE bool testITMode(int m) { return kivP_opmodes[m] & MODE_TOP_IN; }
KIV_INLINE bool testOTMode(int m) { return kivP_opmodes[m] & MODE_TOP_OUT; }
KIV_INLINE bool testMMMode(int m) { return kivP_opmodes[m] & MODE_MM; }

/* Field access. */
constexpr Instruction mask1(int n, int p) { return ((~((~(Instruction)0) << n)) << p); }
constexpr Instruction mask0(int n, int p) { return ~mask1(n, p); }
KIV_INLINE OpCode GET_OPCODE(Instruction i) { return (OpCode)((i >> POS_OP) & mask1(SIZE_OP, 0)); }
KIV_INLINE void SET_OPCODE(Instruction &i, int o) {
  i = (i & mask0(SIZE_OP, POS_OP)) | (((Instruction)o << POS_OP) & mask1(SIZE_OP, POS_OP));
}
KIV_INLINE int getarg(Instruction i, int pos, int size) { return (int)((i >> pos) & mask1(size, 0)); }
KIV_INLINE void setarg(Instruction &i, unsigned int v, int pos, int size) {
  i = (i & mask0(size, pos)) | (((Instruction)v << pos) & mask1(size, pos));
}

KIV_INLINE int GETARG_A(Instruction i) { return getarg(i, POS_A, SIZE_A); }
KIV_INLINE void SETARG_A(Instruction &i, int v) { setarg(i, (unsigned)v, POS_A, SIZE_A); }
KIV_INLINE int GETARG_B(Instruction i) { return getarg(i, POS_B, SIZE_B); }
KIV_INLINE int GETARG_sB(Instruction i) { return GETARG_B(i) - OFFSET_SC; }
KIV_INLINE void SETARG_B(Instruction &i, int v) { setarg(i, (unsigned)v, POS_B, SIZE_B); }
KIV_INLINE int GETARG_C(Instruction i) { return getarg(i, POS_C, SIZE_C); }
KIV_INLINE int GETARG_sC(Instruction i) { return GETARG_C(i) - OFFSET_SC; }
KIV_INLINE void SETARG_C(Instruction &i, int v) { setarg(i, (unsigned)v, POS_C, SIZE_C); }
KIV_INLINE int GETARG_k(Instruction i) { return getarg(i, POS_F, 1); }
KIV_INLINE bool TESTARG_k(Instruction i) { return (i & (1u << POS_F)) != 0; }
KIV_INLINE void SETARG_k(Instruction &i, int v) { setarg(i, (unsigned)v, POS_F, 1); }
KIV_INLINE int GETARG_Bx(Instruction i) { return getarg(i, POS_BW, SIZE_BW); }
KIV_INLINE void SETARG_Bx(Instruction &i, int v) { setarg(i, (unsigned)v, POS_BW, SIZE_BW); }
KIV_INLINE int GETARG_Ax(Instruction i) { return getarg(i, POS_AW, SIZE_AW); }
KIV_INLINE void SETARG_Ax(Instruction &i, int v) { setarg(i, (unsigned)v, POS_AW, SIZE_AW); }
KIV_INLINE int GETARG_sBx(Instruction i) { return getarg(i, POS_BW, SIZE_BW) - OFFSET_SBW; }
KIV_INLINE void SETARG_sBx(Instruction &i, int b) { setarg(i, (unsigned)(b + OFFSET_SBW), POS_BW, SIZE_BW); }
KIV_INLINE int GETARG_sJ(Instruction i) { return getarg(i, POS_AW, SIZE_AW) - OFFSET_SAW; }
KIV_INLINE void SETARG_sJ(Instruction &i, int j) { setarg(i, (unsigned)(j + OFFSET_SAW), POS_AW, SIZE_AW); }

/* Constructors. */
KIV_INLINE constexpr Instruction CREATE_ABCk(int o, int a, int b, int c, int k) {
  return ((Instruction)o << POS_OP) | ((Instruction)a << POS_A) | ((Instruction)b << POS_B) |
         ((Instruction)c << POS_C) | ((Instruction)k << POS_F);
}
KIV_INLINE constexpr Instruction CREATE_ABx(int o, int a, unsigned int bc) {
  return ((Instruction)o << POS_OP) | ((Instruction)a << POS_A) | ((Instruction)bc << POS_BW);
}
KIV_INLINE constexpr Instruction CREATE_Ax(int o, unsigned int a) {
  return ((Instruction)o << POS_OP) | ((Instruction)a << POS_AW);
}
KIV_INLINE constexpr Instruction CREATE_sJ(int o, int j, int k) {
  return ((Instruction)o << POS_OP) | ((Instruction)(j + OFFSET_SAW) << POS_AW) |
         ((Instruction)k << POS_F);
}

/* Signed immediates: fits sC / sBW. */
KIV_INLINE bool fitsC(kiv_Integer i) { return l_castS2U(i) + OFFSET_SC <= (kiv_Unsigned)MAXARG_C; }
KIV_INLINE bool fitsBx(kiv_Integer i) { return -OFFSET_SBW <= i && i <= MAXARG_BW - OFFSET_SBW; }
KIV_INLINE int int2sC(int i) { return i + OFFSET_SC; }
KIV_INLINE int sC2int(int i) { return i - OFFSET_SC; }

/* Instructions that leave the stack top set for the next one (C == 0). */
KIV_INLINE bool isOT(Instruction i) {
  return (testOTMode(GET_OPCODE(i)) && GETARG_C(i) == 0) || GET_OPCODE(i) == OP_TAILCALL;
}
/* Instructions that take operands up to the stack top (B == 0). */
KIV_INLINE bool isIT(Instruction i) { return testITMode(GET_OPCODE(i)) && GETARG_B(i) == 0; }

/* Number of list items accumulated before an OP_SET_LIST. */
constexpr int FLUSH_ITEMS = 50;

#endif
