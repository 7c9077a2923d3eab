// Feeds arbitrary bytes to the whole compiler through kiv_load: the result
// is a prototype or an error message, never a crash or a leak.  Every
// compiled prototype is then checked against the rules the interpreter
// relies on (instruction pairing, jump targets, register bounds, line
// information).  The first input byte chooses the reader's block size and,
// when its high bit is set, makes every allocation fail from a request
// number given by the second byte on, so the error paths run too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"

namespace {

// The source text and how far it has been handed out. The block size is at least 1, so the reader
// returns an empty block only when offset has reached len.
struct Input {
  const char *data;
  size_t len;
  size_t block;
  size_t offset;
};

// Shared by every allocation of one state through the ud pointer. The request count keeps running
// whether or not failures are armed, so a failure point can be set relative to it.
struct Allocator {
  size_t requests;
  size_t failFrom; /* 0: never fail */
};

void *fuzzAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Allocator *a = static_cast<Allocator *>(ud);
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  // Only new blocks and growing ones count as requests and can be refused; a shrink always goes on
  // to realloc. The null test comes first, so a new block counts whatever osize holds.
  if (ptr == nullptr || nsize > osize) {
    a->requests++;
    if (a->failFrom != 0 && a->requests >= a->failFrom) return nullptr;
  }
  return realloc(ptr, nsize);
}

const char *reader(kiv_Thread *, void *ud, size_t *size) {
  Input *in = static_cast<Input *>(ud);
  size_t n = in->len - in->offset;
  if (n > in->block) n = in->block;
  *size = n;
  const char *p = in->data + in->offset;
  in->offset += n;
  // A null pointer with size 0 tells kiv_load that the text has ended.
  return n == 0 ? nullptr : p;
}

// Never returns, so the checks that follow a failed one may index with the values it has tested.
[[noreturn]] void fail(const FunctionProto *f, int pc, const char *what) {
  fprintf(stderr, "bad code at pc %d of function at line %d: %s\n", pc, (int)f->lineDefined, what);
  abort();
}

bool isjump(Instruction i) { return GET_OPCODE(i) == OP_JMP; }

