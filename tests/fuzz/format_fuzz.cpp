// string.format with an arbitrary format string and up to 16 arguments of
// every kind (integers, floats from any bit pattern, strings of any bytes,
// nil, booleans, tables with and without __tostring, functions).  The
// call must give a string or an error, never a crash.  Every argument that
// has a literal form is also written with "%q", and the text must compile
// and give back the same value.  Finally the conversions the library
// formats itself (c, d, i, u, o, x, X, f, s) are checked against the C
// library's snprintf with a specification and a value made from the last
// bytes of the input.
//
// Input: a length byte and that many format bytes, then the arguments,
// each a kind byte and its payload.
#include <cmath>
#include <cstdio>

#include "strlib_fuzz.h"

namespace {

int tostringT(kiv_Thread *L) {
  kiv_pushliteral(L, "<T>");
  return 1;
}

void pushArg(kiv_Thread *L, strfuzz::Input &in) {
  switch (in.byte() % 9) {
    case 0: kiv_pushinteger(L, (kiv_Integer)in.u64()); break;
    case 1: {
      uint64_t bits = in.u64();
      double d;
      memcpy(&d, &bits, sizeof d);
      kiv_pushnumber(L, d);
      break;
    }
    case 2: kiv_pushinteger(L, (int8_t)in.byte()); break;
    case 3: kiv_pushnumber(L, (int8_t)in.byte() / 4.0); break;
    case 4: {
      const char *s;
      size_t l = in.take(in.byte(), &s);
      kiv_pushlstring(L, s, l);
      break;
    }
    case 5: kiv_pushnil(L); break;
    case 6: kiv_pushboolean(L, in.byte() & 1); break;
    case 7: {
      kiv_newtable(L);
      if (in.byte() & 1) {
        kiv_newtable(L);
        kiv_pushcfunction(L, tostringT);
        kiv_setfield(L, -2, "__tostring");
        kiv_setmetatable(L, -2);
      }
      break;
    }
    default: kiv_pushcfunction(L, tostringT); break;
  }
}

// "%q" of the value at idx, compiled and run, must give the value back.
void checkLiteral(kiv_Thread *L, int idx) {
  int t = kiv_type(L, idx);
  if (t != KIV_TYPE_NUMBER && t != KIV_TYPE_STRING && t != KIV_TYPE_NIL && t != KIV_TYPE_BOOLEAN)
    return;
  int top = kiv_gettop(L);
  kiv_pushliteral(L, "return ");
  strfuzz::pushFunction(L, "format");
  kiv_pushliteral(L, "%q");
  kiv_pushvalue(L, idx);
  if (kiv_pcall(L, 2, 1, 0) != KIV_STATUS_OK) abort(); /* every such value has a literal */
  kiv_concat(L, 2);
  size_t len;
  const char *code = kiv_tolstring(L, -1, &len);
  if (kivL_loadbufferx(L, code, len, "=q", "t") != KIV_STATUS_OK) abort();
  if (kiv_pcall(L, 0, 1, 0) != KIV_STATUS_OK) abort();
  if (!strfuzz::sameValue(L, -1, idx)) abort();
  kiv_settop(L, top);
}

// One conversion with flags, width and precision chosen by the input,
// through string.format and through snprintf: when the library accepts
// the specification, both texts must be the same.
void differential(kiv_Thread *L, const uint8_t *data, size_t size) {
  if (size < 12) return;
  const uint8_t *d = data + size - 12;
  static const char convs[] = "cdiuoxXfsf";
  char conv = convs[d[3] % 10];
  char form[40];
  int n = 0;
  form[n++] = '%';
  static const char flagchars[] = "-+ #0";
  for (int i = 0; i < 5; i++)
    if (d[0] & (1 << i)) form[n++] = flagchars[i];
  if (d[1] & 0x80) n += snprintf(form + n, 8, "%d", d[1] % 100);
  if (d[2] & 0x80) n += snprintf(form + n, 8, ".%d", d[2] % 100);
  form[n++] = conv;
  form[n] = '\0';
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = bits << 8 | d[4 + i];
  char want[512];
  char cform[48];
  memcpy(cform, form, (size_t)n - 1);
  int top = kiv_gettop(L);
  strfuzz::pushFunction(L, "format");
  kiv_pushstring(L, form);
  switch (conv) {
    case 'c':
      kiv_pushinteger(L, (kiv_Integer)(bits & 0x7f) + 1);
      snprintf(want, sizeof want, form, (int)(bits & 0x7f) + 1);
      break;
    case 'f': {
      double v;
      if (d[3] & 0x80) { /* a decimal-looking value */
        v = (double)(int64_t)bits / std::pow(10.0, d[2] % 24);
      } else {
        memcpy(&v, &bits, sizeof v);
      }
      kiv_pushnumber(L, v);
      snprintf(want, sizeof want, form, v);
      break;
    }
    case 's': {
      char text[16];
      int len = (int)(bits % 13);
      for (int i = 0; i < len; i++) text[i] = (char)('a' + (bits >> (i * 4)) % 26);
      text[len] = '\0';
      kiv_pushstring(L, text);
      snprintf(want, sizeof want, form, text);
      break;
    }
    default: /* integers, with the length modifier C needs */
      memcpy(cform + n - 1, "ll", 2);
      cform[n + 1] = conv;
      cform[n + 2] = '\0';
      kiv_pushinteger(L, (kiv_Integer)bits);
      snprintf(want, sizeof want, cform, (long long)bits);
      break;
  }
  if (kiv_pcall(L, 2, 1, 0) == KIV_STATUS_OK) {
    size_t len;
    const char *got = kiv_tolstring(L, -1, &len);
    if (len != strlen(want) || memcmp(got, want, len) != 0) {
      fprintf(stderr, "format %s: got [%.*s], snprintf [%s]\n", form, (int)len, got, want);
      abort();
    }
  }
  kiv_settop(L, top);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  strfuzz::Input in{data, size};
  kiv_Thread *L = strfuzz::newState();
  const char *fmt;
  size_t lf = in.take(in.byte(), &fmt);
  int nargs = 0;
  while (in.n > 0 && nargs < 16) {
    pushArg(L, in);
    nargs++;
  }
  /* the arguments are at 2 .. nargs + 1 */
  strfuzz::pushFunction(L, "format");
  kiv_pushlstring(L, fmt, lf);
  for (int i = 2; i <= nargs + 1; i++) kiv_pushvalue(L, i);
  if (kiv_pcall(L, nargs + 1, 1, 0) == KIV_STATUS_OK && kiv_type(L, -1) != KIV_TYPE_STRING) abort();
  kiv_pop(L, 1);
  for (int i = 2; i <= nargs + 1; i++) checkLiteral(L, i);
  differential(L, data, size);
  kiv_close(L);
  return 0;
}
