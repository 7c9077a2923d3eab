/*
** Binary chunk reader, and the verifier of the functions it reads.
**
** Reading follows the layout in undump.h.  Every prototype array is
** allocated once at its final size, its elements cleared, before they are
** read; the main closure is on the stack from the start, so a collection
** during the load (string creation can run one) keeps the partial result,
** and after an error everything read becomes garbage.
**
** The interpreter runs code without checking it: it trusts every rule the
** compiler keeps (register numbers below the frame size, constant kinds,
** the pairing of instructions, the state of the registers that some
** instructions take for granted).  A chunk is bytes from anywhere, so each
** function is verified as soon as it is read, before its enclosing
** function, and a chunk that breaks a rule fails to load with the rule
** named ("bad binary format (...)").  See "Verification" below.
*/
#include <climits>
#include <cstring>

#include "undump.h"
#include "code.h"
#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "parser.h"
#include "state.h"
#include "string.h"
#include "tm.h"

namespace {
struct ChunkReader {
  kiv_Thread *thread;
  InputStream *input;
  const char *chunkName; /* the name used in messages */
  CharBuffer *scratch;   /* working memory of the verifier */
  int depth;             /* nesting of the function being read */
};
}  // namespace

static const char *verifyfunction(kiv_Thread *L, const FunctionProto *f,
                                  const FunctionProto *parent, CharBuffer *scratch);

/* ====================================================================== */
/* Reading                                                                */
/* ====================================================================== */

/* Functions nest at most this deep.  The compiler gives up sooner (every
** nested function costs it several of its KIV_MAX_CCALLS levels); the
** reader recurses once per level and must not run out of native stack on
** a chunk that nests a million functions. */
constexpr int MAX_NESTING = KIV_MAX_CCALLS;

/* Limits of the compiler on the sizes of a prototype's arrays, checked
** before anything is allocated for them: a short chunk claiming two
** billion nested functions gets an error, not a 16-gigabyte allocation.
** Constants are addressed by OP_EXTRA_ARG's 25 bits, nested functions by
** OP_CLOSURE's 17; local-variable records and upvalues are limited by the
** parser. */
constexpr int MAX_CONSTANTS = MAXARG_AW + 1;
constexpr int MAX_PROTOS = MAXARG_BW + 1;
constexpr int MAX_LOCVARS = SHRT_MAX;

[[noreturn]] static void error(ChunkReader *S, const char *why) {
  kivO_pushfstring(S->thread, "%s: bad binary format (%s)", S->chunkName, why);
  kivD_throw(S->thread, KIV_STATUS_ERRSYNTAX);
}

static void loadBlock(ChunkReader *S, void *b, size_t size) {
  if (kivZ_read(S->input, b, size) != 0) error(S, "truncated chunk");
}

template <typename T>
static void loadVector(ChunkReader *S, T *v, size_t n) {
  loadBlock(S, v, n * sizeof(T));
}

template <typename T>
static T loadVar(ChunkReader *S) {
  T x;
  loadBlock(S, &x, sizeof(T));
  return x;
}

static kiv_byte loadByte(ChunkReader *S) {
  int b = zgetc(S->input);
  if (b == END_OF_STREAM) error(S, "truncated chunk");
  return (kiv_byte)b;
}

/* A varint no larger than limit. */
static size_t loadUnsigned(ChunkReader *S, size_t limit) {
  size_t x = 0;
  int b;
  limit >>= 7;
  do {
    b = loadByte(S);
    if (x >= limit) error(S, "integer overflow");
    x = (x << 7) | (size_t)(b & 0x7F);
  } while ((b & 0x80) == 0);
  return x;
}

static int loadInt(ChunkReader *S) { return (int)loadUnsigned(S, INT_MAX); }

/* A string, or null for none; it gets the collector's barrier from f,
** the prototype being filled. */
static StringObj *loadStringN(ChunkReader *S, FunctionProto *f) {
  kiv_Thread *L = S->thread;
  size_t size = loadUnsigned(S, SIZE_MAX);
  if (size == 0) return nullptr;
  size_t len = size - 1;
  StringObj *ts;
  if (len <= (size_t)KIV_MAX_SHORT_LEN) {
    char buff[KIV_MAX_SHORT_LEN];
    loadBlock(S, buff, len);
    ts = kivS_newlstr(L, buff, len);
  } else {
    if (len >= MAX_SIZE - sizeof(StringObj)) error(S, "string too long");
    ts = kivS_createlngstrobj(L, len);
    setsvalue2s(L, L->top.p, ts); /* anchored while its bytes are read */
    kivD_inctop(L);
    loadBlock(S, getstr(ts), len);
    L->top.p--;
  }
  kivC_objbarrier(L, f, ts);
  return ts;
}

static void loadCode(ChunkReader *S, FunctionProto *f) {
  int n = loadInt(S);
  f->code = kivM_newvectorchecked<Instruction>(S->thread, (size_t)n);
  f->sizeCode = n;
  loadVector(S, f->code, (size_t)n);
}

static void loadConstants(ChunkReader *S, FunctionProto *f) {
  int n = loadInt(S);
  if (n > MAX_CONSTANTS) error(S, "too many constants");
  f->constants = kivM_newvectorchecked<TaggedValue>(S->thread, (size_t)n);
  f->sizeConstants = n;
  for (int i = 0; i < n; i++) setnilvalue(&f->constants[i]);
  for (int i = 0; i < n; i++) {
    TaggedValue *o = &f->constants[i];
    switch (loadByte(S)) {
      case TAG_NIL:
        break;
      case TAG_FALSE:
        setbfvalue(o);
        break;
      case TAG_TRUE:
        setbtvalue(o);
        break;
      case TAG_FLOAT:
        setfltvalue(o, loadVar<kiv_Number>(S));
        break;
      case TAG_INT:
        setivalue(o, loadVar<kiv_Integer>(S));
        break;
      case TAG_SHORT_STR:
      case TAG_LONG_STR: { /* the kind follows from the length */
        StringObj *ts = loadStringN(S, f);
        if (ts == nullptr) error(S, "bad format for constant string");
        setsvalue(S->thread, o, ts);
        break;
      }
      default: /* an unknown tag has no payload and stays nil */
        break;
    }
  }
}

static void loadUpvalues(ChunkReader *S, FunctionProto *f) {
  int n = loadInt(S);
  if (n > MAXUPVAL) error(S, "too many upvalues");
  f->upvalues = kivM_newvectorchecked<UpvalueDesc>(S->thread, (size_t)n);
  f->sizeUpvalues = n;
  for (int i = 0; i < n; i++) f->upvalues[i].name = nullptr;
  for (int i = 0; i < n; i++) {
    f->upvalues[i].inStack = loadByte(S);
    f->upvalues[i].idx = loadByte(S);
    f->upvalues[i].kind = loadByte(S);
  }
}

static void loadFunction(ChunkReader *S, FunctionProto *f, StringObj *psource,
                         const FunctionProto *parent);

