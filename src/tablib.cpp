/*
** Table library: operations on sequences (concat, insert, remove, move,
** pack, unpack, sort).
**
** Every element is read with kiv_geti and written with kiv_seti, and every
** length comes from kivL_len, so "__index", "__newindex" and "__len" are
** honoured; a value that is not a table is accepted wherever its metatable
** provides the metamethods an operation needs (checktab).
*/
#include <climits>
#include <cstring>
#include <ctime>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

/* What an operation needs of its table argument. */
constexpr int TAB_READ = 1;
constexpr int TAB_WRITE = 2;
constexpr int TAB_LENGTH = 4;
constexpr int TAB_RW = TAB_READ | TAB_WRITE;

/* Pushes the raw field `key` of the table n - 1 slots below the top (the
** metatable under test); true when it is not nil. */
static bool checkfield(kiv_Thread *L, const char *key, int n) {
  kiv_pushstring(L, key);
  return kiv_rawget(L, -n) != KIV_TYPE_NIL;
}

/* A table passes; anything else passes when its metatable has the raw
** fields the requirements in `what` ask for, else the type error. */
static void checktab(kiv_Thread *L, int arg, int what) {
  if (kiv_type(L, arg) == KIV_TYPE_TABLE) return;
  int n = 1; /* values pushed: the metatable, then one per field tested */
  if (kiv_getmetatable(L, arg) &&
      (!(what & TAB_READ) || checkfield(L, "__index", ++n)) &&
      (!(what & TAB_WRITE) || checkfield(L, "__newindex", ++n)) &&
      (!(what & TAB_LENGTH) || checkfield(L, "__len", ++n))) {
    kiv_pop(L, n);
  } else {
    kivL_checktype(L, arg, KIV_TYPE_TABLE); /* raises the type error */
  }
}

/* The length of argument arg after checking it for `what` plus length. */
static kiv_Integer aux_getn(kiv_Thread *L, int arg, int what) {
  checktab(L, arg, what | TAB_LENGTH);
  return kivL_len(L, arg);
}

/* ---------------------------------------------------------------------- */
/* insert, remove, move                                                   */

static int tinsert(kiv_Thread *L) {
  kiv_Integer pos;
  kiv_Integer e = aux_getn(L, 1, TAB_RW);
  e = (kiv_Integer)((kiv_Unsigned)e + 1u); /* first empty element */
  switch (kiv_gettop(L)) {
    case 2: /* insert(t, value): at the end */
      pos = e;
      break;
    case 3: {
      pos = kivL_checkinteger(L, 2);
      /* 1 <= pos <= e, as one unsigned comparison */
      kivL_argcheck(L, (kiv_Unsigned)pos - 1u < (kiv_Unsigned)e, 2,
                    "position out of bounds");
      for (kiv_Integer i = e; i > pos; i--) { /* move up, from the top */
        kiv_geti(L, 1, i - 1);
        kiv_seti(L, 1, i); /* t[i] = t[i - 1] */
      }
      break;
    }
    default:
      return kivL_error(L, "wrong number of arguments to 'insert'");
  }
  kiv_seti(L, 1, pos); /* t[pos] = value */
  return 0;
}

static int tremove(kiv_Thread *L) {
  kiv_Integer size = aux_getn(L, 1, TAB_RW);
  kiv_Integer pos = kivL_optinteger(L, 2, size);
  if (pos != size) /* 1 <= pos <= size + 1, as one unsigned comparison */
    kivL_argcheck(L, (kiv_Unsigned)pos - 1u <= (kiv_Unsigned)size, 2,
                  "position out of bounds");
  kiv_geti(L, 1, pos); /* the result */
  for (; pos < size; pos++) {
    kiv_geti(L, 1, pos + 1);
    kiv_seti(L, 1, pos); /* t[pos] = t[pos + 1] */
  }
  kiv_pushnil(L);
  kiv_seti(L, 1, pos); /* clear the last position */
  return 1;
}

