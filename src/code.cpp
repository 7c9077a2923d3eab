/*
** Code generator.  Instructions are appended to the prototype of the
** current FuncBuilder while the parser walks the source; expression
** descriptors say where a value is (a register, a constant, an instruction
** whose target is still open, a pending test) until the context decides
** where it must go.
*/
#include <cmath>
#include <cstdlib>

#include "code.h"
#include "debug.h"
#include "do.h"
#include "gc.h"
#include "lex.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "parser.h"
#include "string.h"
#include "table.h"
#include "tm.h"
#include "vm.h"

/* A word with an unusable opcode: returned when the previous instruction
** may be a jump target and must not be merged into. */
static Instruction invalidinstruction = ~(Instruction)0;

// Both lists hold JUMP_NONE when nothing is pending. Once a jump is pending the heads differ,
// because a jump is linked into one list, not both.
KIV_INLINE bool hasjumps(const ExprDesc *e) { return e->trueList != e->falseList; }

/* ---------------------------------------------------------------------- */
/* Errors                                                                 */

void kivK_semerror(Lexer *ls, const char *msg) {
  ls->token.id = 0; /* no near-text for semantic errors */
  kivX_syntaxerror(ls, msg);
}

/* ---------------------------------------------------------------------- */
/* Numerals                                                               */

/* The numeric value of e when it is a literal number without jumps. */
static bool tonumeral(const ExprDesc *e, TaggedValue *v) {
  // A literal with pending jumps isn't the sole result: in `x or 3` the descriptor holds 3, but
  // the jump taken when x is true delivers x instead. Folding it would lose that path.
  if (hasjumps(e)) return false;
  switch (e->ek) {
    case EK_INT:
      // A null v turns the call into a pure test; several callers use it that way.
      if (v) setivalue(v, e->u.intVal);
      return true;
    case EK_FLT:
      if (v) setfltvalue(v, e->u.numVal);
      return true;
    default:
      return false;
  }
}

// The result points into the array of active variables rather than to a copy, so callers read it
// at once.
static const TaggedValue *const2val(FuncBuilder *fs, const ExprDesc *e) {
  return &fs->lexer->scratch->activeVars.arr[e->u.slot].constValue;
}

// Emits no code. On a 0 result v has not been set, and unlike in tonumeral v must not be null,
// since most cases write through it directly.
int kivK_exp2const(FuncBuilder *fs, const ExprDesc *e, TaggedValue *v) {
  if (hasjumps(e)) return 0;
  switch (e->ek) {
    case EK_FALSE: setbfvalue(v); return 1;
    case EK_TRUE: setbtvalue(v); return 1;
    case EK_NIL: setnilvalue(v); return 1;
    case EK_STR: setsvalue(fs->lexer->thread, v, e->u.strVal); return 1;
    case EK_COMPTIME: setobj(fs->lexer->thread, v, const2val(fs, e)); return 1;
    default: return tonumeral(e, v);
  }
}

/* ---------------------------------------------------------------------- */
/* Emission and line information                                          */

static Instruction *previousinstruction(FuncBuilder *fs) {
  // When nCode equals lastTarget, some jump may land right after the last instruction. Widening
  // that instruction would then change only one of the paths that meet here. Callers must check
  // the opcode before writing through the pointer, as the fallback is one shared word.
  if (fs->nCode > fs->lastTarget) return &fs->proto->code[fs->nCode - 1];
  return &invalidinstruction;
}

static void savelineinfo(FuncBuilder *fs, FunctionProto *f, int line) {
  int linedif = line - fs->prevLine;
  // The instruction must already be appended, because its line goes in the slot of the last one.
  int pc = fs->nCode - 1;
  if (std::abs(linedif) >= LINE_DELTA_LIMIT || fs->sinceAbs++ >= MAX_DELTA_RUN) {
    kivM_growvector(fs->lexer->thread, f->absLineInfo, fs->nAbsLines, f->sizeAbsLineInfo,
                    MAX_INT, "lines");
    f->absLineInfo[fs->nAbsLines].pc = pc;
    f->absLineInfo[fs->nAbsLines++].line = line;
    linedif = ABS_LINE_MARK;
    // The anchor itself counts as the first entry of the new run.
    fs->sinceAbs = 1;
  }
  kivM_growvector(fs->lexer->thread, f->lineInfo, pc, f->sizeLineInfo, MAX_INT, "opcodes");
  f->lineInfo[pc] = (int8_t)linedif;
  fs->prevLine = line;
}

// Undoes savelineinfo for the last instruction. With a plain difference the former line can be
// recovered: prevLine 12 with a stored 2 goes back to 10.
static void removelastlineinfo(FuncBuilder *fs) {
  FunctionProto *f = fs->proto;
  int pc = fs->nCode - 1;
  if (f->lineInfo[pc] != ABS_LINE_MARK) {
    fs->prevLine -= f->lineInfo[pc];
    fs->sinceAbs--;
  } else {
    kiv_assert(f->absLineInfo[fs->nAbsLines - 1].pc == pc);
    fs->nAbsLines--;
    // An anchor doesn't tell what the line before it was, so prevLine stays stale. Pushing the
    // counter past the limit makes savelineinfo write an absolute line, which doesn't depend on
    // prevLine.
    fs->sinceAbs = MAX_DELTA_RUN + 1; /* the next line gets an anchor */
  }
}

// The line data goes first, since it finds its slot through nCode. No jump may still refer to the
// removed position.
static void removelastinstruction(FuncBuilder *fs) {
  removelastlineinfo(fs);
  fs->nCode--;
}

// Every instruction passes through here, and the returned index is what descriptors and jump lists
// keep. Growing the array may move it, so an Instruction pointer must not be held across a call.
int kivK_code(FuncBuilder *fs, Instruction i) {
  FunctionProto *f = fs->proto;
  kivM_growvector(fs->lexer->thread, f->code, fs->nCode, f->sizeCode, MAX_INT, "opcodes");
  f->code[fs->nCode++] = i;
  // This records the line of the last token read. Operators that want their own line correct it
  // afterwards with kivK_fixline.
  savelineinfo(fs, f, fs->lexer->lastLine);
  return fs->nCode - 1;
}

int kivK_codeABCk(FuncBuilder *fs, OpCode o, int a, int b, int c, int k) {
  kiv_assert(getOpMode(o) == FMT_ABC);
  kiv_assert(a <= MAXARG_A && b <= MAXARG_B && c <= MAXARG_C && (k & ~1) == 0);
  return kivK_code(fs, CREATE_ABCk(o, a, b, c, k));
}

int kivK_codeABx(FuncBuilder *fs, OpCode o, int a, unsigned int bc) {
  kiv_assert(getOpMode(o) == FMT_ABW && a <= MAXARG_A && bc <= (unsigned)MAXARG_BW);
  return kivK_code(fs, CREATE_ABx(o, a, bc));
}

static int codeAsBx(FuncBuilder *fs, OpCode o, int a, int bc) {
  // The signed operand is stored shifted by OFFSET_SBW so that it is never negative in the word:
  // -1 becomes OFFSET_SBW - 1. The unsigned assertion rejects values out of range on either side.
  unsigned int b = (unsigned int)(bc + OFFSET_SBW);
  kiv_assert(getOpMode(o) == FMT_ASBW && a <= MAXARG_A && b <= (unsigned)MAXARG_BW);
  return kivK_code(fs, CREATE_ABx(o, a, b));
}

static int codesJ(FuncBuilder *fs, OpCode o, int sj, int k) {
  kiv_assert(getOpMode(o) == FMT_J);
  return kivK_code(fs, CREATE_sJ(o, sj, k));
}

static int codeextraarg(FuncBuilder *fs, int a) {
  kiv_assert(a <= MAXARG_AW);
  return kivK_code(fs, CREATE_Ax(OP_EXTRA_ARG, (unsigned)a));
}

