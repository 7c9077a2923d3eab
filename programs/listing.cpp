// Bytecode listing: each function's header, its instructions with line and
// decoded operands, its constants, locals and upvalues, then its nested
// functions in order.
#include "listing.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "debug.h"
#include "object.h"
#include "opcodes.h"

namespace {

// The format attribute has the compiler check each call's arguments against its format string,
// counting the format as argument 1 and the values from argument 2.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  // A result holds at most 255 characters, since vsnprintf cuts whatever does not fit and still
  // ends the text with a zero. Text of unknown length, such as an instruction's operands and note,
  // is joined with std::string instead.
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// A string constant, quoted, with control bytes escaped and long ones cut.
std::string quoted(const StringObj *s) {
  std::string out = "\"";
  // The length comes from the string object, so zero bytes inside the constant do not end the
  // loop; they come out as \0.
  size_t n = tsslen(s);
  const char *p = getstr(s);
  for (size_t i = 0; i < n; i++) {
    // The limit counts the opening quote and the escapes already written, not source bytes. With
    // 70 plain letters, 60 are copied, the size is then 61, and "..." replaces the rest; exactly
    // 60 letters end the loop first and stay whole.
    if (out.size() > 60) {
      out += "...";
      break;
    }
    // Unsigned, so that bytes from 128 up print as positive decimals, such as \200, even where
    // char is signed.
    unsigned char c = (unsigned char)p[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 32 || c >= 127)
          out += fmt("\\%d", c);
        else
          out += (char)c;
    }
  }
  out += "\"";
  return out;
}

// Text of constant k for notes and the constants table. An index outside the table gives a marker
// such as K300? rather than a read past the array.
std::string constant(const FunctionProto *f, int k) {
  if (k < 0 || k >= f->sizeConstants) return fmt("K%d?", k);
  const TaggedValue *o = &f->constants[k];
  switch (ttypetag(o)) {
    case TAG_NIL: return "nil";
    case TAG_FALSE: return "false";
    case TAG_TRUE: return "true";
    case TAG_INT: return fmt("%" PRId64, (int64_t)ivalue(o));
    case TAG_FLOAT: {
      // 17 significant digits are enough to tell any two doubles apart, at the price of output
      // such as 0.10000000000000001 for 0.1.
      std::string s = fmt("%.17g", fltvalue(o));
      // The value 3.0 prints as "3" and becomes "3.0", distinct from the integer 3. A point or
      // exponent already marks a float, and the letters n and i keep inf and nan from getting the
      // suffix.
      if (s.find_first_of(".eEni") == std::string::npos) s += ".0";  // keep it a float
      return s;
    }
    case TAG_SHORT_STR:
    case TAG_LONG_STR: return quoted(tsvalue(o));
    default: return "?";
  }
}

// A bad index and an upvalue without a name both give "-", so callers can put the result in a note
// unchecked.
std::string upvalname(const FunctionProto *f, int u) {
  if (u < 0 || u >= f->sizeUpvalues || f->upvalues[u].name == nullptr) return "-";
  return getstr(f->upvalues[u].name);
}

std::string evname(int e) {
  // The event number is the position in this table (6 gives "add"), so the order must stay in step
  // with the numbers carried in operand C of the OP_MM_BIN instructions.
  static const char *const names[] = {"index", "newindex", "gc", "mode", "len", "eq",
                                      "add", "sub", "mul", "mod", "pow", "div", "idiv",
                                      "band", "bor", "bxor", "shl", "shr", "unm", "bnot",
                                      "lt", "le", "concat", "call", "close"};
  if (e >= 0 && e < (int)(sizeof names / sizeof names[0])) return names[e];
  return "?";
}

}  // namespace