/* move(a1, f, e, t [, a2]): a2[t..] = a1[f..e]; returns a2.  The copy runs
** backwards only when the ranges overlap with the destination above the
** source inside one table. */
static int tmove(kiv_Thread *L) {
  kiv_Integer f = kivL_checkinteger(L, 2);
  kiv_Integer e = kivL_checkinteger(L, 3);
  kiv_Integer t = kivL_checkinteger(L, 4);
  int tt = !kiv_isnoneornil(L, 5) ? 5 : 1; /* the destination */
  checktab(L, 1, TAB_READ);
  checktab(L, tt, TAB_WRITE);
  if (e >= f) {
    kivL_argcheck(L, f > 0 || e < KIV_MAXINTEGER + f, 3, "too many elements to move");
    kiv_Integer n = e - f + 1; /* number of elements, at least 1 */
    kivL_argcheck(L, t <= KIV_MAXINTEGER - n + 1, 4, "destination wrap around");
    if (t > e || t <= f || (tt != 1 && !kiv_compare(L, 1, tt, KIV_CMP_EQ))) {
      for (kiv_Integer i = 0; i < n; i++) {
        kiv_geti(L, 1, f + i);
        kiv_seti(L, tt, t + i);
      }
    } else {
      for (kiv_Integer i = n - 1; i >= 0; i--) {
        kiv_geti(L, 1, f + i);
        kiv_seti(L, tt, t + i);
      }
    }
  }
  kiv_pushvalue(L, tt);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* concat                                                                 */

static void addfield(kiv_Thread *L, kivL_StrBuf *b, kiv_Integer i) {
  kiv_geti(L, 1, i);
  if (!kiv_isstring(L, -1))
    kivL_error(L, "invalid value (%s) at index %I in table for 'concat'",
               kivL_typename(L, -1), i);
  kivL_addvalue(b);
}

static int tconcat(kiv_Thread *L) {
  kivL_StrBuf b;
  kiv_Integer last = aux_getn(L, 1, TAB_READ);
  size_t lsep;
  const char *sep = kivL_optlstring(L, 2, "", &lsep);
  kiv_Integer i = kivL_optinteger(L, 3, 1);
  last = kivL_optinteger(L, 4, last);
  kivL_buffinit(L, &b);
  for (; i < last; i++) {
    addfield(L, &b, i);
    kivL_addlstring(&b, sep, lsep);
  }
  if (i == last) addfield(L, &b, i); /* the last element, without a separator */
  kivL_pushresult(&b);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* pack, unpack                                                           */

static int tpack(kiv_Thread *L) {
  int n = kiv_gettop(L);
  kiv_createtable(L, n, 1);
  kiv_insert(L, 1); /* the table below the values */
  for (int i = n; i >= 1; i--) kiv_seti(L, 1, i);
  kiv_pushinteger(L, n);
  kiv_setfield(L, 1, "n");
  return 1; /* the table */
}

static int tunpack(kiv_Thread *L) {
  kiv_Integer i = kivL_optinteger(L, 2, 1);
  kiv_Integer e = kiv_isnoneornil(L, 3) ? kivL_len(L, 1) : kivL_checkinteger(L, 3);
  if (i > e) return 0; /* empty range */
  kiv_Unsigned n = (kiv_Unsigned)e - (kiv_Unsigned)i; /* elements - 1 */
  /* a C function returns at most INT_MAX values, and the stack must hold them */
  if (n >= (kiv_Unsigned)INT_MAX || !kiv_checkstack(L, (int)(++n)))
    return kivL_error(L, "too many results to unpack");
  for (; i < e; i++) kiv_geti(L, 1, i);
  kiv_geti(L, 1, e); /* the last one apart: e may be maxinteger */
  return (int)n;
}

/* ---------------------------------------------------------------------- */
/* sort: quicksort on the elements 1..n, in place.                        */
/*                                                                        */
/* Each partition orders the first, middle and last elements of the      */
/* interval and takes the middle one as the pivot; after a badly          */
/* unbalanced partition the pivot is chosen at a random place in the      */
/* middle half of the interval instead.  The smaller side is sorted       */
/* recursively and the larger one by the loop, so the C recursion stays   */
/* logarithmic.  All reads and writes stay inside lo..up, whatever the    */
/* comparison function answers, so an inconsistent one can only give a   */
/* wrong order or the "invalid order function" error.                     */
/* The table is at stack index 1, the comparison function (or nil) at 2.  */

using IdxT = unsigned int; /* element indices: n < INT_MAX */

/* Intervals shorter than this always use the middle element as pivot. */
constexpr IdxT RANLIMIT = 100u;

/* A value that changes from call to call, for choosing random pivots:
** the halves of the processor time and of the calendar time, added. */
static unsigned int l_randomizePivot() {
  unsigned long long c = (unsigned long long)clock();
  unsigned long long t = (unsigned long long)time(nullptr);
  return (unsigned int)c + (unsigned int)(c >> 32) + (unsigned int)t +
         (unsigned int)(t >> 32);
}

/* t[i] = value at the top, t[j] = the value below it; pops both. */
static void set2(kiv_Thread *L, IdxT i, IdxT j) {
  kiv_seti(L, 1, i);
  kiv_seti(L, 1, j);
}

/* True when the value at a is less than the value at b (negative indices),
** by "<" or by the comparison function. */
static int sort_comp(kiv_Thread *L, int a, int b) {
  if (kiv_isnil(L, 2)) return kiv_compare(L, a, b, KIV_CMP_LT);
  kiv_pushvalue(L, 2);     /* the function */
  kiv_pushvalue(L, a - 1); /* -1 for the function pushed */
  kiv_pushvalue(L, b - 2); /* -2: the function and the first argument */
  kiv_call(L, 2, 1);
  int res = kiv_toboolean(L, -1);
  kiv_pop(L, 1);
  return res;
}

[[noreturn]] static void badorder(kiv_Thread *L) {
  kivL_error(L, "invalid order function for sorting");
  for (;;) {} /* kivL_error does not return */
}

/* Partitions lo..up around the pivot P, which is at the top of the stack
** and also in t[up - 1]; t[lo] <= P <= t[up] already.  Returns the final
** position of the pivot; pops P. */
static IdxT partition(kiv_Thread *L, IdxT lo, IdxT up) {
  IdxT i = lo;     /* will be incremented before the first use */
  IdxT j = up - 1; /* will be decremented before the first use */
  /* invariant: t[lo .. i] <= P <= t[j .. up], t[up - 1] == P */
  for (;;) {
    /* repeat ++i while t[i] < P */
    while (kiv_geti(L, 1, ++i), sort_comp(L, -1, -2)) {
      if (i == up - 1) badorder(L); /* t[up - 1] < P == t[up - 1] */
      kiv_pop(L, 1);
    }
    /* t[i] >= P and t[lo .. i - 1] < P; repeat --j while P < t[j] */
    while (kiv_geti(L, 1, --j), sort_comp(L, -3, -1)) {
      if (j < i) badorder(L); /* j < i but t[j] > P */
      kiv_pop(L, 1);
    }
    /* t[j] <= P and t[j + 1 .. up] >= P */
    if (j < i) { /* no elements to swap */
      kiv_pop(L, 1); /* t[j] */
      set2(L, up - 1, i); /* the pivot goes to i, t[i] to up - 1 */
      return i;
    }
    set2(L, i, j); /* swap t[i] and t[j]; the invariant holds again */
  }
}

/* A pivot position in the middle half of lo..up, from rnd. */
static IdxT choosePivot(IdxT lo, IdxT up, unsigned int rnd) {
  IdxT r4 = (up - lo) / 4; /* a quarter of the interval */
  return rnd % (r4 * 2) + (lo + r4);
}

static void auxsort(kiv_Thread *L, IdxT lo, IdxT up, unsigned int rnd) {
  while (lo < up) { /* the loop handles the larger side */
    IdxT p; /* pivot position */
    IdxT n; /* size of the smaller side */
    kiv_geti(L, 1, lo);
    kiv_geti(L, 1, up);
    if (sort_comp(L, -1, -2)) /* t[up] < t[lo]? */
      set2(L, lo, up);
    else
      kiv_pop(L, 2);
    if (up - lo == 1) break; /* two elements, now in order */
    if (up - lo < RANLIMIT || rnd == 0)
      p = (lo + up) / 2;
    else
      p = choosePivot(lo, up, rnd);
    kiv_geti(L, 1, p);
    kiv_geti(L, 1, lo);
    if (sort_comp(L, -2, -1)) { /* t[p] < t[lo]? */
      set2(L, p, lo);
    } else {
      kiv_pop(L, 1); /* t[lo] */
      kiv_geti(L, 1, up);
      if (sort_comp(L, -1, -2)) /* t[up] < t[p]? */
        set2(L, p, up);
      else
        kiv_pop(L, 2);
    }
    if (up - lo == 2) break; /* three elements, now in order */
    kiv_geti(L, 1, p); /* the pivot P */
    kiv_pushvalue(L, -1);
    kiv_geti(L, 1, up - 1);
    set2(L, p, up - 1); /* t[p] = t[up - 1], t[up - 1] = P; P stays pushed */
    p = partition(L, lo, up);
    if (p - lo < up - p) { /* the lower side is the smaller one */
      auxsort(L, lo, p - 1, rnd);
      n = p - lo;
      lo = p + 1;
    } else {
      auxsort(L, p + 1, up, rnd);
      n = up - p;
      up = p - 1;
    }
    if ((up - lo) / 128 > n) /* badly unbalanced: random pivots from now on */
      rnd = l_randomizePivot();
  }
}

static int sort(kiv_Thread *L) {
  kiv_Integer n = aux_getn(L, 1, TAB_RW);
  if (n > 1) {
    kivL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!kiv_isnoneornil(L, 2)) kivL_checktype(L, 2, KIV_TYPE_FUNCTION);
    kiv_settop(L, 2); /* the table and the function (or nil) */
    auxsort(L, 1, (IdxT)n, 0);
  }
  return 0;
}

/* ---------------------------------------------------------------------- */

static const kivL_FuncEntry tab_funcs[] = {
    {"concat", tconcat}, {"insert", tinsert}, {"pack", tpack},
    {"unpack", tunpack}, {"remove", tremove}, {"move", tmove},
    {"sort", sort},      {nullptr, nullptr}};

extern "C" int kivopen_table(kiv_Thread *L) {
  kivL_newlib(L, tab_funcs);
  return 1;
}