// An index too big for the operand takes two words, with the index in the extra one. The two must
// stay adjacent, and the position returned is that of the load, not of the extra word.
static int codek(FuncBuilder *fs, int reg, int k) {
  if (k <= MAXARG_BW) return kivK_codeABx(fs, OP_LOAD_CONST, reg, (unsigned)k);
  int p = kivK_codeABx(fs, OP_LOAD_CONST_X, reg, 0);
  codeextraarg(fs, k);
  return p;
}

// Works on the last instruction alone, so it has to be called before anything else is emitted.
void kivK_fixline(FuncBuilder *fs, int line) {
  removelastlineinfo(fs);
  savelineinfo(fs, fs->proto, line);
}

/* ---------------------------------------------------------------------- */
/* Registers                                                              */

void kivK_checkstack(FuncBuilder *fs, int n) {
  // maxStackSize is a high-water mark: it rises here and is not lowered when registers are freed.
  int newstack = fs->freeReg + n;
  if (newstack > fs->proto->maxStackSize) {
    // The limit is tested before the narrowing cast below, which would otherwise drop high bits
    // without notice.
    if (newstack > MAX_REGS)
      kivX_syntaxerror(fs->lexer, "function or expression needs too many registers");
    fs->proto->maxStackSize = (kiv_byte)newstack;
  }
}

// Registers are handed out as a stack; after the call the new ones are freeReg - n up to freeReg -
// 1.
void kivK_reserveregs(FuncBuilder *fs, int n) {
  kivK_checkstack(fs, n);
  fs->freeReg = (kiv_byte)(fs->freeReg + n);
}

/* Frees register reg when it is not a variable's (it is then the top one). */
static void freereg(FuncBuilder *fs, int reg) {
  // Variables keep their registers, so freeing one of those does nothing. Any other register must
  // be the topmost in use, which the assertion checks after the decrement.
  if (reg >= kivY_nvarstack(fs)) {
    fs->freeReg--;
    kiv_assert(reg == fs->freeReg);
  }
}

// The higher register goes first to keep stack order. With freeReg 6 and registers 4 and 5,
// freeing 5 and then 4 leaves freeReg at 4; the other order would fail the assertion in freereg.
static void freeregs(FuncBuilder *fs, int r1, int r2) {
  if (r1 > r2) {
    freereg(fs, r1);
    freereg(fs, r2);
  } else {
    freereg(fs, r2);
    freereg(fs, r1);
  }
}

static void freeexp(FuncBuilder *fs, ExprDesc *e) {
  if (e->ek == EK_FIXED) freereg(fs, e->u.slot);
}

static void freeexps(FuncBuilder *fs, ExprDesc *e1, ExprDesc *e2) {
  // -1 stands for an operand without a register of its own. It is below any variable count, so
  // freereg ignores it.
  int r1 = (e1->ek == EK_FIXED) ? e1->u.slot : -1;
  int r2 = (e2->ek == EK_FIXED) ? e2->u.slot : -1;
  freeregs(fs, r1, r2);
}

/* ---------------------------------------------------------------------- */
/* Constants                                                              */

/* Index of the constant v in the current function, looked up in the
** compilation's anchor table under key and created when missing or when
** the cached index belongs to another function. */
static int addk(FuncBuilder *fs, TaggedValue *key, TaggedValue *v) {
  kiv_Thread *L = fs->lexer->thread;
  FunctionProto *f = fs->proto;
  TaggedValue *idx = kivH_slot(fs->lexer->anchors, key);
  if (idx != nullptr && ttisinteger(idx)) {
    kiv_Integer k = ivalue(idx);
    // The cached index is just a hint, because all functions of a compilation share the table. Say
    // an outer function cached "x" at 4 and an inner one has 2 constants: 4 is out of range, so
    // "x" is added at 2 and the cache now says 2. Back in the outer function, entry 2 doesn't
    // match and "x" is added again, which costs a repeated entry but not a wrong one.
    if (0 <= k && k < fs->nConsts && ttypetag(&f->constants[k]) == ttypetag(v) &&
        kivV_rawequalobj(&f->constants[k], v))
      return (int)k;
  }
  // The old size is kept so that the slots added by the growth can be set to nil; they would
  // otherwise hold no valid value.
  int oldsize = f->sizeConstants;
  int k = fs->nConsts;
  TaggedValue val;
  setivalue(&val, k);
  kivH_finishset(L, fs->lexer->anchors, key, idx, &val);
  kivM_growvector(L, f->constants, k, f->sizeConstants, MAXARG_AW, "constants");
  while (oldsize < f->sizeConstants) setnilvalue(&f->constants[oldsize++]);
  setobj(L, &f->constants[k], v);
  fs->nConsts++;
  // The prototype may have been visited by the collector already, so it must be told about the new
  // reference to v.
  kivC_barrier(L, f, v);
  return k;
}

static int stringK(FuncBuilder *fs, StringObj *s) {
  TaggedValue o;
  setsvalue(fs->lexer->thread, &o, s);
  return addk(fs, &o, &o);
}

static int intK(FuncBuilder *fs, kiv_Integer n) {
  TaggedValue o;
  setivalue(&o, n);
  return addk(fs, &o, &o);
}

/* A float with an integral value gets a key that is not integral (for
** ordinary magnitudes), so that it never meets the integer constant of the
** same value; the variant check of addk keeps them apart otherwise. */
static int numberK(FuncBuilder *fs, kiv_Number r) {
  TaggedValue o;
  kiv_Integer ik;
  setfltvalue(&o, r);
  // Floats with a fraction, infinities and NaN have no integer form. The first two can serve as
  // their own key.
  if (!kivV_flttointeger(r, &ik, F2I_EXACT)) return addk(fs, &o, &o);
  const kiv_Number q = std::ldexp(1.0, -52);
  // The key is nudged by the smallest relative step of a double: 1.0 is filed under 1 + 2^-52.
  // Zero needs its own case, as r + r * q would stay 0 and still be integral. Only the key
  // changes; the constant stored is r.
  const kiv_Number k = (ik == 0) ? q : r + r * q;
  TaggedValue kv;
  setfltvalue(&kv, k);
  return addk(fs, &kv, &o);
}

static int boolF(FuncBuilder *fs) {
  TaggedValue o;
  setbfvalue(&o);
  return addk(fs, &o, &o);
}

static int boolT(FuncBuilder *fs) {
  TaggedValue o;
  setbtvalue(&o);
  return addk(fs, &o, &o);
}

/* nil cannot be a key: the anchor table itself stands for it. */
static int nilK(FuncBuilder *fs) {
  TaggedValue k, v;
  setnilvalue(&v);
  sethvalue(fs->lexer->thread, &k, fs->lexer->anchors);
  return addk(fs, &k, &v);
}

void kivK_int(FuncBuilder *fs, int reg, kiv_Integer i) {
  // Small integers travel inside the instruction and leave the constant table alone; the others
  // are loaded from it.
  if (fitsBx(i))
    codeAsBx(fs, OP_LOAD_INT, reg, (int)i);
  else
    codek(fs, reg, intK(fs, i));
}

static void codefloat(FuncBuilder *fs, int reg, kiv_Number f) {
  kiv_Integer fi;
  // 3.0 is coded as the integer 3 with the float opcode, which keeps the result a float. 3.5 has
  // no exact integer form and goes to the constant table.
  if (kivV_flttointeger(f, &fi, F2I_EXACT) && fitsBx(fi))
    codeAsBx(fs, OP_LOAD_FLT, reg, (int)fi);
  else
    codek(fs, reg, numberK(fs, f));
}

// The string pointer is replaced by its constant index, so u.strVal is no longer valid afterwards.
static void str2K(FuncBuilder *fs, ExprDesc *e) {
  kiv_assert(e->ek == EK_STR);
  e->u.slot = stringK(fs, e->u.strVal);
  e->ek = EK_K;
}

