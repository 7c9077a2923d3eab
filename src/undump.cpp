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
  const char *why = kivU_verify(S->thread, f, parent, S->scratch);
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
** the debug support cannot be led outside their data by it.
**
** First the function's tables: maxStackSize at most MAX_REGS and
** numParams at most that; isVararg 0 or 1; upvalue descriptions that name
** a register (below the enclosing function's maxStackSize) or an upvalue
** of the enclosing function, with a known kind; line information absent
** or one entry per instruction, anchors exactly at the ABS_LINE_MARK
** entries, in order, and every decoded line between 0 and INT_MAX (the
** debug support adds the differences in an int); named local variables
** whose ranges lie inside the code.
**
** Then the code, in one pass in order (checkcode), after a quick scan
** that finds the jump targets.  Each instruction: the opcode exists;
** every register it touches, including the ranges of calls, returns,
** OP_VARARG, OP_SET_LIST, OP_CONCAT, OP_LOAD_NIL and the loop
** instructions, is below maxStackSize; constant, upvalue and prototype
** indices are in range and the constants of the kind the instruction
** takes (a short string as a field name, an integer for the
** bitwise-constant operators, a number for the arithmetic ones, a string
** as a method name); jumps stay inside the code; and the pairings hold: a
** test is followed by OP_JMP, an arithmetic instruction by its own
** OP_MM_BIN* fallback (operands and event included), OP_LOAD_CONST_X,
** OP_NEW_TABLE and OP_SET_LIST with the k bit by OP_EXTRA_ARG, OP_FOR_PREP
** by its OP_FOR_LOOP, OP_TFOR_PREP by OP_TFOR_CALL and OP_TFOR_LOOP, a call
** or vararg that leaves its results up to the stack top by an instruction
** that takes them (and that one is reached only from it), OP_TAILCALL by
** OP_RETURN; a vararg function starts with OP_VARARG_PREP (nothing jumps
** back to it and it appears nowhere else), the C operand of returns and
** tail calls says whether the function is vararg, and the code ends with
** a return.
**
** The same pass follows the state of the registers, for the rules no
** single instruction shows.  OP_FOR_LOOP changes the values of its first
** three registers in place, keeping their tags, so they must still hold
** what OP_FOR_PREP put there; OP_SET_LIST takes its register to be a
** table; OP_SELF with a register key takes it to be a string; the
** to-be-closed chain takes each new variable to lie above the last one
** (and above every frame a call starts); a frame must not end with a
** variable registered or an upvalue cell still open on its registers (the
** cell would point into a stack that can shrink).  So the pass knows at
** every point which registers may have an open upvalue cell, which may be
** registered to be closed, and which surely hold a prepared loop, a new
** table or a string constant.  A fact dies with a write to its register,
** and also when a cell may be open on the register, since any call (a
** metamethod or a finalizer included) can then change it.  The states are
** kept at jump targets; when a backward jump brings what its target did
** not allow for, the target's state grows and the pass goes back there,
** which compiled code needs about once per loop that captures a variable
** from outside it, or overwrites one holding a fact; a bound on the work
** turns the rest away.
*/

/* Each instruction is visited at most this many times on average.
** Compiled code needs about one visit more per enclosing loop that
** changes a loop head's state, and loops nest far less deep than this. */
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

/* Words of a register set that holds any frame. */
constexpr int SET_WORDS = (MAX_REGS + 63) / 64;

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
    /* the differences from the start or an anchor up to the next anchor */
    int64_t line = f->lineDefined;
    int pc = 0;
    for (int a = 0; a <= f->sizeAbsLineInfo; a++) {
      int end = n;
      if (a < f->sizeAbsLineInfo) {
        end = f->absLineInfo[a].pc;
        if (end < pc || end >= n) return BAD_LINES; /* out of order or beyond */
      }
      for (; pc < end; pc++) {
        int d = f->lineInfo[pc];
        line += d;
        if (d == ABS_LINE_MARK || (uint64_t)line > (uint64_t)INT_MAX) return BAD_LINES;
      }
      if (a < f->sizeAbsLineInfo) {
        if (f->lineInfo[pc++] != ABS_LINE_MARK) return BAD_LINES;
        line = f->absLineInfo[a].line;
      }
    }
  }
  for (int i = 0; i < f->sizeLocVars; i++) {
    const LocalVarInfo *lv = &f->locVars[i];
    if (lv->varName == nullptr || lv->startPc > lv->endPc || lv->endPc > n) return BAD_LOCVARS;
  }
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* Register sets and states                                               */

