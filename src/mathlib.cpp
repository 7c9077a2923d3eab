/*
** Math library: the C mathematical functions on floats, integer-aware
** abs, floor, ceil, fmod, modf, min, max and tointeger, unsigned
** comparison, the numeric constants, and a pseudo-random generator.
**
** The generator is xoshiro256** on four 64-bit words kept in a userdata
** that is the only upvalue of random and randomseed.  Every operation is
** on unsigned 64-bit words, so a given seed gives the same sequence on
** every machine.
*/
#include <cfloat>
#include <climits>
#include <cmath>
#include <ctime>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

constexpr kiv_Number PI = 3.141592653589793;

/* Integers of the float range that convert to kiv_Integer: -2^63 <= d < 2^63
** (both limits are exact floats). */
constexpr kiv_Number MINFLTINT = -9223372036854775808.0;

/* d as an integer when it fits, else as a float (NaN and infinities stay
** floats).  d has an integral value wherever this is used. */
static void pushnumint(kiv_Thread *L, kiv_Number d) {
  if (d >= MINFLTINT && d < -MINFLTINT)
    kiv_pushinteger(L, (kiv_Integer)d);
  else
    kiv_pushnumber(L, d);
}

static int math_abs(kiv_Thread *L) {
  if (kiv_isinteger(L, 1)) {
    kiv_Integer n = kiv_tointeger(L, 1);
    if (n < 0) n = (kiv_Integer)(0u - (kiv_Unsigned)n); /* mininteger stays */
    kiv_pushinteger(L, n);
  } else {
    kiv_pushnumber(L, fabs(kivL_checknumber(L, 1)));
  }
  return 1;
}

static int math_sin(kiv_Thread *L) {
  kiv_pushnumber(L, sin(kivL_checknumber(L, 1)));
  return 1;
}

static int math_cos(kiv_Thread *L) {
  kiv_pushnumber(L, cos(kivL_checknumber(L, 1)));
  return 1;
}

static int math_tan(kiv_Thread *L) {
  kiv_pushnumber(L, tan(kivL_checknumber(L, 1)));
  return 1;
}

static int math_asin(kiv_Thread *L) {
  kiv_pushnumber(L, asin(kivL_checknumber(L, 1)));
  return 1;
}

static int math_acos(kiv_Thread *L) {
  kiv_pushnumber(L, acos(kivL_checknumber(L, 1)));
  return 1;
}

static int math_atan(kiv_Thread *L) {
  kiv_Number y = kivL_checknumber(L, 1);
  kiv_Number x = kivL_optnumber(L, 2, 1.0);
  kiv_pushnumber(L, atan2(y, x));
  return 1;
}

static int math_toint(kiv_Thread *L) {
  int valid;
  kiv_Integer n = kiv_tointegerx(L, 1, &valid);
  if (valid) {
    kiv_pushinteger(L, n);
  } else {
    kivL_checkany(L, 1);
    kivL_pushfail(L); /* not convertible to an integer */
  }
  return 1;
}

static int math_floor(kiv_Thread *L) {
  if (kiv_isinteger(L, 1)) {
    kiv_settop(L, 1); /* an integer is its own floor */
  } else {
    pushnumint(L, floor(kivL_checknumber(L, 1)));
  }
  return 1;
}

static int math_ceil(kiv_Thread *L) {
  if (kiv_isinteger(L, 1)) {
    kiv_settop(L, 1); /* an integer is its own ceiling */
  } else {
    pushnumint(L, ceil(kivL_checknumber(L, 1)));
  }
  return 1;
}

static int math_fmod(kiv_Thread *L) {
  if (kiv_isinteger(L, 1) && kiv_isinteger(L, 2)) {
    kiv_Integer d = kiv_tointeger(L, 2);
    if ((kiv_Unsigned)d + 1u <= 1u) { /* d is 0 or -1 */
      kivL_argcheck(L, d != 0, 2, "zero");
      kiv_pushinteger(L, 0); /* m % -1 is 0; avoids mininteger % -1 */
    } else {
      kiv_pushinteger(L, kiv_tointeger(L, 1) % d); /* C remainder */
    }
  } else {
    kiv_pushnumber(L, fmod(kivL_checknumber(L, 1), kivL_checknumber(L, 2)));
  }
  return 1;
}

/* The integral part (rounded toward zero) and the fractional part. */
static int math_modf(kiv_Thread *L) {
  if (kiv_isinteger(L, 1)) {
    kiv_settop(L, 1);      /* the number is its own integral part */
    kiv_pushnumber(L, 0);  /* and has no fractional part */
  } else {
    kiv_Number n = kivL_checknumber(L, 1);
    kiv_Number ip = (n < 0) ? ceil(n) : floor(n);
    pushnumint(L, ip);
    /* an exact integral value (infinities too) has the fraction 0.0 */
    kiv_pushnumber(L, (n == ip) ? 0.0 : (n - ip));
  }
  return 2;
}

