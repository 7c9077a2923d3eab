/*
** Compiler records shared by the parser and the code generator.
*/
#ifndef KIV_PARSER_H
#define KIV_PARSER_H

#include "lex.h"
#include "object.h"
#include "zio.h"

/* Expression kinds. */
enum ExprKind {
  EK_VOID,     /* empty expression list, or nothing */
  EK_NIL,
  EK_TRUE,
  EK_FALSE,
  EK_K,        /* slot: constant index */
  EK_FLT,      /* numVal */
  EK_INT,      /* intVal */
  EK_STR,      /* strVal */
  EK_FIXED,    /* slot: register holding the value */
  EK_LOCAL,    /* varReg, varIdx (relative to firstLocal) */
  EK_UPVAL,    /* slot: upvalue index */
  EK_COMPTIME, /* slot: absolute index in activeVars */
  EK_INDEXED,  /* tabReg: table register; keyIdx: key register */
  EK_INDEXUP,  /* tabReg: upvalue of the table; keyIdx: constant (short string) */
  EK_INDEXINT, /* tabReg: table register; keyIdx: integer key 0-255 */
  EK_INDEXSTR, /* tabReg: table register; keyIdx: constant (short string) */
  EK_JMP,      /* slot: pc of the jump that follows a test */
  EK_RELOC,    /* slot: pc of an instruction whose target is still open */
  EK_CALL,     /* slot: pc of the OP_CALL */
  EK_VARARG    /* slot: pc of the OP_VARARG */
};

KIV_INLINE bool vkisvar(ExprKind k) { return EK_LOCAL <= k && k <= EK_INDEXSTR; }
KIV_INLINE bool vkisindexed(ExprKind k) { return EK_INDEXED <= k && k <= EK_INDEXSTR; }
KIV_INLINE bool hasmultret(ExprKind k) { return k == EK_CALL || k == EK_VARARG; }

constexpr int JUMP_NONE = -1; /* end of a jump list */

struct ExprDesc {
  ExprKind ek;
  union {
    int slot;
    kiv_Integer intVal;
    kiv_Number numVal;
    StringObj *strVal;
    struct {
      int16_t keyIdx;
      kiv_byte tabReg;
    } ind;
    struct {
      kiv_byte varReg;
      uint16_t varIdx;
    } var;
  } u;
  int trueList;  /* jumps taken when the value is true */
  int falseList; /* jumps taken when the value is false */
};

/* Variable kinds. */
constexpr kiv_byte VAR_REGULAR = 0;
constexpr kiv_byte VAR_CONST = 1;
constexpr kiv_byte VAR_CLOSE = 2;
constexpr kiv_byte VAR_COMPTIME = 3;

struct VarDesc {
  TaggedValue constValue; /* value of a compile-time constant */
  kiv_byte kind;
  kiv_byte reg;
  int16_t debugIdx;
  StringObj *varName;
};

struct LabelDesc {
  StringObj *labelName;
  int pc;
  int line;
  kiv_byte nActive;
  kiv_byte needsClose;
};

struct LabelList {
  LabelDesc *arr;
  int n;
  int size;
};

/* Dynamic arrays shared by all functions of one compilation. */
struct ParseScratch {
  struct {
    VarDesc *arr;
    int n;
    int size;
  } activeVars;
  LabelList gotos;
  LabelList labels;
};

struct BlockScope;

struct FuncBuilder {
  FunctionProto *proto;
  FuncBuilder *parent;
  Lexer *lexer;
  BlockScope *curBlock;
  int nCode;
  int lastTarget;
  int prevLine;
  int nConsts;
  int nProtos;
  int nAbsLines;
  int firstLocal;
  int firstLabel;
  int16_t nDebugVars;
  kiv_byte nActive;
  kiv_byte nUpvals;
  kiv_byte freeReg;
  kiv_byte sinceAbs;
  kiv_byte needClose;
};

KIVI_FUNC int kivY_nvarstack(FuncBuilder *fs);
/* Compiles a source chunk; returns the main closure (left on the stack). */
KIVI_FUNC ScriptClosure *kivY_parser(kiv_Thread *L, InputStream *z, CharBuffer *buff,
                                     ParseScratch *dyd, const char *name, int firstchar);

#endif