namespace {
/* A set of registers of the frame.  One word serves frames of up to 64
** registers, nearly every function; the others get four. */
using Set1 = uint64_t;
struct Set4 {
  uint64_t w[SET_WORDS];
};

/* What is known before an instruction.  open and tbc are what may be
** (union where paths meet), loop, table and str what surely is
** (intersection).  After every instruction no fact is held on a register
** that may have an open cell.  The state of an instruction nothing
** reaches is the bottom of the order: nothing may be, everything surely
** is; joining it changes nothing and every check passes in it. */
template <typename S>
struct RegState {
  S open;  /* registers that may have an open upvalue cell */
  S loop;  /* A of a prepared numeric loop block R[A]..R[A+2] */
  S tbc;   /* registers that may be in the to-be-closed chain */
  S table; /* registers holding a table made by OP_NEW_TABLE */
  S str;   /* registers holding a string constant */
};
}  // namespace

KIV_INLINE Set4 operator|(Set4 a, const Set4 &b) {
  for (int k = 0; k < SET_WORDS; k++) a.w[k] |= b.w[k];
  return a;
}
KIV_INLINE Set4 operator&(Set4 a, const Set4 &b) {
  for (int k = 0; k < SET_WORDS; k++) a.w[k] &= b.w[k];
  return a;
}
KIV_INLINE Set4 operator~(Set4 a) {
  for (int k = 0; k < SET_WORDS; k++) a.w[k] = ~a.w[k];
  return a;
}
template <typename S>
KIV_INLINE S &operator|=(S &a, const S &b) { return a = a | b; }
template <typename S>
KIV_INLINE S &operator&=(S &a, const S &b) { return a = a & b; }

KIV_INLINE bool isempty(Set1 s) { return s == 0; }
KIV_INLINE bool isempty(const Set4 &s) {
  uint64_t any = 0;
  for (int k = 0; k < SET_WORDS; k++) any |= s.w[k];
  return any == 0;
}

/* Registers below n (none for n <= 0, all for n past the last). */
template <typename S>
S below(int n);
template <>
KIV_INLINE Set1 below<Set1>(int n) {
  if (n <= 0) return 0;
  return (n >= 64) ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1;
}
template <>
KIV_INLINE Set4 below<Set4>(int n) {
  Set4 s;
  for (int k = 0; k < SET_WORDS; k++) s.w[k] = below<Set1>(n - 64 * k);
  return s;
}
template <typename S>
KIV_INLINE S none() { return below<S>(0); }
template <typename S>
KIV_INLINE S all() { return ~none<S>(); }
/* Registers lo to hi - 1. */
template <typename S>
KIV_INLINE S span(int lo, int hi) { return below<S>(hi) & ~below<S>(lo); }
/* Register r alone (a register of the frame: below 64 in a Set1). */
template <typename S>
KIV_INLINE S single(int r) { return span<S>(r, r + 1); }
template <>
KIV_INLINE Set1 single<Set1>(int r) { return (uint64_t)1 << r; }
template <typename S>
KIV_INLINE bool has(const S &s, int r) { return !isempty(s & single<S>(r)); }

/* Registers r such that one of r, r + 1, r + 2 is in s. */
KIV_INLINE Set1 spread(Set1 s) { return s | (s >> 1) | (s >> 2); }
KIV_INLINE Set4 spread(const Set4 &s) {
  Set4 d;
  for (int k = 0; k < SET_WORDS; k++) {
    uint64_t next = (k + 1 < SET_WORDS) ? s.w[k + 1] : 0;
    d.w[k] = s.w[k] | (s.w[k] >> 1) | (next << 63) | (s.w[k] >> 2) | (next << 62);
  }
  return d;
}

template <typename S>
KIV_INLINE RegState<S> bottom() {
  return {none<S>(), all<S>(), none<S>(), all<S>(), all<S>()};
}

template <typename S>
KIV_INLINE void join(RegState<S> &d, const RegState<S> &s) {
  d.open |= s.open;
  d.tbc |= s.tbc;
  d.loop &= s.loop;
  d.table &= s.table;
  d.str &= s.str;
}

/* Whether d already allows for s. */
template <typename S>
KIV_INLINE bool covers(const RegState<S> &d, const RegState<S> &s) {
  return isempty((s.open & ~d.open) | (s.tbc & ~d.tbc) | (d.loop & ~s.loop) |
                 (d.table & ~s.table) | (d.str & ~s.str));
}

/* A write to registers lo to end - 1 ends the facts held there. */
template <typename S>
KIV_INLINE void kill(RegState<S> &s, int lo, int end) {
  S m = ~span<S>(lo, end);
  s.table &= m;
  s.str &= m;
  s.loop &= ~span<S>(lo - 2, end); /* a loop block is three registers */
}
/* A write to every register from lo on (a call clobbers what lies above
** its function). */
template <typename S>
KIV_INLINE void killfrom(RegState<S> &s, int lo) {
  s.table &= below<S>(lo);
  s.str &= below<S>(lo);
  s.loop &= below<S>(lo - 2);
}