static int math_sqrt(kiv_Thread *L) {
  kiv_pushnumber(L, sqrt(kivL_checknumber(L, 1)));
  return 1;
}

static int math_ult(kiv_Thread *L) {
  kiv_Integer a = kivL_checkinteger(L, 1);
  kiv_Integer b = kivL_checkinteger(L, 2);
  kiv_pushboolean(L, (kiv_Unsigned)a < (kiv_Unsigned)b);
  return 1;
}

static int math_log(kiv_Thread *L) {
  kiv_Number x = kivL_checknumber(L, 1);
  kiv_Number res;
  if (kiv_isnoneornil(L, 2)) {
    res = log(x);
  } else {
    kiv_Number base = kivL_checknumber(L, 2);
    if (base == 2.0)
      res = log2(x);
    else if (base == 10.0)
      res = log10(x);
    else
      res = log(x) / log(base);
  }
  kiv_pushnumber(L, res);
  return 1;
}

static int math_exp(kiv_Thread *L) {
  kiv_pushnumber(L, exp(kivL_checknumber(L, 1)));
  return 1;
}

static int math_deg(kiv_Thread *L) {
  kiv_pushnumber(L, kivL_checknumber(L, 1) * 57.29577951308232);
  return 1;
}

static int math_rad(kiv_Thread *L) {
  kiv_pushnumber(L, kivL_checknumber(L, 1) * 0.017453292519943295);
  return 1;
}

/* min and max compare with "<" (metamethods and string order apply); the
** first of equal values is kept. */
static int math_min(kiv_Thread *L) {
  int n = kiv_gettop(L);
  int imin = 1;
  kivL_argcheck(L, n >= 1, 1, "value expected");
  for (int i = 2; i <= n; i++)
    if (kiv_compare(L, i, imin, KIV_CMP_LT)) imin = i;
  kiv_pushvalue(L, imin);
  return 1;
}

static int math_max(kiv_Thread *L) {
  int n = kiv_gettop(L);
  int imax = 1;
  kivL_argcheck(L, n >= 1, 1, "value expected");
  for (int i = 2; i <= n; i++)
    if (kiv_compare(L, imax, i, KIV_CMP_LT)) imax = i;
  kiv_pushvalue(L, imax);
  return 1;
}