// Leaves the jump lists of e alone and sets just its kind and value.
static void const2exp(const TaggedValue *v, ExprDesc *e) {
  switch (ttypetag(v)) {
    case TAG_INT: e->ek = EK_INT; e->u.intVal = ivalue(v); break;
    case TAG_FLOAT: e->ek = EK_FLT; e->u.numVal = fltvalue(v); break;
    case TAG_FALSE: e->ek = EK_FALSE; break;
    case TAG_TRUE: e->ek = EK_TRUE; break;
    case TAG_NIL: e->ek = EK_NIL; break;
    case TAG_SHORT_STR:
    case TAG_LONG_STR: e->ek = EK_STR; e->u.strVal = tsvalue(v); break;
    default: kiv_assert(0);
  }
}

/* ---------------------------------------------------------------------- */
/* Nil loading                                                            */

void kivK_nil(FuncBuilder *fs, int from, int n) {
  // l is the last register to clear, so n must be at least 1. The instruction holds the first
  // register in A and the number of further ones in B: three registers give B = 2.
  int l = from + n - 1;
  Instruction *previous = previousinstruction(fs);
  if (GET_OPCODE(*previous) == OP_LOAD_NIL) {
    int pfrom = GETARG_A(*previous);
    int pl = pfrom + GETARG_B(*previous);
    // The ranges may overlap or merely touch. If the previous instruction clears 2 to 3 (A 2, B 1)
    // and this call asks for 4 to 5, then 4 <= 3 + 1 holds, and the instruction becomes A 2, B 3
    // with nothing emitted. Ranges with a gap are not joined, since the register between them
    // would be wiped.
    if ((pfrom <= from && from <= pl + 1) || (from <= pfrom && pfrom <= l + 1)) {
      if (pfrom < from) from = pfrom;
      if (pl > l) l = pl;
      SETARG_A(*previous, from);
      SETARG_B(*previous, l - from);
      return;
    }
  }
  kivK_codeABC(fs, OP_LOAD_NIL, from, n - 1, 0);
}

/* ---------------------------------------------------------------------- */
/* Jumps                                                                  */

static int getjump(FuncBuilder *fs, int pc) {
  // While a jump is open its offset field links to the next jump of the same list, and JUMP_NONE
  // ends the list. Offsets count from the following instruction: a jump at 10 with offset 4 leads
  // to 15.
  int offset = GETARG_sJ(fs->proto->code[pc]);
  if (offset == JUMP_NONE) return JUMP_NONE;
  return (pc + 1) + offset;
}

// Writes either a link or a final target, as both use the same encoding. A jump at 10 sent to 15
// gets 15 - 11 = 4.
static void fixjump(FuncBuilder *fs, int pc, int dest) {
  Instruction *jmp = &fs->proto->code[pc];
  int offset = dest - (pc + 1);
  kiv_assert(dest != JUMP_NONE);
  if (!(-OFFSET_SAW <= offset && offset <= MAXARG_AW - OFFSET_SAW))
    kivX_syntaxerror(fs->lexer, "control structure too long");
  kiv_assert(GET_OPCODE(*jmp) == OP_JMP);
  SETARG_sJ(*jmp, offset);
}

// Appends list l2 to l1 by linking the last jump of l1 to the head of l2. An empty l1 just takes
// over l2, so l1 is passed by address. The lists must not share a jump, or the chain would loop.
void kivK_concat(FuncBuilder *fs, int *l1, int l2) {
  if (l2 == JUMP_NONE) return;
  if (*l1 == JUMP_NONE) {
    *l1 = l2;
    return;
  }
  int list = *l1;
  int next;
  while ((next = getjump(fs, list)) != JUMP_NONE) list = next;
  fixjump(fs, list, l2);
}

// The new jump is a list of one element, ready for kivK_concat or a patch function.
int kivK_jump(FuncBuilder *fs) { return codesJ(fs, OP_JMP, JUMP_NONE, 0); }

void kivK_ret(FuncBuilder *fs, int first, int nret) {
  OpCode op;
  switch (nret) {
    case 0: op = OP_RETURN0; break;
    case 1: op = OP_RETURN1; break;
    default: op = OP_RETURN; break;
  }
  // B holds the count plus one in all three forms, so kivK_finish can change the opcode of a short
  // return to OP_RETURN without touching its operands.
  kivK_codeABC(fs, op, first, nret + 1, 0);
}

// The test has to sit directly before its jump, because getjumpcontrol looks for it there. The
// result is the position of the jump, not of the test.
static int condjump(FuncBuilder *fs, OpCode op, int A, int B, int C, int k) {
  kivK_codeABCk(fs, op, A, B, C, k);
  return kivK_jump(fs);
}

// Emits nothing, but the update of lastTarget keeps the next instruction from being merged into
// the previous one.
int kivK_getlabel(FuncBuilder *fs) {
  fs->lastTarget = fs->nCode;
  return fs->nCode;
}

/* The instruction that controls the jump at pc: its test, or itself. */
static Instruction *getjumpcontrol(FuncBuilder *fs, int pc) {
  Instruction *pi = &fs->proto->code[pc];
  // The check on pc keeps the look behind inside the array when the jump is the first instruction.
  if (pc >= 1 && testTMode(GET_OPCODE(*(pi - 1)))) return pi - 1;
  return pi;
}

/* Points the OP_TEST_SET that controls the jump at node to register reg,
** or turns it into a plain OP_TEST when no value is wanted (or the value
** is already there).  Answers whether it was such an instruction. */
static bool patchtestreg(FuncBuilder *fs, int node, int reg) {
  Instruction *i = getjumpcontrol(fs, node);
  if (GET_OPCODE(*i) != OP_TEST_SET) return false;
  // B is the register under test. When it is already the wanted one a copy would be useless, so
  // the test drops to the plain form and keeps its condition in k.
  if (reg != REG_NONE && reg != GETARG_B(*i))
    SETARG_A(*i, reg);
  else
    *i = CREATE_ABCk(OP_TEST, GETARG_B(*i), 0, 0, GETARG_k(*i));
  return true;
}

// Used when the tested values themselves are not wanted, just the branches.
static void removevalues(FuncBuilder *fs, int list) {
  for (; list != JUMP_NONE; list = getjump(fs, list)) patchtestreg(fs, list, REG_NONE);
}

// Splits the list in two: jumps whose test copies its operand into reg go to vtarget, as the value
// is then ready, and the rest go to dtarget, where a value gets loaded. With REG_NONE no test
// copies anything.
static void patchlistaux(FuncBuilder *fs, int list, int vtarget, int reg, int dtarget) {
  while (list != JUMP_NONE) {
    // The link must be read first, because fixjump overwrites it with the final offset.
    int next = getjump(fs, list);
    if (patchtestreg(fs, list, reg))
      fixjump(fs, list, vtarget);
    else
      fixjump(fs, list, dtarget);
    list = next;
  }
}

// Both destinations are the same, as the jumps are used for control alone. A target equal to nCode
// must also be marked with kivK_getlabel, as kivK_patchtohere does.
void kivK_patchlist(FuncBuilder *fs, int list, int target) {
  kiv_assert(target <= fs->nCode);
  patchlistaux(fs, list, target, REG_NONE, target);
}

void kivK_patchtohere(FuncBuilder *fs, int list) {
  int hr = kivK_getlabel(fs);
  kivK_patchlist(fs, list, hr);
}

/* ---------------------------------------------------------------------- */
/* Calls and varargs                                                      */

void kivK_setreturns(FuncBuilder *fs, ExprDesc *e, int nresults) {
  Instruction *pc = &getinstruction(fs, e);
  // C is the number of results plus one, so a single result is stored as 2.
  SETARG_C(*pc, nresults + 1);
  if (e->ek == EK_VARARG) {
    // The values of a vararg land from the first free register on, which is fixed now; a call
    // already has its place in A.
    SETARG_A(*pc, fs->freeReg);
    kivK_reserveregs(fs, 1);
  } else {
    kiv_assert(e->ek == EK_CALL);
  }
}

// Other kinds are left as they are. A call becomes fixed because its result lands in the call's
// own base register, while a vararg can still choose its target.
void kivK_setoneret(FuncBuilder *fs, ExprDesc *e) {
  if (e->ek == EK_CALL) {
    kiv_assert(GETARG_C(getinstruction(fs, e)) == 2);
    e->ek = EK_FIXED;
    e->u.slot = GETARG_A(getinstruction(fs, e));
  } else if (e->ek == EK_VARARG) {
    SETARG_C(getinstruction(fs, e), 2);
    e->ek = EK_RELOC;
  }
}

