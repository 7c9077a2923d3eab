// Shared fixtures for the unit tests: an allocator that counts live bytes
// and can be told to fail, and a state built on it.
#pragma once
#include <cstddef>
#include <cstdlib>

extern "C" {
#include "kiv.h"
}

struct TestAlloc {
  size_t live = 0;        // bytes currently handed out
  size_t requests = 0;    // allocation requests seen (new blocks and growth)
  size_t failAt = 0;      // fail the request with this number (1-based); 0 never
  bool failAlways = false;
  size_t blocks = 0;      // blocks currently handed out
};

// The allocator function: ud is a TestAlloc.
void *testAlloc(void *ud, void *ptr, size_t osize, size_t nsize);

// A state on a TestAlloc (null when the allocator refused).
kiv_Thread *newTestState(TestAlloc *a);

// Whether the library was built in stress mode (a collection at every
// check point): a garbage value in a weak table is gone after one more
// allocation even though the debt is far from due.
bool stressBuild(kiv_Thread *L);
