/*
** Kiv core API.  A host creates states, exchanges values with them through
** the value stack of a thread, loads and calls chunks and registers its own
** C functions.  Compiles as C99 and as C++.
*/
#ifndef KIV_H
#define KIV_H

#include <stdarg.h>
#include <stddef.h>

#include "kivconf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_SIGNATURE "\x1bKiv"

/* kiv_callk / kiv_pcallk: every result the function returns. */
#define KIV_MULTI_RESULTS (-1)

/* Pseudo-indices: the registry, and upvalue n of the running C closure. */
#define KIV_REGISTRY_INDEX (-KIV_MAX_STACK - 1000)
#define kiv_upvalueindex(i) (KIV_REGISTRY_INDEX - (i))

/* Status codes. */
#define KIV_STATUS_OK 0
#define KIV_STATUS_YIELD 1
#define KIV_STATUS_ERRRUN 2
#define KIV_STATUS_ERRSYNTAX 3
#define KIV_STATUS_ERRMEM 4
#define KIV_STATUS_ERRERR 5

/* Type codes. */
#define KIV_TYPE_NONE (-1)
#define KIV_TYPE_NIL 0
#define KIV_TYPE_BOOLEAN 1
#define KIV_TYPE_LIGHTUSERDATA 2
#define KIV_TYPE_NUMBER 3
#define KIV_TYPE_STRING 4
#define KIV_TYPE_TABLE 5
#define KIV_TYPE_FUNCTION 6
#define KIV_TYPE_USERDATA 7
#define KIV_TYPE_THREAD 8
#define KIV_NUM_TYPES 9

/* Registry slots. */
#define KIV_RIDX_MAIN_THREAD 1
#define KIV_RIDX_GLOBALS 2
#define KIV_RIDX_LAST KIV_RIDX_GLOBALS

/* Arithmetic operators of kiv_arith. */
#define KIV_OP_ADD 0
#define KIV_OP_SUB 1
#define KIV_OP_MUL 2
#define KIV_OP_MOD 3
#define KIV_OP_POW 4
#define KIV_OP_DIV 5
#define KIV_OP_IDIV 6
#define KIV_OP_BAND 7
#define KIV_OP_BOR 8
#define KIV_OP_BXOR 9
#define KIV_OP_SHL 10
#define KIV_OP_SHR 11
#define KIV_OP_UNM 12
#define KIV_OP_BNOT 13

/* Comparison operators of kiv_compare. */
#define KIV_CMP_EQ 0
#define KIV_CMP_LT 1
#define KIV_CMP_LE 2

/* Collector options of kiv_gc. */
#define KIV_GC_STOP 0
#define KIV_GC_RESTART 1
#define KIV_GC_COLLECT 2
#define KIV_GC_COUNT 3
#define KIV_GC_COUNT_BYTES 4
#define KIV_GC_STEP 5
#define KIV_GC_SET_PAUSE 6
#define KIV_GC_SET_STEPMUL 7
#define KIV_GC_IS_RUNNING 9
#define KIV_GC_GEN 10
#define KIV_GC_INC 11

/* Resources that kiv_setlimit limits (a limit of 0 is none). */
#define KIV_LIMIT_MEMORY 0       /* bytes the state holds */
#define KIV_LIMIT_INSTRUCTIONS 1 /* instructions run by all its threads */
#define KIV_LIMIT_TIME 2         /* milliseconds of wall-clock time */

/* Hook events and masks. */
#define KIV_HOOK_CALL 0
#define KIV_HOOK_RET 1
#define KIV_HOOK_LINE 2
#define KIV_HOOK_COUNT 3
#define KIV_HOOK_TAILCALL 4

#define KIV_MASK_CALL (1 << KIV_HOOK_CALL)
#define KIV_MASK_RET (1 << KIV_HOOK_RET)
#define KIV_MASK_LINE (1 << KIV_HOOK_LINE)
#define KIV_MASK_COUNT (1 << KIV_HOOK_COUNT)

typedef struct kiv_Thread kiv_Thread;
typedef struct kiv_DebugInfo kiv_DebugInfo;

/* A C function callable from scripts: returns the number of results. */
typedef int (*kiv_CFunc)(kiv_Thread *L);
/* Continuation of a C function interrupted by a yield or an error. */
typedef int (*kiv_ContFn)(kiv_Thread *L, int status, kiv_ContCtx ctx);
/* Reads the next block of a chunk; null or size 0 ends it. */
typedef const char *(*kiv_ReaderFn)(kiv_Thread *L, void *ud, size_t *sz);
/* Writes one block of a binary chunk; non-zero stops the dump. */
typedef int (*kiv_WriterFn)(kiv_Thread *L, const void *p, size_t sz, void *ud);
/* Memory allocator (see kiv_newstate). */
typedef void *(*kiv_AllocFn)(void *ud, void *ptr, size_t osize, size_t nsize);
/* Warning function: msg is one piece; tocont is 1 when more pieces follow. */
typedef void (*kiv_WarnFn)(void *ud, const char *msg, int tocont);
/* Debug hook. */
typedef void (*kiv_HookFn)(kiv_Thread *L, kiv_DebugInfo *ar);

