/*
** Parser: a one-pass recursive-descent compiler.  Each construct is handed
** to the code generator as soon as it is recognised; there is no syntax
** tree.  Names resolve to locals, upvalues, compile-time constants or
** fields of "_ENV".
*/
#include <cstring>

#include "code.h"
#include "debug.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "lex.h"
#include "mem.h"
#include "object.h"
#include "opcodes.h"
#include "parser.h"
#include "state.h"
#include "string.h"
#include "table.h"

/* Declared variables of one function. */
constexpr int MAX_VARS = 200;
/* Growth limit of the scratch arrays and of a prototype's locals. */
constexpr int MAX_SCRATCH = 32767;

/* A block of statements; lives in the recursion frame of its parser. */
struct BlockScope {
  // Links the blocks of one function from the inside out, starting at fs->curBlock. The outermost
  // block has a null link, by which leaveblock tells the end of a function from the end of a
  // nested block.
  BlockScope *outerBlock;
  // Snapshots of the shared label and goto lists. On exit the label list is cut back to
  // firstLabel, while gotos from firstGoto on are the ones still pending in this block.
  int firstLabel;   /* labels count at entry */
  int firstGoto;    /* gotos count at entry */
  // Counts variable descriptors, compile-time constants included, so it is not a register number;
  // reglevel converts it.
  kiv_byte nActive; /* active variables at entry */
  kiv_byte hasUpval;  /* a variable of the block is captured or to-be-closed */
  kiv_byte isLoop;    /* break leaves this block */
  // Inherited by nested blocks in enterblock; retstat makes no tail call while it is set.
  kiv_byte insideTbc; /* in the scope of a to-be-closed variable */
};

static void statement(Lexer *ls);
static void expr(Lexer *ls, ExprDesc *v);

/* ---------------------------------------------------------------------- */
/* Errors and token checks                                                */

[[noreturn]] static void error_expected(Lexer *ls, int token) {
  kivX_syntaxerror(ls, kivO_pushfstring(ls->thread, "%s expected", kivX_token2str(ls, token)));
}

[[noreturn]] static void errorlimit(FuncBuilder *fs, int limit, const char *what) {
  kiv_Thread *L = fs->lexer->thread;
  int line = fs->proto->lineDefined;
  const char *where =
      (line == 0) ? "main function" : kivO_pushfstring(L, "function at line %d", line);
  const char *msg = kivO_pushfstring(L, "too many %s (limit is %d) in %s", what, limit, where);
  kivX_syntaxerror(fs->lexer, msg);
}

// A value equal to the limit passes. Callers hand in the count after the addition, so with
// MAX_VARS the 200th variable is accepted and the 201st raises the error.
static void checklimit(FuncBuilder *fs, int v, int l, const char *what) {
  if (kiv_unlikely(v > l)) errorlimit(fs, l, what);
}

// Consumes the token only on a match, which suits optional tokens and separators. check raises an
// error but does not consume, and checknext does both.
static bool testnext(Lexer *ls, int c) {
  if (ls->token.id == c) {
    kivX_next(ls);
    return true;
  }
  return false;
}

static void check(Lexer *ls, int c) {
  if (ls->token.id != c) error_expected(ls, c);
}

static void checknext(Lexer *ls, int c) {
  check(ls, c);
  kivX_next(ls);
}

static void check_condition(Lexer *ls, bool c, const char *msg) {
  if (!c) kivX_syntaxerror(ls, msg);
}

/* Closing token what of the construct opened by who at line where. */
static void check_match(Lexer *ls, int what, int who, int where) {
  if (kiv_unlikely(!testnext(ls, what))) {
    if (where == ls->lineNumber) error_expected(ls, what);
    kivX_syntaxerror(ls, kivO_pushfstring(ls->thread, "%s expected (to close %s at line %d)",
                                          kivX_token2str(ls, what), kivX_token2str(ls, who),
                                          where));
  }
}

static StringObj *str_checkname(Lexer *ls) {
  check(ls, TOK_NAME);
  // Taken before kivX_next, since advancing replaces the current token.
  StringObj *ts = ls->token.tokValue.ts;
  kivX_next(ls);
  return ts;
}

// The meaning of i depends on the kind: a register for EK_FIXED, the position of an instruction
// for EK_CALL and EK_RELOC, an upvalue index for EK_UPVAL, and an absolute index into activeVars
// for EK_COMPTIME.
static void init_exp(ExprDesc *e, ExprKind k, int i) {
  e->falseList = e->trueList = JUMP_NONE;
  e->ek = k;
  e->u.slot = i;
}

static void codestring(ExprDesc *e, StringObj *s) {
  e->falseList = e->trueList = JUMP_NONE;
  e->ek = EK_STR;
  e->u.strVal = s;
}

static void codename(Lexer *ls, ExprDesc *e) { codestring(e, str_checkname(ls)); }

/* Nesting of statements and expressions counts against the C-call limit. */
static void enterlevel(Lexer *ls) { kivE_incCstack(ls->thread); }
// Must be paired with enterlevel on the normal way out, as in statement, subexpr and restassign;
// otherwise the count would creep up with each construct parsed.
static void leavelevel(Lexer *ls) { ls->thread->cCalls--; }

/* ---------------------------------------------------------------------- */
/* Variables                                                              */

static VarDesc *getlocalvardesc(FuncBuilder *fs, int vidx) {
  // The functions being compiled share one activeVars array, and firstLocal is where the part of
  // fs begins: with firstLocal 5, index 2 is entry 7. The pointer goes stale when new_localvar
  // grows the array, so it must not be kept across a declaration.
  return &fs->lexer->scratch->activeVars.arr[fs->firstLocal + vidx];
}

/* Register level below the first nvar active variables. */
static int reglevel(FuncBuilder *fs, int nvar) {
  // Walks down to the nearest variable that owns a register, since compile-time constants own
  // none. For a in register 0, a constant c and b in register 1, nvar 3 gives 2, nvar 2 skips c
  // and gives 1, and nvar 0 gives 0.
  while (nvar-- > 0) {
    VarDesc *vd = getlocalvardesc(fs, nvar);
    if (vd->kind != VAR_COMPTIME) return vd->reg + 1;
  }
  return 0;
}

// The first register above the active variables. Temporaries start here, and statement resets
// freeReg to this value.
int kivY_nvarstack(FuncBuilder *fs) { return reglevel(fs, fs->nActive); }

static LocalVarInfo *localdebuginfo(FuncBuilder *fs, int vidx) {
  VarDesc *vd = getlocalvardesc(fs, vidx);
  // Compile-time constants have no debug record, so a caller that may meet one has to accept null,
  // as removevars does.
  if (vd->kind == VAR_COMPTIME) return nullptr;
  return &fs->proto->locVars[vd->debugIdx];
}

// The index leads back to the descriptor for attribute checks and captures, while the register is
// what instructions address. The two differ after a compile-time constant: with a constant at
// index 0, the next variable has index 1 and register 0.
static void init_var(FuncBuilder *fs, ExprDesc *e, int vidx) {
  e->falseList = e->trueList = JUMP_NONE;
  e->ek = EK_LOCAL;
  e->u.var.varIdx = (uint16_t)vidx;
  e->u.var.varReg = getlocalvardesc(fs, vidx)->reg;
}

static int registerlocalvar(Lexer *ls, FuncBuilder *fs, StringObj *varname) {
  FunctionProto *f = fs->proto;
  int oldsize = f->sizeLocVars;
  // One growth may add many slots. The names of the new ones are cleared right after, so that the
  // part beyond nDebugVars holds no uninitialised pointers while compilation goes on.
  kivM_growvector(ls->thread, f->locVars, fs->nDebugVars, f->sizeLocVars, MAX_SCRATCH,
                  "local variables");
  while (oldsize < f->sizeLocVars) f->locVars[oldsize++].varName = nullptr;
  f->locVars[fs->nDebugVars].varName = varname;
  // The range starts out empty. removevars moves endPc when the variable goes out of scope, and
  // localfunc moves startPc past the code that creates the closure.
  f->locVars[fs->nDebugVars].startPc = fs->nCode;
  f->locVars[fs->nDebugVars].endPc = fs->nCode;
  kivC_objbarrier(ls->thread, f, varname);
  return fs->nDebugVars++;
}

/* Declares a variable (not yet active); answers its index in the function. */
static int new_localvar(Lexer *ls, StringObj *name) {
  kiv_Thread *L = ls->thread;
  FuncBuilder *fs = ls->fb;
  ParseScratch *dyd = ls->scratch;
  // Subtracting firstLocal makes this limit count per function: 150 variables in an enclosing
  // function take nothing from a nested one. The array as a whole has its own, larger limit below.
  checklimit(fs, dyd->activeVars.n + 1 - fs->firstLocal, MAX_VARS, "local variables");
  kivM_growvector(L, dyd->activeVars.arr, dyd->activeVars.n + 1, dyd->activeVars.size,
                  MAX_SCRATCH, "local variables");
  VarDesc *var = &dyd->activeVars.arr[dyd->activeVars.n++];
  var->kind = VAR_REGULAR;
  // Placeholders until adjustlocalvars runs. Until then nActive does not cover the entry and
  // searchvar cannot see it, which is why the second x in "local x = x" is an outer one.
  var->reg = 0;
  var->debugIdx = 0;
  var->varName = name;
  setnilvalue(&var->constValue);
  return dyd->activeVars.n - 1 - fs->firstLocal;
}

