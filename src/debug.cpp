/*
** Debug support: activation records, line lookup, names of values for error
** messages (found by a small symbolic execution of the function's code),
** the runtime error builders and the hook drivers of the interpreter.
*/
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "debug.h"
#include "api.h"
#include "do.h"
#include "func.h"
#include "gc.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"
#include "string.h"
#include "table.h"
#include "tm.h"
#include "vm.h"

static const char *funcnamefromcall(kiv_Thread *L, CallFrame *ci, const char **name);

KIV_INLINE int currentpc(const CallFrame *ci) {
  kiv_assert(isKiv(ci));
  return pcRel(ci->u.l.savedPc, ci_func(ci)->proto);
}

/* ---------------------------------------------------------------------- */
/* Line information                                                       */

/* The nearest anchor at or before pc: its pc in *basepc and its line; or
** the line where the function starts with *basepc = -1. */
static int getbaseline(const FunctionProto *f, int pc, int *basepc) {
  if (f->sizeAbsLineInfo == 0 || pc < f->absLineInfo[0].pc) {
    *basepc = -1;
    return f->lineDefined;
  }
  /* Anchors are at most MAX_DELTA_RUN instructions apart, so the one at this
  ** index is at or before pc; walk forward to the last one at or before pc. */
  int i = (int)((unsigned int)pc / MAX_DELTA_RUN) - 1;
  if (i >= f->sizeAbsLineInfo) i = f->sizeAbsLineInfo - 1;
  while (i > 0 && f->absLineInfo[i].pc > pc) i--; /* defensive, never taken */
  while (i + 1 < f->sizeAbsLineInfo && pc >= f->absLineInfo[i + 1].pc) i++;
  if (i < 0) i = 0;
  *basepc = f->absLineInfo[i].pc;
  return f->absLineInfo[i].line;
}

int kivG_getfuncline(const FunctionProto *f, int pc) {
  if (f->lineInfo == nullptr || f->sizeLineInfo == 0) return -1;
  int basepc;
  int baseline = getbaseline(f, pc, &basepc);
  while (basepc++ < pc) {
    kiv_assert(f->lineInfo[basepc] != ABS_LINE_MARK);
    baseline += f->lineInfo[basepc];
  }
  return baseline;
}

KIV_INLINE int getcurrentline(CallFrame *ci) {
  return kivG_getfuncline(ci_func(ci)->proto, currentpc(ci));
}

/* Whether instructions oldpc and newpc (newpc > oldpc) are on different
** lines, without decoding from an anchor when they are close. */
static int changedline(const FunctionProto *p, int oldpc, int newpc) {
  if (p->lineInfo == nullptr || p->sizeLineInfo == 0) return 0;
  if (newpc - oldpc < MAX_DELTA_RUN / 2) {
    int delta = 0;
    int pc = oldpc;
    for (;;) {
      int lineinfo = p->lineInfo[++pc];
      if (lineinfo == ABS_LINE_MARK) break; /* an anchor: compare full lines */
      delta += lineinfo;
      if (pc == newpc) return delta != 0;
    }
  }
  return kivG_getfuncline(p, oldpc) != kivG_getfuncline(p, newpc);
}

/* ---------------------------------------------------------------------- */
/* Hooks                                                                  */

static void settraps(CallFrame *ci) {
  for (; ci != nullptr; ci = ci->previous)
    if (isKiv(ci)) ci->u.l.trap = 1;
}

/* ---------------------------------------------------------------------- */
/* Instruction budget and deadline                                        */
/*
** Both ride on the hook trap.  While either is set every thread of the
** state carries MASK_LIMITS in its hook mask, so the interpreter calls
** kivG_traceexec before each instruction (beside any debug hook), and that
** counts the instruction off a period kept in the GlobalState: all threads
** draw on one budget.  When a period runs out, checklimits adds it to the
** instructions used, reads the clock when there is a deadline, and starts
** the next period.  A limit that ran out raises its error at that check and
** again at every later one (the periods then last no instruction) until the
** host sets that limit again, so a script that catches the error cannot go
** on.  With no budget and no deadline none of this runs; a thread still
** carrying the bit after they were removed drops it at its next check.
**
** Library loops that run no instructions (moving elements through
** metamethods written in C, a pattern match that backtracks) count their
** own steps and call kiv_checklimits every so many of them; that charges
** the steps to the budget as instructions (kivG_chargelimits) and checks
** both limits the same way, so the same error stops them.
*/

