/*
** Closures, upvalue cells, to-be-closed variables and prototypes.
**
** Open upvalue cells point into their thread's stack and are kept in a
** list ordered by slot, highest first, so that every closure capturing the
** same live local shares one cell.  To-be-closed slots form a chain through
** the tbcDelta field of their stack slots, newest first.
*/
#include "func.h"
#include "debug.h"
#include "do.h"
#include "gc.h"
#include "mem.h"
#include "object.h"
#include "state.h"
#include "string.h"
#include "tm.h"

NativeClosure *kivF_newCclosure(kiv_Thread *L, int nupvals) {
  GCHeader *o = kivC_newobj(L, TAG_NATIVE_CLOSURE, sizeCclosure(nupvals));
  NativeClosure *c = gco2ccl(o);
  c->nUpvalues = (kiv_byte)nupvals;
  return c;
}

ScriptClosure *kivF_newLclosure(kiv_Thread *L, int nupvals) {
  GCHeader *o = kivC_newobj(L, TAG_SCRIPT_CLOSURE, sizeLclosure(nupvals));
  ScriptClosure *c = gco2lcl(o);
  c->proto = nullptr;
  c->nUpvalues = (kiv_byte)nupvals;
  while (nupvals--) c->upvals[nupvals] = nullptr;
  return c;
}

void kivF_initupvals(kiv_Thread *L, ScriptClosure *cl) {
  for (int i = 0; i < cl->nUpvalues; i++) {
    GCHeader *o = kivC_newobj(L, TAG_UPVAL, sizeof(UpvalueCell));
    UpvalueCell *uv = gco2upv(o);
    uv->valuePtr.p = &uv->u.closedValue; /* born closed */
    setnilvalue(uv->valuePtr.p);
    cl->upvals[i] = uv;
    kivC_objbarrier(L, cl, uv);
  }
}

/* Creates an open cell for slot level and links it at *prev. */
static UpvalueCell *newupval(kiv_Thread *L, StkId level, UpvalueCell **prev) {
  GCHeader *o = kivC_newobj(L, TAG_UPVAL, sizeof(UpvalueCell));
  UpvalueCell *uv = gco2upv(o);
  UpvalueCell *next = *prev;
  uv->valuePtr.p = s2v(level);
  uv->u.open.openNext = next;
  uv->u.open.openPrev = prev;
  if (next) next->u.open.openPrev = &uv->u.open.openNext;
  *prev = uv;
  if (L->nextWithUpvals == L) { /* not yet in the list of threads with upvalues */
    L->nextWithUpvals = G(L)->threadsWithUpvals;
    G(L)->threadsWithUpvals = L;
  }
  return uv;
}

UpvalueCell *kivF_findupval(kiv_Thread *L, StkId level) {
  UpvalueCell **pp = &L->openUpvals;
  UpvalueCell *p;
  while ((p = *pp) != nullptr && uplevel(p) >= level) {
    kiv_assert(upisopen(p));
    if (uplevel(p) == level) return p; /* shared */
    pp = &p->u.open.openNext;
  }
  return newupval(L, level, pp);
}

void kivF_unlinkupval(UpvalueCell *uv) {
  kiv_assert(upisopen(uv));
  *uv->u.open.openPrev = uv->u.open.openNext;
  if (uv->u.open.openNext) uv->u.open.openNext->u.open.openPrev = uv->u.open.openPrev;
}

void kivF_closeupval(kiv_Thread *L, StkId level) {
  UpvalueCell *uv;
  while ((uv = L->openUpvals) != nullptr && uplevel(uv) >= level) {
    TaggedValue *slot = &uv->u.closedValue;
    kivF_unlinkupval(uv);
    setobj(L, slot, uv->valuePtr.p);
    uv->valuePtr.p = slot;
    if (!iswhite(obj2gco(uv))) { /* neither white nor gray: a closed cell is black */
      nw2black(obj2gco(uv));
      kivC_barrier(L, uv, slot);
    }
  }
}

/* ---------------------------------------------------------------------- */
/* To-be-closed variables                                                 */

/* Calls the close method f with the variable's value obj and the error
** argument err (both pushed above the top). */
static void callclosemethod(kiv_Thread *L, const TaggedValue *f, const TaggedValue *obj,
                            const TaggedValue *err, int yy) {
  StkId top = L->top.p;
  setobj2s(L, top, f);
  setobj2s(L, top + 1, obj);
  setobj2s(L, top + 2, err);
  L->top.p = top + 3;
  if (yy)
    kivD_call(L, top, 0);
  else
    kivD_callnoyield(L, top, 0);
}

