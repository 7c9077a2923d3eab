/* Shared helpers of the C API tests: checks that count failures, a
** counting allocator that can fail at the N-th request, and small
** helpers for running chunks. */
#ifndef CAPI_UTIL_H
#define CAPI_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"
#include "kivaux.h"

static int failures = 0;

#define CHECK(c)                                                           \
  do {                                                                     \
    if (!(c)) {                                                            \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      failures++;                                                          \
    }                                                                      \
  } while (0)

#define CHECK_STR(got, want)                                               \
  do {                                                                     \
    const char *g_ = (got), *w_ = (want);                                  \
    if (g_ == NULL || strcmp(g_, w_) != 0) {                               \
      fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__,        \
              __LINE__, g_ ? g_ : "(null)", w_);                           \
      failures++;                                                          \
    }                                                                      \
  } while (0)

#define CHECK_INT(got, want)                                               \
  do {                                                                     \
    long long g_ = (long long)(got), w_ = (long long)(want);               \
    if (g_ != w_) {                                                        \
      fprintf(stderr, "%s:%d: %s is %lld, want %lld\n", __FILE__,          \
              __LINE__, #got, g_, w_);                                     \
      failures++;                                                          \
    }                                                                      \
  } while (0)

#define CHECK_HAS(s, sub)                                                   \
  do {                                                                      \
    const char *s_ = (s);                                                   \
    if (s_ == NULL || strstr(s_, (sub)) == NULL) {                          \
      fprintf(stderr, "%s:%d: \"%s\" lacks \"%s\"\n", __FILE__, __LINE__,   \
              s_ ? s_ : "(null)", (sub));                                   \
      failures++;                                                           \
    }                                                                       \
  } while (0)

/* Allocator that tracks live bytes and blocks and fails request failAt
** (1-based; requests are new blocks and growths; 0 never fails), or with
** sticky set every request from failAt on. */
struct TestAlloc {
  size_t live;
  size_t blocks;
  size_t requests;
  size_t failAt;
  int sticky;
};

static inline void *testalloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  struct TestAlloc *a = (struct TestAlloc *)ud;
  size_t old = (ptr == NULL) ? 0 : osize;
  if (nsize == 0) {
    if (ptr != NULL) {
      a->live -= osize;
      a->blocks--;
      free(ptr);
    }
    return NULL;
  }
  if (nsize > old) {
    a->requests++;
    if (a->failAt != 0 &&
        (a->requests == a->failAt || (a->sticky && a->requests > a->failAt)))
      return NULL;
  }
  void *np = realloc(ptr, nsize);
  if (np == NULL) return NULL;
  if (ptr == NULL) a->blocks++;
  a->live = a->live - old + nsize;
  return np;
}

/* Runs a chunk of text with n results; returns the status, leaving the
** results or the error message on the stack. */
static inline int run(kiv_Thread *L, const char *code, int nres) {
  int st = kivL_loadbuffer(L, code, strlen(code), "=test");
  if (st != KIV_STATUS_OK) return st;
  return kiv_pcall(L, 0, nres, 0);
}

/* A state on the test allocator a, or NULL (counted as a failure). */
static inline kiv_Thread *teststate(struct TestAlloc *a) {
  kiv_Thread *L = kiv_newstate(testalloc, a);
  CHECK(L != NULL);
  return L;
}

/* Closes L after checking that the test left its stack empty, then checks
** that every block the allocator handed out came back. */
static inline void closestate(kiv_Thread *L, struct TestAlloc *a) {
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L);
  CHECK_INT(a->live, 0);
  CHECK_INT(a->blocks, 0);
}

/* Number of "\n\t" entries of a traceback text. */
static inline int countentries(const char *s) {
  int n = 0;
  for (; (s = strstr(s, "\n\t")) != NULL; s += 2)
    if (strncmp(s, "\n\t(...tail calls...)", 20) != 0) n++;
  return n;
}

/* C functions that chunks call as globals: fail(msg) raises msg with the
** position of the calling line; where() returns that position. */
static inline int f_fail(kiv_Thread *L) { return kivL_error(L, "%s", kivL_checkstring(L, 1)); }

static inline int f_where(kiv_Thread *L) {
  kivL_where(L, 1);
  return 1;
}

/* file(): a full userdata with the metatable named "FILE*". */
static inline int f_file(kiv_Thread *L) {
  kiv_newuserdatauv(L, 8, 0);
  kivL_newmetatable(L, "FILE*");
  kiv_setmetatable(L, -2);
  return 1;
}

static inline int report(const char *name) {
  if (failures == 0)
    printf("%s: ok\n", name);
  else
    printf("%s: %d failures\n", name, failures);
  return failures == 0 ? 0 : 1;
}

/* The main program of a test of one area: runs test(L) on a fresh state,
** closes it with the checks of closestate and reports. */
static inline int runtest(const char *name, void (*test)(kiv_Thread *L)) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  if (L != NULL) {
    test(L);
    closestate(L, &a);
  }
  return report(name);
}

#endif
