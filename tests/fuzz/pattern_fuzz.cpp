// The pattern matcher through find, match, gmatch and gsub with an
// arbitrary pattern, subject, start position and replacement.  Besides "no
// crash, no leak", the results must be consistent: find's positions lie
// inside the subject, a plain find agrees with a naive search, a gmatch
// loop ends within length + 1 steps, and gsub with the replacements "%0",
// an empty table or a function returning nil gives back the subject.
//
// Backtracking is exponential in the number of repetition items, and that
// cost is the matcher's nature, not a fault: so that only real hangs count
// as timeouts, the subject is cut to a length at which the worst case of
// the pattern stays within a fixed number of steps.
//
// Input: an operation byte, a flag byte, a start byte, a count byte, the
// pattern and the replacement (each a length byte and its bytes), then the
// subject.
#include <cmath>

#include "strlib_fuzz.h"

namespace {

int returnNil(kiv_Thread *L) {
  kiv_pushnil(L);
  return 1;
}

int returnFirst(kiv_Thread *L) {
  kiv_settop(L, 1);
  return 1;
}

// Longest subject for which (n + 1)^(repeats + 2) * 2^optionals stays
// below the step budget: each '*', '+' or '-' may try every length, each
// '?' two, and the start positions and the linear items (%b,
// back-references) add two more factors of n.
size_t maxSubject(const char *p, size_t lp) {
  const double budget = double(1 << 22);
  int repeats = 0, optionals = 0;
  for (size_t i = 0; i < lp; i++) {
    if (p[i] == '*' || p[i] == '+' || p[i] == '-') repeats++;
    if (p[i] == '?') optionals++;
  }
  if (optionals >= 22) return 0;
  double room = budget / std::ldexp(1.0, optionals);
  double n = std::pow(room, 1.0 / (repeats + 2)) - 1;
  return n < 0 ? 0 : n > 4096 ? 4096 : (size_t)n;
}

const char *naiveFind(const char *s, size_t ls, const char *p, size_t lp) {
  for (size_t i = 0; i + lp <= ls; i++)
    if (memcmp(s + i, p, lp) == 0) return s + i;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  strfuzz::Input in{data, size};
  int op = in.byte() % 4;
  int flags = in.byte();
  int init = (int8_t)in.byte();
  int count = in.byte();
  const char *pat, *repl, *subj;
  size_t lp = in.take(in.byte(), &pat);
  size_t lr = in.take(in.byte(), &repl);
  size_t ls = in.take(in.n, &subj);
  size_t cap = maxSubject(pat, lp);
  if (ls > cap) ls = cap;

  kiv_Thread *L = strfuzz::newState();
  kiv_pushlstring(L, subj, ls); /* 2: subject */
  kiv_pushlstring(L, pat, lp);  /* 3: pattern */
  bool useinit = flags & 1;
  switch (op) {
    case 0: { /* find, plain or not */
      bool plain = flags & 2;
      strfuzz::pushFunction(L, "find");
      kiv_pushvalue(L, 2);
      kiv_pushvalue(L, 3);
      kiv_pushinteger(L, useinit ? init : 1);
      kiv_pushboolean(L, plain);
      if (kiv_pcall(L, 4, 2, 0) != KIV_STATUS_OK) break;
      size_t start0 = useinit ? (init > 0 ? (size_t)init - 1 : init == 0 ? 0
                                 : (size_t)-init > ls ? 0 : ls - (size_t)-init)
                              : 0;
      if (kiv_isnil(L, -2)) {
        if (plain && start0 <= ls && naiveFind(subj + start0, ls - start0, pat, lp) != nullptr)
          abort();
        break;
      }
      kiv_Integer s = kiv_tointeger(L, -2), e = kiv_tointeger(L, -1);
      if (s < 1 || e < s - 1 || (size_t)e > ls) abort();
      if (plain) {
        const char *want = naiveFind(subj + start0, ls - start0, pat, lp);
        if (want == nullptr || (size_t)(want - subj) + 1 != (size_t)s || (size_t)(e - s + 1) != lp)
          abort();
      }
      break;
    }
    case 1: /* match */
      strfuzz::pushFunction(L, "match");
      kiv_pushvalue(L, 2);
      kiv_pushvalue(L, 3);
      kiv_pushinteger(L, useinit ? init : 1);
      kiv_pcall(L, 3, KIV_MULTI_RESULTS, 0);
      break;
    case 2: { /* gmatch, to the end */
      strfuzz::pushFunction(L, "gmatch");
      kiv_pushvalue(L, 2);
      kiv_pushvalue(L, 3);
      kiv_pushinteger(L, useinit ? init : 1);
      if (kiv_pcall(L, 3, 1, 0) != KIV_STATUS_OK) abort(); /* creating it cannot fail */
      int iter = kiv_gettop(L);
      for (size_t steps = 0;; steps++) {
        if (steps > ls + 1) abort(); /* every match moves on */
        kiv_settop(L, iter);
        kiv_pushvalue(L, iter);
        if (kiv_pcall(L, 0, 1, 0) != KIV_STATUS_OK || kiv_isnil(L, -1)) break;
      }
      break;
    }
    default: { /* gsub with a replacement string, "%0", a table or a function */
      int kind = flags >> 1 & 3;
      bool identity = kind != 0;
      strfuzz::pushFunction(L, "gsub");
      kiv_pushvalue(L, 2);
      kiv_pushvalue(L, 3);
      switch (kind) {
        case 0: kiv_pushlstring(L, repl, lr); break;
        case 1: kiv_pushliteral(L, "%0"); break;
        case 2: kiv_newtable(L); break;
        default: kiv_pushcfunction(L, (flags & 8) ? returnNil : returnFirst); break;
      }
      if (flags & 16)
        kiv_pushinteger(L, count - 128);
      else
        kiv_pushnil(L);
      if (kiv_pcall(L, 4, 2, 0) != KIV_STATUS_OK) break;
      if (kind == 3 && !(flags & 8)) identity = false; /* returns the first capture */
      kiv_Integer n = kiv_tointeger(L, -1);
      if (n < 0 || (size_t)n > ls + 1) abort();
      if (identity && !kiv_rawequal(L, -2, 2)) abort();
      break;
    }
  }
  kiv_close(L);
  return 0;
}
