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

/* Mode byte: the format in bits 0-2 and these flags. */
constexpr kiv_byte MODE_NONE = 0;
constexpr kiv_byte MODE_SETS_A = 1 << 3;  /* writes R[A] */
constexpr kiv_byte MODE_TEST = 1 << 4;    /* a test: an OP_JMP follows */
constexpr kiv_byte MODE_TOP_IN = 1 << 5;  /* B = 0: operands up to the stack top */
constexpr kiv_byte MODE_TOP_OUT = 1 << 6; /* C = 0: leaves the top after its results */
constexpr kiv_byte MODE_MM = 1 << 7;      /* metamethod fallback of the instruction before */

/*
** The instruction set, in numeric order: X(name, format, mode flags) and the
** effect of the instruction.
**
** R[n] is register n of the frame, K[n] constant n, U[n] upvalue n of the
** running closure and P[n] nested prototype n; RK(C) is K[C] when F is set
** and R[C] when it is clear.  sB, sC, sBW and sAW are the signed readings of
** their fields; K[C]:number and the like say what the code generator put
** there.  truth(v) is false for nil and false, true for every other value.
** pc already addresses the next instruction, so "pc++" skips it: after a
** test that is the OP_JMP that follows, which runs when the test does not
** skip it.  A fallback (MODE_MM) runs only when the arithmetic instruction
** before it could not compute the result itself (else that one skips it);
** the metamethod's result goes to that instruction's R[A].
*/
#define KIV_OPCODES(X)                                                                             \
  X(OP_MOVE, FMT_ABC, MODE_SETS_A)            /* R[A] := R[B] */                                   \
  X(OP_LOAD_INT, FMT_ASBW, MODE_SETS_A)       /* R[A] := sBW (an integer) */                       \
  X(OP_LOAD_FLT, FMT_ASBW, MODE_SETS_A)       /* R[A] := (float)sBW */                             \
  X(OP_LOAD_CONST, FMT_ABW, MODE_SETS_A)      /* R[A] := K[BW] */                                  \
  X(OP_LOAD_CONST_X, FMT_ABW, MODE_SETS_A)    /* R[A] := K[AW of the next EXTRA_ARG]; pc++ */      \
  X(OP_LOAD_FALSE, FMT_ABC, MODE_SETS_A)      /* R[A] := false */                                  \
  X(OP_LOAD_FALSE_SKIP, FMT_ABC, MODE_SETS_A) /* R[A] := false; pc++ */                            \
  X(OP_LOAD_TRUE, FMT_ABC, MODE_SETS_A)       /* R[A] := true */                                   \
  X(OP_LOAD_NIL, FMT_ABC, MODE_SETS_A)        /* R[A], ..., R[A+B] := nil */                       \
  X(OP_GET_UPVAL, FMT_ABC, MODE_SETS_A)       /* R[A] := U[B] */                                   \
  X(OP_SET_UPVAL, FMT_ABC, MODE_NONE)         /* U[B] := R[A] */                                   \
  X(OP_GET_TABUP, FMT_ABC, MODE_SETS_A)       /* R[A] := U[B][K[C]:shortstring] */                 \
  X(OP_GET_TABLE, FMT_ABC, MODE_SETS_A)       /* R[A] := R[B][R[C]] */                             \
  X(OP_GET_INT, FMT_ABC, MODE_SETS_A)         /* R[A] := R[B][C] (C the integer key 0-255) */      \
  X(OP_GET_FIELD, FMT_ABC, MODE_SETS_A)       /* R[A] := R[B][K[C]:shortstring] */                 \
  X(OP_SET_TABUP, FMT_ABC, MODE_NONE)         /* U[A][K[B]:shortstring] := RK(C) */                \
  X(OP_SET_TABLE, FMT_ABC, MODE_NONE)         /* R[A][R[B]] := RK(C) */                            \
  X(OP_SET_INT, FMT_ABC, MODE_NONE)           /* R[A][B] := RK(C) (B the integer key 0-255) */     \
  X(OP_SET_FIELD, FMT_ABC, MODE_NONE)         /* R[A][K[B]:shortstring] := RK(C) */                \
  /* R[A] := {} (hash 2^(B-1) if B > 0; array C + 256 * EXTRA_ARG if F); pc++ */                   \
  X(OP_NEW_TABLE, FMT_ABC, MODE_SETS_A)                                                            \
  X(OP_SELF, FMT_ABC, MODE_SETS_A)            /* R[A+1] := R[B]; R[A] := R[B][RK(C):string] */     \
  X(OP_ADD_IMM, FMT_ABC, MODE_SETS_A)         /* R[A] := R[B] + sC */                              \
  X(OP_ADD_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] + K[C]:number */                     \
  X(OP_SUB_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] - K[C]:number */                     \
  X(OP_MUL_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] * K[C]:number */                     \
  X(OP_MOD_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] % K[C]:number */                     \
  X(OP_POW_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] ^ K[C]:number */                     \
  X(OP_DIV_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] / K[C]:number */                     \
  X(OP_IDIV_K, FMT_ABC, MODE_SETS_A)          /* R[A] := R[B] // K[C]:number */                    \
  X(OP_BAND_K, FMT_ABC, MODE_SETS_A)          /* R[A] := R[B] & K[C]:integer */                    \
  X(OP_BOR_K, FMT_ABC, MODE_SETS_A)           /* R[A] := R[B] | K[C]:integer */                    \
  X(OP_BXOR_K, FMT_ABC, MODE_SETS_A)          /* R[A] := R[B] ~ K[C]:integer */                    \
  X(OP_SHR_IMM, FMT_ABC, MODE_SETS_A)         /* R[A] := R[B] >> sC */                             \
  X(OP_SHL_IMM, FMT_ABC, MODE_SETS_A)         /* R[A] := sC << R[B] */                             \
  X(OP_ADD, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] + R[C] */                            \
  X(OP_SUB, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] - R[C] */                            \
  X(OP_MUL, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] * R[C] */                            \
  X(OP_MOD, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] % R[C] */                            \
  X(OP_POW, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] ^ R[C] */                            \
  X(OP_DIV, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] / R[C] */                            \
  X(OP_IDIV, FMT_ABC, MODE_SETS_A)            /* R[A] := R[B] // R[C] */                           \
  X(OP_BAND, FMT_ABC, MODE_SETS_A)            /* R[A] := R[B] & R[C] */                            \
  X(OP_BOR, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] | R[C] */                            \
  X(OP_BXOR, FMT_ABC, MODE_SETS_A)            /* R[A] := R[B] ~ R[C] */                            \
  X(OP_SHL, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] << R[C] */                           \
  X(OP_SHR, FMT_ABC, MODE_SETS_A)             /* R[A] := R[B] >> R[C] */                           \
  X(OP_MM_BIN, FMT_ABC, MODE_MM)              /* call metamethod C over R[A] and R[B] */           \
  /* call metamethod C over R[A] and sB (F: swapped) */                                            \
  X(OP_MM_BIN_IMM, FMT_ABC, MODE_MM)                                                               \
  /* call metamethod C over R[A] and K[B] (F: swapped) */                                          \
  X(OP_MM_BIN_K, FMT_ABC, MODE_MM)                                                                 \
  X(OP_UNM, FMT_ABC, MODE_SETS_A)             /* R[A] := -R[B] */                                  \
  X(OP_BNOT, FMT_ABC, MODE_SETS_A)            /* R[A] := ~R[B] */                                  \
  X(OP_NOT, FMT_ABC, MODE_SETS_A)             /* R[A] := not R[B] */                               \
  X(OP_LEN, FMT_ABC, MODE_SETS_A)             /* R[A] := #R[B] (length operator) */                \
  X(OP_CONCAT, FMT_ABC, MODE_SETS_A)          /* R[A] := R[A] .. ... .. R[A+B-1] */                \
  /* close upvalues and to-be-closed variables >= R[A] */                                          \
  X(OP_CLOSE, FMT_ABC, MODE_NONE)                                                                  \
  X(OP_TBC, FMT_ABC, MODE_NONE)               /* mark R[A] as a to-be-closed variable */           \
  X(OP_JMP, FMT_J, MODE_NONE)                 /* pc += sAW */                                      \
  X(OP_EQ, FMT_ABC, MODE_TEST)                /* if (R[A] == R[B]) != F then pc++ */               \
  X(OP_LT, FMT_ABC, MODE_TEST)                /* if (R[A] < R[B]) != F then pc++ */                \
  X(OP_LE, FMT_ABC, MODE_TEST)                /* if (R[A] <= R[B]) != F then pc++ */               \
  /* if (R[A] == K[B]) != F then pc++ (raw equality) */                                            \
  X(OP_EQ_K, FMT_ABC, MODE_TEST)                                                                   \
  /* if (R[A] == sB) != F then pc++ (C: sB was a float) */                                         \
  X(OP_EQ_IMM, FMT_ABC, MODE_TEST)                                                                 \
  /* if (R[A] < sB) != F then pc++ (C: sB was a float) */                                          \
  X(OP_LT_IMM, FMT_ABC, MODE_TEST)                                                                 \
  /* if (R[A] <= sB) != F then pc++ (C: sB was a float) */                                         \
  X(OP_LE_IMM, FMT_ABC, MODE_TEST)                                                                 \
  /* if (R[A] > sB) != F then pc++ (C: sB was a float) */                                          \
  X(OP_GT_IMM, FMT_ABC, MODE_TEST)                                                                 \
  /* if (R[A] >= sB) != F then pc++ (C: sB was a float) */                                         \
  X(OP_GE_IMM, FMT_ABC, MODE_TEST)                                                                 \
  X(OP_TEST, FMT_ABC, MODE_TEST)              /* if truth(R[A]) != F then pc++ */                  \
  /* if truth(R[B]) != F then pc++ else R[A] := R[B] */                                            \
  X(OP_TEST_SET, FMT_ABC, MODE_SETS_A | MODE_TEST)                                                 \
  /* R[A], ..., R[A+C-2] := R[A](R[A+1], ..., R[A+B-1]) */                                         \
  X(OP_CALL, FMT_ABC, MODE_SETS_A | MODE_TOP_IN | MODE_TOP_OUT)                                    \
  /* return R[A](R[A+1], ..., R[A+B-1]) (F: close upvalues first) */                               \
  X(OP_TAILCALL, FMT_ABC, MODE_SETS_A | MODE_TOP_IN | MODE_TOP_OUT)                                \
  X(OP_RETURN, FMT_ABC, MODE_TOP_IN)          /* return R[A], ..., R[A+B-2] (F: close first) */    \
  X(OP_RETURN0, FMT_ABC, MODE_NONE)           /* return */                                         \
  X(OP_RETURN1, FMT_ABC, MODE_NONE)           /* return R[A] */                                    \
  /* step R[A]..R[A+3]; if the loop goes on then pc -= BW */                                       \
  X(OP_FOR_LOOP, FMT_ABW, MODE_SETS_A)                                                             \
  /* prepare R[A]..R[A+3]; if no iteration then pc += BW + 1 */                                    \
  X(OP_FOR_PREP, FMT_ABW, MODE_SETS_A)                                                             \
  X(OP_TFOR_PREP, FMT_ABW, MODE_NONE)         /* mark R[A+3] to be closed; pc += BW */             \
  X(OP_TFOR_CALL, FMT_ABC, MODE_NONE)         /* R[A+4], ..., R[A+3+C] := R[A](R[A+1], R[A+2]) */  \
  /* if R[A+4] != nil then { R[A+2] := R[A+4]; pc -= BW } */                                       \
  X(OP_TFOR_LOOP, FMT_ABW, MODE_SETS_A)                                                            \
  /* R[A][C+i] := R[A+i], 1 <= i <= B (F: C += 256 * EXTRA_ARG) */                                 \
  X(OP_SET_LIST, FMT_ABC, MODE_TOP_IN)                                                             \
  X(OP_CLOSURE, FMT_ABW, MODE_SETS_A)         /* R[A] := closure(P[BW]) */                         \
  /* R[A], ..., R[A+C-2] := the extra arguments */                                                 \
  X(OP_VARARG, FMT_ABC, MODE_SETS_A | MODE_TOP_OUT)                                                \
  /* move the frame above the extra arguments (A fixed parameters) */                              \
  X(OP_VARARG_PREP, FMT_ABC, MODE_SETS_A | MODE_TOP_IN)                                            \
  X(OP_EXTRA_ARG, FMT_AW, MODE_NONE)          /* AW: an operand of the previous instruction */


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
