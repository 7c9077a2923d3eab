/* Native libraries when memory runs out: package.loadlib of a module on a
** fresh state, with every allocation request from n on failing, for each
** n until the call succeeds.  Whatever the outcome, once the state is
** closed the library must be closed too (dlopen with RTLD_NOLOAD no
** longer finds it) and every block must be back. */
#define _GNU_SOURCE /* RTLD_NOLOAD */
#include <dlfcn.h>

#include "../capi/capi_util.h"
#include "kivlibs.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s module.so\n", argv[0]);
    return 2;
  }
  const char *path = argv[1];
  int done = 0, leaks = 0;
  size_t n;
  for (n = 1; n <= 500 && !done; n++) {
    struct TestAlloc a = {0, 0, 0, 0, 1};
    kiv_Thread *L = teststate(&a);
    if (L == NULL) break;
    kivL_openlibs(L);
    kiv_getglobal(L, "package");
    kiv_getfield(L, -1, "loadlib");
    kiv_pushstring(L, path);
    kiv_pushliteral(L, "kivopen_cmod");
    a.failAt = a.requests + n;
    int st = kiv_pcall(L, 2, 1, 0);
    a.failAt = 0;
    done = (st == KIV_STATUS_OK && kiv_iscfunction(L, -1));
    CHECK(st == KIV_STATUS_OK || st == KIV_STATUS_ERRMEM);
    kiv_settop(L, 0);
    closestate(L, &a);
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != NULL) { /* still open: drop this reference and the lost one */
      fprintf(stderr, "failing from request %zu on: the library stays open\n", n);
      leaks++;
      dlclose(h);
      dlclose(h);
    }
  }
  CHECK(done);
  CHECK_INT(leaks, 0);
  printf("loadlib succeeded with failures from request %zu on\n", n - 1);
  return report("native_memfail");
}
