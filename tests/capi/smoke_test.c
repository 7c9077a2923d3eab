/* A host in C: creates a state with its own allocator, uses it a little,
** closes it, and checks that every block it handed out came back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kiv.h"

struct Counter {
  size_t live;
  size_t blocks;
  size_t calls;
};

static void *countalloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  struct Counter *c = (struct Counter *)ud;
  c->calls++;
  if (nsize == 0) {
    if (ptr != NULL) {
      c->live -= osize;
      c->blocks--;
      free(ptr);
    }
    return NULL;
  }
  void *np = realloc(ptr, nsize);
  if (np == NULL) return NULL;
  if (ptr == NULL) {
    c->blocks++;
    c->live += nsize;
  } else {
    c->live += nsize - osize;
  }
  return np;
}

static int failures = 0;
#define CHECK(c)                                                      \
  do {                                                                \
    if (!(c)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

int main(void) {
  struct Counter c = {0, 0, 0};
  for (int round = 0; round < 3; round++) {
    kiv_Thread *L = kiv_newstate(countalloc, &c);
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
  if (failures == 0) printf("smoke: ok (%zu allocator calls)\n", c.calls);
  return failures == 0 ? 0 : 1;
}