/* ---------------------------------------------------------------------- */
/* Expression discharge                                                   */

void kivK_dischargevars(FuncBuilder *fs, ExprDesc *e) {
  // After this step e no longer names a variable: it is a constant, a value in a register, an
  // instruction whose A is still open, or a pending test. The jump lists aren't touched.
  switch (e->ek) {
    case EK_COMPTIME:
      const2exp(const2val(fs, e), e);
      break;
    case EK_LOCAL: {
      int reg = e->u.var.varReg;
      e->u.slot = reg;
      e->ek = EK_FIXED;
      break;
    }
    case EK_UPVAL:
      // The target A is 0 for now; discharge2reg fills it in once the register is known, which
      // saves a move.
      e->u.slot = kivK_codeABC(fs, OP_GET_UPVAL, 0, e->u.slot, 0);
      e->ek = EK_RELOC;
      break;
    case EK_INDEXUP: {
      int t = e->u.ind.tabReg, k = e->u.ind.keyIdx;
      e->u.slot = kivK_codeABC(fs, OP_GET_TABUP, 0, t, k);
      e->ek = EK_RELOC;
      break;
    }
    case EK_INDEXINT: {
      int t = e->u.ind.tabReg, k = e->u.ind.keyIdx;
      // The table's register is released before the load is emitted, so that the result may land
      // in the same one.
      freereg(fs, t);
      e->u.slot = kivK_codeABC(fs, OP_GET_INT, 0, t, k);
      e->ek = EK_RELOC;
      break;
    }
    case EK_INDEXSTR: {
      int t = e->u.ind.tabReg, k = e->u.ind.keyIdx;
      freereg(fs, t);
      e->u.slot = kivK_codeABC(fs, OP_GET_FIELD, 0, t, k);
      e->ek = EK_RELOC;
      break;
    }
    case EK_INDEXED: {
      int t = e->u.ind.tabReg, k = e->u.ind.keyIdx;
      // Table and key may both be temporaries, in either order, so freeregs sorts them out.
      freeregs(fs, t, k);
      e->u.slot = kivK_codeABC(fs, OP_GET_TABLE, 0, t, k);
      e->ek = EK_RELOC;
      break;
    }
    case EK_VARARG:
    case EK_CALL:
      kivK_setoneret(fs, e);
      break;
    default:
      break;
  }
}

// Puts the plain value of e in reg and ignores its jump lists; exp2reg deals with those. A pending
// test or a void expression has no value to load and is returned unchanged.
static void discharge2reg(FuncBuilder *fs, ExprDesc *e, int reg) {
  kivK_dischargevars(fs, e);
  switch (e->ek) {
    case EK_NIL: kivK_nil(fs, reg, 1); break;
    case EK_FALSE: kivK_codeABC(fs, OP_LOAD_FALSE, reg, 0, 0); break;
    case EK_TRUE: kivK_codeABC(fs, OP_LOAD_TRUE, reg, 0, 0); break;
    case EK_STR: str2K(fs, e); [[fallthrough]];
    case EK_K: codek(fs, reg, e->u.slot); break;
    case EK_FLT: codefloat(fs, reg, e->u.numVal); break;
    case EK_INT: kivK_int(fs, reg, e->u.intVal); break;
    // The value is already computed by an emitted instruction, which just gets its destination.
    case EK_RELOC: SETARG_A(getinstruction(fs, e), reg); break;
    case EK_FIXED:
      if (reg != e->u.slot) kivK_codeABC(fs, OP_MOVE, reg, e->u.slot, 0);
      break;
    default:
      kiv_assert(e->ek == EK_JMP || e->ek == EK_VOID);
      return;
  }
  e->u.slot = reg;
  e->ek = EK_FIXED;
}

// Unlike kivK_exp2anyreg it leaves pending jumps pending, which the condition code relies on.
static void discharge2anyreg(FuncBuilder *fs, ExprDesc *e) {
  if (e->ek != EK_FIXED) {
    kivK_reserveregs(fs, 1);
    discharge2reg(fs, e, fs->freeReg - 1);
  }
}

static int code_loadbool(FuncBuilder *fs, int A, OpCode op) {
  // Without the label a later peephole step could merge with an instruction that jumps land on.
  kivK_getlabel(fs); /* these instructions may be jump targets */
  return kivK_codeABC(fs, op, A, 0, 0);
}

/* Does some jump of the list need a boolean value (not an OP_TEST_SET)? */
static bool need_value(FuncBuilder *fs, int list) {
  for (; list != JUMP_NONE; list = getjump(fs, list)) {
    Instruction i = *getjumpcontrol(fs, list);
    if (GET_OPCODE(i) != OP_TEST_SET) return true;
  }
  return false;
}

/* Puts the value of e, including its pending jumps, in register reg. */
static void exp2reg(FuncBuilder *fs, ExprDesc *e, int reg) {
  discharge2reg(fs, e, reg);
  // The jump of a comparison is taken when the comparison holds, so it belongs with the true
  // exits.
  if (e->ek == EK_JMP) kivK_concat(fs, &e->trueList, e->u.slot);
  if (hasjumps(e)) {
    int p_f = JUMP_NONE; /* position of a load of false */
    int p_t = JUMP_NONE; /* position of a load of true */
    if (need_value(fs, e->trueList) || need_value(fs, e->falseList)) {
      // A value already in reg must step over the two boolean loads. A comparison has no such
      // value: when it fails, control falls straight into the load of false, as intended.
      int fj = (e->ek == EK_JMP) ? JUMP_NONE : kivK_jump(fs);
      // For `x = a < b` the code is test, jump, load false and skip, load true. The jump goes to
      // the load of true; falling through loads false and skips the other load. The order of the
      // two loads is therefore fixed.
      p_f = code_loadbool(fs, reg, OP_LOAD_FALSE_SKIP);
      p_t = code_loadbool(fs, reg, OP_LOAD_TRUE);
      kivK_patchtohere(fs, fj);
    }
    int final = kivK_getlabel(fs);
    // If no loads were emitted, p_f and p_t are still JUMP_NONE. That is fine because need_value
    // found only tests that copy their operand, so patchlistaux doesn't use the second target.
    patchlistaux(fs, e->falseList, final, reg, p_f);
    patchlistaux(fs, e->trueList, final, reg, p_t);
  }
  e->falseList = e->trueList = JUMP_NONE;
  e->u.slot = reg;
  e->ek = EK_FIXED;
}

void kivK_exp2nextreg(FuncBuilder *fs, ExprDesc *e) {
  kivK_dischargevars(fs, e);
  // Freeing first lets a temporary on top of the stack be reserved again as the same register, in
  // which case no move is emitted.
  freeexp(fs, e);
  kivK_reserveregs(fs, 1);
  exp2reg(fs, e, fs->freeReg - 1);
}

// Emits nothing when the value already sits in a register without jumps, and then the register may
// belong to a variable. Callers must not write to it.
int kivK_exp2anyreg(FuncBuilder *fs, ExprDesc *e) {
  kivK_dischargevars(fs, e);
  if (e->ek == EK_FIXED) {
    if (!hasjumps(e)) return e->u.slot;
    if (e->u.slot >= kivY_nvarstack(fs)) { /* not a variable's register */
      // A temporary can be overwritten, so the values carried by the jumps are gathered in the
      // same register.
      exp2reg(fs, e, e->u.slot);
      return e->u.slot;
    }
    /* a variable's register cannot receive the jump values */
  }
  kivK_exp2nextreg(fs, e);
  return e->u.slot;
}

// An upvalue is left in place so that kivK_indexed can use the form that indexes it directly.
void kivK_exp2anyregup(FuncBuilder *fs, ExprDesc *e) {
  if (e->ek != EK_UPVAL || hasjumps(e)) kivK_exp2anyreg(fs, e);
}