// Formats one instruction as name, operands, then an optional note after " ; ". The pc is not
// checked here, so it must lie in 0 to sizeCode - 1; it also serves as the base for jump targets.
std::string kivlist_instruction(const FunctionProto *f, int pc) {
  Instruction i = f->code[pc];
  OpCode op = GET_OPCODE(i);
  // Must come before the name lookup, which uses the opcode as an array index.
  if ((int)op >= NUM_OPCODES) return fmt("?%d", (int)op);
  // Every field layout is decoded up front, though an instruction uses just one of them; the
  // switch below picks the fields that mean something for its opcode.
  int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i), k = GETARG_k(i);
  int bx = GETARG_Bx(i), sbx = GETARG_sBx(i), ax = GETARG_Ax(i), sj = GETARG_sJ(i);
  int sb = GETARG_sB(i), sc = GETARG_sC(i);
  std::string s = kivP_opnames[op];
  std::string ops, note;
  auto kflag = [&] { return k ? std::string(" k") : std::string(); };
  // The constant operand C of a store whose k bit is set, after a space.
  // (Built by append: g++ 12 flags "literal" + std::string with a false
  // -Wrestrict.)
  auto kconst = [&] { return k ? std::string(" ").append(constant(f, c)) : std::string(); };
  switch (op) {
    case OP_MOVE: ops = fmt("%d %d", a, b); break;
    case OP_LOAD_INT: case OP_LOAD_FLT: ops = fmt("%d %d", a, sbx); break;
    case OP_LOAD_CONST: ops = fmt("%d %d", a, bx); note = constant(f, bx); break;
    case OP_LOAD_CONST_X: ops = fmt("%d", a); break;
    case OP_LOAD_FALSE: case OP_LOAD_FALSE_SKIP: case OP_LOAD_TRUE: ops = fmt("%d", a); break;
    case OP_LOAD_NIL: ops = fmt("%d %d", a, b); break;
    case OP_GET_UPVAL: case OP_SET_UPVAL: ops = fmt("%d %d", a, b); note = upvalname(f, b); break;
    case OP_GET_TABUP: ops = fmt("%d %d %d", a, b, c); note = upvalname(f, b) + " " + constant(f, c); break;
    case OP_GET_TABLE: case OP_GET_INT: ops = fmt("%d %d %d", a, b, c); break;
    case OP_GET_FIELD: ops = fmt("%d %d %d", a, b, c); note = constant(f, c); break;
    case OP_SET_TABUP:
      // Here A is the upvalue holding the table, B the constant key and C the value, which is a
      // constant only when k is set.
      ops = fmt("%d %d %d", a, b, c) + kflag();
      note = upvalname(f, a) + " " + constant(f, b) + kconst();
      break;
    case OP_SET_TABLE: case OP_SET_INT:
      ops = fmt("%d %d %d", a, b, c) + kflag();
      if (k) note = constant(f, c);
      break;
    case OP_SET_FIELD:
      ops = fmt("%d %d %d", a, b, c) + kflag();
      note = constant(f, b) + kconst();
      break;
    case OP_NEW_TABLE: ops = fmt("%d %d %d", a, b, c) + kflag(); break;
    case OP_SELF: ops = fmt("%d %d %d", a, b, c) + kflag(); if (k) note = constant(f, c); break;
    // C is printed in its signed form, as it holds the immediate number itself.
    case OP_ADD_IMM: case OP_SHR_IMM: case OP_SHL_IMM: ops = fmt("%d %d %d", a, b, sc); break;
    case OP_ADD_K: case OP_SUB_K: case OP_MUL_K: case OP_MOD_K: case OP_POW_K: case OP_DIV_K:
    case OP_IDIV_K: case OP_BAND_K: case OP_BOR_K: case OP_BXOR_K:
      ops = fmt("%d %d %d", a, b, c);
      note = constant(f, c);
      break;
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW: case OP_DIV: case OP_IDIV:
    case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
      ops = fmt("%d %d %d", a, b, c);
      break;
    case OP_MM_BIN: ops = fmt("%d %d %d", a, b, c); note = evname(c); break;
    // The immediate is in B here, so B is the signed field, while C is the event number.
    case OP_MM_BIN_IMM: ops = fmt("%d %d %d", a, sb, c) + kflag(); note = evname(c); break;
    case OP_MM_BIN_K:
      ops = fmt("%d %d %d", a, b, c) + kflag();
      note = evname(c) + " " + constant(f, b);
      break;
    case OP_UNM: case OP_BNOT: case OP_NOT: case OP_LEN: case OP_CONCAT: ops = fmt("%d %d", a, b); break;
    case OP_CLOSE: case OP_TBC: ops = fmt("%d", a); break;
    // Offsets count from the following instruction: at pc 10, an offset of 3 gives "to 14" and -4
    // gives "to 7".
    case OP_JMP: ops = fmt("%d", sj); note = fmt("to %d", pc + 1 + sj); break;
    case OP_EQ: case OP_LT: case OP_LE: ops = fmt("%d %d", a, b) + kflag(); break;
    case OP_EQ_K: ops = fmt("%d %d", a, b) + kflag(); note = constant(f, b); break;
    case OP_EQ_IMM: case OP_LT_IMM: case OP_LE_IMM: case OP_GT_IMM: case OP_GE_IMM:
      ops = fmt("%d %d %d", a, sb, c) + kflag();
      break;
    case OP_TEST: ops = fmt("%d", a) + kflag(); break;
    case OP_TEST_SET: ops = fmt("%d %d", a, b) + kflag(); break;
    case OP_CALL: case OP_TAILCALL: ops = fmt("%d %d %d", a, b, c) + kflag(); break;
    case OP_RETURN: ops = fmt("%d %d %d", a, b, c) + kflag(); break;
    case OP_RETURN0: break;
    case OP_RETURN1: ops = fmt("%d", a); break;
    // Bx is unsigned, so a backward jump subtracts it: at pc 20 with Bx 5 the target is 16.
    case OP_FOR_LOOP: ops = fmt("%d %d", a, bx); note = fmt("to %d", pc + 1 - bx); break;
    // The exit lies one instruction further than the plain forward target pc + bx + 1 used for
    // OP_TFOR_PREP: at pc 4 with Bx 6 it is 12.
    case OP_FOR_PREP: ops = fmt("%d %d", a, bx); note = fmt("exit to %d", pc + bx + 2); break;
    case OP_TFOR_PREP: ops = fmt("%d %d", a, bx); note = fmt("to %d", pc + bx + 1); break;
    case OP_TFOR_CALL: ops = fmt("%d %d", a, c); break;
    case OP_TFOR_LOOP: ops = fmt("%d %d", a, bx); note = fmt("to %d", pc + 1 - bx); break;
    case OP_SET_LIST: ops = fmt("%d %d %d", a, b, c) + kflag(); break;
    case OP_CLOSURE: ops = fmt("%d %d", a, bx); break;
    case OP_VARARG: ops = fmt("%d %d", a, c); break;
    case OP_VARARG_PREP: ops = fmt("%d", a); break;
    case OP_EXTRA_ARG: ops = fmt("%d", ax); break;
    default: break;
  }
  if (!ops.empty()) s += " " + ops;
  if (!note.empty()) s += " ; " + note;
  return s;
}

