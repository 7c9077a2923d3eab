/* Misuse of the C API: with KIV_API_CHECK each case aborts with a message
** naming the misuse.  Each runs in a child process whose standard error
** goes to a file.  A build without the checks reports the test as skipped
** (exit status 77): the cases would then corrupt memory instead. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_child.h"

/* The exit status that ctest counts as a skipped test. */
#define SKIPPED 77

static void bad_index(void) {
  kiv_Thread *L = kivL_newstate();
  kiv_pushvalue(L, 50); /* beyond the base frame's space */
}

static void bad_push(void) {
  kiv_Thread *L = kivL_newstate();
  for (int i = 0; i < 200; i++) kiv_pushinteger(L, i); /* no kiv_checkstack */
}

static void bad_pop(void) {
  kiv_Thread *L = kivL_newstate();
  kiv_pushinteger(L, 1);
  kiv_pop(L, 3);
}

static void bad_xmove(void) {
  kiv_Thread *L1 = kivL_newstate();
  kiv_Thread *L2 = kivL_newstate();
  kiv_pushinteger(L1, 1);
  kiv_xmove(L1, L2, 1); /* values of one state pushed onto another */
}

static void bad_call(void) {
  kiv_Thread *L = kivL_newstate();
  kiv_pushinteger(L, 1);
  kiv_call(L, 3, 0); /* more arguments than values */
}

int main(void) {
  static const struct {
    void (*fn)(void);
    const char *msg;
  } misuse[] = {
      {bad_index, "unacceptable index"}, /* first: harmless when checks are off */
      {bad_pop, "invalid new top"},
      {bad_push, "stack overflow"},
      {bad_xmove, "independent states"},
      {bad_call, "not enough elements"},
  };
  char out[4096];
  for (size_t i = 0; i < sizeof(misuse) / sizeof(misuse[0]); i++) {
    int st = inchild(misuse[i].fn, out, sizeof out);
    if (i == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && out[0] == '\0') {
      printf("apimisuse: skipped, no API checks in this build\n");
      return SKIPPED;
    }
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
    if (strstr(out, "Kiv API misuse in ") == NULL || strstr(out, misuse[i].msg) == NULL) {
      fprintf(stderr, "misuse case %zu: \"%s\"\n", i, out);
      failures++;
    }
  }
  return report("apimisuse");
}
