/*
** Kiv standard libraries: one opener per library, and kivL_openlibs, which
** opens them all into a state.  Compiles as C99 and as C++.
*/
#ifndef KIVLIBS_H
#define KIVLIBS_H

#include "kiv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the global table, which is also the base library's module. */
#define KIV_GNAME "_G"

/* Module names of the other standard libraries (keys in "_LOADED"). */
#define KIV_LOADLIBNAME "package"
#define KIV_COLIBNAME "coroutine"
#define KIV_TABLIBNAME "table"
#define KIV_IOLIBNAME "io"
#define KIV_OSLIBNAME "os"
#define KIV_STRLIBNAME "string"
#define KIV_MATHLIBNAME "math"
#define KIV_UTF8LIBNAME "utf8"
#define KIV_DBLIBNAME "debug"

KIVLIB_API int kivopen_base(kiv_Thread *L);
KIVLIB_API int kivopen_package(kiv_Thread *L);
KIVLIB_API int kivopen_coroutine(kiv_Thread *L);
KIVLIB_API int kivopen_io(kiv_Thread *L);
KIVLIB_API int kivopen_os(kiv_Thread *L);
KIVLIB_API int kivopen_string(kiv_Thread *L);
KIVLIB_API int kivopen_table(kiv_Thread *L);
KIVLIB_API int kivopen_math(kiv_Thread *L);
KIVLIB_API int kivopen_utf8(kiv_Thread *L);
KIVLIB_API int kivopen_debug(kiv_Thread *L);

/* Opens every standard library into the state (globals and "_LOADED"). */
KIVLIB_API void kivL_openlibs(kiv_Thread *L);

/* Pushes a new safe environment for untrusted chunks: the standard
** functions that reach neither files nor the state's globals or workings. */
KIVLIB_API void kivL_newsandbox(kiv_Thread *L);

#ifdef __cplusplus
}
#endif

#endif
