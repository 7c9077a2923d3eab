/* A host in C: creates a state with its own allocator, uses it a little,
** closes it, and checks that every block it handed out came back. */
#include "capi_util.h"

int main(void) {
  struct TestAlloc c = {0};
  for (int round = 0; round < 3; round++) {
    kiv_Thread *L = kiv_newstate(testalloc, &c);
    CHECK(L != NULL);
    if (L == NULL) return 1;
    CHECK(c.blocks > 1);
    CHECK(kiv_setcstacklimit(L, 10) == 200);
    kiv_Thread *co = kiv_newthread(L);
    CHECK(co != NULL);
    CHECK(kiv_resetthread(co) == KIV_STATUS_OK);
    kiv_close(L);
    CHECK(c.live == 0);
    CHECK(c.blocks == 0);
  }
  CHECK(strstr(kiv_ident, "Kiv 5.4") != NULL);
  return report("smoke");
}