// A comparison or a value with jumps has to end up in a register; anything else may stay a
// constant or an open instruction.
void kivK_exp2val(FuncBuilder *fs, ExprDesc *e) {
  if (e->ek == EK_JMP || hasjumps(e))
    kivK_exp2anyreg(fs, e);
  else
    kivK_dischargevars(fs, e);
}

static int exp2K(FuncBuilder *fs, ExprDesc *e) {
  if (!hasjumps(e)) {
    int info;
    switch (e->ek) {
      case EK_TRUE: info = boolT(fs); break;
      case EK_FALSE: info = boolF(fs); break;
      case EK_NIL: info = nilK(fs); break;
      case EK_INT: info = intK(fs, e->u.intVal); break;
      case EK_FLT: info = numberK(fs, e->u.numVal); break;
      case EK_STR: info = stringK(fs, e->u.strVal); break;
      case EK_K: info = e->u.slot; break;
      default: return 0;
    }
    // The index must fit in an instruction operand. If it doesn't, e is unchanged and the caller
    // loads it through a register; the entry just added isn't wasted, as that load finds it again.
    if (info <= MAX_RK_INDEX) {
      e->ek = EK_K;
      e->u.slot = info;
      return 1;
    }
  }
  return 0;
}

/* Makes e a constant operand or puts it in a register; answers whether
** it is a constant. */
static int exp2RK(FuncBuilder *fs, ExprDesc *e) {
  if (exp2K(fs, e)) return 1;
  kivK_exp2anyreg(fs, e);
  return 0;
}

static void codeABRK(FuncBuilder *fs, OpCode o, int a, int b, ExprDesc *ec) {
  // k tells the instruction whether C is a constant index or a register.
  int k = exp2RK(fs, ec);
  kivK_codeABCk(fs, o, a, b, ec->u.slot, k);
}

void kivK_storevar(FuncBuilder *fs, ExprDesc *var, ExprDesc *ex) {
  switch (var->ek) {
    case EK_LOCAL:
      // Releasing the source first and aiming at the variable's register avoids a temporary: in `x
      // = a + b` the addition writes into x. The early return skips the second release below.
      freeexp(fs, ex);
      exp2reg(fs, ex, var->u.var.varReg);
      return;
    case EK_UPVAL: {
      int e = kivK_exp2anyreg(fs, ex);
      kivK_codeABC(fs, OP_SET_UPVAL, e, var->u.slot, 0);
      break;
    }
    case EK_INDEXUP:
      codeABRK(fs, OP_SET_TABUP, var->u.ind.tabReg, var->u.ind.keyIdx, ex);
      break;
    case EK_INDEXINT:
      codeABRK(fs, OP_SET_INT, var->u.ind.tabReg, var->u.ind.keyIdx, ex);
      break;
    case EK_INDEXSTR:
      codeABRK(fs, OP_SET_FIELD, var->u.ind.tabReg, var->u.ind.keyIdx, ex);
      break;
    case EK_INDEXED:
      codeABRK(fs, OP_SET_TABLE, var->u.ind.tabReg, var->u.ind.keyIdx, ex);
      break;
    default:
      kiv_assert(0);
  }
  // The stored value is no longer needed; a constant operand or a variable's register makes this a
  // no-op.
  freeexp(fs, ex);
}

// Sets up a method call in two consecutive registers, with the function in the first and the
// object after it. The object's old register is released first, so it may become the first of the
// two; ereg remembers it for the instruction.
void kivK_self(FuncBuilder *fs, ExprDesc *e, ExprDesc *key) {
  kivK_exp2anyreg(fs, e);
  int ereg = e->u.slot;
  freeexp(fs, e);
  e->u.slot = fs->freeReg;
  e->ek = EK_FIXED;
  kivK_reserveregs(fs, 2); /* the method and the object */
  codeABRK(fs, OP_SELF, e->u.slot, ereg, key);
  freeexp(fs, key);
}

/* ---------------------------------------------------------------------- */
/* Indexing                                                               */

/* A short-string constant usable as an operand. */
static bool isKstr(FuncBuilder *fs, const ExprDesc *e) {
  return e->ek == EK_K && !hasjumps(e) && e->u.slot <= MAX_RK_INDEX &&
         ttisshrstring(&fs->proto->constants[e->u.slot]);
}

static bool isKint(const ExprDesc *e) { return e->ek == EK_INT && !hasjumps(e); }

/* An integer constant that fits in C. */
static bool isCint(const ExprDesc *e) {
  // The unsigned cast lets one comparison reject negatives too: -1 turns into the largest unsigned
  // value.
  return isKint(e) && l_castS2U(e->u.intVal) <= (kiv_Unsigned)MAXARG_C;
}

/* An integer constant that fits sC. */
static bool isSCint(const ExprDesc *e) { return isKint(e) && fitsC(e->u.intVal); }

/* A number (integer, or float with an integral value) that fits sC: gives
** its stored immediate and whether it was a float. */
static bool isSCnumber(const ExprDesc *e, int *pi, int *isfloat) {
  kiv_Integer i;
  int fl = 0;
  if (e->ek == EK_INT)
    i = e->u.intVal;
  else if (e->ek == EK_FLT && kivV_flttointeger(e->u.numVal, &i, F2I_EXACT))
    fl = 1;
  else
    return false;
  // 3.0 passes as the immediate for 3 with the float flag set, while 3.5 was rejected above. The
  // outputs are written on success alone.
  if (!hasjumps(e) && fitsC(i)) {
    *pi = int2sC((int)i);
    *isfloat = fl;
    return true;
  }
  return false;
}

void kivK_indexed(FuncBuilder *fs, ExprDesc *t, ExprDesc *k) {
  // Strings become constants first, since isKstr recognizes just that form.
  if (k->ek == EK_STR) str2K(fs, k);
  kiv_assert(!hasjumps(t) && (t->ek == EK_LOCAL || t->ek == EK_FIXED || t->ek == EK_UPVAL));
  // The direct upvalue access takes a constant short string as key. Any other key needs the table
  // in a register.
  if (t->ek == EK_UPVAL && !isKstr(fs, k)) kivK_exp2anyreg(fs, t);
  if (t->ek == EK_UPVAL) {
    // The old fields are read before the new ones are written, so the code holds even if the
    // members of u overlap.
    int up = t->u.slot;
    t->u.ind.tabReg = (kiv_byte)up;
    t->u.ind.keyIdx = (int16_t)k->u.slot;
    t->ek = EK_INDEXUP;
  } else {
    int reg = (t->ek == EK_LOCAL) ? t->u.var.varReg : t->u.slot;
    t->u.ind.tabReg = (kiv_byte)reg;
    if (isKstr(fs, k)) {
      t->u.ind.keyIdx = (int16_t)k->u.slot;
      t->ek = EK_INDEXSTR;
    } else if (isCint(k)) {
      t->u.ind.keyIdx = (int16_t)k->u.intVal;
      t->ek = EK_INDEXINT;
    } else {
      // This may emit code for the key; the table's register is already recorded and stays
      // reserved until the access is discharged.
      t->u.ind.keyIdx = (int16_t)kivK_exp2anyreg(fs, k);
      t->ek = EK_INDEXED;
    }
  }
}

/* ---------------------------------------------------------------------- */
/* Constant folding                                                       */

/* Operations that are safe to do at compile time on these operands. */
static bool validop(int op, const TaggedValue *v1, const TaggedValue *v2) {
  switch (op) {
    case KIV_OP_BAND: case KIV_OP_BOR: case KIV_OP_BXOR:
    case KIV_OP_SHL: case KIV_OP_SHR: case KIV_OP_BNOT: {
      kiv_Integer i;
      // Both operands must convert exactly, so 3.0 qualifies and 3.5 does not. For a unary
      // operator the second operand is the fixed 0, which passes.
      return kivV_tointegerns(v1, &i, F2I_EXACT) && kivV_tointegerns(v2, &i, F2I_EXACT);
    }
    case KIV_OP_DIV: case KIV_OP_IDIV: case KIV_OP_MOD:
      // A zero divisor is left to run time, where the operation gives its normal error or result.
      return nvalue(v2) != 0;
    default:
      return true;
  }
}

