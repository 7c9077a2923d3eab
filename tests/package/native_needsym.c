/* A native module for the package tests that needs a symbol of another
** library (native_provider.c): it loads only after that library was
** loaded with global symbols. */
#include "kiv.h"

int kivtest_provided(void);

__attribute__((visibility("default"))) int kivopen_needsym(kiv_Thread *L) {
  kiv_pushinteger(L, kivtest_provided());
  return 1;
}
