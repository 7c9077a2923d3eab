/* The default state of kivL_newstate (warnings, panic function) and the
** API misuse checks.  Each case runs in a child process whose standard
** error goes to a file, so the parent can read what it wrote and how it
** ended. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_child.h"

/* ------------------------------------------------------------------ */

static void warnings(void) {
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) _exit(98);
  kiv_warning(L, "ignored while off", 0);
  kiv_warning(L, "@on", 0);
  kiv_warning(L, "two ", 1);
  kiv_warning(L, "pieces", 0);
  kiv_warning(L, "@unknown", 0); /* ignored control message */
  kiv_warning(L, "a", 1);
  kiv_warning(L, "@off", 1); /* in the middle of a warning: text */
  kiv_warning(L, "b", 0);
  kiv_warning(L, "@off", 1); /* continued flag: printed, not obeyed */
  kiv_warning(L, "c", 0);
  kiv_warning(L, "@off", 0);
  kiv_warning(L, "not shown", 0);
  kiv_warning(L, "@on", 0);
  kiv_warning(L, "last", 0);
  kiv_close(L);
}

static void panicking(void) {
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) _exit(98);
  kiv_pushstring(L, "unprotected failure");
  kiv_error(L); /* no protected call: the panic function, then abort */
}

static void panicking_nonstring(void) {
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) _exit(98);
  kiv_newtable(L);
  kiv_error(L);
}

static void defaultalloc(void) {
  /* the default allocator: a whole program runs and the state closes */
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) _exit(98);
  int st = kivL_dostring(L, "local t = {} for i = 1, 1000 do t[i] = {i} end return #t");
  if (st != KIV_STATUS_OK || kiv_tointeger(L, -1) != 1000) _exit(97);
  kiv_close(L);
}

/* ------------------------------------------------------------------ */
/* Misuse of the API: with KIV_API_CHECK these abort with a message.  */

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
  char out[4096];
  int st = inchild(warnings, out, sizeof out);
  CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  CHECK_STR(out,
            "Kiv warning: two pieces\n"
            "Kiv warning: a@offb\n"
            "Kiv warning: @offc\n"
            "Kiv warning: last\n");

  st = inchild(panicking, out, sizeof out);
  CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
  CHECK_STR(out, "PANIC: unprotected error in call to Kiv API (unprotected failure)\n");
  st = inchild(panicking_nonstring, out, sizeof out);
  CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
  CHECK_STR(out, "PANIC: unprotected error in call to Kiv API (error object is not a string)\n");

  st = inchild(defaultalloc, out, sizeof out);
  CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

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
  int checked = 0;
  for (size_t i = 0; i < sizeof(misuse) / sizeof(misuse[0]); i++) {
    st = inchild(misuse[i].fn, out, sizeof out);
    if (i == 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && out[0] == '\0')
      break; /* a build without API checks: the other cases would corrupt memory */
    checked++;
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
    if (strstr(out, "Kiv API misuse in ") == NULL || strstr(out, misuse[i].msg) == NULL) {
      fprintf(stderr, "misuse case %zu: \"%s\"\n", i, out);
      failures++;
    }
  }
  printf("API checks: %s\n", checked ? "on" : "off in this build");
  return report("defaultstate");
}