/* The same for register r alone, the most common write. */
template <typename S>
KIV_INLINE void kill1(RegState<S> &s, int r) {
  S m = single<S>(r);
  s.table &= ~m;
  s.str &= ~m;
  s.loop &= ~spread(m);
}
template <>
KIV_INLINE void kill1<Set1>(RegState<Set1> &s, int r) {
  uint64_t m = (uint64_t)1 << r;
  s.table &= ~m;
  s.str &= ~m;
  s.loop &= ~(((uint64_t)7 << r) >> 2); /* r - 2, r - 1, r */
}

/* Restores the invariant after cells or facts were added: a fact on a
** register that may have an open cell can change behind the frame's back
** (any call can reach the cell), so it goes. */
template <typename S>
KIV_INLINE void dropaliased(RegState<S> &s) {
  if (isempty(s.open)) return;
  s.table &= ~s.open;
  s.str &= ~s.open;
  s.loop &= ~spread(s.open);
}

/* ---------------------------------------------------------------------- */
/* Instructions                                                           */

namespace {
struct Verifier {
  const FunctionProto *f;
  const Instruction *code;
  int n;              /* instructions */
  int mss;            /* registers */
  kiv_byte *mark;     /* by pc: TARGET (some jump goes there), BACKWARD */
  uint32_t *slot;     /* by pc: the number of a target's record */
  void *records;      /* the states at targets (RegState<Set1 or Set4>) */
  int ntargets;
};
}  // namespace

constexpr kiv_byte TARGET = 1;   /* an instruction some jump goes to */
constexpr kiv_byte BACKWARD = 2; /* one a backward jump goes to */

/* The test below looks at neighbours and jump targets, whose opcodes may
** not have been checked yet: it uses no table of NUM_OPCODES entries. */

/* The instruction that takes the results a call or vararg left up to the
** stack top must be reached only from that instruction. */
static bool takestop(Instruction i) {
  OpCode op = GET_OPCODE(i);
  return (op == OP_CALL || op == OP_TAILCALL || op == OP_RETURN || op == OP_SET_LIST) &&
         GETARG_B(i) == 0;
}

/* Where the jump of instruction i at pc goes (the instruction after next
** for OP_LOAD_FALSE_SKIP, which always skips), or -1 for an instruction
** without one.  The target may lie outside the code. */
KIV_INLINE int64_t jumptarget(Instruction i, int pc) {
  switch (GET_OPCODE(i)) {
    case OP_JMP: return (int64_t)pc + 1 + GETARG_sJ(i);
    case OP_LOAD_FALSE_SKIP: return (int64_t)pc + 2;
    case OP_FOR_PREP: return (int64_t)pc + 2 + GETARG_Bx(i); /* when it runs zero times */
    case OP_TFOR_PREP: return (int64_t)pc + 1 + GETARG_Bx(i);
    case OP_FOR_LOOP:
    case OP_TFOR_LOOP: return (int64_t)pc + 1 - GETARG_Bx(i);
    default: return -1;
  }
}

/* The opcodes jumptarget knows, by the opcode field (7 bits). */
static constexpr struct JumpOps {
  kiv_byte is[1 << SIZE_OP];
  constexpr JumpOps() : is() {
    is[OP_JMP] = is[OP_LOAD_FALSE_SKIP] = is[OP_FOR_PREP] = is[OP_TFOR_PREP] = 1;
    is[OP_FOR_LOOP] = is[OP_TFOR_LOOP] = 1;
  }
} kJumpOps;

/* Marks the jump targets, which keep states, and numbers them. */
static void findtargets(Verifier *V) {
  const Instruction *code = V->code;
  const int n = V->n;
  kiv_byte *mark = V->mark;
  uint32_t *slot = V->slot;
  uint32_t count = 0;
  for (int pc = 0; pc < n; pc++) {
    if (!kJumpOps.is[GET_OPCODE(code[pc])]) continue;
    int64_t t = jumptarget(code[pc], pc);
    if (t < 0 || t >= n) continue; /* refused when checked */
    if (mark[t] == 0) slot[t] = count++;
    mark[t] |= (t <= pc) ? (TARGET | BACKWARD) : TARGET;
  }
  V->ntargets = (int)count;
}

KIV_INLINE bool reg(const Verifier *V, int r) { return r < V->mss; }
KIV_INLINE bool kindex(const Verifier *V, int k) { return k < V->f->sizeConstants; }
KIV_INLINE const TaggedValue *kvalue(const Verifier *V, int k) { return &V->f->constants[k]; }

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

/* A jump to t. */
static const char *checkjump(const Verifier *V, int64_t t) {
  if (t < 0 || t >= V->n) return BAD_JUMP;
  int target = (int)t;
  if (takestop(V->code[target])) return BAD_TARGET;
  if (V->f->isVararg && target == 0) return BAD_VARARG; /* the frame is set up once */
  return nullptr;
}

/* Some instruction follows pc: only a return ends the code. */

