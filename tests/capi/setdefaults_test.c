/* kivL_setdefaults: a state made with kiv_newstate and the host's own
** allocator gets the panic and warning behaviour of kivL_newstate, and keeps
** its allocator.  Each case runs in a child whose standard error goes to a
** file, so the parent can compare what it wrote and how it ended. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_child.h"
#include "kivlibs.h"

static struct TestAlloc counts;

static kiv_Thread *hoststate(void) {
  kiv_Thread *L = kiv_newstate(testalloc, &counts);
  if (L == NULL) _exit(98);
  kivL_setdefaults(L);
  kivL_openlibs(L);
  return L;
}

static kiv_Thread *defaultstate(void) {
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) _exit(98);
  kivL_openlibs(L);
  return L;
}

static kiv_Thread *(*makestate)(void);

/* ------------------------------------------------------------------ */

static void warnings(void) {
  kiv_Thread *L = makestate();
  kiv_warning(L, "off at first", 0);
  kiv_warning(L, "@on", 0);
  kiv_warning(L, "one ", 1);
  kiv_warning(L, "line", 0);
  kiv_warning(L, "@what", 0); /* unknown control message: ignored */
  kiv_warning(L, "x", 1);
  kiv_warning(L, "@off", 0); /* ends the warning as text */
  kiv_warning(L, "still on", 0);
  kiv_warning(L, "@off", 0);
  kiv_warning(L, "hidden", 0);
  /* a finalizer error becomes a warning once they are on */
  kiv_warning(L, "@on", 0);
  int st = run(L, "setmetatable({}, {__gc = function() error('in gc') end}) "
                  "collectgarbage()", 0);
  if (st != KIV_STATUS_OK) _exit(97);
  kiv_close(L);
}

static void panicking(void) {
  kiv_Thread *L = makestate();
  kiv_pushstring(L, "lost");
  kiv_error(L);
}

static void panicking_table(void) {
  kiv_Thread *L = makestate();
  kiv_newtable(L);
  kiv_error(L);
}

/* Runs every case with one way of making the state; returns the outputs
** concatenated with the way each child ended. */
static void runall(char *all, size_t allsz) {
  static void (*const cases[])(void) = {warnings, panicking, panicking_table};
  char out[2048];
  all[0] = '\0';
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    int st = inchild(cases[i], out, sizeof out);
    char how[64];
    if (WIFSIGNALED(st))
      snprintf(how, sizeof how, "[signal %d]\n", WTERMSIG(st));
    else
      snprintf(how, sizeof how, "[exit %d]\n", WEXITSTATUS(st));
    strncat(all, out, allsz - strlen(all) - 1);
    strncat(all, how, allsz - strlen(all) - 1);
  }
}

int main(void) {
  static char viadefault[8192], viahost[8192];
  makestate = defaultstate;
  runall(viadefault, sizeof viadefault);
  makestate = hoststate;
  runall(viahost, sizeof viahost);
  CHECK_STR(viahost, viadefault);
  char want[1024];
  snprintf(want, sizeof want,
           "Kiv warning: one line\n"
           "Kiv warning: x@off\n"
           "Kiv warning: still on\n"
           "Kiv warning: error in __gc (test:1: in gc)\n"
           "[exit 0]\n"
           "PANIC: unprotected error in call to Kiv API (lost)\n"
           "[signal %d]\n"
           "PANIC: unprotected error in call to Kiv API (error object is not a string)\n"
           "[signal %d]\n",
           SIGABRT, SIGABRT);
  CHECK_STR(viahost, want);

  /* the host's allocator stays in place and sees every block */
  memset(&counts, 0, sizeof counts);
  kiv_Thread *L = hoststate();
  void *ud = NULL;
  CHECK(kiv_getallocf(L, &ud) == testalloc && ud == &counts);
  CHECK(counts.blocks > 0);
  CHECK_INT(run(L, "local t = {} for i = 1, 100 do t[i] = tostring(i) end return #t", 1),
            KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 100);
  kiv_close(L);
  CHECK_INT(counts.blocks, 0);
  CHECK_INT(counts.live, 0);
  return report("setdefaults");
}
