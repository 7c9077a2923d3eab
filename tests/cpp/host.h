// Shared by the tests of kiv.hpp: a state on a counting allocator for each
// test, closed after it with the check that every block came back; a C++
// type that counts its constructions and destructions; thrown(), the
// kiv::Error a piece of code throws; and error(), the message of the error
// a chunk raises.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kiv.hpp"

// Counts live blocks and bytes; fails request failAt (1-based, counting new
// blocks and growths) and every later one while sticky; 0 never fails.
struct CountingAlloc {
  size_t live = 0;
  size_t blocks = 0;
  size_t requests = 0;
  size_t failAt = 0;
  bool sticky = false;

  static void *fn(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *a = static_cast<CountingAlloc *>(ud);
    size_t old = ptr == nullptr ? 0 : osize;
    if (nsize == 0) {
      if (ptr != nullptr) {
        a->live -= osize;
        a->blocks--;
        std::free(ptr);
      }
      return nullptr;
    }
    if (nsize > old) {
      a->requests++;
      if (a->failAt != 0 && (a->requests == a->failAt || (a->sticky && a->requests > a->failAt)))
        return nullptr;
    }
    void *np = std::realloc(ptr, nsize);
    if (np == nullptr) return nullptr;
    if (ptr == nullptr) a->blocks++;
    a->live = a->live - old + nsize;
    return np;
  }
};

// Constructions and destructions of Tracked objects, by any constructor.
struct Tracked {
  static inline int made = 0;
  static inline int gone = 0;
  static void reset() { made = gone = 0; }
  static int alive() { return made - gone; }

  int id;
  std::string tag; // owns heap memory once long: a skipped destructor leaks it
  explicit Tracked(int i = 0) : id(i), tag(40, 'x') { made++; }
  Tracked(const Tracked &o) : id(o.id), tag(o.tag) { made++; }
  Tracked(Tracked &&o) noexcept : id(o.id), tag(std::move(o.tag)) { made++; }
  Tracked &operator=(const Tracked &) = default;
  ~Tracked() { gone++; }
};

// Runs f, which must throw kiv::Error, and returns the error.
template <class F>
kiv::Error thrown(F &&f) {
  try {
    f();
  } catch (const kiv::Error &e) {
    return e;
  }
  ADD_FAILURE() << "no kiv::Error was thrown";
  return kiv::Error("(none)");
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::reset();
    s.emplace(&CountingAlloc::fn, &alloc);
  }
  void TearDown() override {
    if (s) {
      EXPECT_EQ(kiv_gettop(s->get()), 0) << "the test left values on the stack";
      s.reset();
    }
    EXPECT_EQ(alloc.live, 0u) << "bytes left after close";
    EXPECT_EQ(alloc.blocks, 0u) << "blocks left after close";
    EXPECT_EQ(Tracked::alive(), 0) << "Tracked objects not destroyed";
  }
  // Runs code, which must fail; returns the error message.
  std::string error(const char *code) {
    try {
      state().run<void>(code, "=t");
    } catch (const kiv::Error &e) {
      return e.what();
    }
    ADD_FAILURE() << "no error from: " << code;
    return "";
  }
  kiv::State &state() { return *s; }
  kiv_Thread *L() { return s->get(); }

  CountingAlloc alloc;
  std::optional<kiv::State> s;
};
