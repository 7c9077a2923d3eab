/* The default state of kivL_newstate: warnings, the panic function and
** the default allocator.  Each case runs in a child process whose standard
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

  return report("defaultstate");
}