static int new_localvarliteral(Lexer *ls, const char *name) {
  return new_localvar(ls, kivX_newstring(ls, name, strlen(name)));
}

/* Activates the next nvars declared variables. */
static void adjustlocalvars(Lexer *ls, int nvars) {
  FuncBuilder *fs = ls->fb;
  // Registers are given out upwards from the current level: at level 3, two variables get
  // registers 3 and 4. Nothing is reserved here, so the caller must have the values in just those
  // registers or reserve them afterwards.
  int level = kivY_nvarstack(fs);
  for (int i = 0; i < nvars; i++) {
    int vidx = fs->nActive++;
    VarDesc *var = getlocalvardesc(fs, vidx);
    var->reg = (kiv_byte)level++;
    var->debugIdx = (int16_t)registerlocalvar(ls, fs, var->varName);
  }
}

// tolevel is a variable count, not a register. The array only gets a lower count and the old
// descriptors stay in place, so localdebuginfo here and reglevel in movegotosout can still read
// them.
static void removevars(FuncBuilder *fs, int tolevel) {
  fs->lexer->scratch->activeVars.n -= (fs->nActive - tolevel);
  while (fs->nActive > tolevel) {
    LocalVarInfo *var = localdebuginfo(fs, --fs->nActive);
    if (var) var->endPc = fs->nCode;
  }
}

// Compares names by address, as searchvar does, and so relies on the lexer handing out the same
// string object for the same name.
static int searchupvalue(FuncBuilder *fs, StringObj *name) {
  UpvalueDesc *up = fs->proto->upvalues;
  for (int i = 0; i < fs->nUpvals; i++)
    if (up[i].name == name) return i;
  return -1;
}

static UpvalueDesc *allocupvalue(FuncBuilder *fs) {
  FunctionProto *f = fs->proto;
  int oldsize = f->sizeUpvalues;
  checklimit(fs, fs->nUpvals + 1, MAXUPVAL, "upvalues");
  kivM_growvector(fs->lexer->thread, f->upvalues, fs->nUpvals, f->sizeUpvalues, MAXUPVAL,
                  "upvalues");
  while (oldsize < f->sizeUpvalues) f->upvalues[oldsize++].name = nullptr;
  // Only the place is reserved. The caller must fill in inStack, idx, kind and name, and must not
  // keep the pointer past the next growth.
  return &f->upvalues[fs->nUpvals++];
}

// Records where a new closure finds the variable: with inStack 1 in a register of the enclosing
// function, with 0 among that function's own upvalues. The kind is copied along, so check_readonly
// still rejects assignment to a constant captured through several functions.
static int newupvalue(FuncBuilder *fs, StringObj *name, ExprDesc *v) {
  UpvalueDesc *up = allocupvalue(fs);
  FuncBuilder *prev = fs->parent;
  if (v->ek == EK_LOCAL) {
    up->inStack = 1;
    up->idx = v->u.var.varReg;
    up->kind = getlocalvardesc(prev, v->u.var.varIdx)->kind;
  } else {
    up->inStack = 0;
    up->idx = (kiv_byte)v->u.slot;
    up->kind = prev->proto->upvalues[v->u.slot].kind;
  }
  up->name = name;
  kivC_objbarrier(fs->lexer->thread, fs->proto, name);
  return fs->nUpvals - 1;
}

/* Looks n up among the active variables of fs; answers the kind found or -1. */
static int searchvar(FuncBuilder *fs, StringObj *n, ExprDesc *var) {
  // Goes from the newest variable to the oldest, so that an inner declaration hides an outer one
  // of the same name.
  for (int i = (int)fs->nActive - 1; i >= 0; i--) {
    VarDesc *vd = getlocalvardesc(fs, i);
    if (n == vd->varName) {
      // A constant is answered by its absolute index in activeVars, which stays valid when the
      // result travels to a function nested inside fs. A local is answered by its index within fs.
      if (vd->kind == VAR_COMPTIME)
        init_exp(var, EK_COMPTIME, fs->firstLocal + i);
      else
        init_var(fs, var, i);
      return var->ek;
    }
  }
  return -1;
}

/* The variable at level is captured by a closure: its block must close. */
static void markupval(FuncBuilder *fs, int level) {
  // Climbs to the block that declared the variable; level is a variable index. With blocks entered
  // at 0, 2 and 5 active variables, capturing variable 3 passes the innermost one and marks the
  // block entered at 2.
  BlockScope *bl = fs->curBlock;
  while (bl->nActive > level) bl = bl->outerBlock;
  bl->hasUpval = 1;
  fs->needClose = 1;
}

static void marktobeclosed(FuncBuilder *fs) {
  BlockScope *bl = fs->curBlock;
  // The variable is treated like a captured one, so that leaving the block goes through OP_CLOSE.
  // insideTbc is needed besides, to keep retstat from replacing the frame by a tail call before
  // the variable is closed.
  bl->hasUpval = 1;
  bl->insideTbc = 1;
  fs->needClose = 1;
}

// Searches outward, function by function. base is 1 for the function that uses the name and 0
// further out, where a local that is found has to be marked as captured. On the way back each
// function in between gets an upvalue: for a name used two functions deep, the middle one refers
// to the register and the inner one to the middle one's upvalue.
static void singlevaraux(FuncBuilder *fs, StringObj *n, ExprDesc *var, int base) {
  if (fs == nullptr) {
    init_exp(var, EK_VOID, 0); /* global */
    return;
  }
  int v = searchvar(fs, n, var);
  if (v >= 0) {
    if (v == EK_LOCAL && !base) markupval(fs, var->u.var.varIdx);
    return;
  }
  // Looking here before going outward reuses an existing entry, so a function holds one upvalue
  // per captured name however often it is used.
  int idx = searchupvalue(fs, n);
  if (idx < 0) {
    singlevaraux(fs->parent, n, var, 0);
    if (var->ek == EK_LOCAL || var->ek == EK_UPVAL)
      idx = newupvalue(fs, n, var);
    else
      return; /* global or a constant of an outer function */
  }
  init_exp(var, EK_UPVAL, idx);
}

static void singlevar(Lexer *ls, ExprDesc *var) {
  StringObj *varname = str_checkname(ls);
  FuncBuilder *fs = ls->fb;
  singlevaraux(fs, varname, var, 1);
  if (var->ek == EK_VOID) { /* a global: _ENV[varname] */
    ExprDesc key;
    // The environment is looked up like an ordinary name, so a local or parameter with that name
    // redirects the globals in its scope. The search cannot come back empty, because mainfunc
    // gives the main function an upvalue of this name.
    singlevaraux(fs, ls->envName, var, 1);
    kiv_assert(var->ek != EK_VOID);
    kivK_exp2anyregup(fs, var);
    codestring(&key, varname);
    kivK_indexed(fs, var, &key);
  }
}

/* Adjusts the values of an expression list of nexps to nvars. */
static void adjust_assign(Lexer *ls, int nvars, int nexps, ExprDesc *e) {
  FuncBuilder *fs = ls->fb;
  // Positive when values are missing, negative when there are too many. An open call also fills
  // its own place, hence the one added below: three variables and two expressions give needed 1,
  // and the call is set to 2 results. One variable and three expressions give -2, and extra is
  // raised to 0.
  int needed = nvars - nexps;
  if (hasmultret(e->ek)) {
    int extra = needed + 1;
    if (extra < 0) extra = 0;
    kivK_setreturns(fs, e, extra);
  } else {
    if (e->ek != EK_VOID) kivK_exp2nextreg(fs, e);
    if (needed > 0) kivK_nil(fs, fs->freeReg, needed);
  }
  // The code above fills the missing registers without reserving them, so freeReg catches up here.
  // For "local a = 1, 2, 3" needed is -2, and lowering freeReg by 2 leaves just the first value.
  if (needed > 0)
    kivK_reserveregs(fs, needed);
  else
    fs->freeReg = (kiv_byte)(fs->freeReg + needed); /* drops surplus values */
}

/* ---------------------------------------------------------------------- */
/* Labels and gotos                                                       */

[[noreturn]] static void jumpscopeerror(Lexer *ls, LabelDesc *gt) {
  // Variables with index gt->nActive and above were declared after the goto, so this is the first
  // one the jump would skip.
  const char *varname = getstr(getlocalvardesc(ls->fb, gt->nActive)->varName);
  const char *msg = kivO_pushfstring(ls->thread,
                                     "<goto %s> at line %d jumps into the scope of local '%s'",
                                     getstr(gt->labelName), gt->line, varname);
  kivK_semerror(ls, msg);
}