/* Instructions between two readings of the clock while a deadline is set:
** a reading costs about as much as a few dozen trapped instructions, so
** this keeps it near one percent while the deadline is seen within some
** microseconds of script code (a long library call delays it further). */
constexpr int32_t CLOCK_PERIOD = 256;

/* Nanoseconds of a clock that does not jump when the system's time is set,
** where the system has one; else of the calendar clock of standard C.  (The
** C++ library's clocks would tie this library to its runtime, which nothing
** else here needs.) */
static int64_t clocknow() {
  struct timespec ts;
#if defined(CLOCK_MONOTONIC)
  clock_gettime(CLOCK_MONOTONIC, &ts);
#else
  timespec_get(&ts, TIME_UTC);
#endif
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

constexpr kiv_byte limitbit(int what) { return (kiv_byte)(1 << what); }

/* Starts a period of instructions that run before the next check. */
static void newperiod(StateLimits *lim) {
  kiv_Integer n = INT32_MAX;
  if (lim->exceeded)
    n = 0; /* check at every instruction */
  else {
    if (lim->instrLimit != 0 && lim->instrLimit - lim->instrUsed < n)
      n = lim->instrLimit - lim->instrUsed;
    if (lim->timeLimit != 0 && n > CLOCK_PERIOD) n = CLOCK_PERIOD;
  }
  lim->period = lim->countdown = (int32_t)n;
}

/* Instructions run since the budget or deadline was set. */
static kiv_Integer instrused(const StateLimits *lim) {
  return lim->instrUsed + (lim->active ? lim->period - lim->countdown : 0);
}

/* Gives every thread of the state the limits bit and traps its script
** frames.  A thread made later copies the bit from its creator. */
static void trapthreads(GlobalState *g) {
  for (GCHeader *o = g->allGc; o != nullptr; o = o->gcNext) {
    if (o->tag != TAG_THREAD) continue;
    kiv_Thread *th = gco2th(o);
    th->hookMask = th->hookMask | MASK_LIMITS;
    settraps(th->frame);
  }
}

/* After the instructions used grew: marks a limit that ran out (the
** budget first; the clock is read only when there is a deadline) and
** starts the next period.  Returns the message of the spent limit, or null
** while both last. */
static const char *spentlimit(StateLimits *lim) {
  if (!lim->exceeded) {
    if (lim->instrLimit != 0 && lim->instrUsed >= lim->instrLimit)
      lim->exceeded |= limitbit(KIV_LIMIT_INSTRUCTIONS);
    else if (lim->timeLimit != 0 && clocknow() >= lim->deadline)
      lim->exceeded |= limitbit(KIV_LIMIT_TIME);
  }
  newperiod(lim);
  if (!lim->exceeded) return nullptr;
  return (lim->exceeded & limitbit(KIV_LIMIT_INSTRUCTIONS)) ? "instruction limit exceeded"
                                                             : "time limit exceeded";
}

/* The period ran out before the instruction at pc of the running script
** frame: counts it, checks both limits and raises when one ran out. */
static void checklimits(kiv_Thread *L, const Instruction *pc) {
  StateLimits *lim = &G(L)->limits;
  if (!lim->active) { /* removed: this thread stops counting */
    L->hookMask = L->hookMask & ~MASK_LIMITS;
    lim->period = lim->countdown = 0;
    return;
  }
  lim->instrUsed += lim->period;
  const char *spent = spentlimit(lim);
  if (kiv_likely(spent == nullptr)) {
    lim->countdown--; /* this instruction opens the new period */
    return;
  }
  CallFrame *ci = L->frame;
  ci->u.l.savedPc = pc + 1; /* the error names this instruction's line */
  if (!isIT(*pc)) L->top.p = ci->top.p; /* top is not live */
  kivG_runerror(L, "%s", spent);
}

void kivG_chargelimits(kiv_Thread *L, kiv_Integer work) {
  StateLimits *lim = &G(L)->limits;
  lim->instrUsed = instrused(lim); /* close the running period */
  if (work > 0) /* (saturating: what was used only grows) */
    lim->instrUsed = (work < KIV_MAXINTEGER - lim->instrUsed) ? lim->instrUsed + work
                                                              : KIV_MAXINTEGER;
  /* work that goes past the budget spends it: the count stops there, as
  ** the interpreter's does */
  if (lim->instrLimit != 0 && lim->instrUsed > lim->instrLimit) lim->instrUsed = lim->instrLimit;
  const char *spent = spentlimit(lim);
  if (kiv_likely(spent == nullptr)) return;
  /* The caller is a C function (a library loop): the position is that of
  ** the script that called it, as kivL_error gives it. */
  CallFrame *ci = L->frame;
  if (!isKiv(ci)) ci = ci->previous;
  kivD_checkstack(L, 2); /* the loop may have used every slot it asked for */
  kivC_checkGC(L);
  if (ci != nullptr && isKiv(ci))
    kivG_addinfo(L, spent, ci_func(ci)->proto->source, getcurrentline(ci));
  else
    kivO_pushfstring(L, "%s", spent);
  kivG_errormsg(L);
}

kiv_Integer kivG_setlimit(kiv_Thread *L, int what, kiv_Integer limit) {
  GlobalState *g = G(L);
  StateLimits *lim = &g->limits;
  kiv_Integer old;
  lim->instrUsed = instrused(lim); /* close the running period */
  if (what == KIV_LIMIT_INSTRUCTIONS) {
    old = lim->instrLimit;
    lim->instrLimit = limit;
    lim->instrUsed = 0;
  } else {
    old = lim->timeLimit;
    lim->timeLimit = limit;
    lim->timeStart = clocknow();
    constexpr kiv_Integer maxms = INT64_MAX / 1000000 / 2; /* no overflow below */
    lim->deadline = lim->timeStart + ((limit < maxms) ? limit : maxms) * 1000000;
  }
  lim->exceeded &= (kiv_byte)~limitbit(what); /* counting anew */
  bool wasactive = lim->active;
  lim->active = (lim->instrLimit != 0 || lim->timeLimit != 0);
  if (lim->active) {
    if (!wasactive) trapthreads(g);
    newperiod(lim);
  } else {
    lim->period = lim->countdown = 0; /* threads drop the bit at their next check */
  }
  return old;
}

kiv_Integer kivG_getlimit(kiv_Thread *L, int what, kiv_Integer *used) {
  const StateLimits *lim = &G(L)->limits;
  if (what == KIV_LIMIT_INSTRUCTIONS) {
    *used = instrused(lim);
    return lim->instrLimit;
  }
  *used = (lim->timeLimit == 0) ? 0 : (clocknow() - lim->timeStart) / 1000000;
  return lim->timeLimit;
}

extern "C" {

void kiv_sethook(kiv_Thread *L, kiv_HookFn func, int mask, int count) {
  if (func == nullptr || mask == 0) { /* turning hooks off */
    mask = 0;
    func = nullptr;
  }
  L->hook = func;
  L->baseHookCount = count;
  L->hookCount = count;
  mask = (kiv_byte)(mask & ~MASK_LIMITS) | (L->hookMask & MASK_LIMITS); /* limits stay */
  L->hookMask = mask;
  if (mask) settraps(L->frame); /* running functions notice at once */
}

kiv_HookFn kiv_gethook(kiv_Thread *L) { return L->hook; }

int kiv_gethookmask(kiv_Thread *L) { return L->hookMask & ~MASK_LIMITS; }

int kiv_gethookcount(kiv_Thread *L) { return L->baseHookCount; }

}  // extern "C"

int kivG_tracecall(kiv_Thread *L) {
  CallFrame *ci = L->frame;
  FunctionProto *p = ci_func(ci)->proto;
  ci->u.l.trap = 1;
  if (ci->u.l.savedPc == p->code) { /* first instruction: a fresh call */
    if (p->isVararg) return 0; /* OP_VARARG_PREP runs the call hook */
    if (!(ci->callStatus & CF_HOOK_YIELD)) kivD_hookcall(L, ci);
  }
  return 1;
}

int kivG_traceexec(kiv_Thread *L, const Instruction *pc) {
  CallFrame *ci = L->frame;
  int mask = L->hookMask;
  const FunctionProto *p = ci_func(ci)->proto;
  if (mask & MASK_LIMITS) { /* count the instruction; the debug hooks follow */
    if (kiv_unlikely(--G(L)->limits.countdown < 0)) {
      checklimits(L, pc); /* may raise */
      mask = L->hookMask; /* the limits may be gone */
    }
    if ((mask & MASK_LIMITS) && !(mask & (KIV_MASK_LINE | KIV_MASK_COUNT))) return 1;
  }
  if (!(mask & (KIV_MASK_LINE | KIV_MASK_COUNT))) { /* only call/return hooks */
    ci->u.l.trap = 0;
    return 0;
  }
  pc++;
  ci->u.l.savedPc = pc;
  int counthook = ((mask & KIV_MASK_COUNT) && --L->hookCount == 0);
  if (counthook)
    L->hookCount = L->baseHookCount;
  else if (!(mask & KIV_MASK_LINE))
    return 1;
  if (ci->callStatus & CF_HOOK_YIELD) { /* the hook yielded here before */
    ci->callStatus &= (uint16_t)~CF_HOOK_YIELD;
    return 1;
  }
  if (!isIT(*(ci->u.l.savedPc - 1))) L->top.p = ci->top.p; /* top is not live */
  if (counthook) kivD_hook(L, KIV_HOOK_COUNT, -1, 0, 0);
  if (mask & KIV_MASK_LINE) {
    int oldpc = (L->oldPc < p->sizeCode) ? L->oldPc : 0; /* oldPc may be stale */
    int npci = pcRel(pc, p);
    if (npci <= oldpc || changedline(p, oldpc, npci)) {
      int newline = kivG_getfuncline(p, npci);
      kivD_hook(L, KIV_HOOK_LINE, newline, 0, 0);
    }
    L->oldPc = npci;
  }
  if (L->status == KIV_STATUS_YIELD) { /* the hook yielded */
    if (counthook) L->hookCount = 1; /* the count hook fires again on resume */
    ci->callStatus |= CF_HOOK_YIELD;
    kivD_throw(L, KIV_STATUS_YIELD);
  }
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Activation records and locals                                          */

extern "C" int kiv_getstack(kiv_Thread *L, int level, kiv_DebugInfo *ar) {
  if (level < 0) return 0;
  CallFrame *ci;
  for (ci = L->frame; level > 0 && ci != &L->baseFrame; ci = ci->previous) level--;
  if (level == 0 && ci != &L->baseFrame) {
    ar->frame = ci;
    return 1;
  }
  return 0;
}

static const char *upvalname(const FunctionProto *p, int uv) {
  if (uv >= p->sizeUpvalues) return "?";
  StringObj *s = p->upvalues[uv].name;
  return (s == nullptr) ? "?" : getstr(s);
}

static const char *findvararg(CallFrame *ci, int n, StkId *pos) {
  if (clLvalue(s2v(ci->func.p))->proto->isVararg) {
    int nextra = ci->u.l.nExtraArgs;
    if (n >= -nextra) { /* the extra arguments lie below the function */
      if (pos) *pos = ci->func.p - nextra - (n + 1);
      return "(vararg)";
    }
  }
  return nullptr;
}

const char *kivG_findlocal(kiv_Thread *L, CallFrame *ci, int n, StkId *pos) {
  StkId base = ci->func.p + 1;
  const char *name = nullptr;
  if (isKiv(ci)) {
    if (n < 0) return findvararg(ci, n, pos);
    name = kivF_getlocalname(ci_func(ci)->proto, n, currentpc(ci));
  }
  if (name == nullptr) { /* no named local: maybe a live temporary */
    StkId limit = (ci == L->frame) ? L->top.p : ci->next->func.p;
    if (n > 0 && limit - base >= n)
      name = isKiv(ci) ? "(temporary)" : "(C temporary)";
    else
      return nullptr;
  }
  if (pos) *pos = base + (n - 1);
  return name;
}

extern "C" {

const char *kiv_getlocal(kiv_Thread *L, const kiv_DebugInfo *ar, int n) {
  if (ar == nullptr) { /* parameter names of the function on top */
    if (!ttisLclosure(s2v(L->top.p - 1))) return nullptr;
    return kivF_getlocalname(clLvalue(s2v(L->top.p - 1))->proto, n, 0);
  }
  StkId pos = nullptr;
  const char *name = kivG_findlocal(L, ar->frame, n, &pos);
  if (name) {
    setobjs2s(L, L->top.p, pos);
    api_incr_top(L);
  }
  return name;
}

const char *kiv_setlocal(kiv_Thread *L, const kiv_DebugInfo *ar, int n) {
  api_checknelems(L, 1);
  StkId pos = nullptr;
  const char *name = kivG_findlocal(L, ar->frame, n, &pos);
  if (name) {
    setobjs2s(L, pos, L->top.p - 1);
    L->top.p--;
  }
  return name;
}

}  // extern "C"

/* ---------------------------------------------------------------------- */
/* kiv_getinfo                                                            */

static void funcinfo(kiv_DebugInfo *ar, const TaggedValue *func) {
  if (!ttisLclosure(func)) {
    ar->source = "=[C]";
    ar->srclen = 4;
    ar->linedefined = -1;
    ar->lastlinedefined = -1;
    ar->what = "C";
  } else {
    const FunctionProto *p = clLvalue(func)->proto;
    if (p->source) {
      ar->source = getstr(p->source);
      ar->srclen = tsslen(p->source);
    } else {
      ar->source = "=?";
      ar->srclen = 2;
    }
    ar->linedefined = p->lineDefined;
    ar->lastlinedefined = p->lastLineDefined;
    ar->what = (ar->linedefined == 0) ? "main" : "Kiv";
  }
  kivO_chunkid(ar->short_src, ar->source, ar->srclen);
}

static int nextline(const FunctionProto *p, int currentline, int pc) {
  if (p->lineInfo[pc] != ABS_LINE_MARK) return currentline + p->lineInfo[pc];
  return kivG_getfuncline(p, pc);
}

/* Pushes the table of the lines that hold code (nil for C functions). */
static void collectvalidlines(kiv_Thread *L, const TaggedValue *f) {
  if (!ttisLclosure(f)) {
    setnilvalue(s2v(L->top.p));
    api_incr_top(L);
    return;
  }
  const FunctionProto *p = clLvalue(f)->proto;
  TableObj *t = kivH_new(L);
  sethvalue2s(L, L->top.p, t);
  api_incr_top(L);
  if (p->lineInfo == nullptr || p->sizeLineInfo == 0) return; /* stripped */
  TaggedValue v;
  setbtvalue(&v);
  int currentline = p->lineDefined;
  int i = 0;
  if (p->isVararg) { /* instruction 0 (OP_VARARG_PREP) is not a line of its own */
    currentline = nextline(p, currentline, 0);
    i = 1;
  }
  for (; i < p->sizeLineInfo; i++) {
    currentline = nextline(p, currentline, i);
    kivH_setint(L, t, currentline, &v);
  }
}

static const char *getfuncname(kiv_Thread *L, CallFrame *ci, const char **name) {
  if (ci != nullptr && !(ci->callStatus & CF_TAIL)) return funcnamefromcall(L, ci->previous, name);
  return nullptr; /* no way to know */
}

static int auxgetinfo(kiv_Thread *L, const char *what, kiv_DebugInfo *ar, const TaggedValue *f,
                      CallFrame *ci) {
  int status = 1;
  for (; *what; what++) {
    switch (*what) {
      case 'S':
        funcinfo(ar, f);
        break;
      case 'l':
        ar->currentline = (ci != nullptr && isKiv(ci)) ? getcurrentline(ci) : -1;
        break;
      case 'u':
        if (ttisLclosure(f)) {
          const ScriptClosure *cl = clLvalue(f);
          ar->nups = cl->nUpvalues;
          ar->isvararg = (char)cl->proto->isVararg;
          ar->nparams = cl->proto->numParams;
        } else {
          ar->nups = ttisCclosure(f) ? clCvalue(f)->nUpvalues : 0;
          ar->isvararg = 1;
          ar->nparams = 0;
        }
        break;
      case 't':
        ar->istailcall = (ci != nullptr) ? (char)(ci->callStatus & CF_TAIL) : 0;
        break;
      case 'n':
        ar->namewhat = getfuncname(L, ci, &ar->name);
        if (ar->namewhat == nullptr) {
          ar->namewhat = "";
          ar->name = nullptr;
        }
        break;
      case 'r':
        if (ci == nullptr || !(ci->callStatus & CF_TRANSFER)) {
          ar->ftransfer = ar->ntransfer = 0;
        } else {
          ar->ftransfer = ci->u2.transferInfo.transferFirst;
          ar->ntransfer = ci->u2.transferInfo.transferCount;
        }
        break;
      case 'L':
      case 'f': /* served by kiv_getinfo */
        break;
      default:
        status = 0; /* invalid option */
        break;
    }
  }
  return status;
}

extern "C" int kiv_getinfo(kiv_Thread *L, const char *what, kiv_DebugInfo *ar) {
  CallFrame *ci;
  StkId funcslot;
  bool fromtop = (*what == '>');
  if (fromtop) { /* the function on top of the stack; it is removed below */
    api_check(L, ttisfunction(s2v(L->top.p - 1)), "function expected");
    ci = nullptr;
    funcslot = L->top.p - 1;
    what++;
  } else {
    ci = ar->frame;
    funcslot = ci->func.p;
  }
  /* The function stays on the stack while the table of lines is built. */
  ptrdiff_t fofs = savestack(L, funcslot);
  TaggedValue func;
  setobj(L, &func, s2v(funcslot));
  int status = auxgetinfo(L, what, ar, &func, ci);
  if (strchr(what, 'f')) {
    setobj2s(L, L->top.p, &func);
    api_incr_top(L);
  }
  if (strchr(what, 'L')) collectvalidlines(L, &func);
  if (fromtop) { /* remove the function, keeping what was pushed above it */
    StkId p = restorestack(L, fofs);
    for (; p + 1 < L->top.p; p++) setobjs2s(L, p, p + 1);
    L->top.p--;
  }
  return status;
}

/* ---------------------------------------------------------------------- */
/* Names of values, by symbolic execution                                 */

/* A setting instruction before jmptarget may have been skipped. */
KIV_INLINE int filterpc(int pc, int jmptarget) { return (pc < jmptarget) ? -1 : pc; }

/* The last instruction before lastpc that set register reg, or -1. */
static int findsetreg(const FunctionProto *p, int lastpc, int reg) {
  int setreg = -1;
  int jmptarget = 0;
  if (testMMMode(GET_OPCODE(p->code[lastpc]))) lastpc--; /* the fallback's instruction */
  for (int pc = 0; pc < lastpc; pc++) {
    Instruction i = p->code[pc];
    OpCode op = GET_OPCODE(i);
    int a = GETARG_A(i);
    int change;
    switch (op) {
      case OP_LOAD_NIL:
        change = (a <= reg && reg <= a + GETARG_B(i));
        break;
      case OP_TFOR_CALL:
        change = (reg >= a + 2);
        break;
      case OP_CALL:
      case OP_TAILCALL:
        change = (reg >= a);
        break;
      case OP_JMP: {
        int dest = pc + 1 + GETARG_sJ(i);
        if (dest <= lastpc && dest > jmptarget) jmptarget = dest;
        change = 0;
        break;
      }
      default:
        change = (testAMode(op) && reg == a);
        break;
    }
    if (change) setreg = filterpc(pc, jmptarget);
  }
  return setreg;
}

static const char *kname(const FunctionProto *p, int index, const char **name) {
  if (index < p->sizeConstants && ttisstring(&p->constants[index])) {
    *name = getstr(tsvalue(&p->constants[index]));
    return "constant";
  }
  *name = "?";
  return nullptr;
}

static const char *basicgetobjname(const FunctionProto *p, int *ppc, int reg, const char **name) {
  int pc = *ppc;
  *name = kivF_getlocalname(p, reg + 1, pc);
  if (*name) return "local";
  *ppc = pc = findsetreg(p, pc, reg);
  if (pc != -1) {
    Instruction i = p->code[pc];
    switch (GET_OPCODE(i)) {
      case OP_MOVE: {
        int b = GETARG_B(i);
        if (b < GETARG_A(i)) return basicgetobjname(p, ppc, b, name);
        break;
      }
      case OP_GET_UPVAL:
        *name = upvalname(p, GETARG_B(i));
        return "upvalue";
      case OP_LOAD_CONST:
        return kname(p, GETARG_Bx(i), name);
      case OP_LOAD_CONST_X:
        return kname(p, GETARG_Ax(p->code[pc + 1]), name);
      default:
        break;
    }
  }
  return nullptr;
}

/* Name of the key in register c when it holds a constant string, else "?". */
static void rname(const FunctionProto *p, int pc, int c, const char **name) {
  const char *what = basicgetobjname(p, &pc, c, name);
  if (!(what && *what == 'c')) *name = "?";
}

static void rkname(const FunctionProto *p, int pc, Instruction i, const char **name) {
  int c = GETARG_C(i);
  if (GETARG_k(i))
    kname(p, c, name);
  else
    rname(p, pc, c, name);
}

/* "global" when the indexed table is the variable _ENV, else "field". */
static const char *isEnv(const FunctionProto *p, int pc, Instruction i, bool isup) {
  int t = GETARG_B(i);
  const char *name;
  if (isup) {
    name = upvalname(p, t);
  } else {
    const char *what = basicgetobjname(p, &pc, t, &name);
    if (what == nullptr || (strcmp(what, "local") != 0 && strcmp(what, "upvalue") != 0))
      name = nullptr;
  }
  return (name && strcmp(name, "_ENV") == 0) ? "global" : "field";
}

static const char *getobjname(const FunctionProto *p, int lastpc, int reg, const char **name) {
  const char *kind = basicgetobjname(p, &lastpc, reg, name);
  if (kind != nullptr) return kind;
  if (lastpc != -1) {
    Instruction i = p->code[lastpc];
    switch (GET_OPCODE(i)) {
      case OP_GET_TABUP:
        kname(p, GETARG_C(i), name);
        return isEnv(p, lastpc, i, true);
      case OP_GET_TABLE:
        rname(p, lastpc, GETARG_C(i), name);
        return isEnv(p, lastpc, i, false);
      case OP_GET_INT:
        *name = "integer index";
        return "field";
      case OP_GET_FIELD:
        kname(p, GETARG_C(i), name);
        return isEnv(p, lastpc, i, false);
      case OP_SELF:
        rkname(p, lastpc, i, name);
        return "method";
      default:
        break;
    }
  }
  return nullptr;
}

/* Name of the function called by instruction pc of p. */
static const char *funcnamefromcode(kiv_Thread *L, const FunctionProto *p, int pc,
                                    const char **name) {
  TMS tm;
  Instruction i = p->code[pc];
  switch (GET_OPCODE(i)) {
    case OP_CALL:
    case OP_TAILCALL:
      return getobjname(p, pc, GETARG_A(i), name);
    case OP_TFOR_CALL:
      *name = "for iterator";
      return "for iterator";
    case OP_SELF:
    case OP_GET_TABUP:
    case OP_GET_TABLE:
    case OP_GET_INT:
    case OP_GET_FIELD:
      tm = EV_INDEX;
      break;
    case OP_SET_TABUP:
    case OP_SET_TABLE:
    case OP_SET_INT:
    case OP_SET_FIELD:
      tm = EV_NEWINDEX;
      break;
    case OP_MM_BIN:
    case OP_MM_BIN_IMM:
    case OP_MM_BIN_K:
      tm = (TMS)GETARG_C(i);
      if (tm < 0 || tm >= EV_N) return nullptr;
      break;
    case OP_UNM: tm = EV_UNM; break;
    case OP_BNOT: tm = EV_BNOT; break;
    case OP_LEN: tm = EV_LEN; break;
    case OP_CONCAT: tm = EV_CONCAT; break;
    case OP_EQ: tm = EV_EQ; break;
    case OP_LT:
    case OP_LT_IMM:
    case OP_GT_IMM:
      tm = EV_LT;
      break;
    case OP_LE:
    case OP_LE_IMM:
    case OP_GE_IMM:
      tm = EV_LE;
      break;
    case OP_CLOSE:
    case OP_RETURN:
      tm = EV_CLOSE;
      break;
    default:
      return nullptr;
  }
  *name = getstr(G(L)->eventNames[tm]) + 2; /* without the "__" */
  return "metamethod";
}

/* Name of the function that frame ci is calling. */
static const char *funcnamefromcall(kiv_Thread *L, CallFrame *ci, const char **name) {
  if (ci->callStatus & CF_HOOKED) {
    *name = "?";
    return "hook";
  }
  if (ci->callStatus & CF_FINALIZER) {
    *name = "__gc";
    return "metamethod";
  }
  if (isKiv(ci)) return funcnamefromcode(L, ci_func(ci)->proto, currentpc(ci), name);
  return nullptr;
}

/* ---------------------------------------------------------------------- */
/* Error builders                                                         */

/* Is o the value of one of the running closure's upvalues? */
static const char *getupvalname(CallFrame *ci, const TaggedValue *o, const char **name) {
  ScriptClosure *c = ci_func(ci);
  for (int i = 0; i < c->nUpvalues; i++) {
    UpvalueCell *uv = c->upvals[i];
    if (uv != nullptr && uv->valuePtr.p == o) {
      *name = upvalname(c->proto, i);
      return "upvalue";
    }
  }
  return nullptr;
}

/* Register of frame ci holding o, or -1. */
static int instack(CallFrame *ci, const TaggedValue *o) {
  uintptr_t base = (uintptr_t)(ci->func.p + 1);
  uintptr_t top = (uintptr_t)ci->top.p;
  uintptr_t v = (uintptr_t)o;
  if (v < base || v >= top || (v - base) % sizeof(StackSlot) != 0) return -1;
  return (int)((v - base) / sizeof(StackSlot));
}

static const char *formatvarinfo(kiv_Thread *L, const char *kind, const char *name) {
  if (kind == nullptr) return "";
  return kivO_pushfstring(L, " (%s '%s')", kind, name);
}

/* " (kind 'name')" for a value being operated on, or "". */
static const char *varinfo(kiv_Thread *L, const TaggedValue *o) {
  CallFrame *ci = L->frame;
  const char *name = nullptr;
  const char *kind = nullptr;
  if (isKiv(ci)) {
    kind = getupvalname(ci, o, &name);
    if (kind == nullptr) {
      int reg = instack(ci, o);
      if (reg >= 0) kind = getobjname(ci_func(ci)->proto, currentpc(ci), reg, &name);
    }
  }
  return formatvarinfo(L, kind, name);
}

[[noreturn]] static void typeerror(kiv_Thread *L, const TaggedValue *o, const char *op,
                                   const char *extra) {
  const char *t = kivT_objtypename(L, o);
  kivG_runerror(L, "attempt to %s a %s value%s", op, t, extra);
}

void kivG_typeerror(kiv_Thread *L, const TaggedValue *o, const char *op) {
  typeerror(L, o, op, varinfo(L, o));
}

void kivG_callerror(kiv_Thread *L, const TaggedValue *o) {
  CallFrame *ci = L->frame;
  const char *name = nullptr;
  const char *kind = funcnamefromcall(L, ci, &name);
  const char *extra = (kind != nullptr) ? formatvarinfo(L, kind, name) : varinfo(L, o);
  typeerror(L, o, "call", extra);
}

void kivG_forerror(kiv_Thread *L, const TaggedValue *o, const char *what) {
  kivG_runerror(L, "bad 'for' %s (number expected, got %s)", what, kivT_objtypename(L, o));
}

void kivG_concaterror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2) {
  if (ttisstring(p1) || cvt2str(p1)) p1 = p2;
  kivG_typeerror(L, p1, "concatenate");
}

void kivG_opinterror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2, const char *msg) {
  if (!ttisnumber(p1)) p2 = p1; /* the first operand is the wrong one */
  kivG_typeerror(L, p2, msg);
}