static int math_type(kiv_Thread *L) {
  if (kiv_type(L, 1) == KIV_TYPE_NUMBER) {
    kiv_pushstring(L, kiv_isinteger(L, 1) ? "integer" : "float");
  } else {
    kivL_checkany(L, 1);
    kivL_pushfail(L);
  }
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Pseudo-random numbers: xoshiro256**.                                   */

struct PrngState {
  kiv_Unsigned s[4];
};

static_assert(sizeof(kiv_Unsigned) == 8, "the generator works on 64-bit words");

static kiv_Unsigned rotl(kiv_Unsigned x, int n) { return (x << n) | (x >> (64 - n)); }

/* One step: returns the next value and advances the state. */
static kiv_Unsigned nextrand(kiv_Unsigned *s) {
  kiv_Unsigned s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  kiv_Unsigned res = rotl(s1 * 5, 7) * 9;
  kiv_Unsigned t2 = s2 ^ s0;
  kiv_Unsigned t3 = s3 ^ s1;
  s[0] = s0 ^ t3;
  s[1] = s1 ^ t2;
  s[2] = t2 ^ (s1 << 17);
  s[3] = rotl(t3, 45);
  return res;
}

/* A float in [0, 1) from the 53 high bits of x. */
static kiv_Number I2d(kiv_Unsigned x) {
  constexpr kiv_Number twotomin53 = 1.0 / 9007199254740992.0; /* 2^-53 */
  return (kiv_Number)(x >> 11) * twotomin53;
}

/* A value in [0, n] from the random value ran: its low bits when n + 1 is a
** power of two (all bits when n is the largest unsigned), otherwise the bits
** under the smallest 2^b - 1 >= n, drawing again while they exceed n. */
static kiv_Unsigned project(kiv_Unsigned ran, kiv_Unsigned n, PrngState *state) {
  if ((n & (n + 1)) == 0) return ran & n; /* n + 1 is a power of two */
  kiv_Unsigned lim = n;
  /* set every bit below the highest one of n */
  lim |= (lim >> 1);
  lim |= (lim >> 2);
  lim |= (lim >> 4);
  lim |= (lim >> 8);
  lim |= (lim >> 16);
  lim |= (lim >> 32);
  while ((ran &= lim) > n) /* outside [0, n]: try again */
    ran = nextrand(state->s);
  return ran;
}

static int math_random(kiv_Thread *L) {
  kiv_Integer low, up;
  PrngState *g = (PrngState *)kiv_touserdata(L, kiv_upvalueindex(1));
  kiv_Unsigned rv = nextrand(g->s); /* every call draws, before any check */
  switch (kiv_gettop(L)) {
    case 0:
      kiv_pushnumber(L, I2d(rv)); /* a float in [0, 1) */
      return 1;
    case 1:
      low = 1;
      up = kivL_checkinteger(L, 1);
      if (up == 0) { /* random(0): all 64 bits */
        kiv_pushinteger(L, (kiv_Integer)rv);
        return 1;
      }
      break;
    case 2:
      low = kivL_checkinteger(L, 1);
      up = kivL_checkinteger(L, 2);
      break;
    default:
      return kivL_error(L, "wrong number of arguments");
  }
  kivL_argcheck(L, low <= up, 1, "interval is empty");
  kiv_Unsigned p = project(rv, (kiv_Unsigned)up - (kiv_Unsigned)low, g);
  kiv_pushinteger(L, (kiv_Integer)(p + (kiv_Unsigned)low));
  return 1;
}

/* Seeds the state with (n1, 0xff, n2, 0), discards 16 values to spread
** the seed over all bits, and pushes the two seeds. */
static void setseed(kiv_Thread *L, kiv_Unsigned *s, kiv_Unsigned n1, kiv_Unsigned n2) {
  s[0] = n1;
  s[1] = 0xff; /* no state may be all zeros */
  s[2] = n2;
  s[3] = 0;
  for (int i = 0; i < 16; i++) nextrand(s);
  kiv_pushinteger(L, (kiv_Integer)n1);
  kiv_pushinteger(L, (kiv_Integer)n2);
}

/* Seeds from the calendar time and the address of the thread. */
static void randseed(kiv_Thread *L, PrngState *g) {
  kiv_Unsigned seed1 = (kiv_Unsigned)time(nullptr);
  kiv_Unsigned seed2 = (kiv_Unsigned)(size_t)L;
  setseed(L, g->s, seed1, seed2);
}

static int math_randomseed(kiv_Thread *L) {
  PrngState *g = (PrngState *)kiv_touserdata(L, kiv_upvalueindex(1));
  if (kiv_isnone(L, 1)) {
    randseed(L, g);
  } else {
    kiv_Integer n1 = kivL_checkinteger(L, 1);
    kiv_Integer n2 = kivL_optinteger(L, 2, 0);
    setseed(L, g->s, (kiv_Unsigned)n1, (kiv_Unsigned)n2);
  }
  return 2; /* the seeds */
}

static const kivL_FuncEntry randfuncs[] = {
    {"random", math_random}, {"randomseed", math_randomseed}, {nullptr, nullptr}};

/* Creates the generator's state, seeds it, and registers random and
** randomseed with it as their upvalue. */
static void setrandfunc(kiv_Thread *L) {
  PrngState *state = (PrngState *)kiv_newuserdatauv(L, sizeof(PrngState), 0);
  randseed(L, state);
  kiv_pop(L, 2); /* the seeds */
  kivL_setfuncs(L, randfuncs, 1);
}

/* ---------------------------------------------------------------------- */

static const kivL_FuncEntry mathlib[] = {
    {"abs", math_abs},     {"acos", math_acos},   {"asin", math_asin},
    {"atan", math_atan},   {"ceil", math_ceil},   {"cos", math_cos},
    {"deg", math_deg},     {"exp", math_exp},     {"tointeger", math_toint},
    {"floor", math_floor}, {"fmod", math_fmod},   {"ult", math_ult},
    {"log", math_log},     {"max", math_max},     {"min", math_min},
    {"modf", math_modf},   {"rad", math_rad},     {"sin", math_sin},
    {"sqrt", math_sqrt},   {"tan", math_tan},     {"type", math_type},
    /* placeholders */
    {"random", nullptr},   {"randomseed", nullptr}, {"pi", nullptr},
    {"huge", nullptr},     {"maxinteger", nullptr}, {"mininteger", nullptr},
    {nullptr, nullptr}};

extern "C" int kivopen_math(kiv_Thread *L) {
  kivL_newlib(L, mathlib);
  kiv_pushnumber(L, PI);
  kiv_setfield(L, -2, "pi");
  kiv_pushnumber(L, (kiv_Number)HUGE_VAL);
  kiv_setfield(L, -2, "huge");
  kiv_pushinteger(L, KIV_MAXINTEGER);
  kiv_setfield(L, -2, "maxinteger");
  kiv_pushinteger(L, KIV_MININTEGER);
  kiv_setfield(L, -2, "mininteger");
  setrandfunc(L);
  return 1;
}