/* Resolves the pending goto g to label and removes it from the list. */
static void solvegoto(Lexer *ls, int g, LabelDesc *label) {
  LabelList *gl = &ls->scratch->gotos;
  LabelDesc *gt = &gl->arr[g];
  // More active variables at the label than at the goto means that the jump would enter the scope
  // of a local whose initialisation it skipped. From 2 variables to a label with 3 is an error; to
  // a label with 1 it is fine.
  if (kiv_unlikely(gt->nActive < label->nActive)) jumpscopeerror(ls, gt);
  kivK_patchlist(ls->fb, gt->pc, label->pc);
  // Closing the gap keeps the list in order and moves the next goto to index g, which is why
  // solvegotos does not advance after a match.
  for (int i = g; i < gl->n - 1; i++) gl->arr[i] = gl->arr[i + 1];
  gl->n--;
}

static LabelDesc *findlabel(Lexer *ls, StringObj *name) {
  ParseScratch *dyd = ls->scratch;
  // Starting at the function's own first label hides those of enclosing functions. Labels of
  // blocks already left are gone too, since leaveblock cuts the list back.
  for (int i = ls->fb->firstLabel; i < dyd->labels.n; i++) {
    LabelDesc *lb = &dyd->labels.arr[i];
    if (lb->labelName == name) return lb;
  }
  return nullptr;
}

// Serves both lists. For a label pc is the target, for a goto it is the jump still to be patched.
// nActive is what solvegoto compares later; for pending gotos movegotosout lowers it as blocks
// end.
static int newlabelentry(Lexer *ls, LabelList *l, StringObj *name, int line, int pc) {
  int n = l->n;
  kivM_growvector(ls->thread, l->arr, n, l->size, MAX_SCRATCH, "labels/gotos");
  l->arr[n].labelName = name;
  l->arr[n].line = line;
  l->arr[n].nActive = ls->fb->nActive;
  l->arr[n].needsClose = 0;
  l->arr[n].pc = pc;
  l->n = n + 1;
  return n;
}

static int newgotoentry(Lexer *ls, StringObj *name, int line, int pc) {
  return newlabelentry(ls, &ls->scratch->gotos, name, line, pc);
}

/* Resolves the pending gotos of the current block to label lb; answers
** whether any of them needs closing. */
static bool solvegotos(Lexer *ls, LabelDesc *lb) {
  LabelList *gl = &ls->scratch->gotos;
  int i = ls->fb->curBlock->firstGoto;
  bool needsclose = false;
  while (i < gl->n) {
    if (gl->arr[i].labelName == lb->labelName) {
      // Read before solvegoto, which removes the entry and puts another one at index i.
      needsclose |= gl->arr[i].needsClose != 0;
      solvegoto(ls, i, lb);
    } else {
      i++;
    }
  }
  return needsclose;
}

/* A label here; last: it is the last statement of its block, whose
** variables are then already out of scope. */
static bool createlabel(Lexer *ls, StringObj *name, int line, bool last) {
  FuncBuilder *fs = ls->fb;
  LabelList *ll = &ls->scratch->labels;
  int l = newlabelentry(ls, ll, name, line, kivK_getlabel(fs));
  // With the block's variables discounted, a goto may skip local declarations to reach a label at
  // the end: in "do goto done; local x; ::done:: end" both sides count the same variables and
  // solvegoto accepts the jump.
  if (last) ll->arr[l].nActive = fs->curBlock->nActive;
  if (solvegotos(ls, &ll->arr[l])) {
    // A goto resolved here has left the scope of a captured variable. The OP_CLOSE stands at the
    // label, where jumps and the normal flow both pass, and the true result tells leaveblock not
    // to emit another one.
    kivK_codeABC(fs, OP_CLOSE, kivY_nvarstack(fs), 0, 0);
    return true;
  }
  return false;
}

/* The pending gotos of the leaving block now belong to its outer block. */
static void movegotosout(FuncBuilder *fs, BlockScope *bl) {
  LabelList *gl = &fs->lexer->scratch->gotos;
  for (int i = bl->firstGoto; i < gl->n; i++) {
    LabelDesc *gt = &gl->arr[i];
    // The goto needs closing only if a variable of this block that owns a register was live at the
    // jump and the block is marked. Registers are compared instead of counts, because compile-time
    // constants leave nothing to close.
    if (reglevel(fs, gt->nActive) > reglevel(fs, bl->nActive)) gt->needsClose |= bl->hasUpval;
    // From now on the goto counts as standing in the outer block, so it can reach a later label
    // there as long as no variable was declared in between.
    gt->nActive = bl->nActive;
  }
}

[[noreturn]] static void undefgoto(Lexer *ls, LabelDesc *gt) {
  const char *msg;
  if (gt->labelName == kivS_newliteral(ls->thread, "break"))
    msg = kivO_pushfstring(ls->thread, "break outside loop at line %d", gt->line);
  else
    msg = kivO_pushfstring(ls->thread, "no visible label '%s' for <goto> at line %d",
                           getstr(gt->labelName), gt->line);
  kivK_semerror(ls, msg);
}

/* ---------------------------------------------------------------------- */
/* Blocks                                                                 */

static void enterblock(FuncBuilder *fs, BlockScope *bl, kiv_byte isloop) {
  bl->isLoop = isloop;
  bl->nActive = fs->nActive;
  bl->firstLabel = fs->lexer->scratch->labels.n;
  bl->firstGoto = fs->lexer->scratch->gotos.n;
  bl->hasUpval = 0;
  // A nested block lies in the same scope, so it takes over the flag; curBlock is still the outer
  // block at this point. A nested function starts with a null curBlock and therefore with the flag
  // clear.
  bl->insideTbc = (fs->curBlock != nullptr && fs->curBlock->insideTbc);
  bl->outerBlock = fs->curBlock;
  fs->curBlock = bl;
}

static void leaveblock(FuncBuilder *fs) {
  BlockScope *bl = fs->curBlock;
  Lexer *ls = fs->lexer;
  bool hasclose = false;
  int stklevel = reglevel(fs, bl->nActive); /* level outside the block */
  // Done before the break label is made, so that the label counts only the variables outside the
  // loop and each break inside may jump to it.
  removevars(fs, bl->nActive);
  // curBlock must still be the loop's block here, because solvegotos takes the pending gotos from
  // that block's firstGoto on.
  if (bl->isLoop) hasclose = createlabel(ls, kivS_newliteral(ls->thread, "break"), 0, false);
  // The outermost block of a function gets no OP_CLOSE, since close_func has already emitted the
  // final return.
  if (!hasclose && bl->outerBlock && bl->hasUpval)
    kivK_codeABC(fs, OP_CLOSE, stklevel, 0, 0);
  fs->freeReg = (kiv_byte)stklevel;
  ls->scratch->labels.n = bl->firstLabel;
  fs->curBlock = bl->outerBlock;
  if (bl->outerBlock) {
    movegotosout(fs, bl);
  } else if (bl->firstGoto < ls->scratch->gotos.n) {
    // No outer block is left that could still declare the label, so the first pending goto of the
    // function is reported.
    undefgoto(ls, &ls->scratch->gotos.arr[bl->firstGoto]);
  }
}

/* ---------------------------------------------------------------------- */
/* Functions                                                              */

/* A new nested prototype of the current function. */
static FunctionProto *addprototype(Lexer *ls) {
  kiv_Thread *L = ls->thread;
  FuncBuilder *fs = ls->fb;
  FunctionProto *f = fs->proto;
  if (fs->nProtos >= f->sizeProtos) {
    int oldsize = f->sizeProtos;
    kivM_growvector(L, f->protos, fs->nProtos, f->sizeProtos, MAXARG_BW, "functions");
    while (oldsize < f->sizeProtos) f->protos[oldsize++] = nullptr;
  }
  FunctionProto *clp = kivF_newproto(L);
  f->protos[fs->nProtos++] = clp;
  kivC_objbarrier(L, f, clp);
  return clp;
}

/* The closure of the last nested prototype, in the next register of the
** enclosing function. */
static void codeclosure(Lexer *ls, ExprDesc *v) {
  // body calls this before close_func, while ls->fb is still the nested function; its parent
  // receives the OP_CLOSURE. The operand is the index of the prototype added last.
  FuncBuilder *fs = ls->fb->parent;
  init_exp(v, EK_RELOC, kivK_codeABx(fs, OP_CLOSURE, 0, (unsigned)(fs->nProtos - 1)));
  kivK_exp2nextreg(fs, v);
}