KIV_API extern const char kiv_ident[];

/* State manipulation. */
KIV_API kiv_Thread *kiv_newstate(kiv_AllocFn f, void *ud);
KIV_API void kiv_close(kiv_Thread *L);
KIV_API kiv_Thread *kiv_newthread(kiv_Thread *L);
KIV_API int kiv_closethread(kiv_Thread *L, kiv_Thread *from);
KIV_API int kiv_resetthread(kiv_Thread *L);
KIV_API kiv_CFunc kiv_atpanic(kiv_Thread *L, kiv_CFunc panicf);
KIV_API kiv_Number kiv_version(kiv_Thread *L);

/* Basic stack manipulation. */
KIV_API int kiv_absindex(kiv_Thread *L, int idx);
KIV_API int kiv_gettop(kiv_Thread *L);
KIV_API void kiv_settop(kiv_Thread *L, int idx);
KIV_API void kiv_pushvalue(kiv_Thread *L, int idx);
KIV_API void kiv_rotate(kiv_Thread *L, int idx, int n);
KIV_API void kiv_copy(kiv_Thread *L, int fromidx, int toidx);
KIV_API int kiv_checkstack(kiv_Thread *L, int n);
KIV_API void kiv_xmove(kiv_Thread *from, kiv_Thread *to, int n);

/* Access functions (stack -> C). */
KIV_API int kiv_isnumber(kiv_Thread *L, int idx);
KIV_API int kiv_isstring(kiv_Thread *L, int idx);
KIV_API int kiv_iscfunction(kiv_Thread *L, int idx);
KIV_API int kiv_isinteger(kiv_Thread *L, int idx);
KIV_API int kiv_isuserdata(kiv_Thread *L, int idx);
KIV_API int kiv_type(kiv_Thread *L, int idx);
KIV_API const char *kiv_typename(kiv_Thread *L, int tp);

KIV_API kiv_Number kiv_tonumberx(kiv_Thread *L, int idx, int *isnum);
KIV_API kiv_Integer kiv_tointegerx(kiv_Thread *L, int idx, int *isnum);
KIV_API int kiv_toboolean(kiv_Thread *L, int idx);
KIV_API const char *kiv_tolstring(kiv_Thread *L, int idx, size_t *len);
KIV_API kiv_Unsigned kiv_rawlen(kiv_Thread *L, int idx);
KIV_API kiv_CFunc kiv_tocfunction(kiv_Thread *L, int idx);
KIV_API void *kiv_touserdata(kiv_Thread *L, int idx);
KIV_API kiv_Thread *kiv_tothread(kiv_Thread *L, int idx);
KIV_API const void *kiv_topointer(kiv_Thread *L, int idx);

/* Comparison and arithmetic. */
KIV_API void kiv_arith(kiv_Thread *L, int op);
KIV_API int kiv_rawequal(kiv_Thread *L, int idx1, int idx2);
KIV_API int kiv_compare(kiv_Thread *L, int idx1, int idx2, int op);

/* Push functions (C -> stack). */
KIV_API void kiv_pushnil(kiv_Thread *L);
KIV_API void kiv_pushnumber(kiv_Thread *L, kiv_Number n);
KIV_API void kiv_pushinteger(kiv_Thread *L, kiv_Integer n);
KIV_API const char *kiv_pushlstring(kiv_Thread *L, const char *s, size_t len);
KIV_API const char *kiv_pushstring(kiv_Thread *L, const char *s);
KIV_API const char *kiv_pushvfstring(kiv_Thread *L, const char *fmt,
                                     va_list argp);
KIV_API const char *kiv_pushfstring(kiv_Thread *L, const char *fmt, ...);
KIV_API void kiv_pushcclosure(kiv_Thread *L, kiv_CFunc fn, int n);
KIV_API void kiv_pushboolean(kiv_Thread *L, int b);
KIV_API void kiv_pushlightuserdata(kiv_Thread *L, void *p);
KIV_API int kiv_pushthread(kiv_Thread *L);