void kivG_tointerror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2) {
  kiv_Integer temp;
  if (!kivV_tointegerns(p1, &temp, F2I_EXACT)) p2 = p1;
  kivG_runerror(L, "number%s has no integer representation", varinfo(L, p2));
}

void kivG_ordererror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2) {
  const char *t1 = kivT_objtypename(L, p1);
  const char *t2 = kivT_objtypename(L, p2);
  if (strcmp(t1, t2) == 0)
    kivG_runerror(L, "attempt to compare two %s values", t1);
  else
    kivG_runerror(L, "attempt to compare %s with %s", t1, t2);
}

const char *kivG_addinfo(kiv_Thread *L, const char *msg, StringObj *src, int line) {
  char buff[KIV_IDSIZE];
  if (src)
    kivO_chunkid(buff, getstr(src), tsslen(src));
  else {
    buff[0] = '?';
    buff[1] = '\0';
  }
  return kivO_pushfstring(L, "%s:%d: %s", buff, line, msg);
}

void kivG_errormsg(kiv_Thread *L) {
  if (L->errFunc != 0) { /* a message handler is set */
    StkId errfunc = restorestack(L, L->errFunc);
    setobjs2s(L, L->top.p, L->top.p - 1); /* the error object moves up */
    setobjs2s(L, L->top.p - 1, errfunc);  /* the handler goes below it */
    L->top.p++;                           /* uses a reserved slot */
    kivD_callnoyield(L, L->top.p - 2, 1);
  }
  kivD_throw(L, KIV_STATUS_ERRRUN);
}

void kivG_runerror(kiv_Thread *L, const char *fmt, ...) {
  CallFrame *ci = L->frame;
  kivC_checkGC(L); /* the message needs memory */
  va_list argp;
  va_start(argp, fmt);
  const char *msg = kivO_pushvfstring(L, fmt, argp);
  va_end(argp);
  if (isKiv(ci)) { /* a script frame: add the position */
    kivG_addinfo(L, msg, ci_func(ci)->proto->source, getcurrentline(ci));
    setobjs2s(L, L->top.p - 2, L->top.p - 1); /* keep only the full message */
    L->top.p--;
  }
  kivG_errormsg(L);
}