static void open_func(Lexer *ls, FuncBuilder *fs, BlockScope *bl) {
  FunctionProto *f = fs->proto;
  fs->parent = ls->fb;
  fs->lexer = ls;
  ls->fb = fs;
  fs->nCode = 0;
  // The caller must have set fs->proto, and for a nested function its lineDefined too, before
  // open_func reads them.
  fs->prevLine = f->lineDefined;
  fs->sinceAbs = 0;
  fs->lastTarget = 0;
  fs->freeReg = 0;
  fs->nConsts = 0;
  fs->nAbsLines = 0;
  fs->nProtos = 0;
  fs->nUpvals = 0;
  fs->nDebugVars = 0;
  fs->nActive = 0;
  fs->needClose = 0;
  // This function's variables and labels are stacked on those of the enclosing functions, which
  // are still open. These offsets separate them.
  fs->firstLocal = ls->scratch->activeVars.n;
  fs->firstLabel = ls->scratch->labels.n;
  fs->curBlock = nullptr;
  f->source = ls->sourceName;
  kivC_objbarrier(ls->thread, f, f->source);
  f->maxStackSize = 2; /* registers 0 and 1 are always valid */
  enterblock(fs, bl, 0);
}

static void close_func(Lexer *ls) {
  kiv_Thread *L = ls->thread;
  FuncBuilder *fs = ls->fb;
  FunctionProto *f = fs->proto;
  // Emitted while the variables are still active, because their level is an operand. leaveblock
  // then ends their debug ranges and rejects unresolved gotos. Trimming comes last, as it needs
  // the final counts.
  kivK_ret(fs, kivY_nvarstack(fs), 0); /* final return */
  leaveblock(fs);
  kiv_assert(fs->curBlock == nullptr);
  kivK_finish(fs);
  kivM_shrinkvector(L, f->code, f->sizeCode, fs->nCode);
  kivM_shrinkvector(L, f->lineInfo, f->sizeLineInfo, fs->nCode);
  kivM_shrinkvector(L, f->absLineInfo, f->sizeAbsLineInfo, fs->nAbsLines);
  kivM_shrinkvector(L, f->constants, f->sizeConstants, fs->nConsts);
  kivM_shrinkvector(L, f->protos, f->sizeProtos, fs->nProtos);
  int ndebug = fs->nDebugVars;
  kivM_shrinkvector(L, f->locVars, f->sizeLocVars, ndebug);
  int nups = fs->nUpvals;
  kivM_shrinkvector(L, f->upvalues, f->sizeUpvalues, nups);
  ls->fb = fs->parent;
  kivC_checkGC(L);
}

/* ---------------------------------------------------------------------- */
/* Grammar                                                                */

/* Does the current token end a block? */
static bool block_follow(Lexer *ls, bool withuntil) {
  switch (ls->token.id) {
    case TOK_ELSE: case TOK_ELSEIF: case TOK_END: case TOK_EOS:
      return true;
    // "until" ends the statement list but not the scope: the condition behind it still sees the
    // body's variables. labelstat therefore passes false, and a label just before "until" is not
    // treated as the end of its block.
    case TOK_UNTIL:
      return withuntil;
    default:
      return false;
  }
}

static void statlist(Lexer *ls) {
  while (!block_follow(ls, true)) {
    if (ls->token.id == TOK_RETURN) {
      statement(ls);
      return; /* return is the last statement */
    }
    statement(ls);
  }
}

/* '.' NAME or ':' NAME */
static void fieldsel(Lexer *ls, ExprDesc *v) {
  FuncBuilder *fs = ls->fb;
  ExprDesc key;
  kivK_exp2anyregup(fs, v);
  kivX_next(ls); /* the dot or colon */
  codename(ls, &key);
  kivK_indexed(fs, v, &key);
}

/* '[' expr ']' */
static void yindex(Lexer *ls, ExprDesc *v) {
  kivX_next(ls);
  expr(ls, v);
  kivK_exp2val(ls->fb, v);
  checknext(ls, ']');
}

/* Table constructors */

struct ConstructorState {
  ExprDesc item;   /* last list item read */
  ExprDesc *table; /* the table being built */
  int nHash;       /* record items */
  int nArray;      /* list items already stored */
  int pending;     /* list items waiting to be stored */
};

static void recfield(Lexer *ls, ConstructorState *cc) {
  FuncBuilder *fs = ls->fb;
  int reg = fs->freeReg;
  ExprDesc tab, key, val;
  if (ls->token.id == TOK_NAME)
    codename(ls, &key);
  else
    yindex(ls, &key);
  if (kiv_unlikely(cc->nHash >= MAX_INT)) errorlimit(fs, MAX_INT, "items in a constructor");
  cc->nHash++;
  checknext(ls, '=');
  // A copy, because kivK_indexed turns the expression it is given into an indexed one, while later
  // items still need the plain table.
  tab = *cc->table;
  kivK_indexed(fs, &tab, &key);
  expr(ls, &val);
  kivK_storevar(fs, &tab, &val);
  // Releases the registers used for key and value, so that list items waiting to be stored stay in
  // consecutive registers above the table.
  fs->freeReg = (kiv_byte)reg;
}

static void closelistfield(FuncBuilder *fs, ConstructorState *cc) {
  // An item is stored one step late, when another one follows, because a call or "..." in last
  // place has to stay open for lastlistfield. Void means that nothing is waiting, as at the start
  // or after a record item.
  if (cc->item.ek == EK_VOID) return;
  kivK_exp2nextreg(fs, &cc->item);
  cc->item.ek = EK_VOID;
  // Storing in batches bounds the number of registers a long list occupies. nArray tells
  // kivK_setlist how many items went before.
  if (cc->pending == FLUSH_ITEMS) {
    kivK_setlist(fs, cc->table->u.slot, cc->nArray, cc->pending);
    cc->nArray += cc->pending;
    cc->pending = 0;
  }
}

static void lastlistfield(FuncBuilder *fs, ConstructorState *cc) {
  if (cc->pending == 0) return;
  if (hasmultret(cc->item.ek)) {
    kivK_setmultret(fs, &cc->item);
    kivK_setlist(fs, cc->table->u.slot, cc->nArray, KIV_MULTI_RESULTS);
    // For "{1, f()}" pending is 2, so nArray goes to -1 here and to 1 below: the one item known
    // for sure, which constructor passes on as the array size.
    cc->nArray--; /* the open item has an unknown count */
  } else {
    // The item is void when a record item came after the last list item; its value then already
    // sits in a register and just needs storing.
    if (cc->item.ek != EK_VOID) kivK_exp2nextreg(fs, &cc->item);
    kivK_setlist(fs, cc->table->u.slot, cc->nArray, cc->pending);
  }
  cc->nArray += cc->pending;
}

static void listfield(Lexer *ls, ConstructorState *cc) {
  expr(ls, &cc->item);
  cc->pending++;
}

static void field(Lexer *ls, ConstructorState *cc) {
  switch (ls->token.id) {
    case TOK_NAME:
      // A name alone does not decide: "{x}" is a list item and "{x = 1}" a record item, so the
      // token after it has to be seen before the name is consumed.
      if (kivX_lookahead(ls) != '=')
        listfield(ls, cc);
      else
        recfield(ls, cc);
      break;
    case '[':
      recfield(ls, cc);
      break;
    default:
      listfield(ls, cc);
      break;
  }
}

static void constructor(Lexer *ls, ExprDesc *t) {
  FuncBuilder *fs = ls->fb;
  int line = ls->lineNumber;
  // The sizes are unknown until the closing brace, so the instruction goes out with zero operands
  // and kivK_settablesize fills it in at the end. The slot for the extra argument must follow it
  // directly.
  int pc = kivK_codeABC(fs, OP_NEW_TABLE, 0, 0, 0);
  ConstructorState cc;
  kivK_code(fs, 0); /* becomes the OP_EXTRA_ARG */
  cc.nArray = cc.nHash = cc.pending = 0;
  cc.table = t;
  init_exp(t, EK_FIXED, fs->freeReg);
  kivK_reserveregs(fs, 1);
  init_exp(&cc.item, EK_VOID, 0);
  checknext(ls, '{');
  do {
    if (ls->token.id == '}') break;
    closelistfield(fs, &cc);
    field(ls, &cc);
  } while (testnext(ls, ',') || testnext(ls, ';'));
  check_match(ls, '}', '{', line);
  lastlistfield(fs, &cc);
  kivK_settablesize(fs, pc, t->u.slot, cc.nArray, cc.nHash);
}

static void setvararg(FuncBuilder *fs, int nparams) {
  fs->proto->isVararg = 1;
  kivK_codeABC(fs, OP_VARARG_PREP, nparams, 0, 0);
}

static void parlist(Lexer *ls) {
  FuncBuilder *fs = ls->fb;
  FunctionProto *f = fs->proto;
  int nparams = 0;
  bool isvararg = false;
  if (ls->token.id != ')') {
    do {
      switch (ls->token.id) {
        case TOK_NAME:
          new_localvar(ls, str_checkname(ls));
          nparams++;
          break;
        case TOK_DOTS:
          kivX_next(ls);
          isvararg = true;
          break;
        default:
          kivX_syntaxerror(ls, "<name> or '...' expected");
      }
    } while (!isvararg && testnext(ls, ','));
  }
  adjustlocalvars(ls, nparams);
  // Taken from nActive rather than nparams, so that the "self" declared by body counts too:
  // "function obj:m(a)" has two parameters.
  f->numParams = fs->nActive;
  if (isvararg) setvararg(fs, f->numParams);
  // adjustlocalvars assigned registers to the parameters, "self" included, without reserving them;
  // this call covers them all.
  kivK_reserveregs(fs, fs->nActive);
}

