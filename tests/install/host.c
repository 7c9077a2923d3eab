/* A tiny host built against an installed Kiv tree: runs a chunk and prints
** its two results. */
#include <stdio.h>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

int main(void) {
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) return 1;
  kivL_openlibs(L);
  if (kivL_loadstring(L, "local t = {} for i = 1, 6 do t[i] = i * 7 end return t[6], _VERSION") ||
      kiv_pcall(L, 0, 2, 0)) {
    fprintf(stderr, "error: %s\n", kiv_tostring(L, -1));
    kiv_close(L);
    return 1;
  }
  printf("%lld %s\n", (long long)kiv_tointeger(L, -2), kiv_tostring(L, -1));
  kiv_close(L);
  return 0;
}
