/*
** Code generator: turns expression descriptors and statements into
** instructions of the current function, with line information, constants,
** jump lists, operators, constant folding and the final pass.
*/
#ifndef KIV_CODE_H
#define KIV_CODE_H

#include "debug.h"
#include "lex.h"
#include "object.h"
#include "opcodes.h"
#include "parser.h"

/* Binary operators, in the order of the arithmetic codes of the API for
** the first twelve (constant folding relies on it). */
enum BinOpr {
  BIN_ADD, BIN_SUB, BIN_MUL, BIN_MOD, BIN_POW, BIN_DIV, BIN_IDIV,
  BIN_BAND, BIN_BOR, BIN_BXOR, BIN_SHL, BIN_SHR,
  BIN_CONCAT,
  BIN_EQ, BIN_LT, BIN_LE, BIN_NE, BIN_GT, BIN_GE,
  BIN_AND, BIN_OR,
  BIN_NONE
};

/* Unary operators; UN_MINUS and UN_BNOT plus 12 are KIV_OP_UNM / KIV_OP_BNOT. */
enum UnOpr { UN_MINUS, UN_BNOT, UN_NOT, UN_LEN, UN_NONE };

KIV_INLINE bool foldbinop(BinOpr op) { return op <= BIN_SHR; }

/* The instruction an expression of kind EK_RELOC, EK_CALL or EK_VARARG refers to. */
KIV_INLINE Instruction &getinstruction(FuncBuilder *fs, ExprDesc *e) {
  return fs->proto->code[e->u.slot];
}

/* ABS_LINE_MARK, LINE_DELTA_LIMIT and MAX_DELTA_RUN (line information) are in debug.h. */

/* Largest register count of a function. */
constexpr int MAX_REGS = 254;

KIVI_FUNC int kivK_code(FuncBuilder *fs, Instruction i);
KIVI_FUNC int kivK_codeABCk(FuncBuilder *fs, OpCode o, int a, int b, int c, int k);
KIV_INLINE int kivK_codeABC(FuncBuilder *fs, OpCode o, int a, int b, int c) {
  return kivK_codeABCk(fs, o, a, b, c, 0);
}
KIVI_FUNC int kivK_codeABx(FuncBuilder *fs, OpCode o, int a, unsigned int bc);
KIVI_FUNC void kivK_int(FuncBuilder *fs, int reg, kiv_Integer n);
KIVI_FUNC void kivK_fixline(FuncBuilder *fs, int line);
[[noreturn]] KIVI_FUNC void kivK_semerror(Lexer *ls, const char *msg);
KIVI_FUNC void kivK_nil(FuncBuilder *fs, int from, int n);
KIVI_FUNC void kivK_reserveregs(FuncBuilder *fs, int n);
KIVI_FUNC void kivK_checkstack(FuncBuilder *fs, int n);
KIVI_FUNC int kivK_exp2const(FuncBuilder *fs, const ExprDesc *e, TaggedValue *v);
KIVI_FUNC void kivK_dischargevars(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC int kivK_exp2anyreg(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC void kivK_exp2anyregup(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC void kivK_exp2nextreg(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC void kivK_exp2val(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC void kivK_self(FuncBuilder *fs, ExprDesc *e, ExprDesc *key);
KIVI_FUNC void kivK_indexed(FuncBuilder *fs, ExprDesc *t, ExprDesc *k);
KIVI_FUNC void kivK_goiftrue(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC void kivK_goiffalse(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC void kivK_storevar(FuncBuilder *fs, ExprDesc *var, ExprDesc *e);
KIVI_FUNC void kivK_setreturns(FuncBuilder *fs, ExprDesc *e, int nresults);
KIV_INLINE void kivK_setmultret(FuncBuilder *fs, ExprDesc *e) { kivK_setreturns(fs, e, KIV_MULTI_RESULTS); }
KIVI_FUNC void kivK_setoneret(FuncBuilder *fs, ExprDesc *e);
KIVI_FUNC int kivK_jump(FuncBuilder *fs);
KIVI_FUNC void kivK_ret(FuncBuilder *fs, int first, int nret);
KIVI_FUNC void kivK_patchlist(FuncBuilder *fs, int list, int target);
KIVI_FUNC void kivK_patchtohere(FuncBuilder *fs, int list);
KIVI_FUNC void kivK_concat(FuncBuilder *fs, int *l1, int l2);
KIVI_FUNC int kivK_getlabel(FuncBuilder *fs);
KIVI_FUNC void kivK_prefix(FuncBuilder *fs, UnOpr op, ExprDesc *v, int line);
KIVI_FUNC void kivK_infix(FuncBuilder *fs, BinOpr op, ExprDesc *v);
KIVI_FUNC void kivK_posfix(FuncBuilder *fs, BinOpr op, ExprDesc *v1, ExprDesc *v2, int line);
KIVI_FUNC void kivK_settablesize(FuncBuilder *fs, int pc, int ra, int asize, int hsize);
KIVI_FUNC void kivK_setlist(FuncBuilder *fs, int base, int nelems, int tostore);
KIVI_FUNC void kivK_finish(FuncBuilder *fs);

#endif
