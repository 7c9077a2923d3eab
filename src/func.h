/*
** Closures, upvalue cells, to-be-closed variables and prototypes.
*/
#ifndef KIV_FUNC_H
#define KIV_FUNC_H

#include "object.h"

/* Largest number of upvalues of a closure (an instruction operand is a byte). */
constexpr int MAXUPVAL = 255;

/* Largest distance between two to-be-closed slots that tbcDelta can hold. */
constexpr int TBC_MAX_DELTA = (int)(USHRT_MAX);

/* An open cell points at a stack slot, a closed one at its own closedValue. */
KIV_INLINE bool upisopen(const UpvalueCell *up) { return up->valuePtr.p != &up->u.closedValue; }
KIV_INLINE StkId uplevel(const UpvalueCell *up) { return (StkId)up->valuePtr.p; }

KIVI_FUNC FunctionProto *kivF_newproto(kiv_Thread *L);
KIVI_FUNC NativeClosure *kivF_newCclosure(kiv_Thread *L, int nupvals);
KIVI_FUNC ScriptClosure *kivF_newLclosure(kiv_Thread *L, int nupvals);
KIVI_FUNC void kivF_initupvals(kiv_Thread *L, ScriptClosure *cl);
KIVI_FUNC UpvalueCell *kivF_findupval(kiv_Thread *L, StkId level);
KIVI_FUNC void kivF_newtbcupval(kiv_Thread *L, StkId level);
KIVI_FUNC void kivF_closeupval(kiv_Thread *L, StkId level);
/* Closes upvalues and to-be-closed slots at level and above; may run
** "__close" metamethods, so the stack may move: returns level recomputed. */
KIVI_FUNC StkId kivF_close(kiv_Thread *L, StkId level, int status, int yy);
KIVI_FUNC void kivF_unlinkupval(UpvalueCell *uv);
KIVI_FUNC void kivF_freeproto(kiv_Thread *L, FunctionProto *f);
KIVI_FUNC const char *kivF_getlocalname(const FunctionProto *func, int local_number, int pc);

#endif