static void body(Lexer *ls, ExprDesc *e, bool ismethod, int line) {
  // Both records live in this stack frame while ls->fb and curBlock point at them, so close_func
  // has to unlink them before body returns.
  FuncBuilder new_fs;
  BlockScope bl;
  new_fs.proto = addprototype(ls);
  new_fs.proto->lineDefined = line;
  open_func(ls, &new_fs, &bl);
  checknext(ls, '(');
  if (ismethod) {
    new_localvarliteral(ls, "self");
    adjustlocalvars(ls, 1);
  }
  parlist(ls);
  checknext(ls, ')');
  statlist(ls);
  new_fs.proto->lastLineDefined = ls->lineNumber;
  check_match(ls, TOK_END, TOK_FUNCTION, line);
  codeclosure(ls, e);
  close_func(ls);
}

/* explist -> expr { ',' expr }; answers the count. */
static int explist(Lexer *ls, ExprDesc *v) {
  int n = 1;
  expr(ls, v);
  while (testnext(ls, ',')) {
    // Each expression but the last is put into a register of its own. The last stays open in v, so
    // the caller can still choose how many results a call or "..." gives.
    kivK_exp2nextreg(ls->fb, v);
    expr(ls, v);
    n++;
  }
  return n;
}

static void funcargs(Lexer *ls, ExprDesc *f) {
  FuncBuilder *fs = ls->fb;
  ExprDesc args;
  int line = ls->lineNumber;
  switch (ls->token.id) {
    case '(':
      kivX_next(ls);
      if (ls->token.id == ')') {
        args.ek = EK_VOID;
      } else {
        explist(ls, &args);
        if (hasmultret(args.ek)) kivK_setmultret(fs, &args);
      }
      check_match(ls, ')', '(', line);
      break;
    case '{':
      constructor(ls, &args);
      break;
    case TOK_STRING:
      codestring(&args, ls->token.tokValue.ts);
      kivX_next(ls);
      break;
    default:
      kivX_syntaxerror(ls, "function arguments expected");
  }
  kiv_assert(f->ek == EK_FIXED);
  int base = f->u.slot;
  int nparams;
  if (hasmultret(args.ek)) {
    nparams = KIV_MULTI_RESULTS;
  } else {
    if (args.ek != EK_VOID) kivK_exp2nextreg(fs, &args);
    // The function sits in register base and the arguments follow it. With base 4 and freeReg 7
    // they are in registers 5 and 6, which makes nparams 2.
    nparams = fs->freeReg - (base + 1);
  }
  // The operands carry counts plus one: 2 asks for one result. exprstat later rewrites it to 1 for
  // a call whose results are dropped, and adjust_assign changes it through kivK_setreturns.
  init_exp(f, EK_CALL, kivK_codeABC(fs, OP_CALL, base, nparams + 1, 2));
  // The arguments may end many lines further down, so the call is put back on the line where they
  // began.
  kivK_fixline(fs, line);
  fs->freeReg = (kiv_byte)(base + 1);
}

static void primaryexp(Lexer *ls, ExprDesc *v) {
  switch (ls->token.id) {
    case '(': {
      int line = ls->lineNumber;
      kivX_next(ls);
      expr(ls, v);
      check_match(ls, ')', '(', line);
      // Makes a plain value of what the parentheses hold, so that "(a) = 1" does not pass the
      // variable check in restassign.
      kivK_dischargevars(ls->fb, v);
      return;
    }
    case TOK_NAME:
      singlevar(ls, v);
      return;
    default:
      kivX_syntaxerror(ls, "unexpected symbol");
  }
}

static void suffixedexp(Lexer *ls, ExprDesc *v) {
  FuncBuilder *fs = ls->fb;
  primaryexp(ls, v);
  for (;;) {
    switch (ls->token.id) {
      case '.':
        fieldsel(ls, v);
        break;
      case '[': {
        ExprDesc key;
        // The table is settled first, because the key expression emits code and uses registers of
        // its own.
        kivK_exp2anyregup(fs, v);
        yindex(ls, &key);
        kivK_indexed(fs, v, &key);
        break;
      }
      case ':': {
        ExprDesc key;
        kivX_next(ls);
        codename(ls, &key);
        kivK_self(fs, v, &key);
        funcargs(ls, v);
        break;
      }
      case '(': case TOK_STRING: case '{':
        kivK_exp2nextreg(fs, v);
        funcargs(ls, v);
        break;
      default:
        return;
    }
  }
}

static void simpleexp(Lexer *ls, ExprDesc *v) {
  switch (ls->token.id) {
    case TOK_FLT:
      init_exp(v, EK_FLT, 0);
      v->u.numVal = ls->token.tokValue.r;
      break;
    case TOK_INT:
      init_exp(v, EK_INT, 0);
      v->u.intVal = ls->token.tokValue.i;
      break;
    case TOK_STRING:
      codestring(v, ls->token.tokValue.ts);
      break;
    case TOK_NIL:
      init_exp(v, EK_NIL, 0);
      break;
    case TOK_TRUE:
      init_exp(v, EK_TRUE, 0);
      break;
    case TOK_FALSE:
      init_exp(v, EK_FALSE, 0);
      break;
    case TOK_DOTS: {
      FuncBuilder *fs = ls->fb;
      check_condition(ls, fs->proto->isVararg, "cannot use '...' outside a vararg function");
      init_exp(v, EK_VARARG, kivK_codeABC(fs, OP_VARARG, 0, 0, 1));
      break;
    }
    case '{':
      constructor(ls, v);
      // constructor, body and suffixedexp have already consumed their last token. Returning here
      // skips the kivX_next at the end, which serves the one-token cases.
      return;
    case TOK_FUNCTION:
      kivX_next(ls);
      body(ls, v, false, ls->lineNumber);
      return;
    default:
      suffixedexp(ls, v);
      return;
  }
  kivX_next(ls);
}

// "-" and "~" are also binary operators. The position decides: subexpr asks here at the start of
// an operand and asks getbinopr after one.
static UnOpr getunopr(int op) {
  switch (op) {
    case TOK_NOT: return UN_NOT;
    case '-': return UN_MINUS;
    case '~': return UN_BNOT;
    case '#': return UN_LEN;
    default: return UN_NONE;
  }
}

static BinOpr getbinopr(int op) {
  switch (op) {
    case '+': return BIN_ADD;
    case '-': return BIN_SUB;
    case '*': return BIN_MUL;
    case '%': return BIN_MOD;
    case '^': return BIN_POW;
    case '/': return BIN_DIV;
    case TOK_IDIV: return BIN_IDIV;
    case '&': return BIN_BAND;
    case '|': return BIN_BOR;
    case '~': return BIN_BXOR;
    case TOK_SHL: return BIN_SHL;
    case TOK_SHR: return BIN_SHR;
    case TOK_CONCAT: return BIN_CONCAT;
    case TOK_NE: return BIN_NE;
    case TOK_EQ: return BIN_EQ;
    case '<': return BIN_LT;
    case TOK_LE: return BIN_LE;
    case '>': return BIN_GT;
    case TOK_GE: return BIN_GE;
    case TOK_AND: return BIN_AND;
    case TOK_OR: return BIN_OR;
    default: return BIN_NONE;
  }
}

/* Left and right priorities of the binary operators. */
static const struct {
  // Rows are indexed by BinOpr, so their order must follow that enumeration. A right priority
  // below the left one groups to the right: in "2^3^2" the operand after the first "^" is parsed
  // with limit 13, and the second "^" with 14 joins it. For "-" the limit is 10 and 10 is not
  // above it, so "a-b-c" groups to the left.
  kiv_byte left;
  kiv_byte right;
} priority[] = {
    {10, 10}, {10, 10},         /* + - */
    {11, 11}, {11, 11},         /* * % */
    {14, 13},                   /* ^ (right associative) */
    {11, 11}, {11, 11},         /* / // */
    {6, 6},   {4, 4},   {5, 5}, /* & | ~ */
    {7, 7},   {7, 7},           /* << >> */
    {9, 8},                     /* .. (right associative) */
    {3, 3},   {3, 3},   {3, 3}, /* == < <= */
    {3, 3},   {3, 3},   {3, 3}, /* ~= > >= */
    {2, 2},   {1, 1}            /* and or */
};
// Catches an operator added without a row, but not rows in the wrong order.
static_assert(sizeof(priority) / sizeof(priority[0]) == BIN_NONE);

