// Runs the utf8 functions over arbitrary bytes and checks that they agree:
// when len counts n sequences, codepoint returns n code points, the codes
// iterator yields the same ones at increasing positions and char encodes
// them back into exactly the input; when len reports an invalid byte,
// codepoint and the iteration fail.  offset, with positions taken from the
// input, returns only positions where a sequence starts (or the first
// byte, where moving back ends).  The first byte
// of the input chooses lax mode and the offset arguments; the rest is the
// subject string.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

const char *subject;
size_t subjectLen;
bool lax;
kiv_Integer offsetN, offsetI;

bool iscont(size_t pos) {
  return pos < subjectLen && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80;
}

// Pushes utf8[name].
void getfunc(kiv_Thread *L, const char *name) {
  kiv_getglobal(L, "utf8");
  kiv_getfield(L, -1, name);
  kiv_remove(L, -2);
}

// The checks, run as a protected C function so that any unexpected error
// reaches the fuzzer as a failed status.
int checks(kiv_Thread *L) {
  getfunc(L, "len");
  kiv_pushlstring(L, subject, subjectLen);
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, -1);
  kiv_pushboolean(L, lax);
  kiv_call(L, 4, 2);
  bool valid = !kiv_isnil(L, -2);
  kiv_Integer count = valid ? kiv_tointeger(L, -2) : 0;
  kiv_Integer badpos = valid ? 0 : kiv_tointeger(L, -1);
  kiv_pop(L, 2);
  if (!valid && (badpos < 1 || (size_t)badpos > subjectLen)) abort();

  // codepoint over the whole string
  int base = kiv_gettop(L);
  getfunc(L, "codepoint");
  kiv_pushlstring(L, subject, subjectLen);
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, -1);
  kiv_pushboolean(L, lax);
  int st = kiv_pcall(L, 4, KIV_MULTI_RESULTS, 0);
  if (valid != (st == KIV_STATUS_OK)) abort();
  if (!valid) {
    kiv_settop(L, base);
  } else {
    if (kiv_gettop(L) - base != count) abort();
    // char gives back the same bytes
    getfunc(L, "char");
    kiv_insert(L, base + 1);
    kiv_call(L, (int)count, 1);
    size_t l;
    const char *back = kiv_tolstring(L, -1, &l);
    if (l != subjectLen || memcmp(back, subject, l) != 0) abort();
    kiv_settop(L, base);
  }

  // the iterator, step by step
  getfunc(L, "codes");
  kiv_pushlstring(L, subject, subjectLen);
  kiv_pushboolean(L, lax);
  st = kiv_pcall(L, 2, 3, 0);
  if (st != KIV_STATUS_OK) {
    if (valid || !iscont(0)) abort(); /* refused at once only for a bad first byte */
    kiv_settop(L, base);
  } else {
    kiv_Integer seen = 0, prev = 0;
    for (;;) {
      kiv_pushvalue(L, base + 1);
      kiv_pushvalue(L, base + 2);
      kiv_pushinteger(L, prev);
      st = kiv_pcall(L, 2, 2, 0);
      if (st != KIV_STATUS_OK) {
        if (valid) abort();
        break;
      }
      if (kiv_isnil(L, -2)) {
        kiv_pop(L, 2);
        break;
      }
      kiv_Integer p = kiv_tointeger(L, -2);
      if (p <= prev || (size_t)p > subjectLen || iscont((size_t)p - 1)) abort();
      prev = p;
      seen++;
      kiv_pop(L, 2);
    }
    if (valid && (seen != count || st != KIV_STATUS_OK)) abort();
    if (!valid && st == KIV_STATUS_OK) abort();
    kiv_settop(L, base);
  }

  // offset lands on the start of a sequence or just after the end
  getfunc(L, "offset");
  kiv_pushlstring(L, subject, subjectLen);
  kiv_pushinteger(L, offsetN);
  kiv_pushinteger(L, offsetI);
  if (kiv_pcall(L, 3, 1, 0) == KIV_STATUS_OK && !kiv_isnil(L, -1)) {
    kiv_Integer r = kiv_tointeger(L, -1);
    if (r < 1 || (size_t)r > subjectLen + 1) abort();
    /* (moving back stops at byte 1 even when that one is a continuation) */
    if (offsetN != 0 && r > 1 && iscont((size_t)r - 1)) abort();
  }
  kiv_settop(L, base);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  kiv_Thread *L = kivL_newstate();
  if (L == nullptr) return 0;
  kivL_requiref(L, "utf8", kivopen_utf8, 1);
  kiv_pop(L, 1);
  lax = data[0] & 1;
  offsetN = (data[0] >> 1) & 7; /* -3 .. 4 */
  offsetN -= 3;
  offsetI = (kiv_Integer)(data[0] >> 4) - 4; /* -4 .. 11 */
  if (offsetI == 0) offsetI = 1;
  subject = reinterpret_cast<const char *>(data + 1);
  subjectLen = size - 1;
  kiv_pushcfunction(L, checks);
  if (kiv_pcall(L, 0, 0, 0) != KIV_STATUS_OK) abort(); /* an unexpected error */
  kiv_close(L);
  return 0;
}