// On success the result replaces e1 and no code is emitted. On failure e1 is intact, so the caller
// can go on and generate the instruction.
static bool constfolding(FuncBuilder *fs, int op, ExprDesc *e1, const ExprDesc *e2) {
  TaggedValue v1, v2, res;
  if (!tonumeral(e1, &v1) || !tonumeral(e2, &v2) || !validop(op, &v1, &v2)) return false;
  if (!kivO_rawarith(fs->lexer->thread, op, &v1, &v2, &res)) return false;
  if (ttisinteger(&res)) {
    e1->ek = EK_INT;
    e1->u.intVal = ivalue(&res);
  } else {
    kiv_Number n = fltvalue(&res);
    if (std::isnan(n) || n == 0) return false; /* neither NaN nor a zero of either sign */
    e1->ek = EK_FLT;
    e1->u.numVal = n;
  }
  return true;
}

/* ---------------------------------------------------------------------- */
/* Operators                                                              */

KIV_INLINE OpCode binopr2op(BinOpr opr, BinOpr baser, OpCode base) {
  // Maps by distance: an operator two places after baser gets the opcode two places after base.
  // The enums must therefore list these operators in the same order, and so must the two mappings
  // below.
  return (OpCode)(((int)opr - (int)baser) + (int)base);
}
KIV_INLINE OpCode unopr2op(UnOpr opr) { return (OpCode)((int)opr + (int)OP_UNM); }
KIV_INLINE TMS binopr2TM(BinOpr opr) { return (TMS)((int)opr + (int)EV_ADD); }

// Computes into an open target. The line is corrected to that of the operator, since the operand
// may have ended on a later one.
static void codeunexpval(FuncBuilder *fs, OpCode op, ExprDesc *e, int line) {
  int r = kivK_exp2anyreg(fs, e);
  freeexp(fs, e);
  e->u.slot = kivK_codeABC(fs, op, 0, r, 0);
  e->ek = EK_RELOC;
  kivK_fixline(fs, line);
}

/* The arithmetic instruction over e1 and the operand v2, then its
** metamethod fallback. */
static void finishbinexpval(FuncBuilder *fs, ExprDesc *e1, ExprDesc *e2, OpCode op, int v2,
                            int flip, int line, OpCode mmop, TMS event) {
  // e2 has been placed before this call, so e1 may be loaded second when it was kept as a numeral.
  // That is why the registers are released together and sorted.
  int v1 = kivK_exp2anyreg(fs, e1);
  int pc = kivK_codeABCk(fs, op, 0, v1, v2, 0);
  freeexps(fs, e1, e2);
  // The descriptor keeps the position of the arithmetic instruction, not of the fallback after it,
  // so the target register is later written into the right word.
  e1->u.slot = pc;
  e1->ek = EK_RELOC;
  kivK_fixline(fs, line);
  // The fallback has no target of its own and must follow directly. flip tells it that the
  // operands were exchanged, so a metamethod still gets them in source order.
  kivK_codeABCk(fs, mmop, v1, v2, event, flip);
  kivK_fixline(fs, line);
}

static void codebinexpval(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2, int line) {
  OpCode op = binopr2op(opr, BIN_ADD, OP_ADD);
  int v2 = kivK_exp2anyreg(fs, e2);
  finishbinexpval(fs, e1, e2, op, v2, 0, line, OP_MM_BIN, binopr2TM(opr));
}

static void codebini(FuncBuilder *fs, OpCode op, ExprDesc *e1, ExprDesc *e2, int flip, int line,
                     TMS event) {
  int v2 = int2sC((int)e2->u.intVal);
  kiv_assert(e2->ek == EK_INT);
  finishbinexpval(fs, e1, e2, op, v2, flip, line, OP_MM_BIN_IMM, event);
}

static void codebinK(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2, int flip, int line) {
  TMS event = binopr2TM(opr);
  int v2 = e2->u.slot;
  OpCode op = binopr2op(opr, BIN_ADD, OP_ADD_K);
  finishbinexpval(fs, e1, e2, op, v2, flip, line, OP_MM_BIN_K, event);
}

/* a - c and a << c with a small integer c, coded with -c as immediate; the
** fallback keeps c as written so a metamethod gets the source operand. */
static bool finishbinexpneg(FuncBuilder *fs, ExprDesc *e1, ExprDesc *e2, OpCode op, int line,
                            TMS event) {
  if (!isKint(e2)) return false;
  kiv_Integer i2 = e2->u.intVal;
  // Both c and -c get encoded, so both must fit. The first test also keeps the negation away from
  // huge values.
  if (!(fitsC(i2) && fitsC(-i2))) return false;
  int v2 = (int)i2;
  finishbinexpval(fs, e1, e2, op, int2sC(-v2), 0, line, OP_MM_BIN_IMM, event);
  // For `x - 5` the instruction adds -5. The fallback was emitted with -5 too, so its operand is
  // set back to 5 here, to go with the event of the subtraction.
  SETARG_B(fs->proto->code[fs->nCode - 1], int2sC(v2));
  return true;
}

static void swapexps(ExprDesc *e1, ExprDesc *e2) {
  ExprDesc temp = *e1;
  *e1 = *e2;
  *e2 = temp;
}

static void codebinNoK(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2, int flip, int line) {
  // No instruction takes the constant, so the operands are exchanged again and flip isn't passed
  // on.
  if (flip) swapexps(e1, e2); /* back to source order */
  codebinexpval(fs, opr, e1, e2, line);
}

static void codearith(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2, int flip, int line) {
  // The second test has an effect: it adds the numeral to the constants and turns e2 into an
  // index, which codebinK expects.
  if (tonumeral(e2, nullptr) && exp2K(fs, e2))
    codebinK(fs, opr, e1, e2, flip, line);
  else
    codebinNoK(fs, opr, e1, e2, flip, line);
}

static void codecommutative(FuncBuilder *fs, BinOpr op, ExprDesc *e1, ExprDesc *e2, int line) {
  int flip = 0;
  // Moves a numeral to the right: `5 + x` is coded as x + 5 with flip set, so the immediate and
  // constant forms serve both spellings.
  if (tonumeral(e1, nullptr)) {
    swapexps(e1, e2);
    flip = 1;
  }
  if (op == BIN_ADD && isSCint(e2))
    codebini(fs, OP_ADD_IMM, e1, e2, flip, line, EV_ADD);
  else
    codearith(fs, op, e1, e2, flip, line);
}

static void codebitwise(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2, int line) {
  int flip = 0;
  if (e1->ek == EK_INT) {
    swapexps(e1, e2);
    flip = 1;
  }
  // Floats are left out here even when integral, and go through a register.
  if (e2->ek == EK_INT && exp2K(fs, e2))
    codebinK(fs, opr, e1, e2, flip, line);
  else
    codebinNoK(fs, opr, e1, e2, flip, line);
}

static void codeorder(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2) {
  int r1, r2;
  int im;
  int isfloat = 0;
  OpCode op;
  // The right operand is tried first. `a > 5` arrives as 5 < a, so the second branch matches and
  // codes it as a > 5 with the immediate 5.
  if (isSCnumber(e2, &im, &isfloat)) {
    r1 = kivK_exp2anyreg(fs, e1);
    r2 = im;
    op = binopr2op(opr, BIN_LT, OP_LT_IMM);
  } else if (isSCnumber(e1, &im, &isfloat)) {
    /* a < b is b > a, a <= b is b >= a */
    r1 = kivK_exp2anyreg(fs, e2);
    r2 = im;
    op = binopr2op(opr, BIN_LT, OP_GT_IMM);
  } else {
    r1 = kivK_exp2anyreg(fs, e1);
    r2 = kivK_exp2anyreg(fs, e2);
    op = binopr2op(opr, BIN_LT, OP_LT);
  }
  freeexps(fs, e1, e2);
  // isfloat goes in C, so a metamethod can be given 5.0 rather than 5. The final 1 makes the jump
  // happen when the comparison holds.
  e1->u.slot = condjump(fs, op, r1, r2, isfloat, 1);
  e1->ek = EK_JMP;
}