static void loadProtos(ChunkReader *S, FunctionProto *f) {
  kiv_Thread *L = S->thread;
  int n = loadInt(S);
  if (n > MAX_PROTOS) error(S, "too many functions");
  f->protos = kivM_newvectorchecked<FunctionProto *>(L, (size_t)n);
  f->sizeProtos = n;
  for (int i = 0; i < n; i++) f->protos[i] = nullptr;
  if (n > 0 && S->depth >= MAX_NESTING) error(S, "functions nested too deep");
  S->depth++;
  for (int i = 0; i < n; i++) {
    f->protos[i] = kivF_newproto(L);
    kivC_objbarrier(L, f, f->protos[i]);
    loadFunction(S, f->protos[i], f->source, f);
  }
  S->depth--;
}

static void loadDebug(ChunkReader *S, FunctionProto *f) {
  kiv_Thread *L = S->thread;
  int n = loadInt(S);
  if (n != 0 && n != f->sizeCode) error(S, "bad line information");
  f->lineInfo = kivM_newvectorchecked<int8_t>(L, (size_t)n);
  f->sizeLineInfo = n;
  loadVector(S, f->lineInfo, (size_t)n);
  n = loadInt(S);
  if (n > f->sizeLineInfo) error(S, "bad line information");
  f->absLineInfo = kivM_newvectorchecked<LineAnchor>(L, (size_t)n);
  f->sizeAbsLineInfo = n;
  for (int i = 0; i < n; i++) {
    f->absLineInfo[i].pc = loadInt(S);
    f->absLineInfo[i].line = loadInt(S);
  }
  n = loadInt(S);
  if (n > MAX_LOCVARS) error(S, "bad local variable information");
  f->locVars = kivM_newvectorchecked<LocalVarInfo>(L, (size_t)n);
  f->sizeLocVars = n;
  for (int i = 0; i < n; i++) f->locVars[i].varName = nullptr;
  for (int i = 0; i < n; i++) {
    f->locVars[i].varName = loadStringN(S, f);
    f->locVars[i].startPc = loadInt(S);
    f->locVars[i].endPc = loadInt(S);
  }
  /* a name for every upvalue, or none at all */
  if (loadInt(S) != 0)
    for (int i = 0; i < f->sizeUpvalues; i++) f->upvalues[i].name = loadStringN(S, f);
}

/* psource is the enclosing function's source, parent the enclosing
** function (null for the main function). */
static void loadFunction(ChunkReader *S, FunctionProto *f, StringObj *psource,
                         const FunctionProto *parent) {
  f->source = loadStringN(S, f);
  if (f->source == nullptr) f->source = psource; /* shared with the enclosing function */
  f->lineDefined = loadInt(S);
  f->lastLineDefined = loadInt(S);
  f->numParams = loadByte(S);
  f->isVararg = loadByte(S);
  f->maxStackSize = loadByte(S);
  loadCode(S, f);
  loadConstants(S, f);
  loadUpvalues(S, f);
  loadProtos(S, f);
  loadDebug(S, f);
  const char *why = verifyfunction(S->thread, f, parent, S->scratch);
  if (why != nullptr) error(S, why);
}

static void checkLiteral(ChunkReader *S, const char *s, const char *msg) {
  char buff[sizeof(KIVC_DATA) + sizeof(KIV_SIGNATURE)];
  size_t len = strlen(s);
  loadBlock(S, buff, len);
  if (memcmp(s, buff, len) != 0) error(S, msg);
}

static void checkSize(ChunkReader *S, size_t size, const char *tname) {
  if (loadByte(S) != size) error(S, kivO_pushfstring(S->thread, "%s size mismatch", tname));
}

static void checkHeader(ChunkReader *S) {
  checkLiteral(S, &KIV_SIGNATURE[1], "not a binary chunk"); /* 0x1B already read */
  if (loadByte(S) != KIVC_VERSION) error(S, "version mismatch");
  if (loadByte(S) != KIVC_FORMAT) error(S, "format mismatch");
  checkLiteral(S, KIVC_DATA, "corrupted chunk");
  checkSize(S, sizeof(Instruction), "Instruction");
  checkSize(S, sizeof(kiv_Integer), "kiv_Integer");
  checkSize(S, sizeof(kiv_Number), "kiv_Number");
  if (loadVar<kiv_Integer>(S) != KIVC_INT) error(S, "integer format mismatch");
  if (loadVar<kiv_Number>(S) != KIVC_NUM) error(S, "float format mismatch");
}

ScriptClosure *kivU_undump(kiv_Thread *L, InputStream *z, const char *name, CharBuffer *scratch) {
  ChunkReader S;
  if (*name == '@' || *name == '=')
    S.chunkName = name + 1;
  else if (*name == KIV_SIGNATURE[0])
    S.chunkName = "binary string";
  else
    S.chunkName = name;
  S.thread = L;
  S.input = z;
  S.scratch = scratch;
  S.depth = 0;
  checkHeader(&S);
  int nupvals = loadByte(&S);
  ScriptClosure *cl = kivF_newLclosure(L, nupvals);
  setclLvalue2s(L, L->top.p, cl);
  kivD_inctop(L);
  cl->proto = kivF_newproto(L);
  kivC_objbarrier(L, cl, cl->proto);
  loadFunction(&S, cl->proto, nullptr, nullptr);
  /* the closure's cells are made from this count, the code indexes them
  ** by the prototype's */
  if (cl->proto->sizeUpvalues != nupvals) error(&S, "wrong number of upvalues");
  return cl;
}

/* ====================================================================== */
/* Verification                                                           */
/* ====================================================================== */

/*
** A loaded function runs only if the interpreter, the call machinery and
** the debug support cannot be led outside their data by it.  The checks
** come in three groups.
**
** The function's tables: maxStackSize at most MAX_REGS and numParams at
** most that; isVararg 0 or 1; upvalue descriptions that name a register
** (below the enclosing function's maxStackSize) or an upvalue of the
** enclosing function, with a known kind; line information absent or one
** entry per instruction, anchors exactly at the ABS_LINE_MARK entries, in
** order, and every decoded line between 0 and INT_MAX (the debug support
** adds the differences in an int); named local variables whose ranges lie
** inside the code.
**
** Each instruction, in one linear pass (checkcode): the opcode exists;
** every register it touches, including the ranges of calls, returns,
** OP_VARARG, OP_SET_LIST, OP_CONCAT, OP_LOAD_NIL and the loop
** instructions, is below maxStackSize; constant, upvalue and prototype
** indices are in range and the constants of the kind the instruction takes
** (a short string as a field name, an integer for the bitwise-constant
** operators, a number for the arithmetic ones, a string as a method name);
** jump targets are inside the code; and the pairings hold: a test is
** followed by OP_JMP, an arithmetic instruction by its own OP_MM_BIN*
** fallback (operands and event included), OP_LOAD_CONST_X, OP_NEW_TABLE
** and OP_SET_LIST with the k bit by OP_EXTRA_ARG, OP_FOR_PREP by its
** OP_FOR_LOOP, OP_TFOR_PREP by OP_TFOR_CALL and OP_TFOR_LOOP, a call or
** vararg that leaves its results up to the stack top by an instruction
** that takes them (and that one is reached only from it), OP_TAILCALL by
** OP_RETURN; a vararg function starts with OP_VARARG_PREP (nothing jumps
** back to it and it appears nowhere else), the C operand of returns and
** tail calls says whether the function is vararg, and the code ends with a
** return.
**
** The state of the registers (checkstates), for the rules no single
** instruction shows.  OP_FOR_LOOP changes the values of its first three
** registers in place, keeping their tags, so they must still hold what
** OP_FOR_PREP put there; OP_SET_LIST takes its register to be a table;
** OP_SELF with a register key takes it to be a string; the to-be-closed
** chain takes each new variable to lie above the last one, and a frame
** must not end with a variable registered or an upvalue cell still open
** on its registers (the cell would point into a stack that can shrink).
** So a second pass follows what every point of the code may know: which
** registers may have an open upvalue cell, which may be registered to be
** closed, and which surely hold a prepared loop, a new table or a string
** constant.  A fact dies with a write to its register, and also when a
** cell may be open on the register, since any call (a metamethod or a
** finalizer included) can then change it.  The states are kept at jump
** targets; when a backward jump brings what its target did not expect,
** the target's state grows and the pass goes back there, which the
** compiler's code needs at most a few times per loop (a closure in a loop
** capturing a variable outside it); a bound on the work turns the rest
** away.  Functions without loops, constructors, captured registers or
** to-be-closed variables skip this pass.
*/