// Lies between multiplication and the left side of "^": "-x^2" negates the power, since 14 is
// above 12, while "-x*2" negates x first, since 11 is not.
constexpr int UNARY_PRIORITY = 12;

/* subexpr -> (simpleexp | unop subexpr) { binop subexpr }, for binary
** operators whose left priority is above limit. */
static BinOpr subexpr(Lexer *ls, ExprDesc *v, int limit) {
  enterlevel(ls);
  UnOpr uop = getunopr(ls->token.id);
  if (uop != UN_NONE) {
    int line = ls->lineNumber;
    kivX_next(ls);
    subexpr(ls, v, UNARY_PRIORITY);
    kivK_prefix(ls->fb, uop, v, line);
  } else {
    simpleexp(ls, v);
  }
  BinOpr op = getbinopr(ls->token.id);
  while (op != BIN_NONE && priority[op].left > limit) {
    ExprDesc v2;
    int line = ls->lineNumber;
    kivX_next(ls);
    // Runs before the right operand is parsed, so the generator can settle the left one before
    // more code is emitted.
    kivK_infix(ls->fb, op, v);
    // Answers the first operator it did not take, and the loop goes on with that one. In "1 + 2 *
    // 3" this call has limit 10 and takes "*" with 11; in "1 * 2 + 3" the limit is 11, and "+"
    // with 10 comes back to this loop.
    BinOpr nextop = subexpr(ls, &v2, priority[op].right);
    kivK_posfix(ls->fb, op, v, &v2, line);
    op = nextop;
  }
  leavelevel(ls);
  return op;
}

// The lowest left priority is 1, so limit 0 lets every binary operator in.
static void expr(Lexer *ls, ExprDesc *v) { subexpr(ls, v, 0); }

/* ---------------------------------------------------------------------- */
/* Statements                                                             */

static void block(Lexer *ls) {
  FuncBuilder *fs = ls->fb;
  BlockScope bl;
  enterblock(fs, &bl, 0);
  statlist(ls);
  leaveblock(fs);
}

/* Targets of a multiple assignment, chained from the last to the first. */
struct AssignTarget {
  AssignTarget *prev;
  ExprDesc v;
};

/* An earlier indexed target whose table or key is the local or upvalue v
** being assigned uses a copy of v's old value. */
static void check_conflict(Lexer *ls, AssignTarget *lh, ExprDesc *v) {
  FuncBuilder *fs = ls->fb;
  // Targets are stored from last to first, so in "t[i], i = 1, 2" the local i changes before t[i]
  // is stored. Without the copy that store would use the new key.
  int extra = fs->freeReg;
  bool conflict = false;
  for (; lh; lh = lh->prev) {
    if (!vkisindexed(lh->v.ek)) continue;
    if (lh->v.ek == EK_INDEXUP) {
      if (v->ek == EK_UPVAL && lh->v.u.ind.tabReg == v->u.slot) {
        conflict = true;
        // The table moves from an upvalue to a register, so the target needs the form that indexes
        // a register by a string key.
        lh->v.ek = EK_INDEXSTR;
        lh->v.u.ind.tabReg = (kiv_byte)extra;
      }
    } else {
      if (v->ek == EK_LOCAL && lh->v.u.ind.tabReg == v->u.var.varReg) {
        conflict = true;
        lh->v.u.ind.tabReg = (kiv_byte)extra;
      }
      if (lh->v.ek == EK_INDEXED && v->ek == EK_LOCAL && lh->v.u.ind.keyIdx == v->u.var.varReg) {
        conflict = true;
        lh->v.u.ind.keyIdx = (int16_t)extra;
      }
    }
  }
  // All conflicting targets share one copy. It is made before the right-hand side is compiled and
  // so holds the old value.
  if (conflict) {
    if (v->ek == EK_LOCAL)
      kivK_codeABC(fs, OP_MOVE, extra, v->u.var.varReg, 0);
    else
      kivK_codeABC(fs, OP_GET_UPVAL, extra, v->u.slot, 0);
    kivK_reserveregs(fs, 1);
  }
}

static void check_readonly(Lexer *ls, ExprDesc *e) {
  FuncBuilder *fs = ls->fb;
  StringObj *varname = nullptr;
  switch (e->ek) {
    case EK_COMPTIME:
      // The slot of a compile-time constant is an absolute index, so firstLocal is not added,
      // unlike in getlocalvardesc.
      varname = ls->scratch->activeVars.arr[e->u.slot].varName;
      break;
    case EK_LOCAL: {
      VarDesc *vardesc = getlocalvardesc(fs, e->u.var.varIdx);
      if (vardesc->kind != VAR_REGULAR) varname = vardesc->varName;
      break;
    }
    case EK_UPVAL: {
      UpvalueDesc *up = &fs->proto->upvalues[e->u.slot];
      if (up->kind != VAR_REGULAR) varname = up->name;
      break;
    }
    default:
      return;
  }
  if (varname)
    kivK_semerror(ls, kivO_pushfstring(ls->thread, "attempt to assign to const variable '%s'",
                                       getstr(varname)));
}

static void restassign(Lexer *ls, AssignTarget *lh, int nvars) {
  ExprDesc e;
  check_condition(ls, vkisvar(lh->v.ek), "syntax error");
  check_readonly(ls, &lh->v);
  if (testnext(ls, ',')) {
    AssignTarget nv;
    nv.prev = lh;
    suffixedexp(ls, &nv.v);
    // Only assigning to a plain variable can change the table or key of an earlier target. Storing
    // into an indexed one leaves variables as they are.
    if (!vkisindexed(nv.v.ek)) check_conflict(ls, lh, &nv.v);
    enterlevel(ls);
    restassign(ls, &nv, nvars + 1);
    leavelevel(ls);
  } else {
    checknext(ls, '=');
    int nexps = explist(ls, &e);
    // With equal counts the last value is still open in e and goes straight into the last target.
    // Otherwise each value first needs a register, and this target takes its value below like the
    // others.
    if (nexps != nvars) {
      adjust_assign(ls, nvars, nexps, &e);
    } else {
      kivK_setoneret(ls->fb, &e);
      kivK_storevar(ls->fb, &lh->v, &e);
      return; /* stored directly */
    }
  }
  // Values are used up from the top register down while the recursion unwinds: in "a, b = f()" b
  // takes the second result first, and then a takes the first.
  init_exp(&e, EK_FIXED, ls->fb->freeReg - 1); /* the value for this target */
  kivK_storevar(ls->fb, &lh->v, &e);
}

/* Condition of a loop or an if; answers its false list. */
static int cond(Lexer *ls) {
  ExprDesc v;
  expr(ls, &v);
  if (v.ek == EK_NIL) v.ek = EK_FALSE; /* all falses are equal here */
  kivK_goiftrue(ls->fb, &v);
  return v.falseList;
}

static void gotostat(Lexer *ls) {
  FuncBuilder *fs = ls->fb;
  int line = ls->lineNumber;
  StringObj *name = str_checkname(ls);
  LabelDesc *lb = findlabel(ls, name);
  if (lb == nullptr) { /* forward jump, resolved when the label appears */
    newgotoentry(ls, name, line, kivK_jump(fs));
  } else { /* backward jump */
    int lblevel = reglevel(fs, lb->nActive);
    // Variables declared since the label go out of scope with the jump back. If the label is at
    // register level 2 and the code here at 4, registers from 2 up are closed before jumping.
    if (kivY_nvarstack(fs) > lblevel) kivK_codeABC(fs, OP_CLOSE, lblevel, 0, 0);
    kivK_patchlist(fs, kivK_jump(fs), lb->pc);
  }
}

static void breakstat(Lexer *ls) {
  int line = ls->lineNumber;
  kivX_next(ls);
  // A break is a goto to a label named "break", which leaveblock creates at the end of the loop.
  // No program label can clash with it, because "break" is a token of its own and not a name.
  newgotoentry(ls, kivS_newliteral(ls->thread, "break"), line, kivK_jump(ls->fb));
}

static void checkrepeated(Lexer *ls, StringObj *name) {
  LabelDesc *lb = findlabel(ls, name);
  if (kiv_unlikely(lb != nullptr))
    kivK_semerror(ls, kivO_pushfstring(ls->thread, "label '%s' already defined on line %d",
                                       getstr(name), lb->line));
}

static void labelstat(Lexer *ls, StringObj *name, int line) {
  checknext(ls, TOK_DBCOLON);
  while (ls->token.id == ';' || ls->token.id == TOK_DBCOLON) statement(ls); /* no-ops */
  checkrepeated(ls, name);
  // Empty statements and further labels have been parsed by now, so block_follow tells whether any
  // real statement comes after the label.
  createlabel(ls, name, line, block_follow(ls, false));
}

