// Faults injected from a hook at every event of a program: the program
// mixes to-be-closed variables whose close methods fail, finalizers that
// fail or resurrect, metamethods, protected calls with handlers, a chunk
// loaded through a reader function and a generic for with a closing value.
// For each event number k, a run raises an error from the hook at event k
// (an instruction, line, call or return), or runs a full collection there.
// An error must end as an ordinary error of the call (or be caught by the
// program), the state must stay usable, and closing it must give every
// block back; a collection at any point must not change the result.
#include <gtest/gtest.h>

#include <string>

#include "support.h"

extern "C" {
#include "kivaux.h"
#include "kivlibs.h"
}

namespace {

const char program[] =
    "local log = {}\n"
    "local mt = {__close = function(o, e) log[#log + 1] = o.n if o.n == 4 then error('close ' .. o.n) end end,\n"
    "            __index = function(t, k) return k .. t.n end,\n"
    "            __concat = function(a, b) return 'cat' end,\n"
    "            __eq = function(a, b) return a.n == b.n end,\n"
    "            __tostring = function(o) return 'obj' .. o.n end}\n"
    "local gcm = {__gc = function(o) if o.n % 3 == 0 then error('gc ' .. o.n) end KEEP = o end}\n"
    "for i = 1, 6 do setmetatable({n = i}, gcm) end\n"
    "local function body(i)\n"
    "  local a <close> = setmetatable({n = i}, mt)\n"
    "  local b <close> = setmetatable({n = i + 1}, mt)\n"
    "  local s = tostring(a) .. a.x .. (a .. b) .. tostring(a == b)\n"
    "  if i == 3 then error('body ' .. s) end\n"
    "  return s\n"
    "end\n"
    "local out = {}\n"
    "for i = 1, 4 do local ok, r = pcall(body, i) out[#out + 1] = tostring(ok) end\n"
    "local ok, e = xpcall(function() local c <close> = setmetatable({n = 5}, mt) error('xp', 0) end,\n"
    "                     function(m) return 'handled ' .. tostring(m) end)\n"
    "out[#out + 1] = tostring(e)\n"
    "local pieces, i = {'local t = {1, 2, ', '3} return #t'}, 0\n"
    "local f = load(function() i = i + 1 return pieces[i] end)\n"
    "out[#out + 1] = tostring(f and f())\n"
    "local function iter(s, c) if c < 3 then return c + 1 end end\n"
    "local sum = 0\n"
    "for k in iter, nil, 0, setmetatable({n = 7}, mt) do sum = sum + k end\n"
    "local function va(...) return select('#', ...), ... end\n"
    "out[#out + 1] = tostring(sum + va(1, nil, 3))\n"
    "local wk = setmetatable({}, {__mode = 'k'})\n"
    "for j = 1, 5 do wk[{}] = j end\n"
    "return (out[1] .. out[2] .. out[3] .. out[4] .. out[5] .. out[6] .. out[7])\n";

long events = 0;
long target = 0;
bool collect = false;

void injector(kiv_Thread *L, kiv_DebugInfo *) {
  if (++events != target) return;
  if (collect) {
    kiv_gc(L, KIV_GC_COLLECT);
  } else {
    kiv_pushstring(L, "injected");
    kiv_error(L);
  }
}

struct Outcome {
  int status;
  std::string result; /* the returned string, or the error message */
  long events;
  bool usable;
};

Outcome runOnce(long k, bool collectThere) {
  TestAlloc a;
  Outcome r{-1, "", 0, false};
  kiv_Thread *L = newTestState(&a);
  if (L == nullptr) return r;
  kivL_openlibs(L);
  events = 0;
  target = k;
  collect = collectThere;
  kiv_sethook(L, injector, KIV_MASK_COUNT | KIV_MASK_LINE | KIV_MASK_CALL | KIV_MASK_RET, 1);
  r.status = kivL_loadbufferx(L, program, sizeof(program) - 1, "=prog", "t");
  if (r.status == KIV_STATUS_OK) r.status = kiv_pcallk(L, 0, 1, 0, 0, nullptr);
  const char *s = kiv_tostring(L, -1);
  r.result = s ? s : "(not a string)";
  r.events = events;
  kiv_sethook(L, nullptr, 0, 0);
  kiv_settop(L, 0);
  r.usable = kivL_loadstring(L, "local t = setmetatable({}, {__index = function(_, k) return k * 2 end}) "
                                "return t[21]") == KIV_STATUS_OK &&
             kiv_pcallk(L, 0, 1, 0, 0, nullptr) == KIV_STATUS_OK && kiv_tointeger(L, -1) == 42;
  kiv_close(L);
  EXPECT_EQ(a.live, 0u) << "bytes kept after close, event " << k;
  EXPECT_EQ(a.blocks, 0u) << "blocks kept after close, event " << k;
  return r;
}

TEST(Robustness, FaultsInjectedAtEveryHookEvent) {
  Outcome clean = runOnce(0, false);
  ASSERT_EQ(clean.status, KIV_STATUS_OK) << clean.result;
  ASSERT_EQ(clean.result, "truetruefalsefalsehandled xp39");
  ASSERT_TRUE(clean.usable);
  ASSERT_GT(clean.events, 100);
  long escaped = 0, caught = 0; /* errors that ended the call, errors the program caught */
  for (long k = 1; k <= clean.events; k++) {
    Outcome err = runOnce(k, false);
    if (err.status == KIV_STATUS_ERRRUN) escaped++;
    if (err.status == KIV_STATUS_OK && err.result != clean.result) caught++;
    EXPECT_TRUE(err.status == KIV_STATUS_OK || err.status == KIV_STATUS_ERRRUN)
        << "event " << k << ": status " << err.status << ", " << err.result;
    EXPECT_TRUE(err.usable) << "state unusable after an error at event " << k;
    Outcome gc = runOnce(k, true);
    EXPECT_EQ(gc.status, KIV_STATUS_OK) << "collection at event " << k << ": " << gc.result;
    EXPECT_EQ(gc.result, clean.result) << "collection at event " << k;
    EXPECT_TRUE(gc.usable) << "state unusable after a collection at event " << k;
    if (testing::Test::HasFailure()) break; /* one report is enough */
  }
  EXPECT_GT(escaped, 0) << "no injected error reached the caller";
  EXPECT_GT(caught, 0) << "no injected error was caught by the program";
}

}  // namespace
