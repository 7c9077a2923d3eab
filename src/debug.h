/*
** Debug support: line lookup, variable names for messages, the runtime
** error builders and the hook drivers of the interpreter.
*/
#ifndef KIV_DEBUG_H
#define KIV_DEBUG_H

#include "state.h"

KIV_INLINE int pcRel(const Instruction *pc, const FunctionProto *p) { return (int)(pc - p->code) - 1; }

/* Active script function of a frame. */
KIV_INLINE ScriptClosure *ci_func(const CallFrame *ci) { return clLvalue(s2v(ci->func.p)); }

/* Marks of the line information. */
constexpr int ABS_LINE_MARK = -0x80; /* lineInfo entry held by a LineAnchor */
constexpr int LINE_DELTA_LIMIT = 0x80; /* |delta| must stay below this */
constexpr int MAX_DELTA_RUN = 128;     /* instructions between two anchors */

KIVI_FUNC int kivG_getfuncline(const FunctionProto *f, int pc);
KIVI_FUNC const char *kivG_findlocal(kiv_Thread *L, CallFrame *ci, int n, StkId *pos);
[[noreturn]] KIVI_FUNC void kivG_typeerror(kiv_Thread *L, const TaggedValue *o, const char *opname);
[[noreturn]] KIVI_FUNC void kivG_callerror(kiv_Thread *L, const TaggedValue *o);
[[noreturn]] KIVI_FUNC void kivG_forerror(kiv_Thread *L, const TaggedValue *o, const char *what);
[[noreturn]] KIVI_FUNC void kivG_concaterror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2);
[[noreturn]] KIVI_FUNC void kivG_opinterror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2,
                                            const char *msg);
[[noreturn]] KIVI_FUNC void kivG_tointerror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2);
[[noreturn]] KIVI_FUNC void kivG_ordererror(kiv_Thread *L, const TaggedValue *p1, const TaggedValue *p2);
[[noreturn]] KIVI_FUNC void kivG_runerror(kiv_Thread *L, const char *fmt, ...);
KIVI_FUNC const char *kivG_addinfo(kiv_Thread *L, const char *msg, StringObj *src, int line);
[[noreturn]] KIVI_FUNC void kivG_errormsg(kiv_Thread *L);
/* Instruction budget and deadline (KIV_LIMIT_INSTRUCTIONS, KIV_LIMIT_TIME):
** set one, returning the old limit; read one, storing what was used. */
KIVI_FUNC kiv_Integer kivG_setlimit(kiv_Thread *L, int what, kiv_Integer limit);
KIVI_FUNC kiv_Integer kivG_getlimit(kiv_Thread *L, int what, kiv_Integer *used);
/* Charges `work` instructions of library work (a budget or a deadline is
** set) and raises the limit error when either ran out, now or before. */
KIVI_FUNC void kivG_chargelimits(kiv_Thread *L, kiv_Integer work);
KIVI_FUNC int kivG_traceexec(kiv_Thread *L, const Instruction *pc);
KIVI_FUNC int kivG_tracecall(kiv_Thread *L);

#endif