static void codeeq(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2) {
  int r1, r2;
  int im;
  int isfloat = 0;
  OpCode op;
  // kivK_infix leaves a constant on the left uncoded. Equality gives the same answer either way
  // round, so the constant moves to the right, where the immediate and constant forms take it.
  if (e1->ek != EK_FIXED) {
    kiv_assert(e1->ek == EK_K || e1->ek == EK_INT || e1->ek == EK_FLT);
    swapexps(e1, e2);
  }
  r1 = kivK_exp2anyreg(fs, e1);
  if (isSCnumber(e2, &im, &isfloat)) {
    op = OP_EQ_IMM;
    r2 = im;
  } else if (exp2RK(fs, e2)) {
    op = OP_EQ_K;
    r2 = e2->u.slot;
  } else {
    op = OP_EQ;
    r2 = kivK_exp2anyreg(fs, e2);
  }
  freeexps(fs, e1, e2);
  // Both operators share the opcodes; k is 1 for equality and 0 for inequality.
  e1->u.slot = condjump(fs, op, r1, r2, isfloat, (opr == BIN_EQ));
  e1->ek = EK_JMP;
}

static void codeconcat(FuncBuilder *fs, ExprDesc *e1, ExprDesc *e2, int line) {
  // Concatenation groups to the right, so in `a .. b .. c` the inner part is coded first, as A 1,
  // B 2 with a in register 0. The outer step turns it into A 0, B 3 and the three values are
  // joined at once. If the right side ends in a jump target, previousinstruction gives no match
  // and a separate instruction is emitted.
  Instruction *ie2 = previousinstruction(fs);
  if (GET_OPCODE(*ie2) == OP_CONCAT) { /* e2 is itself a concatenation */
    int n = GETARG_B(*ie2);
    // The operands must be in consecutive registers, which kivK_exp2nextreg ensures for each side.
    kiv_assert(e1->u.slot + 1 == GETARG_A(*ie2));
    freeexp(fs, e2);
    SETARG_A(*ie2, e1->u.slot);
    SETARG_B(*ie2, n + 1);
  } else {
    kivK_codeABC(fs, OP_CONCAT, e1->u.slot, 2, 0);
    freeexp(fs, e2);
    kivK_fixline(fs, line);
  }
}

/* ---------------------------------------------------------------------- */
/* Conditions                                                             */

static void negatecondition(FuncBuilder *fs, ExprDesc *e) {
  // Pending tests come from comparisons, whose k can be inverted. A plain value test is excluded
  // by the assertion.
  Instruction *pc = getjumpcontrol(fs, e->u.slot);
  kiv_assert(testTMode(GET_OPCODE(*pc)) && GET_OPCODE(*pc) != OP_TEST_SET &&
             GET_OPCODE(*pc) != OP_TEST);
  SETARG_k(*pc, (GETARG_k(*pc) ^ 1));
}

/* A test of e followed by a jump taken when e's truth equals cond. */
static int jumponcond(FuncBuilder *fs, ExprDesc *e, int cond) {
  if (e->ek == EK_RELOC) {
    // A copy is taken because the instruction is about to be dropped and its slot reused.
    Instruction ie = getinstruction(fs, e);
    if (GET_OPCODE(ie) == OP_NOT) {
      removelastinstruction(fs); /* the test negates instead */
      // `not x` false means x true, so the test runs on x with the opposite condition.
      return condjump(fs, OP_TEST, GETARG_B(ie), 0, 0, !cond);
    }
  }
  discharge2anyreg(fs, e);
  freeexp(fs, e);
  // The destination is left as REG_NONE until the list is patched, when patchtestreg either
  // supplies a register or removes the copy.
  return condjump(fs, OP_TEST_SET, REG_NONE, e->u.slot, 0, cond);
}

// Falls through when e is true and collects the jumps for a false e in falseList, which the caller
// patches later.
void kivK_goiftrue(FuncBuilder *fs, ExprDesc *e) {
  int pc;
  kivK_dischargevars(fs, e);
  switch (e->ek) {
    case EK_JMP:
      // The jump of a comparison is taken when it holds; inverted, it leaves on failure and can
      // join the false exits.
      negatecondition(fs, e);
      pc = e->u.slot;
      break;
    case EK_K: case EK_FLT: case EK_INT: case EK_STR: case EK_TRUE:
      pc = JUMP_NONE; /* always true */
      break;
    default:
      pc = jumponcond(fs, e, 0);
      break;
  }
  kivK_concat(fs, &e->falseList, pc);
  // True exits of inner operands continue right here, where the next code goes.
  kivK_patchtohere(fs, e->trueList);
  e->trueList = JUMP_NONE;
}

// The mirror of kivK_goiftrue: falls through when e is false and leaves the true exits open. A
// comparison needs no inversion, because its jump is already taken when it holds.
void kivK_goiffalse(FuncBuilder *fs, ExprDesc *e) {
  int pc;
  kivK_dischargevars(fs, e);
  switch (e->ek) {
    case EK_JMP:
      pc = e->u.slot;
      break;
    case EK_NIL: case EK_FALSE:
      pc = JUMP_NONE; /* always false */
      break;
    default:
      pc = jumponcond(fs, e, 1);
      break;
  }
  kivK_concat(fs, &e->trueList, pc);
  kivK_patchtohere(fs, e->falseList);
  e->falseList = JUMP_NONE;
}

static void codenot(FuncBuilder *fs, ExprDesc *e) {
  switch (e->ek) {
    case EK_NIL: case EK_FALSE:
      e->ek = EK_TRUE;
      break;
    case EK_K: case EK_FLT: case EK_INT: case EK_STR: case EK_TRUE:
      e->ek = EK_FALSE;
      break;
    case EK_JMP:
      negatecondition(fs, e);
      break;
    case EK_RELOC:
    case EK_FIXED:
      // Just the value is put in a register; the jumps stay pending and change sides below.
      discharge2anyreg(fs, e);
      freeexp(fs, e);
      e->u.slot = kivK_codeABC(fs, OP_NOT, 0, e->u.slot, 0);
      e->ek = EK_RELOC;
      break;
    default:
      kiv_assert(0);
  }
  // What was an exit for true is now an exit for false, and the reverse, so the lists trade
  // places.
  int temp = e->falseList;
  e->falseList = e->trueList;
  e->trueList = temp;
  removevalues(fs, e->falseList); /* a negated value is never the result */
  removevalues(fs, e->trueList);
}

void kivK_prefix(FuncBuilder *fs, UnOpr opr, ExprDesc *e, int line) {
  ExprDesc ef; /* the fixed second operand of a folded unary operator */
  ef.ek = EK_INT;
  ef.u.intVal = 0;
  ef.trueList = ef.falseList = JUMP_NONE;
  kivK_dischargevars(fs, e);
  switch (opr) {
    case UN_MINUS:
    case UN_BNOT:
      // With the fixed 0 as second operand, -5 and ~5 become plain constants. A fold that is
      // refused, such as -0.0, falls through to an instruction.
      if (constfolding(fs, (int)opr + KIV_OP_UNM, e, &ef)) break;
      [[fallthrough]];
    case UN_LEN:
      codeunexpval(fs, unopr2op(opr), e, line);
      break;
    case UN_NOT:
      codenot(fs, e);
      break;
    default:
      kiv_assert(0);
  }
}

