#include "support.h"

void *testAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *a = static_cast<TestAlloc *>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) {
      a->live -= osize;
      a->blocks--;
      std::free(ptr);
    }
    return nullptr;
  }
  size_t old = (ptr == nullptr) ? 0 : osize;
  if (nsize > old) {  // a request for more memory can fail
    a->requests++;
    if (a->failAlways || (a->failAt != 0 && a->requests == a->failAt)) return nullptr;
  }
  void *np = std::realloc(ptr, nsize);
  if (np == nullptr) return nullptr;
  if (ptr == nullptr) a->blocks++;
  a->live += nsize - old;
  return np;
}

kiv_Thread *newTestState(TestAlloc *a) { return kiv_newstate(testAlloc, a); }