static void whilestat(Lexer *ls, int line) {
  FuncBuilder *fs = ls->fb;
  BlockScope bl;
  kivX_next(ls);
  // Taken before the condition, so that each pass evaluates it again.
  int whileinit = kivK_getlabel(fs);
  int condexit = cond(ls);
  enterblock(fs, &bl, 1);
  checknext(ls, TOK_DO);
  // The body has a block of its own inside the loop block, so its captured variables are closed
  // before the jump back is emitted.
  block(ls);
  kivK_patchlist(fs, kivK_jump(fs), whileinit);
  check_match(ls, TOK_END, TOK_WHILE, line);
  leaveblock(fs);
  kivK_patchtohere(fs, condexit);
}

static void repeatstat(Lexer *ls, int line) {
  FuncBuilder *fs = ls->fb;
  int repeat_init = kivK_getlabel(fs);
  BlockScope bl1, bl2;
  enterblock(fs, &bl1, 1); /* loop block */
  enterblock(fs, &bl2, 0); /* scope block */
  kivX_next(ls);
  statlist(ls);
  check_match(ls, TOK_UNTIL, TOK_REPEAT, line);
  int condexit = cond(ls); /* sees the body's variables */
  leaveblock(fs);
  // leaveblock has put its OP_CLOSE where a true condition falls through, and a false one jumps
  // past it. The false path therefore gets an OP_CLOSE of its own and then jumps back, while the
  // exit path jumps over both.
  if (bl2.hasUpval) { /* the way back must close them */
    int exit = kivK_jump(fs);
    kivK_patchtohere(fs, condexit);
    kivK_codeABC(fs, OP_CLOSE, reglevel(fs, bl2.nActive), 0, 0);
    condexit = kivK_jump(fs);
    kivK_patchtohere(fs, exit);
  }
  kivK_patchlist(fs, condexit, repeat_init);
  leaveblock(fs);
}

static void exp1(Lexer *ls) {
  ExprDesc e;
  expr(ls, &e);
  kivK_exp2nextreg(ls->fb, &e);
}

/* Sets the BW of the loop instruction at pc to the distance to dest. */
static void fixforjump(FuncBuilder *fs, int pc, int dest, bool back) {
  Instruction *jmp = &fs->proto->code[pc];
  // Distances count from the instruction after the jump, and backward ones are stored without
  // their sign. With the prepare instruction at 10 and the loop instruction at 20, the way forward
  // is 20 - 11 = 9 and the way back to 11 is 21 - 11 = 10.
  int offset = dest - (pc + 1);
  if (back) offset = -offset;
  if (kiv_unlikely(offset > MAXARG_BW)) kivX_syntaxerror(fs->lexer, "control structure too long");
  SETARG_Bx(*jmp, offset);
}

static void forbody(Lexer *ls, int base, int line, int nvars, bool isgen) {
  BlockScope bl;
  FuncBuilder *fs = ls->fb;
  checknext(ls, TOK_DO);
  int prep = isgen ? kivK_codeABx(fs, OP_TFOR_PREP, base, 0) : kivK_codeABx(fs, OP_FOR_PREP, base, 0);
  // The declared variables get a block separate from the loop state, so leaveblock closes captured
  // ones at the end of each pass and closures of different passes do not share them.
  enterblock(fs, &bl, 0);
  adjustlocalvars(ls, nvars);
  kivK_reserveregs(fs, nvars);
  block(ls);
  leaveblock(fs);
  fixforjump(fs, prep, kivK_getlabel(fs), false);
  if (isgen) {
    kivK_codeABC(fs, OP_TFOR_CALL, base, 0, nvars);
    kivK_fixline(fs, line);
  }
  int endfor = isgen ? kivK_codeABx(fs, OP_TFOR_LOOP, base, 0) : kivK_codeABx(fs, OP_FOR_LOOP, base, 0);
  fixforjump(fs, endfor, prep + 1, true);
  kivK_fixline(fs, line);
}

static void fornum(Lexer *ls, StringObj *varname, int line) {
  FuncBuilder *fs = ls->fb;
  int base = fs->freeReg;
  // Parentheses cannot occur in a name, so the program cannot refer to these variables.
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for state)");
  new_localvar(ls, varname);
  checknext(ls, '=');
  exp1(ls); /* initial value */
  checknext(ls, ',');
  exp1(ls); /* limit */
  if (testnext(ls, ',')) {
    exp1(ls); /* step */
  } else {
    // The default step goes into the same register an explicit one would use, so the state fills
    // base to base + 2 either way.
    kivK_int(fs, fs->freeReg, 1);
    kivK_reserveregs(fs, 1);
  }
  // Activated only after the expressions are compiled, and the named variable later still, in
  // forbody; in "for i = i, 10" the second i is thus an outer one.
  adjustlocalvars(ls, 3);
  forbody(ls, base, line, 1, false);
}

static void forlist(Lexer *ls, StringObj *indexname) {
  FuncBuilder *fs = ls->fb;
  ExprDesc e;
  int nvars = 5; /* generator, state, control, closing value, first name */
  int base = fs->freeReg;
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for state)");
  new_localvarliteral(ls, "(for state)");
  new_localvar(ls, indexname);
  while (testnext(ls, ',')) {
    new_localvar(ls, str_checkname(ls));
    nvars++;
  }
  checknext(ls, TOK_IN);
  int line = ls->lineNumber;
  // The list is cut or padded with nil to four values, so a single call can supply all of the loop
  // state and may leave out the closing value.
  adjust_assign(ls, 4, explist(ls, &e), &e);
  adjustlocalvars(ls, 4);
  marktobeclosed(fs); /* the closing value */
  kivK_checkstack(fs, 3); /* room to call the generator */
  // Removing the four state variables leaves the declared names: "for k, v in" counts 6 and passes
  // 2.
  forbody(ls, base, line, nvars - 4, true);
}

static void forstat(Lexer *ls, int line) {
  FuncBuilder *fs = ls->fb;
  BlockScope bl;
  enterblock(fs, &bl, 1); /* loop and control variables; break leaves it */
  kivX_next(ls);
  StringObj *varname = str_checkname(ls);
  switch (ls->token.id) {
    case '=':
      fornum(ls, varname, line);
      break;
    case ',': case TOK_IN:
      forlist(ls, varname);
      break;
    default:
      kivX_syntaxerror(ls, "'=' or 'in' expected");
  }
  check_match(ls, TOK_END, TOK_FOR, line);
  leaveblock(fs);
}

/* [IF | ELSEIF] cond THEN block */
static void test_then_block(Lexer *ls, int *escapelist) {
  BlockScope bl;
  FuncBuilder *fs = ls->fb;
  ExprDesc v;
  int jf; /* jump over the branch when the condition is false */
  kivX_next(ls);
  expr(ls, &v);
  checknext(ls, TOK_THEN);
  if (ls->token.id == TOK_BREAK) { /* if x then break */
    int line = ls->lineNumber;
    kivK_goiffalse(fs, &v); /* jumps when the condition is true */
    kivX_next(ls);
    enterblock(fs, &bl, 0);
    // The true jumps of the condition themselves become the pending break, so no separate jump
    // instruction is needed.
    newgotoentry(ls, kivS_newliteral(ls->thread, "break"), line, v.trueList);
    while (testnext(ls, ';')) {
    }
    if (block_follow(ls, false)) { /* the break is the whole branch */
      // Nothing is left to patch: a false condition falls through to what follows, and a true one
      // has left the loop, so no escape jump is needed either.
      leaveblock(fs);
      return;
    }
    // A false condition falls through to this point and has to skip the statements that follow the
    // break.
    jf = kivK_jump(fs);
  } else {
    kivK_goiftrue(fs, &v);
    enterblock(fs, &bl, 0);
    jf = v.falseList;
  }
  statlist(ls);
  leaveblock(fs);
  // Without a further branch the code simply runs on. The escape jump must come before jf is
  // patched, so that a false condition lands behind it.
  if (ls->token.id == TOK_ELSE || ls->token.id == TOK_ELSEIF)
    kivK_concat(fs, escapelist, kivK_jump(fs));
  kivK_patchtohere(fs, jf);
}

static void ifstat(Lexer *ls, int line) {
  FuncBuilder *fs = ls->fb;
  int escapelist = JUMP_NONE;
  test_then_block(ls, &escapelist);
  while (ls->token.id == TOK_ELSEIF) test_then_block(ls, &escapelist);
  if (testnext(ls, TOK_ELSE)) block(ls);
  check_match(ls, TOK_END, TOK_IF, line);
  kivK_patchtohere(fs, escapelist);
}

static void localfunc(Lexer *ls) {
  ExprDesc b;
  FuncBuilder *fs = ls->fb;
  int fvar = fs->nActive;
  new_localvar(ls, str_checkname(ls));
  adjustlocalvars(ls, 1); /* the body can refer to itself */
  body(ls, &b, false, ls->lineNumber);
  // Until the closure has been stored the register does not hold the function, so the debug range
  // starts only here.
  localdebuginfo(fs, fvar)->startPc = fs->nCode;
}

