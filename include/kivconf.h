/*
** Build-time configuration of Kiv.  Every constant here is fixed when the
** library is compiled; hosts see the same values through this header.
*/
#ifndef KIVCONF_H
#define KIVCONF_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

/* Symbol visibility: only the public API leaves the shared library. */
#if defined(KIV_BUILDING_LIBRARY)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif
#define KIVLIB_API KIV_API

/* The numeric types of the language: 64-bit integers and doubles. */
typedef long long kiv_Integer;
typedef unsigned long long kiv_Unsigned;
typedef double kiv_Number;
#define KIV_MAXINTEGER LLONG_MAX
#define KIV_MININTEGER LLONG_MIN
#define KIV_INTEGER_FMT "%lld"
#define KIV_NUMBER_FMT "%.14g"

/* Type of the context handed to continuation functions. */
typedef intptr_t kiv_ContCtx;

/* Largest stack a thread can reach by normal growth, in slots.  The
** registry pseudo-index sits below its negation so no real index meets it. */
#define KIV_MAX_STACK 1000000

/* Bytes of host space in front of every thread (kiv_getextraspace). */
#define KIV_EXTRASPACE (sizeof(void *))

/* Size of chunk ids made for messages (kivO_chunkid), terminator included. */
#define KIV_IDSIZE 60

/* Bytes a string buffer holds in place before it moves to the heap. */
#define KIVL_BUFFERSIZE 1024

/* Guaranteed free slots for every C function. */
#define KIV_MINSTACK 20

/* Version of the language. */
#define KIV_VERSION_MAJOR "5"
#define KIV_VERSION_MINOR "4"
#define KIV_VERSION_NUM 504
#define KIV_VERSION_RELEASE "0"
#define KIV_VERSION "Kiv " KIV_VERSION_MAJOR "." KIV_VERSION_MINOR
#define KIV_RELEASE KIV_VERSION "." KIV_VERSION_RELEASE
#define KIV_COPYRIGHT KIV_RELEASE "  Copyright (C) 2026 The Kiv authors"

/* Directory separator and module search defaults (package library). */
#define KIV_DIRSEP "/"
#define KIV_ROOT "/usr/local/"
#define KIV_PATH_DEFAULT                                                     \
  KIV_ROOT "share/kiv/5.4/?.kiv;" KIV_ROOT "share/kiv/5.4/?/init.kiv;"       \
  KIV_ROOT "lib/kiv/5.4/?.kiv;" KIV_ROOT "lib/kiv/5.4/?/init.kiv;"           \
  "./?.kiv;./?/init.kiv"
#define KIV_CPATH_DEFAULT                                                    \
  KIV_ROOT "lib/kiv/5.4/?.so;" KIV_ROOT "lib/kiv/5.4/loadall.so;./?.so"

#endif