/* OP_LOAD_FALSE_SKIP at pc skips to pc + 2. */
static const char *skipover(const Verifier *V, int pc) {
  if (pc + 2 >= V->n) return BAD_JUMP;
  return takestop(V->code[pc + 2]) ? BAD_TARGET : nullptr;
}

/* OP_EXTRA_ARG follows pc; its count at most max.  (The instruction it
** skips to cannot be one that takes the stack top: those want a call or
** vararg before them.) */
static const char *extraarg(const Verifier *V, int pc, int max) {
  Instruction x = V->code[pc + 1];
  if (GET_OPCODE(x) != OP_EXTRA_ARG || GETARG_Ax(x) > max) return BAD_EXTRAARG;
  return nullptr;
}

/* The fallback at pc matches the arithmetic instruction before it: its
** operands and the event. */
static const char *checkfallback(const Verifier *V, int pc) {
  if (pc == 0) return BAD_FALLBACK;
  Instruction i = V->code[pc], ai = V->code[pc - 1];
  OpCode op = GET_OPCODE(i), aop = GET_OPCODE(ai);
  int ev = GETARG_C(i);
  if (!reg(V, GETARG_A(i))) return BAD_REGISTER;
  if (GETARG_A(i) != GETARG_B(ai)) return BAD_FALLBACK;
  switch (op) {
    case OP_MM_BIN:
      if (!reg(V, GETARG_B(i))) return BAD_REGISTER;
      if (aop < OP_ADD || aop > OP_SHR) return BAD_FALLBACK;
      return (GETARG_B(i) == GETARG_C(ai) && ev == EV_ADD + (aop - OP_ADD)) ? nullptr
                                                                           : BAD_FALLBACK;
    case OP_MM_BIN_K: /* (the constant was checked with the arithmetic instruction) */
      if (aop < OP_ADD_K || aop > OP_BXOR_K) return BAD_FALLBACK;
      return (GETARG_B(i) == GETARG_C(ai) && ev == EV_ADD + (aop - OP_ADD_K)) ? nullptr
                                                                             : BAD_FALLBACK;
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
  return takestop(V->code[pc + 1]) ? nullptr : BAD_TOP;
}

/* The instruction at pc takes the values up to the top, the first of them
** at register low or above: the instruction before it left them there
** (jumps and skips to pc are refused where they are checked). */
static const char *usetop(const Verifier *V, int pc, int low) {
  if (pc == 0 || !isOT(V->code[pc - 1]) || GETARG_A(V->code[pc - 1]) < low) return BAD_TOP;
  return nullptr;
}

/* The function and arguments of the call i at pc: R[A] to R[A+B-1], or
** from R[A] to the stack top. */
static const char *callargs(const Verifier *V, int pc, Instruction i) {
  int a = GETARG_A(i), b = GETARG_B(i);
  if (!reg(V, a)) return BAD_REGISTER;
  if (b == 0) return usetop(V, pc, a + 1);
  return reg(V, a + b - 1) ? nullptr : BAD_REGISTER;
}

/* The C operand of OP_RETURN and OP_TAILCALL: numParams + 1 in a vararg
** function, whose frame sits above its extra arguments, else 0. */
KIV_INLINE bool varargc(const Verifier *V, Instruction i) {
  return GETARG_C(i) == (V->f->isVararg ? V->f->numParams + 1 : 0);
}

#define need(cond, why)        \
  {                            \
    if (!(cond)) return (why); \
  }
#define check(exp)                    \
  {                                   \
    const char *why_ = (exp);         \
    if (why_ != nullptr) return why_; \
  }

/* The state s goes from pc to t along a jump.  Returns whether t is a
** backward target whose state grew: the pass must go back there. */
template <typename S>
KIV_INLINE bool edge(RegState<S> *records, const uint32_t *slot, int pc, int t,
                     const RegState<S> &s) {
  RegState<S> &rec = records[slot[t]];
  if (t > pc) {
    join(rec, s);
    return false;
  }
  if (covers(rec, s)) return false;
  join(rec, s);
  rec.table = rec.str = none<S>(); /* see the loop below */
  return true;
}

/* A frame ends: nothing may be left registered or open. */
template <typename S>
static const char *frameend(const RegState<S> &s) {
  if (!isempty(s.tbc)) return BAD_TBC;
  if (!isempty(s.open)) return BAD_OPEN;
  return nullptr;
}

/* The instructions, once each in order (again from a backward target
** whose state grew), with their rules and their effect on the state. */
template <typename S>
static const char *checkcode(Verifier *V) {
  const FunctionProto *f = V->f;
  const Instruction *code = V->code;
  const int n = V->n;
  const int mss = V->mss;
  const int nk = f->sizeConstants;
  const kiv_byte *mark = V->mark;
  const uint32_t *slot = V->slot;
  RegState<S> *records = static_cast<RegState<S> *>(V->records);
  for (int r = 0; r < V->ntargets; r++) records[r] = bottom<S>();
  RegState<S> s = {none<S>(), none<S>(), none<S>(), none<S>(), none<S>()}; /* at the start */
  int64_t budget = MAX_VISITS * (int64_t)n + 1024; /* instructions visited again */
  auto reg = [mss](int r) { return r < mss; };
  auto kindex = [nk](int k) { return k < nk; };
/* Nothing follows this instruction. */
#define STOP() (s = bottom<S>())
/* A backward jump to t brought what t did not allow for: go back there. */
#define REVISIT(t)                        \
  {                                       \
    budget -= pc + 1 - (t);               \
    need(budget >= 0, BAD_COMPLEX);       \
    pc = (t) - 1; /* (the loop's pc++) */ \
    s = bottom<S>();                      \
    continue;                             \
  }
  for (int pc = 0; pc < n; pc++) {
    /* what reaches pc: the instruction before (s) and jumps */
    if (mark[pc] != 0) {
      RegState<S> &rec = records[slot[pc]];
      join(rec, s);
      /* loop heads keep no table or string facts: no constructor or method
      ** call spans one, and loops reusing such registers need no revisit */
      if (mark[pc] & BACKWARD) rec.table = rec.str = none<S>();
      s = rec;
    }
    Instruction i = code[pc];
    int op = GET_OPCODE(i);
    int a = GETARG_A(i); /* (B and C are decoded where they are used) */
    switch (op) {
      case OP_MOVE:
      case OP_UNM:
      case OP_BNOT:
      case OP_NOT:
      case OP_LEN:
      case OP_GET_INT:
        need(reg(a) && reg(GETARG_B(i)), BAD_REGISTER);
        kill1(s, a);
        break;
      case OP_LOAD_INT:
      case OP_LOAD_FLT:
      case OP_LOAD_FALSE:
      case OP_LOAD_TRUE:
        need(reg(a), BAD_REGISTER);
        kill1(s, a);
        break;
      case OP_LOAD_FALSE_SKIP:
        need(reg(a), BAD_REGISTER);
        check(skipover(V, pc));
        kill1(s, a);
        edge(records, slot, pc, pc + 2, s); /* a target of its own */
        STOP();
        break;
      case OP_LOAD_CONST:
      case OP_LOAD_CONST_X: {
        need(reg(a), BAD_REGISTER);
        int k = GETARG_Bx(i);
        if (op == OP_LOAD_CONST_X) {
          need(k == 0, BAD_OPERAND);
          check(extraarg(V, pc, MAXARG_AW));
          k = GETARG_Ax(code[pc + 1]);
          if (mark[pc + 1] == 0) pc++; /* it falls where this one skips to */
        }
        need(kindex(k), BAD_CONSTANT);
        kill1(s, a);
        if (ttisstring(&f->constants[k])) {
          s.str |= single<S>(a);
          dropaliased(s);
        }
        break;
      }
      case OP_LOAD_NIL:
        need(reg(a + GETARG_B(i)), BAD_REGISTER);
        kill(s, a, a + GETARG_B(i) + 1);
        break;
      case OP_GET_UPVAL:
        need(reg(a), BAD_REGISTER);
        need(GETARG_B(i) < f->sizeUpvalues, BAD_UPVALUE);
        kill1(s, a);
        break;
      case OP_SET_UPVAL:
        need(reg(a), BAD_REGISTER);
        need(GETARG_B(i) < f->sizeUpvalues, BAD_UPVALUE);
        break;
      case OP_GET_TABUP:
        need(reg(a), BAD_REGISTER);
        need(GETARG_B(i) < f->sizeUpvalues, BAD_UPVALUE);
        check(kshortstr(V, GETARG_C(i)));
        kill1(s, a);
        break;
      case OP_GET_TABLE:
        need(reg(a) && reg(GETARG_B(i)) && reg(GETARG_C(i)), BAD_REGISTER);
        kill1(s, a);
        break;
      case OP_GET_FIELD:
        need(reg(a) && reg(GETARG_B(i)), BAD_REGISTER);
        check(kshortstr(V, GETARG_C(i)));
        kill1(s, a);
        break;
      case OP_SET_TABUP:
        need(a < f->sizeUpvalues, BAD_UPVALUE);
        check(kshortstr(V, GETARG_B(i)));
        check(rkc(V, i));
        break;
      case OP_SET_TABLE:
        need(reg(a) && reg(GETARG_B(i)), BAD_REGISTER);
        check(rkc(V, i));
        break;
      case OP_SET_INT:
        need(reg(a), BAD_REGISTER);
        check(rkc(V, i));
        break;
      case OP_SET_FIELD:
        need(reg(a), BAD_REGISTER);
        check(kshortstr(V, GETARG_B(i)));
        check(rkc(V, i));
        break;
      case OP_NEW_TABLE:
        need(reg(a), BAD_REGISTER);
        need(GETARG_B(i) <= MAX_HASH_LOG, BAD_OPERAND);
        check(extraarg(V, pc, TESTARG_k(i) ? MAX_EXTRA_COUNT : 0));
        kill1(s, a);
        s.table |= single<S>(a);
        dropaliased(s);
        if (mark[pc + 1] == 0) pc++; /* its OP_EXTRA_ARG falls where it skips to */
        break;
      case OP_SELF:
        need(reg(a + 1) && reg(GETARG_B(i)), BAD_REGISTER);
        if (TESTARG_k(i)) {
          need(kindex(GETARG_C(i)), BAD_CONSTANT);
          need(ttisstring(&f->constants[GETARG_C(i)]), BAD_KCONST);
        } else {
          need(reg(GETARG_C(i)), BAD_REGISTER);
          need(has(s.str, GETARG_C(i)), BAD_SELFKEY); /* read as a string unchecked */
        }
        kill(s, a, a + 2);
        break;
      case OP_ADD_IMM:
      case OP_SHR_IMM:
      case OP_SHL_IMM:
        need(reg(a) && reg(GETARG_B(i)), BAD_REGISTER);
        need(GET_OPCODE(code[pc + 1]) == OP_MM_BIN_IMM, BAD_FALLBACK);
        goto arithmetic;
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
        need(reg(a) && reg(GETARG_B(i)), BAD_REGISTER);
        need(kindex(GETARG_C(i)), BAD_CONSTANT);
        /* the bitwise forms read the constant as an integer unchecked */
        need(op >= OP_BAND_K ? ttisinteger(&f->constants[GETARG_C(i)]) : ttisnumber(&f->constants[GETARG_C(i)]),
             BAD_KCONST);
        need(GET_OPCODE(code[pc + 1]) == OP_MM_BIN_K, BAD_FALLBACK);
        goto arithmetic;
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
        need(reg(a) && reg(GETARG_B(i)) && reg(GETARG_C(i)), BAD_REGISTER);
        need(GET_OPCODE(code[pc + 1]) == OP_MM_BIN, BAD_FALLBACK);
      arithmetic:
        /* the fallback after it writes the same register and falls where
        ** the arithmetic instruction skips to: the pair is one step,
        ** unless something jumps to the fallback */
        check(checkfallback(V, pc + 1));
        kill1(s, a);
        if (mark[pc + 1] == 0) pc++;
        break;
      case OP_MM_BIN:
      case OP_MM_BIN_IMM:
      case OP_MM_BIN_K:
        check(checkfallback(V, pc));
        kill1(s, GETARG_A(code[pc - 1])); /* the result goes to the arithmetic's A */
        break;
      case OP_CONCAT:
        need(GETARG_B(i) >= 2, BAD_OPERAND);
        need(reg(a + GETARG_B(i) - 1), BAD_REGISTER);
        /* metamethod frames start above a: their variables must be above ours */
        need(isempty(s.tbc & ~below<S>(a)), BAD_TBC);
        killfrom(s, a);
        break;
      case OP_CLOSE:
        need(a <= mss, BAD_REGISTER);
        s.open &= below<S>(a);
        s.tbc &= below<S>(a);
        break;
      case OP_TBC:
        need(reg(a), BAD_REGISTER);
        need(isempty(s.tbc & ~below<S>(a)), BAD_TBC); /* the chain grows upwards */
        s.tbc |= single<S>(a);
        break;
      case OP_JMP: {
        int64_t t = (int64_t)pc + 1 + GETARG_sJ(i);
        check(checkjump(V, t));
        if (edge(records, slot, pc, (int)t, s)) REVISIT((int)t);
        /* after a test, the instruction after the jump is where the test
        ** skips to, with this state (or more, when the jump is a target
        ** itself); else nothing follows */
        if (pc == 0 || !testTMode(GET_OPCODE(code[pc - 1]))) STOP();
        break;
      }
      case OP_EQ:
      case OP_LT:
      case OP_LE:
      case OP_TEST_SET:
        need(reg(a) && reg(GETARG_B(i)), BAD_REGISTER);
        goto test;
      case OP_EQ_K:
        need(reg(a), BAD_REGISTER);
        need(kindex(GETARG_B(i)), BAD_CONSTANT);
        goto test;
      case OP_EQ_IMM:
      case OP_LT_IMM:
      case OP_LE_IMM:
      case OP_GT_IMM:
      case OP_GE_IMM:
      case OP_TEST:
        need(reg(a), BAD_REGISTER);
      test:
        need(GET_OPCODE(code[pc + 1]) == OP_JMP, BAD_TEST);
        if (op == OP_TEST_SET) kill1(s, a);
        /* the jump after it, unless something else jumps to it too: the
        ** test either takes it or skips to the instruction after it (the
        ** jump goes on to that one with this state; see OP_JMP) */
        if (mark[pc + 1] == 0) {
          int64_t t = (int64_t)pc + 2 + GETARG_sJ(code[pc + 1]);
          check(checkjump(V, t));
          if (edge(records, slot, pc + 1, (int)t, s)) REVISIT((int)t);
          pc++;
        }
        break;
      case OP_CALL:
        check(callargs(V, pc, i));
        if (GETARG_C(i) == 0)
          check(settop(V, pc))
        else
          need(GETARG_C(i) == 1 || reg(a + GETARG_C(i) - 2), BAD_REGISTER);
        /* the callee's frame starts above a: its variables must be above ours */
        need(isempty(s.tbc & ~below<S>(a)), BAD_TBC);
        killfrom(s, a);
        break;
      case OP_TAILCALL:
        check(callargs(V, pc, i));
        need(varargc(V, i), BAD_RETURN);
        /* a C function called here may yield: the return takes its results */
        need(GET_OPCODE(code[pc + 1]) == OP_RETURN && GETARG_B(code[pc + 1]) == 0, BAD_RETURN);
        need(isempty(s.tbc), BAD_TBC); /* the frame is reused */
        need(TESTARG_k(i) || isempty(s.open), BAD_OPEN);
        killfrom(s, a);
        s.open = none<S>(); /* closed, or none */
        break;
      case OP_RETURN:
        if (GETARG_B(i) == 0)
          check(usetop(V, pc, a))
        else
          need(GETARG_B(i) == 1 ? a <= mss : reg(a + GETARG_B(i) - 2), BAD_REGISTER);
        need(varargc(V, i), BAD_RETURN);
        if (!TESTARG_k(i)) check(frameend(s)); /* with k it closes everything */
        STOP();
        break;
      case OP_RETURN0:
        need(!f->isVararg, BAD_RETURN); /* it does not undo the vararg frame */
        need(a <= mss, BAD_REGISTER);
        check(frameend(s));
        STOP();
        break;
      case OP_RETURN1:
        need(!f->isVararg, BAD_RETURN);
        need(reg(a), BAD_REGISTER);
        check(frameend(s));
        STOP();
        break;
      case OP_FOR_LOOP: {
        need(reg(a + 3), BAD_REGISTER);
        int64_t t = (int64_t)pc + 1 - GETARG_Bx(i);
        check(checkjump(V, t));
        /* it changes R[A]..R[A+2] in place, keeping their tags */
        need(has(s.loop, a), BAD_LOOPSTATE);
        kill(s, a, a + 4);
        s.loop |= single<S>(a);
        dropaliased(s);
        if (edge(records, slot, pc, (int)t, s)) REVISIT((int)t);
        s.loop &= ~single<S>(a); /* leaving the loop */
        break;
      }
      case OP_FOR_PREP: {
        need(reg(a + 3), BAD_REGISTER);
        int64_t end = (int64_t)pc + 1 + GETARG_Bx(i); /* its OP_FOR_LOOP */
        need(end < n, BAD_FORLOOP);
        Instruction li = code[end];
        need(GET_OPCODE(li) == OP_FOR_LOOP && GETARG_A(li) == a &&
                 GETARG_Bx(li) == GETARG_Bx(i) + 1,
             BAD_FORLOOP);
        check(checkjump(V, end + 1)); /* the loop runs zero times */
        kill(s, a, a + 4);
        edge(records, slot, pc, (int)end + 1, s); /* the exit needs no loop state */
        s.loop |= single<S>(a);
        dropaliased(s);
        break;
      }
      case OP_TFOR_PREP: {
        need(reg(a + 3), BAD_REGISTER);
        int64_t call = (int64_t)pc + 1 + GETARG_Bx(i); /* its OP_TFOR_CALL */
        need(call + 1 < n, BAD_FORLOOP);
        Instruction ci = code[call], li = code[call + 1];
        need(GET_OPCODE(ci) == OP_TFOR_CALL && GETARG_A(ci) == a &&
                 GET_OPCODE(li) == OP_TFOR_LOOP && GETARG_A(li) == a &&
                 call + 2 - GETARG_Bx(li) == pc + 1,
             BAD_FORLOOP);
        check(checkjump(V, call));
        need(isempty(s.tbc & ~below<S>(a + 3)), BAD_TBC);
        s.tbc |= single<S>(a + 3);
        edge(records, slot, pc, (int)call, s);
        /* the body is entered from OP_TFOR_LOOP; its first entry has what
        ** OP_TFOR_CALL and OP_TFOR_LOOP make of this state, which saves
        ** visiting the body a second time just to learn it */
        killfrom(s, a + 4);
        kill1(s, a + 2);
        break;
      }
      case OP_TFOR_CALL:
        need(GETARG_C(i) >= 1, BAD_OPERAND);
        need(reg(a + 6) && reg(a + 3 + GETARG_C(i)), BAD_REGISTER);
        /* it runs the OP_TFOR_LOOP after it directly */
        need(GET_OPCODE(code[pc + 1]) == OP_TFOR_LOOP && GETARG_A(code[pc + 1]) == a, BAD_FORLOOP);
        need(isempty(s.tbc & ~below<S>(a + 4)), BAD_TBC);
        killfrom(s, a + 4);
        break;
      case OP_TFOR_LOOP: {
        need(reg(a + 4), BAD_REGISTER);
        int64_t t = (int64_t)pc + 1 - GETARG_Bx(i);
        check(checkjump(V, t));
        kill1(s, a + 2);
        if (edge(records, slot, pc, (int)t, s)) REVISIT((int)t);
        break;
      }
      case OP_SET_LIST:
        need(reg(a), BAD_REGISTER);
        if (GETARG_B(i) == 0)
          check(usetop(V, pc, a + 1))
        else
          need(reg(a + GETARG_B(i)), BAD_REGISTER);
        need(has(s.table, a), BAD_LISTTABLE); /* read as a table unchecked */
        if (TESTARG_k(i)) {
          check(extraarg(V, pc, MAX_EXTRA_COUNT));
          if (mark[pc + 1] == 0) pc++; /* it falls where this one skips to */
        }
        break;
      case OP_CLOSURE: {
        need(reg(a), BAD_REGISTER);
        need(GETARG_Bx(i) < f->sizeProtos, BAD_PROTO);
        kill1(s, a);
        const FunctionProto *p = f->protos[GETARG_Bx(i)];
        for (int u = 0; u < p->sizeUpvalues; u++)
          if (p->upvalues[u].inStack) s.open |= single<S>(p->upvalues[u].idx);
        dropaliased(s);
        break;
      }
      case OP_VARARG:
        need(f->isVararg, BAD_VARARG);
        need(reg(a), BAD_REGISTER);
        if (GETARG_C(i) == 0) {
          check(settop(V, pc));
          killfrom(s, a);
        } else {
          need(GETARG_C(i) == 1 || reg(a + GETARG_C(i) - 2), BAD_REGISTER);
          kill(s, a, a + GETARG_C(i) - 1);
        }
        break;
      case OP_VARARG_PREP:
        need(pc == 0 && f->isVararg && a == f->numParams, BAD_VARARG);
        break;
      case OP_EXTRA_ARG: {
        need(pc > 0, BAD_EXTRAARG);
        Instruction pi = code[pc - 1];
        OpCode pop = GET_OPCODE(pi);
        need(pop == OP_LOAD_CONST_X || pop == OP_NEW_TABLE ||
                 (pop == OP_SET_LIST && TESTARG_k(pi)),
             BAD_EXTRAARG);
        break;
      }
      default:
        return BAD_OPCODE;
    }
  }
#undef STOP
#undef REVISIT
  return nullptr;
}

/* ---------------------------------------------------------------------- */

/* Room for nwords words in the scratch buffer, keeping what it holds. */
static uint64_t *scratchwords(kiv_Thread *L, CharBuffer *b, size_t nwords) {
  size_t size = nwords * sizeof(uint64_t);
  if (kivZ_sizebuffer(b) < size) kivZ_resizebuffer(L, b, size);
  return (uint64_t *)kivZ_buffer(b);
}

const char *kivU_verify(kiv_Thread *L, const FunctionProto *f, const FunctionProto *parent,
                        CharBuffer *scratch) {
  check(checkheader(f, parent));
  check(checkdebug(f));
  Verifier V;
  V.f = f;
  V.code = f->code;
  V.n = f->sizeCode;
  V.mss = f->maxStackSize;
  V.ntargets = 0;
  need(V.n > 0, BAD_END);
  OpCode last = GET_OPCODE(V.code[V.n - 1]);
  need(last == OP_RETURN || last == OP_RETURN0 || last == OP_RETURN1, BAD_END);
  need(!f->isVararg || GET_OPCODE(V.code[0]) == OP_VARARG_PREP, BAD_VARARG);
  /* marks and record numbers by pc, then the records */
  bool narrow = V.mss <= 64;
  size_t markwords = (size_t)V.n / 8 + 1;
  size_t slotwords = (size_t)V.n / 2 + 1;
  uint64_t *mem = scratchwords(L, scratch, markwords + slotwords);
  V.mark = (kiv_byte *)mem;
  V.slot = (uint32_t *)(mem + markwords);
  memset(V.mark, 0, (size_t)V.n);
  findtargets(&V);
  size_t statewords = (narrow ? sizeof(RegState<Set1>) : sizeof(RegState<Set4>)) / 8;
  mem = scratchwords(L, scratch, markwords + slotwords + (size_t)V.ntargets * statewords);
  V.mark = (kiv_byte *)mem;
  V.slot = (uint32_t *)(mem + markwords);
  V.records = mem + markwords + slotwords;
  return narrow ? checkcode<Set1>(&V) : checkcode<Set4>(&V);
}
