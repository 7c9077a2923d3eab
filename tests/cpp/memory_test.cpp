// Memory exhaustion at every allocation of a workload that uses the
// header's features from C++ and from bound callables.  Whichever request
// fails, the failure must arrive as kiv::Error (a memory error) or
// std::bad_alloc, with no crash, every C++ object destroyed and every
// block returned.  A raise that escaped protection would instead abort the
// host (the panic of an unprotected error) or skip C++ destructors (counted
// by Tracked, and by AddressSanitizer's leak check).
#include "host.h"

namespace {

struct Item {
  Tracked t;
  explicit Item(int i) : t(i) {}
  int id() const { return t.id; }
};

int workload(kiv::State &s) {
  s["greeting"] = std::string("a string longer than the short ones of the strings table");
  s.set_function("join", [keep = Tracked(1)](const std::string &a, std::string_view b) {
    return a + std::string(b) + keep.tag;
  });
  s["Item"] = s.new_class<Item>("Item")
                  .constructor<int>()
                  .method("id", &Item::id)
                  .property("twice", [](const Item &i) { return 2 * i.id(); })
                  .table();
  s.set_function("each", [](kiv::Function f, int n) {
    Tracked guard(n);
    int sum = 0;
    for (int i = 1; i <= n; i++) sum += f.call<int>(i, std::string(20, 'y'));
    return sum;
  });
  kiv::Table items = s.run("local t = {} for i = 1, 8 do t[i] = Item.new(i) end return t", "=w");
  int total = 0;
  items.for_each([&](const kiv::Value &, const kiv::Value &v) { total += v.as<Item &>().id(); });
  total += s.run<int>("return each(function(i, s) return #join(greeting, s) + i end, 4)", "=w");
  kiv::Value copy = items;
  copy[9] = Item(9);
  s["items"] = copy;
  total += s["items"][9]["twice"].as<int>();
  // a Kiv error through a callable and back to C++ (memory errors go on)
  try {
    s["each"].call<int>(s.run("return function() error({}) end", "=w"), 2);
  } catch (const kiv::Error &e) {
    if (e.status() != KIV_STATUS_ERRRUN) throw;
    total += 1;
  }
  return total;
}

TEST(Memory, EveryFailingAllocationIsRecovered) {
  int expected;
  {
    kiv::State s(kiv::Libs::none);
    expected = workload(s);
  }
  ASSERT_EQ(Tracked::alive(), 0);
  int failures = 0;
  for (size_t k = 1;; k++) {
    CountingAlloc a;
    Tracked::reset();
    bool done = false, reached = false;
    {
      kiv::State s(&CountingAlloc::fn, &a, kiv::Libs::none);
      size_t failAt = a.requests + k;
      a.failAt = failAt;
      a.sticky = true; // a single failure would be met by the emergency collection's retry
      try {
        EXPECT_EQ(workload(s), expected);
        done = true;
      } catch (const kiv::Error &e) {
        failures++;
        EXPECT_TRUE(e.status() == KIV_STATUS_ERRMEM || e.status() == KIV_STATUS_ERRERR ||
                    std::string(e.what()).find("not enough memory") != std::string::npos)
            << "request " << k << ": status " << e.status() << ": " << e.what();
      } catch (const std::bad_alloc &) {
        failures++;
      }
      EXPECT_EQ(kiv_gettop(s.get()), 0) << "request " << k << ": the stack is not as it was";
      reached = a.requests >= failAt;
      a.failAt = 0;
      a.sticky = false;
    }
    ASSERT_EQ(a.live, 0u) << "request " << k;
    ASSERT_EQ(a.blocks, 0u) << "request " << k;
    ASSERT_EQ(Tracked::alive(), 0) << "request " << k;
    if (done && !reached) break; // k is past the workload's last request
    if (k > 100000) FAIL() << "no end";
  }
  EXPECT_GT(failures, 100);
}

} // namespace