// Runs between the two operands, before the second is parsed, so that the code of the first comes
// first. Numerals are left uncoded, since kivK_posfix may still fold them or place them inside the
// instruction.
void kivK_infix(FuncBuilder *fs, BinOpr op, ExprDesc *v) {
  kivK_dischargevars(fs, v);
  switch (op) {
    case BIN_AND:
      kivK_goiftrue(fs, v);
      break;
    case BIN_OR:
      kivK_goiffalse(fs, v);
      break;
    case BIN_CONCAT:
      // Concatenation works on a run of registers, so even constants are loaded, in order.
      kivK_exp2nextreg(fs, v);
      break;
    case BIN_ADD: case BIN_SUB: case BIN_MUL: case BIN_DIV: case BIN_IDIV: case BIN_MOD:
    case BIN_POW: case BIN_BAND: case BIN_BOR: case BIN_BXOR: case BIN_SHL: case BIN_SHR:
      if (!tonumeral(v, nullptr)) kivK_exp2anyreg(fs, v);
      break;
    case BIN_EQ: case BIN_NE:
      if (!tonumeral(v, nullptr)) exp2RK(fs, v);
      break;
    case BIN_LT: case BIN_LE: case BIN_GT: case BIN_GE: {
      int dummy, dummy2;
      if (!isSCnumber(v, &dummy, &dummy2)) kivK_exp2anyreg(fs, v);
      break;
    }
    default:
      kiv_assert(0);
  }
}

void kivK_posfix(FuncBuilder *fs, BinOpr opr, ExprDesc *e1, ExprDesc *e2, int line) {
  kivK_dischargevars(fs, e2);
  // A fold needs both sides to be numerals, and neither has emitted code at this point, so `2 + 3`
  // simply leaves 5 in e1.
  if (foldbinop(opr) && constfolding(fs, (int)opr + KIV_OP_ADD, e1, e2)) return;
  switch (opr) {
    case BIN_AND:
      kiv_assert(e1->trueList == JUMP_NONE);
      // Both operands share their false exits. In `a and b` the jump from a false a joins those of
      // b, and the result is described by e2; a's value, if wanted, arrives through its test.
      kivK_concat(fs, &e2->falseList, e1->falseList);
      *e1 = *e2;
      break;
    case BIN_OR:
      kiv_assert(e1->falseList == JUMP_NONE);
      kivK_concat(fs, &e2->trueList, e1->trueList);
      *e1 = *e2;
      break;
    case BIN_CONCAT:
      // If e2 is already the top temporary this emits nothing, so an inner concatenation is still
      // the last instruction for codeconcat to extend.
      kivK_exp2nextreg(fs, e2);
      codeconcat(fs, e1, e2, line);
      break;
    case BIN_ADD:
    case BIN_MUL:
      codecommutative(fs, opr, e1, e2, line);
      break;
    case BIN_SUB:
      if (finishbinexpneg(fs, e1, e2, OP_ADD_IMM, line, EV_SUB)) break;
      [[fallthrough]];
    case BIN_DIV: case BIN_IDIV: case BIN_MOD: case BIN_POW:
      codearith(fs, opr, e1, e2, 0, line);
      break;
    case BIN_BAND: case BIN_BOR: case BIN_BXOR:
      codebitwise(fs, opr, e1, e2, line);
      break;
    case BIN_SHL:
      // The constant here is on the left, so the operands are exchanged and the flip argument of 1
      // says so.
      if (isSCint(e1)) {
        swapexps(e1, e2);
        codebini(fs, OP_SHL_IMM, e1, e2, 1, line, EV_SHL); /* I << r */
      } else if (finishbinexpneg(fs, e1, e2, OP_SHR_IMM, line, EV_SHL)) {
        /* coded as r >> -I */
      } else {
        codebinexpval(fs, opr, e1, e2, line);
      }
      break;
    case BIN_SHR:
      if (isSCint(e2))
        codebini(fs, OP_SHR_IMM, e1, e2, 0, line, EV_SHR);
      else
        codebinexpval(fs, opr, e1, e2, line);
      break;
    case BIN_EQ: case BIN_NE:
      codeeq(fs, opr, e1, e2);
      break;
    case BIN_GT: case BIN_GE:
      /* a > b is b < a, a >= b is b <= a */
      swapexps(e1, e2);
      // The shift keeps the distance from the first operator of each pair, so the strict one stays
      // strict.
      opr = (BinOpr)(((int)opr - (int)BIN_GT) + (int)BIN_LT);
      [[fallthrough]];
    case BIN_LT: case BIN_LE:
      codeorder(fs, opr, e1, e2);
      break;
    default:
      kiv_assert(0);
  }
}

/* ---------------------------------------------------------------------- */
/* Tables                                                                 */

void kivK_settablesize(FuncBuilder *fs, int pc, int ra, int asize, int hsize) {
  // Rewrites two words in place, so the instruction at pc must already be followed by one reserved
  // for the extra argument.
  Instruction *inst = &fs->proto->code[pc];
  // The hash size is stored as a rounded-up logarithm plus one, keeping 0 for no hash part: 5
  // entries give 3 + 1 = 4, meaning room for 8.
  int rb = (hsize != 0) ? kivO_ceillog2((unsigned int)hsize) + 1 : 0;
  // With M = MAXARG_C + 1, an array size of 2M + 3 gives 3 in C and 2 in the extra word, and k
  // says that the extra word counts.
  int extra = asize / (MAXARG_C + 1);
  int rc = asize % (MAXARG_C + 1);
  int k = (extra > 0);
  *inst = CREATE_ABCk(OP_NEW_TABLE, ra, rb, rc, k);
  *(inst + 1) = CREATE_Ax(OP_EXTRA_ARG, (unsigned)extra);
}

void kivK_setlist(FuncBuilder *fs, int base, int nelems, int tostore) {
  kiv_assert(tostore != 0 && tostore <= FLUSH_ITEMS);
  // 0 can mean an open number of values because a real count of 0 is excluded by the assertion.
  if (tostore == KIV_MULTI_RESULTS) tostore = 0;
  if (nelems <= MAXARG_C) {
    kivK_codeABC(fs, OP_SET_LIST, base, tostore, nelems);
  } else {
    // A large count is split as in kivK_settablesize, but here the extra word is emitted only when
    // needed, and k = 1 announces it.
    int extra = nelems / (MAXARG_C + 1);
    nelems %= (MAXARG_C + 1);
    kivK_codeABCk(fs, OP_SET_LIST, base, tostore, nelems, 1);
    codeextraarg(fs, extra);
  }
  // The stored items are done with; just the table itself, at base, stays reserved.
  fs->freeReg = (kiv_byte)(base + 1);
}

/* ---------------------------------------------------------------------- */
/* Final pass                                                             */

/* Target of the jump at i after following jumps to jumps (at most 100). */
static int finaltarget(Instruction *code, int i) {
  // The bound is needed because jumps may form a cycle, as in an empty endless loop. Stopping
  // early still gives a correct target, just not the last one.
  for (int count = 0; count < 100; count++) {
    Instruction pc = code[i];
    if (GET_OPCODE(pc) != OP_JMP) break;
    i += GETARG_sJ(pc) + 1;
  }
  return i;
}

// Runs once the jump lists are patched, since an open list would have its links read as offsets.
// It changes instructions in place without moving any, so positions and line data stay valid.
void kivK_finish(FuncBuilder *fs) {
  FunctionProto *p = fs->proto;
  for (int i = 0; i < fs->nCode; i++) {
    Instruction *pc = &p->code[i];
    switch (GET_OPCODE(*pc)) {
      case OP_RETURN0:
      case OP_RETURN1:
        // The short returns do no closing and no vararg adjustment, so a function that needs
        // either gets the general form. This is known only now, as the need may arise after the
        // return was coded.
        if (!(fs->needClose || p->isVararg)) break;
        SET_OPCODE(*pc, OP_RETURN);
        [[fallthrough]];
      case OP_RETURN:
      case OP_TAILCALL:
        if (fs->needClose) SETARG_k(*pc, 1);
        // The parameter count is stored plus one, so a vararg function without parameters still
        // differs from the 0 of a function that isn't vararg.
        if (p->isVararg) SETARG_C(*pc, p->numParams + 1);
        break;
      case OP_JMP: {
        // A jump at 3 to another at 7 that leads to 12 is rewritten to go straight to 12, with
        // offset 12 - 4 = 8.
        int target = finaltarget(p->code, i);
        fixjump(fs, i, target);
        break;
      }
      default:
        break;
    }
  }
}