// Appends the listing of f to out, then calls itself for the nested functions with the same
// options, so each parent comes before its children.
static void listone(std::string &out, const FunctionProto *f, const ListingOptions &opt) {
  if (opt.header) {
    // The fallback carries its own "=", so the prefix skip below turns it into "?" like any other
    // name.
    const char *src = f->source ? getstr(f->source) : "=?";
    if (*src == '@' || *src == '=') src++;
    // The heading depends on the line, not on the nesting depth, so a nested function whose first
    // line is 0 is also headed "main".
    out += fmt("%s <%s:%d,%d> (%d instructions)\n", f->lineDefined == 0 ? "main" : "function",
               src, (int)f->lineDefined, (int)f->lastLineDefined, (int)f->sizeCode);
    // A "+" after the parameter count marks a vararg function, as in "2+ params".
    out += fmt("%d%s params, %d slots, %d upvalues, %d locals, %d constants, %d functions\n",
               (int)f->numParams, f->isVararg ? "+" : "", (int)f->maxStackSize,
               (int)f->sizeUpvalues, (int)f->sizeLocVars, (int)f->sizeConstants,
               (int)f->sizeProtos);
  }
  for (int pc = 0; pc < f->sizeCode; pc++) {
    // This option controls the pc as well as the source line. The pc counts from 0, the same base
    // as the "to" notes, so a target can be found by its number.
    if (opt.lines) {
      int line = kivG_getfuncline(f, pc);
      out += fmt("%4d [%d] ", pc, line);
    }
    out += kivlist_instruction(f, pc);
    out += "\n";
  }
  if (opt.tables) {
    out += fmt("constants (%d):\n", (int)f->sizeConstants);
    // The temporary string lives until the whole statement ends, so its c_str() is valid during
    // the call.
    for (int k = 0; k < f->sizeConstants; k++) out += fmt("%4d %s\n", k, constant(f, k).c_str());
    out += fmt("locals (%d):\n", (int)f->sizeLocVars);
    for (int v = 0; v < f->sizeLocVars; v++) {
      const LocalVarInfo *lv = &f->locVars[v];
      // The two numbers are the range of pc values recorded for the local, startPc and then endPc.
      out += fmt("%4d %s %d %d\n", v, lv->varName ? getstr(lv->varName) : "?", (int)lv->startPc,
                 (int)lv->endPc);
    }
    out += fmt("upvalues (%d):\n", (int)f->sizeUpvalues);
    for (int u = 0; u < f->sizeUpvalues; u++) {
      const UpvalueDesc *up = &f->upvalues[u];
      // The columns after the name are inStack, idx and kind. For a file that kivc has combined
      // with others, upvalue 0 shows 0 0 in the first two, as combine rewrites them before the
      // listing is made.
      out += fmt("%4d %s %d %d %d\n", u, up->name ? getstr(up->name) : "-", (int)up->inStack,
                 (int)up->idx, (int)up->kind);
    }
  }
  if (opt.nested) {
    for (int p = 0; p < f->sizeProtos; p++) {
      out += "\n";
      listone(out, f->protos[p], opt);
    }
  }
}

std::string kivlist_proto(const FunctionProto *f, const ListingOptions &opt) {
  std::string out;
  listone(out, f, opt);
  return out;
}