/* Raises the error for a value without "__close" in slot level. */
static void checkclosemth(kiv_Thread *L, StkId level) {
  const TaggedValue *tm = kivT_gettmbyobj(L, s2v(level), EV_CLOSE);
  if (ttisnil(tm)) {
    int idx = (int)(level - L->frame->func.p);
    const char *vname = kivG_findlocal(L, L->frame, idx, nullptr);
    if (vname == nullptr) vname = "?";
    kivG_runerror(L, "variable '%s' got a non-closable value", vname);
  }
}

/* Calls the close method of the variable in level; status says whether the
** scope is left by an error (CLOSE_KEEP_TOP: normally, keep the stack). */
static void prepcallclosemth(kiv_Thread *L, StkId level, int status, int yy) {
  TaggedValue *uv = s2v(level);
  const TaggedValue *errobj;
  if (status == CLOSE_KEEP_TOP) {
    errobj = &G(L)->nilValue;
  } else {
    errobj = s2v(level + 1); /* error object goes just above the variable */
    kivD_seterrorobj(L, status, level + 1);
  }
  /* The metamethod is looked up anew: the value may have changed. */
  callclosemethod(L, kivT_gettmbyobj(L, uv, EV_CLOSE), uv, errobj, yy);
}

void kivF_newtbcupval(kiv_Thread *L, StkId level) {
  kiv_assert(level > L->tbcList.p);
  if (l_isfalse(s2v(level))) return; /* false and nil need no closing */
  checkclosemth(L, level);
  while ((size_t)(level - L->tbcList.p) > (size_t)TBC_MAX_DELTA) {
    L->tbcList.p += TBC_MAX_DELTA; /* a dummy link bridges the distance */
    L->tbcList.p->tbc.tbcDelta = 0;
  }
  level->tbc.tbcDelta = (uint16_t)(level - L->tbcList.p);
  L->tbcList.p = level;
}

/* Removes the newest slot of the chain (and any dummy links below it). */
static void poptbclist(kiv_Thread *L) {
  StkId tbc = L->tbcList.p;
  kiv_assert(tbc->tbc.tbcDelta > 0);
  tbc -= tbc->tbc.tbcDelta;
  while (tbc > L->stack.p && tbc->tbc.tbcDelta == 0) tbc -= TBC_MAX_DELTA;
  L->tbcList.p = tbc;
}

StkId kivF_close(kiv_Thread *L, StkId level, int status, int yy) {
  ptrdiff_t levelrel = savestack(L, level);
  kivF_closeupval(L, level); /* all upvalues first */
  while (L->tbcList.p >= level) {
    StkId tbc = L->tbcList.p;
    poptbclist(L); /* popped before the call: an error does not repeat it */
    prepcallclosemth(L, tbc, status, yy);
    level = restorestack(L, levelrel);
  }
  return level;
}

/* ---------------------------------------------------------------------- */
/* Prototypes                                                             */

FunctionProto *kivF_newproto(kiv_Thread *L) {
  GCHeader *o = kivC_newobj(L, TAG_PROTO, sizeof(FunctionProto));
  FunctionProto *f = gco2p(o);
  f->constants = nullptr;
  f->sizeConstants = 0;
  f->protos = nullptr;
  f->sizeProtos = 0;
  f->code = nullptr;
  f->sizeCode = 0;
  f->lineInfo = nullptr;
  f->sizeLineInfo = 0;
  f->absLineInfo = nullptr;
  f->sizeAbsLineInfo = 0;
  f->upvalues = nullptr;
  f->sizeUpvalues = 0;
  f->numParams = 0;
  f->isVararg = 0;
  f->maxStackSize = 0;
  f->locVars = nullptr;
  f->sizeLocVars = 0;
  f->lineDefined = 0;
  f->lastLineDefined = 0;
  f->source = nullptr;
  f->gcList = nullptr;
  return f;
}

void kivF_freeproto(kiv_Thread *L, FunctionProto *f) {
  kivM_freearray(L, f->code, (size_t)f->sizeCode);
  kivM_freearray(L, f->protos, (size_t)f->sizeProtos);
  kivM_freearray(L, f->constants, (size_t)f->sizeConstants);
  kivM_freearray(L, f->lineInfo, (size_t)f->sizeLineInfo);
  kivM_freearray(L, f->absLineInfo, (size_t)f->sizeAbsLineInfo);
  kivM_freearray(L, f->locVars, (size_t)f->sizeLocVars);
  kivM_freearray(L, f->upvalues, (size_t)f->sizeUpvalues);
  kivM_free(L, f);
}

const char *kivF_getlocalname(const FunctionProto *f, int local_number, int pc) {
  for (int i = 0; i < f->sizeLocVars && f->locVars[i].startPc <= pc; i++) {
    if (pc < f->locVars[i].endPc) { /* active at pc */
      local_number--;
      if (local_number == 0) return getstr(f->locVars[i].varName);
    }
  }
  return nullptr;
}