// Checks one prototype, then its nested ones by recursion. The test for empty code must come
// first, because the next ones read the first and last instructions.
void checkproto(const FunctionProto *f) {
  int n = f->sizeCode;
  if (n <= 0) fail(f, 0, "no code");
  if (f->sizeLineInfo != n) fail(f, 0, "line information size");
  if (f->maxStackSize > 254) fail(f, 0, "too many registers");
  if (f->isVararg && GET_OPCODE(f->code[0]) != OP_VARARG_PREP) fail(f, 0, "vararg prologue");
  int last = GET_OPCODE(f->code[n - 1]);
  if (last != OP_RETURN && last != OP_RETURN0 && last != OP_RETURN1) fail(f, n - 1, "no final return");
  for (int pc = 0; pc < n; pc++) {
    Instruction i = f->code[pc];
    int op = GET_OPCODE(i);
    if (op >= NUM_OPCODES) fail(f, pc, "opcode");
    // Past the end, next is a plain 0, which still decodes as an instruction; every test of next
    // therefore needs hasnext too.
    Instruction next = pc + 1 < n ? f->code[pc + 1] : 0;
    bool hasnext = pc + 1 < n;
    if (testAMode(op) && op != OP_LOAD_CONST_X && GETARG_A(i) >= f->maxStackSize &&
        op != OP_VARARG_PREP)
      fail(f, pc, "register A out of frame");
    if (testTMode(op) && !(hasnext && isjump(next))) fail(f, pc, "test without jump");
    if (op == OP_TEST_SET && GETARG_A(i) == REG_NONE) fail(f, pc, "unresolved test-set");
    if ((op == OP_LOAD_CONST_X || op == OP_NEW_TABLE) &&
        !(hasnext && GET_OPCODE(next) == OP_EXTRA_ARG))
      fail(f, pc, "missing extra argument");
    if (op == OP_SET_LIST && TESTARG_k(i) && !(hasnext && GET_OPCODE(next) == OP_EXTRA_ARG))
      fail(f, pc, "missing extra argument of set-list");
    if (op >= OP_ADD && op <= OP_SHR && !(hasnext && GET_OPCODE(next) == OP_MM_BIN))
      fail(f, pc, "arithmetic without fallback");
    if ((op == OP_ADD_IMM || op == OP_SHR_IMM || op == OP_SHL_IMM) &&
        !(hasnext && GET_OPCODE(next) == OP_MM_BIN_IMM))
      fail(f, pc, "immediate arithmetic without fallback");
    if (op >= OP_ADD_K && op <= OP_BXOR_K && !(hasnext && GET_OPCODE(next) == OP_MM_BIN_K))
      fail(f, pc, "constant arithmetic without fallback");
    if (op >= OP_MM_BIN && op <= OP_MM_BIN_K) {
      if (pc == 0) fail(f, pc, "fallback first");
      // The fallback's A must name the same register as B of the arithmetic instruction just
      // before it, its first operand.
      if (GETARG_A(i) != GETARG_B(f->code[pc - 1])) fail(f, pc, "fallback register");
    }
    if (op == OP_TAILCALL && !(hasnext && GET_OPCODE(next) == OP_RETURN && GETARG_B(next) == 0))
      fail(f, pc, "tail call without return");
    // C of 0 leaves the number of results open, so the very next instruction must take them all,
    // which it shows with B of 0.
    if ((op == OP_CALL || op == OP_VARARG) && GETARG_C(i) == 0) {
      if (!hasnext) fail(f, pc, "open results at end");
      int nop = GET_OPCODE(next);
      if (!((nop == OP_CALL || nop == OP_RETURN || nop == OP_SET_LIST || nop == OP_TAILCALL) &&
            GETARG_B(next) == 0))
        fail(f, pc, "open results not consumed");
    }
    if (op == OP_JMP) {
      // Offsets count from the following instruction: at pc 4, an offset of -5 gives target 0.
      long t = (long)pc + 1 + GETARG_sJ(i);
      if (t < 0 || t >= n) fail(f, pc, "jump target");
    }
    if (op == OP_FOR_PREP || op == OP_TFOR_PREP) {
      long t = (long)pc + 1 + GETARG_Bx(i);
      if (t >= n) fail(f, pc, "loop target");
      int top = GET_OPCODE(f->code[t]);
      if (op == OP_FOR_PREP && top != OP_FOR_LOOP) fail(f, pc, "for-prep target");
      if (op == OP_TFOR_PREP &&
          !(top == OP_TFOR_CALL && t + 1 < n && GET_OPCODE(f->code[t + 1]) == OP_TFOR_LOOP))
        fail(f, pc, "tfor-prep target");
    }
    if (op == OP_FOR_LOOP || op == OP_TFOR_LOOP) {
      // Loops jump back by subtracting: at pc 10, a Bx of 4 gives target 7.
      long t = (long)pc + 1 - GETARG_Bx(i);
      if (t < 0) fail(f, pc, "loop back target");
    }
    if (op == OP_LOAD_CONST && GETARG_Bx(i) >= f->sizeConstants) fail(f, pc, "constant index");
    if (op == OP_CLOSURE && GETARG_Bx(i) >= f->sizeProtos) fail(f, pc, "prototype index");
    if ((op == OP_GET_UPVAL || op == OP_SET_UPVAL) && GETARG_B(i) >= f->sizeUpvalues)
      fail(f, pc, "upvalue index");
  }
  for (int v = 0; v < f->sizeLocVars; v++) {
    const LocalVarInfo *lv = &f->locVars[v];
    // endPc may equal n, as a variable can stay active up to the end of the code.
    if (lv->varName == nullptr || lv->startPc < 0 || lv->startPc > lv->endPc || lv->endPc > n)
      fail(f, 0, "local variable record");
  }
  for (int p = 0; p < f->sizeProtos; p++) checkproto(f->protos[p]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Allocator alloc{0, 0};
  bool failing = (data[0] & 0x80) != 0;
  // The low four bits give blocks of 1 to 16 bytes: 0x83 means blocks of 4, with failures on.
  Input in{reinterpret_cast<const char *>(data) + 2, size - 2, (size_t)(data[0] % 16) + 1, 0};
  kiv_Thread *L = kiv_newstate(fuzzAlloc, &alloc);
  if (L == nullptr) return 0;
  // Armed only after the state exists, and counted from there: a second byte of 3 lets 12 more
  // requests through and refuses the 13th and all later ones.
  if (failing) alloc.failFrom = alloc.requests + 1 + (size_t)data[1] * 4;
  int status = kiv_load(L, reader, &in, "=fuzz", "t");
  if (status == KIV_STATUS_OK) {
    const TaggedValue *o = s2v(L->top.p - 1);
    if (!ttisLclosure(o)) abort();
    checkproto(clLvalue(o)->proto);
  } else if (status != KIV_STATUS_ERRSYNTAX && status != KIV_STATUS_ERRRUN &&
             status != KIV_STATUS_ERRMEM) {
    abort();
  } else if (kiv_type(L, -1) != KIV_TYPE_STRING) {
    abort();
  }
  // Failures end here, so closing the state is not subject to them.
  alloc.failFrom = 0;
  kiv_close(L);
  return 0;
}
