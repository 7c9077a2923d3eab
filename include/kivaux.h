/*
** Kiv auxiliary library.  Helpers written on top of the core API for the
** chores every C function and host repeats: argument checks with uniform
** error messages, string buffers, loading from files and memory, named
** metatables, references, tracebacks and library registration.
** Compiles as C99 and as C++.
*/
#ifndef KIVAUX_H
#define KIVAUX_H

#include <stddef.h>
#include <stdio.h>

#include "kiv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of the loaders for a file that cannot be opened or read. */
#define KIV_STATUS_ERRFILE (KIV_STATUS_ERRERR + 1)

/* Registry key of the table of loaded modules and of preloaded openers. */
#define KIV_LOADED_TABLE "_LOADED"
#define KIV_PRELOAD_TABLE "_PRELOAD"

/* Sizes of the numeric types, checked by kivL_checkversion. */
#define KIVL_NUM_SIZES (sizeof(kiv_Integer) * 16 + sizeof(kiv_Number))

/* References: the one given to nil, and one that no value ever gets. */
#define KIV_NOREF (-2)
#define KIV_REF_NIL (-1)

/* One entry of a registration list; the list ends with a NULL name. */
typedef struct kivL_FuncEntry {
  const char *name;
  kiv_CFunc func; /* NULL: placeholder (the field is set to false) */
} kivL_FuncEntry;

/* Errors and positions. */
KIVLIB_API void kivL_checkversion_(kiv_Thread *L, kiv_Number ver, size_t sz);
#define kivL_checkversion(L)                                                 \
  kivL_checkversion_(L, KIV_VERSION_NUM, KIVL_NUM_SIZES)

KIVLIB_API int kivL_getmetafield(kiv_Thread *L, int obj, const char *e);
KIVLIB_API int kivL_callmeta(kiv_Thread *L, int obj, const char *e);
KIVLIB_API const char *kivL_tolstring(kiv_Thread *L, int idx, size_t *len);
KIVLIB_API int kivL_argerror(kiv_Thread *L, int arg, const char *extramsg);
KIVLIB_API int kivL_typeerror(kiv_Thread *L, int arg, const char *tname);

/* Argument checks. */
KIVLIB_API const char *kivL_checklstring(kiv_Thread *L, int arg, size_t *l);
KIVLIB_API const char *kivL_optlstring(kiv_Thread *L, int arg, const char *def,
                                       size_t *l);
KIVLIB_API kiv_Number kivL_checknumber(kiv_Thread *L, int arg);
KIVLIB_API kiv_Number kivL_optnumber(kiv_Thread *L, int arg, kiv_Number def);
KIVLIB_API kiv_Integer kivL_checkinteger(kiv_Thread *L, int arg);
KIVLIB_API kiv_Integer kivL_optinteger(kiv_Thread *L, int arg,
                                       kiv_Integer def);
KIVLIB_API void kivL_checkstack(kiv_Thread *L, int sz, const char *msg);
KIVLIB_API void kivL_checktype(kiv_Thread *L, int arg, int t);
KIVLIB_API void kivL_checkany(kiv_Thread *L, int arg);
KIVLIB_API int kivL_checkoption(kiv_Thread *L, int arg, const char *def,
                                const char *const lst[]);

/* Named metatables for userdata types. */
KIVLIB_API int kivL_newmetatable(kiv_Thread *L, const char *tname);
KIVLIB_API void kivL_setmetatable(kiv_Thread *L, const char *tname);
KIVLIB_API void *kivL_testudata(kiv_Thread *L, int ud, const char *tname);
KIVLIB_API void *kivL_checkudata(kiv_Thread *L, int ud, const char *tname);

KIVLIB_API const char *kivL_where(kiv_Thread *L, int lvl);
KIVLIB_API int kivL_error(kiv_Thread *L, const char *fmt, ...);

KIVLIB_API int kivL_fileresult(kiv_Thread *L, int stat, const char *fname);
KIVLIB_API int kivL_execresult(kiv_Thread *L, int stat);

/* References. */
KIVLIB_API int kivL_ref(kiv_Thread *L, int t);
KIVLIB_API void kivL_unref(kiv_Thread *L, int t, int ref);

/* Loading. */
KIVLIB_API int kivL_loadfilex(kiv_Thread *L, const char *filename,
                              const char *mode);
KIVLIB_API int kivL_loadbufferx(kiv_Thread *L, const char *buff, size_t sz,
                                const char *name, const char *mode);
KIVLIB_API int kivL_loadstring(kiv_Thread *L, const char *s);

/* The default state: realloc/free allocator, panic and warning functions. */
KIVLIB_API kiv_Thread *kivL_newstate(void);
/* Installs the default panic and warning functions of kivL_newstate (a
** message to stderr on panic; warnings off until "@on") on a state created
** with kiv_newstate and the host's own allocator. */
KIVLIB_API void kivL_setdefaults(kiv_Thread *L);

KIVLIB_API kiv_Integer kivL_len(kiv_Thread *L, int idx);

/* Buffer-based text replacement. */
typedef struct kivL_StrBuf kivL_StrBuf;
KIVLIB_API void kivL_addgsub(kivL_StrBuf *b, const char *s, const char *p,
                             const char *r);