/* Each instruction is processed at most this many times on average by the
** state pass.  Compiled code needs about one visit per enclosing loop
** that changes a loop head's state; loops nest far less deep than this. */
constexpr int64_t MAX_VISITS = 256;

/* Reasons, one per rule. */
static const char *const BAD_OPCODE = "invalid opcode";
static const char *const BAD_REGISTER = "register out of range";
static const char *const BAD_CONSTANT = "constant out of range";
static const char *const BAD_KCONST = "wrong kind of constant";
static const char *const BAD_UPVALUE = "upvalue out of range";
static const char *const BAD_PROTO = "function out of range";
static const char *const BAD_JUMP = "jump out of range";
static const char *const BAD_TARGET = "jump into an instruction pair";
static const char *const BAD_EXTRAARG = "bad OP_EXTRA_ARG";
static const char *const BAD_TEST = "test without jump";
static const char *const BAD_FALLBACK = "bad metamethod fallback";
static const char *const BAD_FORLOOP = "bad for loop";
static const char *const BAD_TOP = "bad use of the stack top";
static const char *const BAD_VARARG = "bad vararg frame";
static const char *const BAD_RETURN = "bad return";
static const char *const BAD_END = "code does not end with a return";
static const char *const BAD_OPERAND = "bad operand";
static const char *const BAD_STACKSIZE = "bad stack size";
static const char *const BAD_UPVALDESC = "bad upvalue description";
static const char *const BAD_LINES = "bad line information";
static const char *const BAD_LOCVARS = "bad local variable information";
static const char *const BAD_LOOPSTATE = "for loop state not prepared";
static const char *const BAD_LISTTABLE = "list store into a non-table";
static const char *const BAD_SELFKEY = "method name not a string";
static const char *const BAD_TBC = "bad to-be-closed variable";
static const char *const BAD_OPEN = "frame left with open upvalues";
static const char *const BAD_COMPLEX = "code too complex";

/* Largest count in OP_EXTRA_ARG for an array size or list position: 256
** times it must stay below 2^31, so that adding the rest of the operands
** cannot wrap the interpreter's unsigned arithmetic. */
constexpr int MAX_EXTRA_COUNT = (1 << 23) - 1;

/* A table's hash size 2^(B-1) is computed as an int shift. */
constexpr int MAX_HASH_LOG = 31;

/* ---------------------------------------------------------------------- */
/* Tables of the function                                                 */

static const char *checkheader(const FunctionProto *f, const FunctionProto *parent) {
  if (f->maxStackSize > MAX_REGS || f->numParams > f->maxStackSize) return BAD_STACKSIZE;
  if (f->isVararg > 1) return BAD_VARARG;
  for (int i = 0; i < f->sizeUpvalues; i++) {
    const UpvalueDesc *uv = &f->upvalues[i];
    if (uv->inStack > 1 || uv->kind > VAR_COMPTIME) return BAD_UPVALDESC;
    /* the main function has no enclosing function: its cells are fresh */
    if (parent != nullptr &&
        uv->idx >= (uv->inStack ? parent->maxStackSize : parent->sizeUpvalues))
      return BAD_UPVALDESC;
  }
  return nullptr;
}

