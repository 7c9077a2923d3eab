// The fixture of the unit tests that work on one state: a state on a
// counting allocator (support.h) for each test, closed after it with a
// check that every block came back; protect(), which runs a piece of
// code under a recovery point as the library's protected calls do; and
// constructors of plain values.
#pragma once
#include <gtest/gtest.h>

#include <type_traits>

#include "support.h"
#include "do.h"
#include "object.h"

// Runs fn() under a recovery point of L: KIV_STATUS_OK, or the status of
// the error it raised (the error object is then on the stack).
template <class Fn>
int protect(kiv_Thread *L, Fn &&fn) {
  return kivD_rawrunprotected(
      L, [](kiv_Thread *, void *ud) { (*static_cast<std::remove_reference_t<Fn> *>(ud))(); },
      &fn);
}

// Values for tests that build tables and stacks by hand.
inline TaggedValue I(kiv_Integer i) { TaggedValue v; setivalue(&v, i); return v; }
inline TaggedValue F(kiv_Number n) { TaggedValue v; setfltvalue(&v, n); return v; }
inline TaggedValue Nil() { TaggedValue v; setnilvalue(&v); return v; }
inline TaggedValue B(bool b) { TaggedValue v; setbvalue(&v, b); return v; }

// Base is ::testing::Test, or ::testing::TestWithParam<T> for
// parameterised tests.  A fixture that needs more set-up overrides SetUp
// and calls this one first.
template <class Base = ::testing::Test>
class StateFixture : public Base {
 protected:
  void SetUp() override {
    L = newTestState(&alloc);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override {
    if (L != nullptr) kiv_close(L);
    EXPECT_EQ(alloc.live, 0u) << "bytes left after close";
    EXPECT_EQ(alloc.blocks, 0u) << "blocks left after close";
  }
  TestAlloc alloc;
  kiv_Thread *L = nullptr;
};

using StateTest = StateFixture<>;