static kiv_byte getlocalattribute(Lexer *ls) {
  if (testnext(ls, '<')) {
    const char *attr = getstr(str_checkname(ls));
    checknext(ls, '>');
    if (strcmp(attr, "const") == 0) return VAR_CONST;
    if (strcmp(attr, "close") == 0) return VAR_CLOSE;
    kivK_semerror(ls, kivO_pushfstring(ls->thread, "unknown attribute '%s'", attr));
  }
  return VAR_REGULAR;
}

static void checktoclose(FuncBuilder *fs, int level) {
  if (level != -1) {
    marktobeclosed(fs);
    kivK_codeABC(fs, OP_TBC, reglevel(fs, level), 0, 0);
  }
}

static void localstat(Lexer *ls) {
  FuncBuilder *fs = ls->fb;
  int toclose = -1;
  int vidx;
  int nvars = 0;
  int nexps;
  ExprDesc e;
  do {
    vidx = new_localvar(ls, str_checkname(ls));
    kiv_byte kind = getlocalattribute(ls);
    getlocalvardesc(fs, vidx)->kind = kind;
    if (kind == VAR_CLOSE) {
      if (toclose != -1) kivK_semerror(ls, "multiple to-be-closed variables in local list");
      // The index the variable will have once it is active, counting those before it in the same
      // list.
      toclose = fs->nActive + nvars;
    }
    nvars++;
  } while (testnext(ls, ','));
  if (testnext(ls, '=')) {
    nexps = explist(ls, &e);
  } else {
    e.ek = EK_VOID;
    e.trueList = e.falseList = JUMP_NONE;
    nexps = 0;
  }
  VarDesc *var = getlocalvardesc(fs, vidx); /* the last variable */
  // Only the last variable of the list can become a compile-time constant: in "local a, b <const>
  // = x, 5" a gets a register and b none. When counts differ, the last expression does not belong
  // to the last variable.
  if (nvars == nexps && var->kind == VAR_CONST && kivK_exp2const(fs, &e, &var->constValue)) {
    var->kind = VAR_COMPTIME; /* no register, no debug record */
    adjustlocalvars(ls, nvars - 1);
    // Makes the constant visible to searchvar without going through adjustlocalvars, which would
    // give it a register.
    fs->nActive++;
  } else {
    adjust_assign(ls, nvars, nexps, &e);
    adjustlocalvars(ls, nvars);
  }
  // Comes after activation, because reglevel reads the register adjustlocalvars has just assigned.
  checktoclose(fs, toclose);
}

static bool funcname(Lexer *ls, ExprDesc *v) {
  bool ismethod = false;
  singlevar(ls, v);
  while (ls->token.id == '.') fieldsel(ls, v);
  if (ls->token.id == ':') {
    ismethod = true;
    fieldsel(ls, v);
  }
  return ismethod;
}

static void funcstat(Lexer *ls, int line) {
  ExprDesc v, b;
  kivX_next(ls);
  bool ismethod = funcname(ls, &v);
  body(ls, &b, ismethod, line);
  check_readonly(ls, &v);
  kivK_storevar(ls->fb, &v, &b);
  // The store is emitted after the whole body, so it is put back on the line of the statement.
  kivK_fixline(ls->fb, line);
}

static void exprstat(Lexer *ls) {
  FuncBuilder *fs = ls->fb;
  AssignTarget v;
  suffixedexp(ls, &v.v);
  if (ls->token.id == '=' || ls->token.id == ',') {
    v.prev = nullptr;
    restassign(ls, &v, 1);
  } else {
    check_condition(ls, v.v.ek == EK_CALL, "syntax error");
    SETARG_C(getinstruction(fs, &v.v), 1); /* no results kept */
  }
}

static void retstat(Lexer *ls) {
  FuncBuilder *fs = ls->fb;
  ExprDesc e;
  int nret;
  int first = kivY_nvarstack(fs);
  if (block_follow(ls, true) || ls->token.id == ';') {
    nret = 0;
  } else {
    nret = explist(ls, &e);
    if (hasmultret(e.ek)) {
      kivK_setmultret(fs, &e);
      // The call must be the whole return list and no variable may be waiting to be closed:
      // "return f(x)" qualifies, "return 1, f(x)" does not.
      if (e.ek == EK_CALL && nret == 1 && !fs->curBlock->insideTbc) {
        SET_OPCODE(getinstruction(fs, &e), OP_TAILCALL);
        kiv_assert(GETARG_A(getinstruction(fs, &e)) == kivY_nvarstack(fs));
      }
      nret = KIV_MULTI_RESULTS;
    } else if (nret == 1) {
      // A single value may be returned from the register it is in, such as that of a local,
      // without a copy.
      first = kivK_exp2anyreg(fs, &e);
    } else {
      // Several values have to lie in consecutive registers from first on. explist has placed all
      // but the last.
      kivK_exp2nextreg(fs, &e);
      kiv_assert(nret == fs->freeReg - first);
    }
  }
  kivK_ret(fs, first, nret);
  testnext(ls, ';');
}

static void statement(Lexer *ls) {
  int line = ls->lineNumber;
  enterlevel(ls);
  switch (ls->token.id) {
    case ';':
      kivX_next(ls);
      break;
    case TOK_IF:
      ifstat(ls, line);
      break;
    case TOK_WHILE:
      whilestat(ls, line);
      break;
    case TOK_DO:
      kivX_next(ls);
      block(ls);
      check_match(ls, TOK_END, TOK_DO, line);
      break;
    case TOK_FOR:
      forstat(ls, line);
      break;
    case TOK_REPEAT:
      repeatstat(ls, line);
      break;
    case TOK_FUNCTION:
      funcstat(ls, line);
      break;
    case TOK_LOCAL:
      kivX_next(ls);
      if (testnext(ls, TOK_FUNCTION))
        localfunc(ls);
      else
        localstat(ls);
      break;
    case TOK_DBCOLON:
      kivX_next(ls);
      labelstat(ls, str_checkname(ls), line);
      break;
    case TOK_RETURN:
      kivX_next(ls);
      retstat(ls);
      break;
    case TOK_BREAK:
      breakstat(ls);
      break;
    case TOK_GOTO:
      kivX_next(ls);
      gotostat(ls);
      break;
    default:
      exprstat(ls);
      break;
  }
  kiv_assert(ls->fb->proto->maxStackSize >= ls->fb->freeReg &&
             ls->fb->freeReg >= kivY_nvarstack(ls->fb));
  // No temporary outlives its statement, so everything above the active variables is released.
  ls->fb->freeReg = (kiv_byte)kivY_nvarstack(ls->fb);
  leavelevel(ls);
}

/* ---------------------------------------------------------------------- */
/* Entry                                                                  */

/* The main function: vararg, with "_ENV" as its only upvalue. */
static void mainfunc(Lexer *ls, FuncBuilder *fs) {
  BlockScope bl;
  open_func(ls, fs, &bl);
  setvararg(fs, 0);
  UpvalueDesc *env = allocupvalue(fs);
  // Filled in by hand, because there is no enclosing function from which newupvalue could take it.
  env->inStack = 1;
  env->idx = 0;
  env->kind = VAR_REGULAR;
  env->name = ls->envName;
  kivC_objbarrier(ls->thread, fs->proto, env->name);
  kivX_next(ls); /* first token */
  statlist(ls);
  // statlist also stops at "end", "else" or "until", so a stray one at the top level is caught
  // here.
  check(ls, TOK_EOS);
  close_func(ls);
}

ScriptClosure *kivY_parser(kiv_Thread *L, InputStream *z, CharBuffer *buff, ParseScratch *dyd,
                           const char *name, int firstchar) {
  Lexer lexstate;
  FuncBuilder funcstate;
  ScriptClosure *cl = kivF_newLclosure(L, 1);
  setclLvalue2s(L, L->top.p, cl); /* anchors everything created below */
  kivD_inctop(L);
  // Kept on the stack during the parse, so that what the lexer stores in it stays reachable.
  lexstate.anchors = kivH_new(L);
  sethvalue2s(L, L->top.p, lexstate.anchors);
  kivD_inctop(L);
  funcstate.proto = cl->proto = kivF_newproto(L);
  kivC_objbarrier(L, cl, cl->proto);
  funcstate.proto->source = kivS_new(L, name);
  kivC_objbarrier(L, funcstate.proto, funcstate.proto->source);
  lexstate.buffer = buff;
  lexstate.scratch = dyd;
  // The arrays are kept for reuse; only the counts start again, whatever an earlier parse left in
  // them.
  dyd->activeVars.n = dyd->gotos.n = dyd->labels.n = 0;
  kivX_setinput(L, &lexstate, z, funcstate.proto->source, firstchar);
  mainfunc(&lexstate, &funcstate);
  kiv_assert(!funcstate.parent && funcstate.nUpvals == 1 && !lexstate.fb);
  kiv_assert(dyd->activeVars.n == 0 && dyd->gotos.n == 0 && dyd->labels.n == 0);
  // The closure stays on the stack below it as the result, which also keeps it reachable for the
  // caller.
  L->top.p--; /* the anchor table */
  return cl;
}