static const char *checkdebug(const FunctionProto *f) {
  int n = f->sizeCode;
  if (f->sizeLineInfo == 0) {
    if (f->sizeAbsLineInfo != 0) return BAD_LINES;
  } else {
    if (f->sizeLineInfo != n) return BAD_LINES;
    int64_t line = f->lineDefined;
    int a = 0; /* next anchor */
    for (int pc = 0; pc < n; pc++) {
      bool anchored = (a < f->sizeAbsLineInfo && f->absLineInfo[a].pc == pc);
      if (f->lineInfo[pc] == ABS_LINE_MARK) {
        if (!anchored) return BAD_LINES;
        line = f->absLineInfo[a++].line;
      } else {
        if (anchored) return BAD_LINES;
        line += f->lineInfo[pc];
      }
      if (line < 0 || line > INT_MAX) return BAD_LINES;
    }
    if (a != f->sizeAbsLineInfo) return BAD_LINES; /* anchors out of order or beyond */
  }
  for (int i = 0; i < f->sizeLocVars; i++) {
    const LocalVarInfo *lv = &f->locVars[i];
    if (lv->varName == nullptr || lv->startPc > lv->endPc || lv->endPc > n) return BAD_LOCVARS;
  }
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* Instructions                                                           */

namespace {
struct Verifier {
  const FunctionProto *f;
  const Instruction *code;
  int n;   /* instructions */
  int mss; /* registers */
  uint64_t *targets;   /* bitmap: instructions some jump goes to */
  uint64_t *backward;  /* bitmap: those reached by a backward jump */
  bool needstates;     /* the state pass has something to check */
};
}  // namespace

KIV_INLINE void setbit(uint64_t *map, int i) { map[i >> 6] |= (uint64_t)1 << (i & 63); }
KIV_INLINE bool testbit(const uint64_t *map, int i) { return (map[i >> 6] >> (i & 63)) & 1; }

/* Instructions that skip the next one (always or when they succeed). */
static bool isskipper(Instruction i) {
  OpCode op = GET_OPCODE(i);
  if (op >= OP_ADD_IMM && op <= OP_SHR) return true; /* arithmetic over its fallback */
  if (testTMode(op)) return true;                    /* a test over its jump */
  return op == OP_LOAD_CONST_X || op == OP_NEW_TABLE || op == OP_LOAD_FALSE_SKIP ||
         (op == OP_SET_LIST && TESTARG_k(i));
}

/* The instruction that takes the results a call or vararg left up to the
** stack top must be reached only from that instruction. */
KIV_INLINE bool takestop(Instruction i) { return isIT(i) && GET_OPCODE(i) != OP_VARARG_PREP; }

static bool reg(const Verifier *V, int r) { return r < V->mss; }
static bool kindex(const Verifier *V, int k) { return k < V->f->sizeConstants; }
static const TaggedValue *kvalue(const Verifier *V, int k) { return &V->f->constants[k]; }

/* Constant k exists and is a short string (field names and globals). */
static const char *kshortstr(const Verifier *V, int k) {
  if (!kindex(V, k)) return BAD_CONSTANT;
  return ttisshrstring(kvalue(V, k)) ? nullptr : BAD_KCONST;
}

/* RK(C): a constant with the k bit, else a register. */
static const char *rkc(const Verifier *V, Instruction i) {
  if (TESTARG_k(i)) return kindex(V, GETARG_C(i)) ? nullptr : BAD_CONSTANT;
  return reg(V, GETARG_C(i)) ? nullptr : BAD_REGISTER;
}

/* The explicit jump from pc to t. */
static const char *jumpto(Verifier *V, int pc, int64_t t) {
  if (t < 0 || t >= V->n) return BAD_JUMP;
  int target = (int)t;
  if (takestop(V->code[target])) return BAD_TARGET;
  if (V->f->isVararg && target == 0) return BAD_VARARG; /* the frame is set up once */
  setbit(V->targets, target);
  if (target <= pc) {
    /* the state pass goes back to a backward target with nothing pending
    ** from the instruction before it: that one must not skip over it */
    if (target > 0 && isskipper(V->code[target - 1])) return BAD_TARGET;
    setbit(V->backward, target);
  }
  return nullptr;
}

/* The instruction after the one at pc is skipped: pc + 2 is reached. */
static const char *skipover(const Verifier *V, int pc) {
  if (pc + 2 >= V->n) return BAD_JUMP;
  return takestop(V->code[pc + 2]) ? BAD_TARGET : nullptr;
}

/* OP_EXTRA_ARG follows pc; its count at most max. */
static const char *extraarg(const Verifier *V, int pc, int max) {
  if (pc + 1 >= V->n || GET_OPCODE(V->code[pc + 1]) != OP_EXTRA_ARG) return BAD_EXTRAARG;
  if (GETARG_Ax(V->code[pc + 1]) > max) return BAD_EXTRAARG;
  return skipover(V, pc);
}

/* The arithmetic instruction at pc is followed by a fallback mmop. */
static const char *fallback(const Verifier *V, int pc, OpCode mmop) {
  if (pc + 1 >= V->n || GET_OPCODE(V->code[pc + 1]) != mmop) return BAD_FALLBACK;
  return skipover(V, pc);
}

/* The fallback at pc matches the arithmetic instruction before it: its
** operands, the event, and (OP_MM_BIN_K) the kind of the constant. */
static const char *checkfallback(const Verifier *V, int pc, Instruction i) {
  if (pc == 0) return BAD_FALLBACK;
  Instruction ai = V->code[pc - 1];
  OpCode op = GET_OPCODE(i), aop = GET_OPCODE(ai);
  int ev = GETARG_C(i);
  if (!reg(V, GETARG_A(i))) return BAD_REGISTER;
  if (GETARG_A(i) != GETARG_B(ai)) return BAD_FALLBACK;
  switch (op) {
    case OP_MM_BIN:
      if (aop < OP_ADD || aop > OP_SHR) return BAD_FALLBACK;
      return (GETARG_B(i) == GETARG_C(ai) && ev == EV_ADD + (aop - OP_ADD)) ? nullptr
                                                                           : BAD_FALLBACK;
    case OP_MM_BIN_K:
      if (aop < OP_ADD_K || aop > OP_BXOR_K) return BAD_FALLBACK;
      if (GETARG_B(i) != GETARG_C(ai) || ev != EV_ADD + (aop - OP_ADD_K)) return BAD_FALLBACK;
      return nullptr; /* the constant was checked with the arithmetic instruction */
    default: { /* OP_MM_BIN_IMM */
      bool same = GETARG_B(i) == GETARG_C(ai);
      /* a - c and a << c are coded with -c; the fallback keeps c */
      bool negated = GETARG_sB(i) == -GETARG_sC(ai);
      if (aop == OP_ADD_IMM)
        return ((ev == EV_ADD && same) || (ev == EV_SUB && negated)) ? nullptr : BAD_FALLBACK;
      if (aop == OP_SHR_IMM)
        return ((ev == EV_SHR && same) || (ev == EV_SHL && negated)) ? nullptr : BAD_FALLBACK;
      if (aop == OP_SHL_IMM) return (ev == EV_SHL && same) ? nullptr : BAD_FALLBACK;
      return BAD_FALLBACK;
    }
  }
}

/* A call or vararg at pc leaves its results up to the top: the next
** instruction takes them. */
static const char *settop(const Verifier *V, int pc) {
  if (pc + 1 >= V->n || !takestop(V->code[pc + 1])) return BAD_TOP;
  return nullptr;
}

/* The instruction at pc takes the values up to the top, the first of them
** at register low or above: the instruction before it left them there
** (jumps and skips to pc are refused where they are checked). */
static const char *usetop(const Verifier *V, int pc, int low) {
  if (pc == 0 || !isOT(V->code[pc - 1]) || GETARG_A(V->code[pc - 1]) < low) return BAD_TOP;
  return nullptr;
}

/* The C operand of OP_RETURN and OP_TAILCALL: numParams + 1 in a vararg
** function, whose frame sits above its extra arguments, else 0. */
static bool varargc(const Verifier *V, Instruction i) {
  return GETARG_C(i) == (V->f->isVararg ? V->f->numParams + 1 : 0);
}

#define need(cond, why) \
  {                     \
    if (!(cond)) return (why); \
  }
#define check(exp)                        \
  {                                       \
    const char *why_ = (exp);             \
    if (why_ != nullptr) return why_;     \
  }

static const char *checkinstruction(Verifier *V, int pc) {
  const FunctionProto *f = V->f;
  Instruction i = V->code[pc];
  int op = GET_OPCODE(i);
  need(op < NUM_OPCODES, BAD_OPCODE);
  int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
  switch ((OpCode)op) {
    case OP_MOVE:
    case OP_UNM:
    case OP_BNOT:
    case OP_NOT:
    case OP_LEN:
    case OP_GET_INT:
      need(reg(V, a) && reg(V, b), BAD_REGISTER);
      break;
    case OP_LOAD_INT:
    case OP_LOAD_FLT:
    case OP_LOAD_FALSE:
    case OP_LOAD_TRUE:
      need(reg(V, a), BAD_REGISTER);
      break;
    case OP_LOAD_FALSE_SKIP:
      need(reg(V, a), BAD_REGISTER);
      check(skipover(V, pc));
      break;
    case OP_LOAD_CONST:
      need(reg(V, a), BAD_REGISTER);
      need(kindex(V, GETARG_Bx(i)), BAD_CONSTANT);
      break;
    case OP_LOAD_CONST_X:
      need(reg(V, a), BAD_REGISTER);
      need(GETARG_Bx(i) == 0, BAD_OPERAND);
      check(extraarg(V, pc, MAXARG_AW));
      need(kindex(V, GETARG_Ax(V->code[pc + 1])), BAD_CONSTANT);
      break;
    case OP_LOAD_NIL:
      need(reg(V, a + b), BAD_REGISTER);
      break;
    case OP_GET_UPVAL:
    case OP_SET_UPVAL:
      need(reg(V, a), BAD_REGISTER);
      need(b < f->sizeUpvalues, BAD_UPVALUE);
      break;
    case OP_GET_TABUP:
      need(reg(V, a), BAD_REGISTER);
      need(b < f->sizeUpvalues, BAD_UPVALUE);
      check(kshortstr(V, c));
      break;
    case OP_GET_TABLE:
      need(reg(V, a) && reg(V, b) && reg(V, c), BAD_REGISTER);
      break;
    case OP_GET_FIELD:
      need(reg(V, a) && reg(V, b), BAD_REGISTER);
      check(kshortstr(V, c));
      break;
    case OP_SET_TABUP:
      need(a < f->sizeUpvalues, BAD_UPVALUE);
      check(kshortstr(V, b));
      check(rkc(V, i));
      break;
    case OP_SET_TABLE:
      need(reg(V, a) && reg(V, b), BAD_REGISTER);
      check(rkc(V, i));
      break;
    case OP_SET_INT:
      need(reg(V, a), BAD_REGISTER);
      check(rkc(V, i));
      break;
    case OP_SET_FIELD:
      need(reg(V, a), BAD_REGISTER);
      check(kshortstr(V, b));
      check(rkc(V, i));
      break;
    case OP_NEW_TABLE:
      need(reg(V, a), BAD_REGISTER);
      need(b <= MAX_HASH_LOG, BAD_OPERAND);
      check(extraarg(V, pc, TESTARG_k(i) ? MAX_EXTRA_COUNT : 0));
      break;
    case OP_SELF:
      need(reg(V, a + 1) && reg(V, b), BAD_REGISTER);
      if (TESTARG_k(i)) {
        need(kindex(V, c), BAD_CONSTANT);
        need(ttisstring(kvalue(V, c)), BAD_KCONST);
      } else {
        need(reg(V, c), BAD_REGISTER);
        V->needstates = true;
      }
      break;
    case OP_ADD_IMM:
    case OP_SHR_IMM:
    case OP_SHL_IMM:
      need(reg(V, a) && reg(V, b), BAD_REGISTER);
      check(fallback(V, pc, OP_MM_BIN_IMM));
      break;
    case OP_ADD_K:
    case OP_SUB_K:
    case OP_MUL_K:
    case OP_MOD_K:
    case OP_POW_K:
    case OP_DIV_K:
    case OP_IDIV_K:
    case OP_BAND_K:
    case OP_BOR_K:
    case OP_BXOR_K:
      need(reg(V, a) && reg(V, b), BAD_REGISTER);
      need(kindex(V, c), BAD_CONSTANT);
      /* the bitwise forms read the constant as an integer unchecked */
      need(op >= OP_BAND_K ? ttisinteger(kvalue(V, c)) : ttisnumber(kvalue(V, c)), BAD_KCONST);
      check(fallback(V, pc, OP_MM_BIN_K));
      break;
    case OP_ADD:
    case OP_SUB:
    case OP_MUL:
    case OP_MOD:
    case OP_POW:
    case OP_DIV:
    case OP_IDIV:
    case OP_BAND:
    case OP_BOR:
    case OP_BXOR:
    case OP_SHL:
    case OP_SHR:
      need(reg(V, a) && reg(V, b) && reg(V, c), BAD_REGISTER);
      check(fallback(V, pc, OP_MM_BIN));
      break;
    case OP_MM_BIN:
      need(reg(V, b), BAD_REGISTER);
      check(checkfallback(V, pc, i));
      break;
    case OP_MM_BIN_IMM:
    case OP_MM_BIN_K:
      check(checkfallback(V, pc, i));
      break;
    case OP_CONCAT:
      need(b >= 2, BAD_OPERAND);
      need(reg(V, a + b - 1), BAD_REGISTER);
      break;
    case OP_CLOSE:
      need(a <= V->mss, BAD_REGISTER);
      break;
    case OP_TBC:
      need(reg(V, a), BAD_REGISTER);
      V->needstates = true;
      break;
    case OP_JMP:
      check(jumpto(V, pc, (int64_t)pc + 1 + GETARG_sJ(i)));
      break;
    case OP_EQ:
    case OP_LT:
    case OP_LE:
    case OP_TEST_SET:
      need(reg(V, a) && reg(V, b), BAD_REGISTER);
      goto test;
    case OP_EQ_K:
      need(reg(V, a), BAD_REGISTER);
      need(kindex(V, b), BAD_CONSTANT);
      goto test;
    case OP_EQ_IMM:
    case OP_LT_IMM:
    case OP_LE_IMM:
    case OP_GT_IMM:
    case OP_GE_IMM:
    case OP_TEST:
      need(reg(V, a), BAD_REGISTER);
    test:
      need(pc + 1 < V->n && GET_OPCODE(V->code[pc + 1]) == OP_JMP, BAD_TEST);
      check(skipover(V, pc));
      break;
    case OP_CALL:
      need(reg(V, a), BAD_REGISTER);
      if (b == 0)
        check(usetop(V, pc, a + 1))
      else
        need(reg(V, a + b - 1), BAD_REGISTER);
      if (c == 0)
        check(settop(V, pc))
      else
        need(c == 1 || reg(V, a + c - 2), BAD_REGISTER);
      break;
    case OP_TAILCALL:
      need(reg(V, a), BAD_REGISTER);
      if (b == 0)
        check(usetop(V, pc, a + 1))
      else
        need(reg(V, a + b - 1), BAD_REGISTER);
      need(varargc(V, i), BAD_RETURN);
      /* a C function called here may yield: the return takes its results */
      need(pc + 1 < V->n && GET_OPCODE(V->code[pc + 1]) == OP_RETURN &&
               GETARG_B(V->code[pc + 1]) == 0,
           BAD_RETURN);
      break;
    case OP_RETURN:
      if (b == 0)
        check(usetop(V, pc, a))
      else
        need(b == 1 ? a <= V->mss : reg(V, a + b - 2), BAD_REGISTER);
      need(varargc(V, i), BAD_RETURN);
      break;
    case OP_RETURN0:
      need(!f->isVararg, BAD_RETURN); /* it does not undo the vararg frame */
      need(a <= V->mss, BAD_REGISTER);
      break;
    case OP_RETURN1:
      need(!f->isVararg, BAD_RETURN);
      need(reg(V, a), BAD_REGISTER);
      break;
    case OP_FOR_LOOP:
      need(reg(V, a + 3), BAD_REGISTER);
      check(jumpto(V, pc, (int64_t)pc + 1 - GETARG_Bx(i)));
      V->needstates = true;
      break;
    case OP_FOR_PREP: {
      need(reg(V, a + 3), BAD_REGISTER);
      int64_t end = (int64_t)pc + 1 + GETARG_Bx(i); /* its OP_FOR_LOOP */
      need(end < V->n, BAD_FORLOOP);
      Instruction li = V->code[end];
      need(GET_OPCODE(li) == OP_FOR_LOOP && GETARG_A(li) == a &&
               GETARG_Bx(li) == GETARG_Bx(i) + 1,
           BAD_FORLOOP);
      check(jumpto(V, pc, end + 1)); /* the loop runs zero times */
      break;
    }
    case OP_TFOR_PREP: {
      need(reg(V, a + 3), BAD_REGISTER);
      int64_t call = (int64_t)pc + 1 + GETARG_Bx(i); /* its OP_TFOR_CALL */
      need(call + 1 < V->n, BAD_FORLOOP);
      Instruction ci = V->code[call], li = V->code[call + 1];
      need(GET_OPCODE(ci) == OP_TFOR_CALL && GETARG_A(ci) == a && GET_OPCODE(li) == OP_TFOR_LOOP &&
               GETARG_A(li) == a && call + 2 - GETARG_Bx(li) == pc + 1,
           BAD_FORLOOP);
      check(jumpto(V, pc, call));
      V->needstates = true;
      break;
    }
    case OP_TFOR_CALL:
      need(c >= 1, BAD_OPERAND);
      need(reg(V, a + 6) && reg(V, a + 3 + c), BAD_REGISTER);
      /* it runs the OP_TFOR_LOOP after it directly */
      need(pc + 1 < V->n && GET_OPCODE(V->code[pc + 1]) == OP_TFOR_LOOP &&
               GETARG_A(V->code[pc + 1]) == a,
           BAD_FORLOOP);
      break;
    case OP_TFOR_LOOP:
      need(reg(V, a + 4), BAD_REGISTER);
      check(jumpto(V, pc, (int64_t)pc + 1 - GETARG_Bx(i)));
      break;
    case OP_SET_LIST:
      need(reg(V, a), BAD_REGISTER);
      if (b == 0)
        check(usetop(V, pc, a + 1))
      else
        need(reg(V, a + b), BAD_REGISTER);
      if (TESTARG_k(i)) check(extraarg(V, pc, MAX_EXTRA_COUNT));
      V->needstates = true;
      break;
    case OP_CLOSURE: {
      need(reg(V, a), BAD_REGISTER);
      need(GETARG_Bx(i) < f->sizeProtos, BAD_PROTO);
      const FunctionProto *p = f->protos[GETARG_Bx(i)];
      for (int u = 0; u < p->sizeUpvalues; u++)
        if (p->upvalues[u].inStack) V->needstates = true; /* a cell on a register */
      break;
    }
    case OP_VARARG:
      need(f->isVararg, BAD_VARARG);
      need(reg(V, a), BAD_REGISTER);
      if (c == 0)
        check(settop(V, pc))
      else
        need(c == 1 || reg(V, a + c - 2), BAD_REGISTER);
      break;
    case OP_VARARG_PREP:
      need(pc == 0 && f->isVararg && a == f->numParams, BAD_VARARG);
      break;
    case OP_EXTRA_ARG: {
      need(pc > 0, BAD_EXTRAARG);
      Instruction pi = V->code[pc - 1];
      OpCode pop = GET_OPCODE(pi);
      need(pop == OP_LOAD_CONST_X || pop == OP_NEW_TABLE || (pop == OP_SET_LIST && TESTARG_k(pi)),
           BAD_EXTRAARG);
      break;
    }
    default:
      return BAD_OPCODE;
  }
  return nullptr;
}

static const char *checkcode(Verifier *V) {
  const FunctionProto *f = V->f;
  need(V->n > 0, BAD_END);
  /* the rules look at neighbours and jump targets: their opcodes first */
  for (int pc = 0; pc < V->n; pc++) need(GET_OPCODE(V->code[pc]) < NUM_OPCODES, BAD_OPCODE);
  OpCode last = GET_OPCODE(V->code[V->n - 1]);
  need(last == OP_RETURN || last == OP_RETURN0 || last == OP_RETURN1, BAD_END);
  need(!f->isVararg || GET_OPCODE(V->code[0]) == OP_VARARG_PREP, BAD_VARARG);
  for (int pc = 0; pc < V->n; pc++) check(checkinstruction(V, pc));
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* Register states                                                        */

namespace {
constexpr int SET_WORDS = (MAX_REGS + 63) / 64;

/* A set of registers of the frame. */
struct RegSet {
  uint64_t w[SET_WORDS];
};

/* What is known at one point of the code.  open and tbc are what may be
** (union where paths meet), loop, table and str what surely is (intersection). */
struct RegState {
  RegSet open;  /* registers that may have an open upvalue cell */
  RegSet tbc;   /* registers that may be in the to-be-closed chain */
  RegSet loop;  /* A of a prepared numeric loop block R[A]..R[A+2] */
  RegSet table; /* registers holding a table made by OP_NEW_TABLE */
  RegSet str;   /* registers holding a string constant */
};
constexpr int STATE_SETS = 5;
static_assert(sizeof(RegState) == STATE_SETS * sizeof(RegSet));

/* The state pass.  The states at jump targets are records of 1 + 5 * w
** words (a reached flag, then the sets with w words each), one per
** target, found by the rank of the target among them. */
struct StatePass {
  Verifier *V;
  int w;               /* words per set: enough for maxStackSize registers */
  uint32_t *rankbase;  /* targets before each word of the target bitmap */
  uint64_t *records;
  int restart;         /* smallest backward target whose state grew */
};
}  // namespace

KIV_INLINE bool sethas(const RegSet &s, int r) { return (s.w[r >> 6] >> (r & 63)) & 1; }
KIV_INLINE void setadd(RegSet &s, int r) { s.w[r >> 6] |= (uint64_t)1 << (r & 63); }

/* Removes registers lo..hi (hi may be past the last register). */
static void setclear(RegSet &s, int lo, int hi) {
  if (lo < 0) lo = 0;
  if (hi >= SET_WORDS * 64) hi = SET_WORDS * 64 - 1;
  for (int r = lo; r <= hi;) {
    int bit = r & 63;
    int len = hi - r + 1;
    uint64_t mask = (len >= 64 - bit) ? (~(uint64_t)0 << bit)
                                      : ((((uint64_t)1 << len) - 1) << bit);
    s.w[r >> 6] &= ~mask;
    r += 64 - bit;
  }
}

/* Whether some register from lo on is in s. */
static bool setanyfrom(const RegSet &s, int lo) {
  for (int k = lo >> 6; k < SET_WORDS; k++) {
    uint64_t word = s.w[k];
    if (k == (lo >> 6)) word &= ~(uint64_t)0 << (lo & 63);
    if (word != 0) return true;
  }
  return false;
}

static bool setempty(const RegSet &s) { return !setanyfrom(s, 0); }

/* Registers r such that one of r, r + 1, r + 2 is in s. */
static RegSet setspread(const RegSet &s) {
  RegSet d;
  for (int k = 0; k < SET_WORDS; k++) {
    uint64_t next = (k + 1 < SET_WORDS) ? s.w[k + 1] : 0;
    d.w[k] = s.w[k] | (s.w[k] >> 1) | (next << 63) | (s.w[k] >> 2) | (next << 62);
  }
  return d;
}

/* A write to registers lo..hi ends the facts held there. */
static void writeregs(RegState &s, int lo, int hi) {
  setclear(s.table, lo, hi);
  setclear(s.str, lo, hi);
  setclear(s.loop, lo - 2, hi); /* a loop block is three registers */
}

/* A fact on a register that may have an open cell may change behind the
** frame's back. */
static void dropaliased(RegState &s) {
  RegSet spread = setspread(s.open);
  for (int k = 0; k < SET_WORDS; k++) {
    s.table.w[k] &= ~s.open.w[k];
    s.str.w[k] &= ~s.open.w[k];
    s.loop.w[k] &= ~spread.w[k];
  }
}

static uint64_t *record(StatePass *P, int pc) {
  const uint64_t *map = P->V->targets;
  int word = pc >> 6;
  uint64_t below = map[word] & (((uint64_t)1 << (pc & 63)) - 1);
  size_t rank = P->rankbase[word] + (size_t)__builtin_popcountll(below);
  return P->records + rank * (size_t)(1 + STATE_SETS * P->w);
}

static const RegSet *sets(const RegState &s) { return &s.open; }
static RegSet *sets(RegState &s) { return &s.open; }

static void loadrecord(const StatePass *P, const uint64_t *rec, RegState &s) {
  memset(&s, 0, sizeof s);
  RegSet *d = sets(s);
  for (int j = 0; j < STATE_SETS; j++)
    for (int k = 0; k < P->w; k++) d[j].w[k] = rec[1 + j * P->w + k];
}

/* Joins s into the record: union of the may-sets, intersection of the
** must-sets (open and tbc come first). */
static void joinrecord(const StatePass *P, uint64_t *rec, const RegState &s) {
  const RegSet *src = sets(s);
  bool first = (rec[0] == 0);
  rec[0] = 1;
  for (int j = 0; j < STATE_SETS; j++)
    for (int k = 0; k < P->w; k++) {
      uint64_t &word = rec[1 + j * P->w + k];
      if (first)
        word = src[j].w[k];
      else if (j < 2)
        word |= src[j].w[k];
      else
        word &= src[j].w[k];
    }
}

/* Whether the record already allows for s. */
static bool coversrecord(const StatePass *P, const uint64_t *rec, const RegState &s) {
  if (rec[0] == 0) return false;
  const RegSet *src = sets(s);
  for (int j = 0; j < STATE_SETS; j++)
    for (int k = 0; k < P->w; k++) {
      uint64_t word = rec[1 + j * P->w + k];
      uint64_t x = src[j].w[k];
      if (j < 2 ? (x & ~word) != 0 : (word & ~x) != 0) return false;
    }
  return true;
}

/* Loop heads keep no table or string facts: no constructor or method
** call spans one, and loops changing such registers need no revisit. */
static void forgetshort(const StatePass *P, uint64_t *rec) {
  for (int j = 3; j < STATE_SETS; j++)
    for (int k = 0; k < P->w; k++) rec[1 + j * P->w + k] = 0;
}

/* The state s goes from pc to t along a jump. */
static void edge(StatePass *P, int pc, int t, const RegState &s) {
  uint64_t *rec = record(P, t);
  if (t > pc) {
    joinrecord(P, rec, s);
  } else if (!coversrecord(P, rec, s)) {
    joinrecord(P, rec, s);
    forgetshort(P, rec);
    if (t < P->restart) P->restart = t;
  }
}

/* The registers an upvalue of the closure of p captures get cells. */
static void capture(RegState &s, const FunctionProto *p) {
  for (int u = 0; u < p->sizeUpvalues; u++)
    if (p->upvalues[u].inStack) setadd(s.open, p->upvalues[u].idx);
}

/* A frame ends: nothing may be left registered or open.  (With the k bit
** OP_RETURN closes everything itself.) */
static const char *frameend(const RegState &s, bool closes) {
  if (closes) return nullptr;
  if (!setempty(s.tbc)) return BAD_TBC;
  if (!setempty(s.open)) return BAD_OPEN;
  return nullptr;
}

/* Effects on s of the registers each instruction writes. */
static void writes(const Verifier *V, int pc, RegState &s) {
  Instruction i = V->code[pc];
  int a = GETARG_A(i);
  constexpr int ALL = INT_MAX; /* a call also clobbers what lies above */
  switch (GET_OPCODE(i)) {
    case OP_LOAD_NIL: writeregs(s, a, a + GETARG_B(i)); break;
    case OP_SELF: writeregs(s, a, a + 1); break;
    case OP_FOR_PREP:
    case OP_FOR_LOOP: writeregs(s, a, a + 3); break;
    case OP_TFOR_CALL: writeregs(s, a + 4, ALL); break;
    case OP_TFOR_LOOP: writeregs(s, a + 2, a + 2); break;
    case OP_CALL:
    case OP_TAILCALL:
    case OP_CONCAT: writeregs(s, a, ALL); break;
    case OP_VARARG: {
      int c = GETARG_C(i);
      writeregs(s, a, c == 0 ? ALL : a + c - 2);
      break;
    }
    case OP_VARARG_PREP: writeregs(s, 0, ALL); break;
    case OP_MM_BIN:
    case OP_MM_BIN_IMM:
    case OP_MM_BIN_K: { /* the result goes to the arithmetic instruction's A */
      int r = GETARG_A(V->code[pc - 1]);
      writeregs(s, r, r);
      break;
    }
    default:
      if (testAMode(GET_OPCODE(i))) writeregs(s, a, a);
      break;
  }
}

/* Checks instruction pc in state s and moves s past it, passing it along
** its jumps.  *falls says whether the next instruction follows, *skips
** whether the one after next does (with s). */
static const char *stepstate(StatePass *P, int pc, RegState &s, bool *falls, bool *skips) {
  const Verifier *V = P->V;
  Instruction i = V->code[pc];
  OpCode op = GET_OPCODE(i);
  int a = GETARG_A(i);
  *falls = true;
  *skips = isskipper(i);
  switch (op) {
    case OP_LOAD_CONST_X:
    case OP_NEW_TABLE:
    case OP_LOAD_FALSE_SKIP:
      *falls = false; /* they always skip */
      break;
    case OP_SET_LIST:
      need(sethas(s.table, a), BAD_LISTTABLE);
      if (TESTARG_k(i)) *falls = false;
      break;
    case OP_SELF:
      if (!TESTARG_k(i)) need(sethas(s.str, GETARG_C(i)), BAD_SELFKEY);
      break;
    case OP_TBC:
      need(!setanyfrom(s.tbc, a), BAD_TBC); /* the chain grows upwards */
      break;
    case OP_TFOR_PREP:
      need(!setanyfrom(s.tbc, a + 3), BAD_TBC);
      break;
    case OP_CALL:
    case OP_CONCAT:
      /* frames start above a, and their variables must be above ours */
      need(!setanyfrom(s.tbc, a), BAD_TBC);
      break;
    case OP_TFOR_CALL:
      need(!setanyfrom(s.tbc, a + 4), BAD_TBC);
      break;
    case OP_TAILCALL:
      need(setempty(s.tbc), BAD_TBC); /* the frame is reused */
      need(TESTARG_k(i) || setempty(s.open), BAD_OPEN);
      break;
    case OP_RETURN:
      check(frameend(s, TESTARG_k(i)));
      *falls = false;
      break;
    case OP_RETURN0:
    case OP_RETURN1:
      check(frameend(s, false));
      *falls = false;
      break;
    case OP_FOR_LOOP:
      need(sethas(s.loop, a), BAD_LOOPSTATE);
      break;
    case OP_JMP:
      *falls = false;
      break;
    default:
      break;
  }
  writes(V, pc, s);
  switch (op) { /* what the instruction establishes */
    case OP_LOAD_CONST:
    case OP_LOAD_CONST_X: {
      int k = (op == OP_LOAD_CONST) ? GETARG_Bx(i) : GETARG_Ax(V->code[pc + 1]);
      if (ttisstring(&V->f->constants[k])) setadd(s.str, a);
      break;
    }
    case OP_NEW_TABLE: setadd(s.table, a); break;
    case OP_FOR_PREP:
    case OP_FOR_LOOP: setadd(s.loop, a); break;
    case OP_TBC: setadd(s.tbc, a); break;
    case OP_TFOR_PREP: setadd(s.tbc, a + 3); break;
    case OP_CLOSE:
      setclear(s.open, a, INT_MAX);
      setclear(s.tbc, a, INT_MAX);
      break;
    case OP_TAILCALL: setclear(s.open, 0, INT_MAX); break; /* closed or empty */
    case OP_CLOSURE: capture(s, V->f->protos[GETARG_Bx(i)]); break;
    default: break;
  }
  dropaliased(s);
  /* the jumps */
  switch (op) {
    case OP_JMP:
      edge(P, pc, pc + 1 + GETARG_sJ(i), s);
      break;
    case OP_FOR_PREP: { /* the exit path needs the loop no longer */
      RegState out = s;
      setclear(out.loop, a, a);
      edge(P, pc, pc + GETARG_Bx(i) + 2, out);
      break;
    }
    case OP_FOR_LOOP:
      edge(P, pc, pc + 1 - GETARG_Bx(i), s);
      setclear(s.loop, a, a); /* leaving the loop */
      break;
    case OP_TFOR_LOOP:
      edge(P, pc, pc + 1 - GETARG_Bx(i), s);
      break;
    case OP_TFOR_PREP: {
      int call = pc + 1 + GETARG_Bx(i);
      edge(P, pc, call, s);
      /* the body is entered from OP_TFOR_LOOP; its first entry has what
      ** OP_TFOR_CALL and OP_TFOR_LOOP make of this state, so the body is
      ** not visited a second time just to learn it */
      writes(V, call, s);
      writes(V, call + 1, s);
      dropaliased(s);
      break;
    }
    default:
      break;
  }
  return nullptr;
}

static const char *checkstates(StatePass *P) {
  const Verifier *V = P->V;
  int n = V->n;
  RegState cur, pending[2];
  bool reached = true;
  bool haspending[2] = {false, false};
  memset(&cur, 0, sizeof cur);
  int64_t budget = MAX_VISITS * (int64_t)n + 1024;
  P->restart = INT_MAX;
  int pc = 0;
  while (pc < n) {
    if (--budget < 0) return BAD_COMPLEX;
    /* what reaches pc: the instruction before, a skip, jumps */
    if (haspending[pc & 1]) {
      RegState &sk = pending[pc & 1];
      if (!reached) {
        cur = sk;
        reached = true;
      } else {
        for (int k = 0; k < SET_WORDS; k++) {
          cur.open.w[k] |= sk.open.w[k];
          cur.tbc.w[k] |= sk.tbc.w[k];
          cur.loop.w[k] &= sk.loop.w[k];
          cur.table.w[k] &= sk.table.w[k];
          cur.str.w[k] &= sk.str.w[k];
        }
      }
      haspending[pc & 1] = false;
    }
    if (testbit(V->targets, pc)) {
      uint64_t *rec = record(P, pc);
      if (reached) joinrecord(P, rec, cur);
      if (testbit(V->backward, pc)) forgetshort(P, rec);
      reached = (rec[0] != 0);
      if (reached) loadrecord(P, rec, cur);
    }
    if (!reached) { /* nothing runs this instruction */
      pc++;
      continue;
    }
    bool falls, skips;
    check(stepstate(P, pc, cur, &falls, &skips));
    if (P->restart <= pc) { /* a loop head learnt something: go back there */
      pc = P->restart;
      P->restart = INT_MAX;
      reached = false;
      haspending[0] = haspending[1] = false;
      continue;
    }
    if (skips) {
      pending[pc & 1] = cur; /* (pc + 2) & 1 */
      haspending[pc & 1] = true;
    }
    reached = falls;
    pc++;
  }
  return nullptr;
}

/* ---------------------------------------------------------------------- */

/* Room for nwords words in the scratch buffer, keeping what it holds. */
static uint64_t *scratchwords(kiv_Thread *L, CharBuffer *b, size_t nwords) {
  size_t size = nwords * sizeof(uint64_t);
  if (kivZ_sizebuffer(b) < size) kivZ_resizebuffer(L, b, size);
  return (uint64_t *)kivZ_buffer(b);
}

static const char *verifyfunction(kiv_Thread *L, const FunctionProto *f,
                                  const FunctionProto *parent, CharBuffer *scratch) {
  check(checkheader(f, parent));
  check(checkdebug(f));
  Verifier V;
  V.f = f;
  V.code = f->code;
  V.n = f->sizeCode;
  V.mss = f->maxStackSize;
  V.needstates = false;
  size_t mapwords = ((size_t)V.n + 63) / 64;
  uint64_t *mem = scratchwords(L, scratch, 2 * mapwords);
  memset(mem, 0, 2 * mapwords * sizeof(uint64_t));
  V.targets = mem;
  V.backward = mem + mapwords;
  check(checkcode(&V));
  if (!V.needstates) return nullptr;
  /* ranks of the targets, then their records */
  size_t ntargets = 0;
  StatePass P;
  P.V = &V;
  P.w = (V.mss + 63) / 64;
  if (P.w == 0) P.w = 1;
  size_t rankwords = (mapwords + 1) / 2;
  size_t recwords = 1 + STATE_SETS * (size_t)P.w;
  for (size_t k = 0; k < mapwords; k++) ntargets += (size_t)__builtin_popcountll(mem[k]);
  mem = scratchwords(L, scratch, 2 * mapwords + rankwords + ntargets * recwords);
  V.targets = mem;
  V.backward = mem + mapwords;
  P.rankbase = (uint32_t *)(mem + 2 * mapwords);
  P.records = mem + 2 * mapwords + rankwords;
  uint32_t rank = 0;
  for (size_t k = 0; k < mapwords; k++) {
    P.rankbase[k] = rank;
    rank += (uint32_t)__builtin_popcountll(V.targets[k]);
  }
  memset(P.records, 0, ntargets * recwords * sizeof(uint64_t));
  return checkstates(&P);
}