/* Get functions (script -> stack). */
KIV_API int kiv_getglobal(kiv_Thread *L, const char *name);
KIV_API int kiv_gettable(kiv_Thread *L, int idx);
KIV_API int kiv_getfield(kiv_Thread *L, int idx, const char *k);
KIV_API int kiv_geti(kiv_Thread *L, int idx, kiv_Integer n);
KIV_API int kiv_rawget(kiv_Thread *L, int idx);
KIV_API int kiv_rawgeti(kiv_Thread *L, int idx, kiv_Integer n);
KIV_API int kiv_rawgetp(kiv_Thread *L, int idx, const void *p);

KIV_API void kiv_createtable(kiv_Thread *L, int narr, int nrec);
KIV_API void *kiv_newuserdatauv(kiv_Thread *L, size_t sz, int nuvalue);
KIV_API int kiv_getmetatable(kiv_Thread *L, int objindex);
KIV_API int kiv_getiuservalue(kiv_Thread *L, int idx, int n);

/* Set functions (stack -> script). */
KIV_API void kiv_setglobal(kiv_Thread *L, const char *name);
KIV_API void kiv_settable(kiv_Thread *L, int idx);
KIV_API void kiv_setfield(kiv_Thread *L, int idx, const char *k);
KIV_API void kiv_seti(kiv_Thread *L, int idx, kiv_Integer n);
KIV_API void kiv_rawset(kiv_Thread *L, int idx);
KIV_API void kiv_rawseti(kiv_Thread *L, int idx, kiv_Integer n);
KIV_API void kiv_rawsetp(kiv_Thread *L, int idx, const void *p);
KIV_API int kiv_setmetatable(kiv_Thread *L, int objindex);
KIV_API int kiv_setiuservalue(kiv_Thread *L, int idx, int n);

/* Load and call. */
KIV_API void kiv_callk(kiv_Thread *L, int nargs, int nresults, kiv_ContCtx ctx,
                       kiv_ContFn k);
KIV_API int kiv_pcallk(kiv_Thread *L, int nargs, int nresults, int errfunc,
                       kiv_ContCtx ctx, kiv_ContFn k);
KIV_API int kiv_load(kiv_Thread *L, kiv_ReaderFn reader, void *dt,
                     const char *chunkname, const char *mode);
KIV_API int kiv_dump(kiv_Thread *L, kiv_WriterFn writer, void *data, int strip);

/* Coroutines. */
KIV_API int kiv_yieldk(kiv_Thread *L, int nresults, kiv_ContCtx ctx,
                       kiv_ContFn k);
KIV_API int kiv_resume(kiv_Thread *L, kiv_Thread *from, int narg, int *nres);
KIV_API int kiv_status(kiv_Thread *L);
KIV_API int kiv_isyieldable(kiv_Thread *L);

/* Warnings. */
KIV_API void kiv_setwarnf(kiv_Thread *L, kiv_WarnFn f, void *ud);
KIV_API void kiv_warning(kiv_Thread *L, const char *msg, int tocont);

/* Collector control. */
KIV_API int kiv_gc(kiv_Thread *L, int what, ...);

/* Resource limits: kiv_setlimit sets one (counting from now) and returns
** the previous one; kiv_getlimit returns it and reports what was used. */
KIV_API kiv_Integer kiv_setlimit(kiv_Thread *L, int what, kiv_Integer limit);
KIV_API kiv_Integer kiv_getlimit(kiv_Thread *L, int what, kiv_Integer *used,
                                 kiv_Integer *peak);
/* For C loops that run no instructions: charges `work` steps to the
** instruction budget and raises "instruction limit exceeded" or "time limit
** exceeded" when the budget or the deadline ran out. */
KIV_API void kiv_checklimits(kiv_Thread *L, kiv_Integer work);

/* Miscellaneous. */
KIV_API int kiv_error(kiv_Thread *L);
KIV_API int kiv_next(kiv_Thread *L, int idx);
KIV_API void kiv_concat(kiv_Thread *L, int n);
KIV_API void kiv_len(kiv_Thread *L, int idx);
KIV_API size_t kiv_stringtonumber(kiv_Thread *L, const char *s);
KIV_API kiv_AllocFn kiv_getallocf(kiv_Thread *L, void **ud);
KIV_API void kiv_setallocf(kiv_Thread *L, kiv_AllocFn f, void *ud);
KIV_API void kiv_toclose(kiv_Thread *L, int idx);
KIV_API void kiv_closeslot(kiv_Thread *L, int idx);
KIV_API int kiv_setcstacklimit(kiv_Thread *L, unsigned int limit);