KIVLIB_API const char *kivL_gsub(kiv_Thread *L, const char *s, const char *p,
                                 const char *r);

/* Registration. */
KIVLIB_API void kivL_setfuncs(kiv_Thread *L, const kivL_FuncEntry *l, int nup);
KIVLIB_API int kivL_getsubtable(kiv_Thread *L, int idx, const char *fname);
KIVLIB_API void kivL_traceback(kiv_Thread *L, kiv_Thread *L1, const char *msg,
                               int level);
KIVLIB_API void kivL_requiref(kiv_Thread *L, const char *modname,
                              kiv_CFunc openf, int glb);

/* Convenience forms. */
#define kivL_newlibtable(L, l)                                               \
  kiv_createtable(L, 0, (int)(sizeof(l) / sizeof((l)[0]) - 1))
#define kivL_newlib(L, l)                                                    \
  (kivL_checkversion(L), kivL_newlibtable(L, l), kivL_setfuncs(L, l, 0))
#define kivL_argcheck(L, cond, arg, extramsg)                                \
  ((void)((cond) || kivL_argerror(L, (arg), (extramsg))))
#define kivL_argexpected(L, cond, arg, tname)                                \
  ((void)((cond) || kivL_typeerror(L, (arg), (tname))))
#define kivL_checkstring(L, n) (kivL_checklstring(L, (n), NULL))
#define kivL_optstring(L, n, d) (kivL_optlstring(L, (n), (d), NULL))
#define kivL_typename(L, i) kiv_typename(L, kiv_type(L, (i)))
#define kivL_dofile(L, fn)                                                   \
  (kivL_loadfile(L, fn) || kiv_pcall(L, 0, KIV_MULTI_RESULTS, 0))
#define kivL_dostring(L, s)                                                  \
  (kivL_loadstring(L, s) || kiv_pcall(L, 0, KIV_MULTI_RESULTS, 0))
#define kivL_getmetatable(L, n) (kiv_getfield(L, KIV_REGISTRY_INDEX, (n)))
#define kivL_opt(L, f, n, d) (kiv_isnoneornil(L, (n)) ? (d) : f(L, (n)))
#define kivL_loadbuffer(L, s, sz, n) kivL_loadbufferx(L, s, sz, n, NULL)
#define kivL_loadfile(L, f) kivL_loadfilex(L, f, NULL)
/* The value libraries return for "failed": nil. */
#define kivL_pushfail(L) kiv_pushnil(L)

/*
** String buffers.  A kivL_StrBuf lives in the C function that builds the
** string and owns one stack slot from kivL_buffinit until kivL_pushresult:
** a placeholder while the text fits in inlineStore, then a box holding a
** heap block (freed at once by kivL_pushresult, or when an error unwinds).
** Operations that may grow the buffer expect that slot at the top.
*/
struct kivL_StrBuf {
  char *data;       /* inlineStore, or the box's block */
  size_t capacity;  /* bytes available at data */
  size_t length;    /* bytes written so far */
  kiv_Thread *thread;
  union {
    /* aligned for any scalar, so callers may keep binary data in it */
    long double alignLD;
    void *alignP;
    kiv_Integer alignI;
    kiv_Number alignN;
    char inlineStore[KIVL_BUFFERSIZE];
  } init;
};

#define kivL_bufflen(bf) ((bf)->length)
#define kivL_buffaddr(bf) ((bf)->data)

#define kivL_appendbyte(B, c)                                                \
  ((void)((B)->length < (B)->capacity || kivL_prepbuffsize((B), 1)),        \
   ((B)->data[(B)->length++] = (char)(c)))
#define kivL_commit(B, s) ((B)->length += (s))
#define kivL_unwrite(B, s) ((B)->length -= (s))

KIVLIB_API void kivL_buffinit(kiv_Thread *L, kivL_StrBuf *B);
KIVLIB_API char *kivL_prepbuffsize(kivL_StrBuf *B, size_t sz);
KIVLIB_API void kivL_addlstring(kivL_StrBuf *B, const char *s, size_t l);
KIVLIB_API void kivL_addstring(kivL_StrBuf *B, const char *s);
KIVLIB_API void kivL_addvalue(kivL_StrBuf *B);
KIVLIB_API void kivL_pushresult(kivL_StrBuf *B);
KIVLIB_API void kivL_pushresultsize(kivL_StrBuf *B, size_t sz);
KIVLIB_API char *kivL_buffinitsize(kiv_Thread *L, kivL_StrBuf *B, size_t sz);

#define kivL_prepbuffer(B) kivL_prepbuffsize(B, KIVL_BUFFERSIZE)

/*
** File handles of the I/O library: a full userdata whose metatable is the
** registry entry KIV_FILEHANDLE.  A host can make its own streams usable
** by scripts by filling one with a stream and the function that closes it.
*/
#define KIV_FILEHANDLE "FILE*"

typedef struct kivL_FileHandle {
  FILE *stream;      /* NULL while the handle is being created */
  kiv_CFunc closeFn; /* closes stream; NULL marks a closed handle */
} kivL_FileHandle;

#ifdef __cplusplus
}
#endif

#endif
