/*
 * Serves a test state from realloc and free while counting live bytes, blocks and requests in the
 * TestAlloc given as user data. Only growth can be refused. The last function detects a stress
 * build by whether a weak table loses its value.
 */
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
  // A shrink relies on unsigned wraparound: from 100 to 40 bytes, live still ends up 60 lower.
  a->live += nsize - old;
  return np;
}

kiv_Thread *newTestState(TestAlloc *a) { return kiv_newstate(testAlloc, a); }

bool stressBuild(kiv_Thread *L) {
  kiv_gc(L, KIV_GC_COLLECT);
  kiv_newtable(L);  // a table with weak values
  kiv_newtable(L);
  kiv_pushstring(L, "v");
  kiv_setfield(L, -2, "__mode");
  kiv_setmetatable(L, -2);
  kiv_newtable(L);
  kiv_rawseti(L, -2, 1);
  kiv_newtable(L);  // one more allocation: a check point
  kiv_pop(L, 1);
  bool stress = kiv_rawgeti(L, -1, 1) == KIV_TYPE_NIL;
  kiv_pop(L, 2);
  return stress;
}