/* Convenience forms. */
#define kiv_getextraspace(L) ((void *)((char *)(L) - KIV_EXTRASPACE))
#define kiv_tonumber(L, i) kiv_tonumberx(L, (i), NULL)
#define kiv_tointeger(L, i) kiv_tointegerx(L, (i), NULL)
#define kiv_pop(L, n) kiv_settop(L, -(n) - 1)
#define kiv_newtable(L) kiv_createtable(L, 0, 0)
#define kiv_register(L, n, f) (kiv_pushcfunction(L, (f)), kiv_setglobal(L, (n)))
#define kiv_pushcfunction(L, f) kiv_pushcclosure(L, (f), 0)
#define kiv_isfunction(L, n) (kiv_type(L, (n)) == KIV_TYPE_FUNCTION)
#define kiv_istable(L, n) (kiv_type(L, (n)) == KIV_TYPE_TABLE)
#define kiv_islightuserdata(L, n) (kiv_type(L, (n)) == KIV_TYPE_LIGHTUSERDATA)
#define kiv_isnil(L, n) (kiv_type(L, (n)) == KIV_TYPE_NIL)
#define kiv_isboolean(L, n) (kiv_type(L, (n)) == KIV_TYPE_BOOLEAN)
#define kiv_isthread(L, n) (kiv_type(L, (n)) == KIV_TYPE_THREAD)
#define kiv_isnone(L, n) (kiv_type(L, (n)) == KIV_TYPE_NONE)
#define kiv_isnoneornil(L, n) (kiv_type(L, (n)) <= 0)
#define kiv_pushliteral(L, s) kiv_pushstring(L, "" s)
#define kiv_pushglobaltable(L)                                               \
  ((void)kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_GLOBALS))
#define kiv_tostring(L, i) kiv_tolstring(L, (i), NULL)
#define kiv_insert(L, idx) kiv_rotate(L, (idx), 1)
#define kiv_remove(L, idx) (kiv_rotate(L, (idx), -1), kiv_pop(L, 1))
#define kiv_replace(L, idx) (kiv_copy(L, -1, (idx)), kiv_pop(L, 1))
#define kiv_call(L, n, r) kiv_callk(L, (n), (r), 0, NULL)
#define kiv_pcall(L, n, r, f) kiv_pcallk(L, (n), (r), (f), 0, NULL)
#define kiv_yield(L, n) kiv_yieldk(L, (n), 0, NULL)
#define kiv_newuserdata(L, s) kiv_newuserdatauv(L, s, 1)
#define kiv_getuservalue(L, idx) kiv_getiuservalue(L, idx, 1)
#define kiv_setuservalue(L, idx) kiv_setiuservalue(L, idx, 1)

/* Debug API. */
KIV_API int kiv_getstack(kiv_Thread *L, int level, kiv_DebugInfo *ar);
KIV_API int kiv_getinfo(kiv_Thread *L, const char *what, kiv_DebugInfo *ar);
KIV_API const char *kiv_getlocal(kiv_Thread *L, const kiv_DebugInfo *ar, int n);
KIV_API const char *kiv_setlocal(kiv_Thread *L, const kiv_DebugInfo *ar, int n);
KIV_API const char *kiv_getupvalue(kiv_Thread *L, int funcindex, int n);
KIV_API const char *kiv_setupvalue(kiv_Thread *L, int funcindex, int n);
KIV_API void *kiv_upvalueid(kiv_Thread *L, int fidx, int n);
KIV_API void kiv_upvaluejoin(kiv_Thread *L, int fidx1, int n1, int fidx2,
                             int n2);
KIV_API void kiv_sethook(kiv_Thread *L, kiv_HookFn func, int mask, int count);
KIV_API kiv_HookFn kiv_gethook(kiv_Thread *L);
KIV_API int kiv_gethookmask(kiv_Thread *L);
KIV_API int kiv_gethookcount(kiv_Thread *L);

struct CallFrame;

/* Activation record filled by kiv_getstack, kiv_getinfo and hooks. */
struct kiv_DebugInfo {
  int event;
  const char *name;           /* (n) */
  const char *namewhat;       /* (n) "global", "local", "field", "method"... */
  const char *what;           /* (S) "Kiv", "C", "main" */
  const char *source;         /* (S) */
  size_t srclen;              /* (S) */
  int currentline;            /* (l) */
  int linedefined;            /* (S) */
  int lastlinedefined;        /* (S) */
  unsigned char nups;         /* (u) number of upvalues */
  unsigned char nparams;      /* (u) number of parameters */
  char isvararg;              /* (u) */
  char istailcall;            /* (t) */
  unsigned short ftransfer;   /* (r) index of first value transferred */
  unsigned short ntransfer;   /* (r) number of transferred values */
  char short_src[KIV_IDSIZE]; /* (S) */
  /* private part */
  struct CallFrame *frame;    /* active function */
};

#ifdef __cplusplus
}
#endif

#endif
