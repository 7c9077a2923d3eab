/*
** Table library: operations on sequences (concat, insert, remove, move,
** pack, unpack, sort).
**
** Every element is read with kiv_geti and written with kiv_seti, and every
** length comes from kivL_len, so "__index", "__newindex" and "__len" are
** honoured; a value that is not a table is accepted wherever its metatable
** provides the metamethods an operation needs (checktab).
**
** That is the reference behaviour.  Beside it, the functions whose cost is
** the access itself have direct paths (the *_direct helpers) into the
** array part of a table, used only where the API would read and write that
** array the same way and no metamethod or script code can run; each helper
** says what it must keep identical.
*/
#include <climits>
#include <clocale>
#include <cstring>
#include <ctime>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#include "do.h"
#include "gc.h"
#include "object.h"
#include "state.h"
#include "string.h"
#include "table.h"
#include "tm.h"
#include "vm.h"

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

/* checktab for a value that is not a table.  (Out of line: inlined, it
** made the callers' common path, a table, save more registers.) */
static KIV_NOINLINE void checkmetatab(kiv_Thread *L, int arg, int what) {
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

/* A table passes; anything else passes when its metatable has the raw
** fields the requirements in `what` ask for, else the type error. */
static void checktab(kiv_Thread *L, int arg, int what) {
  /* kiv_type(L, arg) == KIV_TYPE_TABLE, read from the frame (arg > 0) */
  StkId o = L->frame->func.p + arg;
  if (!(o < L->top.p && ttistable(s2v(o)))) checkmetatab(L, arg, what);
}

/* ---------------------------------------------------------------------- */
/* Limits                                                                 */
/*                                                                        */
/* A loop of kiv_geti and kiv_seti runs no instruction when the table has  */
/* no metamethods or C functions as them, and the lengths and positions   */
/* it runs over come from the script ("__len" may give any integer), so   */
/* the loops that go through the API count their elements and call        */
/* kiv_checklimits every LIMIT_STEPS of them: the instruction budget and  */
/* the deadline stop them as they stop script code.  Each element is one  */
/* instruction of the budget.  The direct paths work on an array that    */
/* exists, so their loops are bounded by the memory it holds.             */

/* Elements between two checks: each costs two API calls or more (a
** C metamethod, a comparison), so 2^12 of them take some tenths of a
** millisecond, and the call is too rare to measure. */
constexpr unsigned LIMIT_STEPS = 1u << 12;

/* Counts one element moved by a loop; steps is the loop's own count. */
static inline void countstep(kiv_Thread *L, unsigned &steps) {
  if ((++steps & (LIMIT_STEPS - 1)) == 0) kiv_checklimits(L, LIMIT_STEPS);
}

/* ---------------------------------------------------------------------- */
/* What the direct paths rely on.                                         */
/*                                                                        */
/* kiv_geti(L, 1, i) on a table reads t[i] straight from the array part   */
/* when i is inside the part's limit (arrayLimit) and the value there is  */
/* not nil; kiv_seti(L, 1, i) then overwrites it in place, with the back  */
/* barrier for the new value.  Only other keys (which may move the limit, */
/* a hint of the table module) and nil values go further, to the hash     */
/* part, "__index", "__newindex" or a new key.  kivL_len on a table whose */
/* metatable has no "__len" is its border (kivH_getn).  A direct path     */
/* may therefore read and write elements it has found in such slots       */
/* itself, as long as nothing between its test and its accesses can run   */
/* script code or resize the array.                                       */

/* The table at stack index 1, or null when that value is not a table. */
static TableObj *argtable(kiv_Thread *L) {
  const TaggedValue *o = s2v(L->frame->func.p + 1);
  return ttistable(o) ? hvalue(o) : nullptr;
}

/* The slot kiv_geti and kiv_seti would use directly for t[i], or null. */
static TaggedValue *directslot(TableObj *t, kiv_Integer i) {
  if ((kiv_Unsigned)i - 1u < t->arrayLimit && !isempty(&t->array[i - 1]))
    return &t->array[i - 1];
  return nullptr;
}

/* Whether every t[i] of lo..hi (lo <= hi) has a direct slot. */
static bool directrange(TableObj *t, kiv_Integer lo, kiv_Integer hi) {
  if (lo < 1 || (kiv_Unsigned)hi > t->arrayLimit) return false;
  for (kiv_Integer k = lo; k <= hi; k++)
    if (isempty(&t->array[k - 1])) return false;
  return true;
}

/* Pushes a value onto the stack (a C function has KIV_MINSTACK free
** slots above its arguments). */
static void pushvalue(kiv_Thread *L, const TaggedValue *v) {
  setobj2s(L, L->top.p, v);
  L->top.p++;
}

/* kivL_len(L, 1) for a table whose metatable has no "__len": kiv_len
** takes the same border (kivH_getn, which may move the array limit),
** an integer.  False when it does not apply. */
static bool len_direct(kiv_Thread *L, kiv_Integer *n) {
  TableObj *t = argtable(L);
  if (t == nullptr || fasttm(L, t->metatable, EV_LEN) != nullptr) return false;
  *n = l_castU2S(kivH_getn(t));
  return true;
}

/* The length of argument 1 after checking it for `what` plus length. */
static kiv_Integer aux_getn(kiv_Thread *L, int what) {
  checktab(L, 1, what | TAB_LENGTH);
  kiv_Integer n;
  return len_direct(L, &n) ? n : kivL_len(L, 1);
}

/* ---------------------------------------------------------------------- */
/* insert, remove, move                                                   */

/* insert(t, value) storing at t[e] (e = border + 1): when the lookup
** kiv_seti makes (kivH_getint, which may move the array limit) finds an
** empty slot of the array part and the metatable has no "__newindex",
** kiv_seti would store there as a plain insertion (kivV_finishset): the
** value, the metamethod cache cleared, the back barrier.  Anything else
** goes through kiv_seti, which repeats the same lookup. */
static void append_direct(kiv_Thread *L, kiv_Integer e) {
  TableObj *t = argtable(L);
  if (t != nullptr) {
    TaggedValue *slot = const_cast<TaggedValue *>(kivH_getint(t, e));
    if (isempty(slot) && !isabstkey(slot) && fasttm(L, t->metatable, EV_NEWINDEX) == nullptr) {
      const TaggedValue *v = s2v(L->top.p - 1);
      setobj2t(L, slot, v);
      invalidateTMcache(t);
      kivC_barrierback(L, t, v);
      L->top.p--;
      return;
    }
  }
  kiv_seti(L, 1, e);
}

/* The moves of insert(t, pos, value) once t[e] = t[e - 1] is done (through
** the API: t[e] is past the border), when t[pos..e - 1] are direct slots:
** t[i] = t[i - 1] for i = e - 1 down to pos + 1 and t[pos] = value, as
** tinsert's loop would make them.  The moved values stay in the table, so
** only the new value needs the barrier.  False when it does not apply. */
static bool insert_direct(kiv_Thread *L, kiv_Integer pos, kiv_Integer e) {
  TableObj *t = argtable(L);
  if (t == nullptr || !directrange(t, pos, e - 1)) return false;
  TaggedValue *a = t->array;
  for (kiv_Integer i = e - 1; i > pos; i--) setobj2t(L, &a[i - 1], &a[i - 2]);
  const TaggedValue *v = s2v(L->top.p - 1);
  setobj2t(L, &a[pos - 1], v);
  kivC_barrierback(L, t, v);
  L->top.p--; /* the value */
  return true;
}

/* The work of remove(t, pos) for 1 <= pos <= size when t[pos..size] are
** direct slots: push t[pos], t[i] = t[i + 1] for i = pos..size - 1, and
** t[size] = nil, as tremove's loop would do them (the moved values stay
** in the table; a nil needs no barrier).  False when it does not apply. */
static bool remove_direct(kiv_Thread *L, kiv_Integer pos, kiv_Integer size) {
  TableObj *t = argtable(L);
  if (t == nullptr || pos > size || !directrange(t, pos, size)) return false;
  TaggedValue *a = t->array;
  pushvalue(L, &a[pos - 1]);
  for (kiv_Integer i = pos; i < size; i++) setobj2t(L, &a[i - 1], &a[i]);
  setnilvalue(&a[size - 1]);
  return true;
}

/* t[i] = t[i - 1] for i = e down to pos + 1, through the API.  (Out of
** line, like shiftdown, so that the paths that end at once keep a short
** prologue.) */
static KIV_NOINLINE void shiftup(kiv_Thread *L, kiv_Integer pos, kiv_Integer e) {
  unsigned steps = 0;
  for (kiv_Integer i = e; i > pos; i--) {
    kiv_geti(L, 1, i - 1);
    kiv_seti(L, 1, i);
    countstep(L, steps);
  }
}

/* t[i] = t[i + 1] for i = pos up to size - 1, through the API; returns the
** last i + 1. */
static KIV_NOINLINE kiv_Integer shiftdown(kiv_Thread *L, kiv_Integer pos, kiv_Integer size) {
  unsigned steps = 0;
  for (; pos < size; pos++) {
    kiv_geti(L, 1, pos + 1);
    kiv_seti(L, 1, pos);
    countstep(L, steps);
  }
  return pos;
}

static int tinsert(kiv_Thread *L) {
  kiv_Integer pos;
  kiv_Integer e = aux_getn(L, TAB_RW);
  e = (kiv_Integer)((kiv_Unsigned)e + 1u); /* first empty element */
  switch (kiv_gettop(L)) {
    case 2: /* insert(t, value): at the end */
      append_direct(L, e);
      return 0;
    case 3: {
      pos = kivL_checkinteger(L, 2);
      /* 1 <= pos <= e, as one unsigned comparison */
      kivL_argcheck(L, (kiv_Unsigned)pos - 1u < (kiv_Unsigned)e, 2,
                    "position out of bounds");
      if (e > pos) { /* the first move may add a key or call "__newindex" */
        kiv_geti(L, 1, e - 1);
        kiv_seti(L, 1, e);
        if (insert_direct(L, pos, e)) return 0;
        e--;
      }
      shiftup(L, pos, e); /* move up, from the top */
      break;
    }
    default:
      return kivL_error(L, "wrong number of arguments to 'insert'");
  }
  kiv_seti(L, 1, pos); /* t[pos] = value */
  return 0;
}

static int tremove(kiv_Thread *L) {
  kiv_Integer size = aux_getn(L, TAB_RW);
  /* remove(t), the stack's form, skips the check of a missing argument */
  kiv_Integer pos = (kiv_gettop(L) < 2) ? size : kivL_optinteger(L, 2, size);
  if (pos != size) /* 1 <= pos <= size + 1, as one unsigned comparison */
    kivL_argcheck(L, (kiv_Unsigned)pos - 1u <= (kiv_Unsigned)size, 2,
                  "position out of bounds");
  if (remove_direct(L, pos, size)) return 1;
  kiv_geti(L, 1, pos); /* the result */
  pos = shiftdown(L, pos, size);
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
    unsigned steps = 0;
    if (t > e || t <= f || (tt != 1 && !kiv_compare(L, 1, tt, KIV_CMP_EQ))) {
      for (kiv_Integer i = 0; i < n; i++) {
        kiv_geti(L, 1, f + i);
        kiv_seti(L, tt, t + i);
        countstep(L, steps);
      }
    } else {
      for (kiv_Integer i = n - 1; i >= 0; i--) {
        kiv_geti(L, 1, f + i);
        kiv_seti(L, tt, t + i);
        countstep(L, steps);
      }
    }
  }
  kiv_pushvalue(L, tt);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* concat                                                                 */

/* Copies l bytes; pieces of up to 16 bytes, the usual ones, by two
** overlapping fixed-size moves inside both ranges instead of a call. */
static char *copybytes(char *out, const char *src, size_t l) {
  if (l > 16) {
    memcpy(out, src, l);
  } else if (l >= 8) {
    memcpy(out, src, 8);
    memcpy(out + l - 8, src + l - 8, 8);
  } else if (l >= 4) {
    memcpy(out, src, 4);
    memcpy(out + l - 4, src + l - 4, 4);
  } else if (l >= 2) {
    memcpy(out, src, 2);
    memcpy(out + l - 2, src + l - 2, 2);
  } else if (l == 1) {
    *out = *src;
  }
  return out + l;
}

/* Length of the text kivO_tostringbuff gives integer v: its digits and
** a sign. */
static size_t intlen(kiv_Integer v) {
  kiv_Unsigned u = (v < 0) ? 0u - (kiv_Unsigned)v : (kiv_Unsigned)v;
  size_t n = (v < 0) ? 2 : 1;
  for (; u >= 10000; u /= 10000) n += 4;
  if (u >= 10) n++;
  if (u >= 100) n++;
  if (u >= 1000) n++;
  return n;
}

/* Length of the text of number v. */
static size_t numlen(const TaggedValue *v) {
  if (ttisinteger(v)) return intlen(ivalue(v));
  char tmp[MAXNUMBER2STR];
  return (size_t)kivO_tostringbuff(v, tmp);
}

/* Copies the texts of a[i - 1..last - 1] (strings and numbers) to out
** with sep between them; returns the end. */
static KIV_NOINLINE char *copypieces(const TaggedValue *a, kiv_Integer i, kiv_Integer last,
                                     const char *sep, size_t lsep, char *out) {
  for (kiv_Integer k = i;; k++) {
    const TaggedValue *v = &a[k - 1];
    if (ttisstring(v)) {
      out = copybytes(out, svalue(v), vslen(v));
    } else {
      char tmp[MAXNUMBER2STR];
      out = copybytes(out, tmp, (size_t)kivO_tostringbuff(v, tmp));
    }
    if (k == last) return out;
    out = copybytes(out, sep, lsep);
  }
}

/* concat of t[i..last] when every one of those elements is a string or a
** number in a direct slot: kiv_geti would read each from there, and the
** buffer would take a string as it is and a number as the text
** kivO_tostringbuff writes for it (kiv_tolstring converts the copy on the
** stack, never the element), so the pieces are copied, and the numbers
** formatted, straight into the result, with no string made for a number.
** The result is the same string as the buffer's (interned when short),
** built at its exact size.  The lengths are summed first and nothing runs
** between that pass and the copy (creating a long string may collect in
** an emergency, which runs no finalizer and moves no array).  Its only
** collector check point is after the result exists; the buffer has more (a
** finalizer may run at any of them), but a run of the general path where
** no step is due behaves the same.  False, with nothing done, when it does
** not apply (holes and other values take the general path). */
static bool concat_direct(kiv_Thread *L, kiv_Integer i, kiv_Integer last, const char *sep,
                          size_t lsep) {
  TableObj *t = argtable(L);
  if (t == nullptr || i < 1 || i > last || (kiv_Unsigned)last > t->arrayLimit) return false;
  size_t total = 0;
  /* the strings exist and a number's text is at most MAXNUMBER2STR bytes,
  ** so the sum fits */
  kiv_Integer k = i;
  for (; k <= last && ttisstring(&t->array[k - 1]); k++) total += vslen(&t->array[k - 1]);
  bool numbers = (k <= last); /* whether there is a number (or another value) */
  for (; k <= last; k++) {
    const TaggedValue *v = &t->array[k - 1];
    if (ttisstring(v))
      total += vslen(v);
    else if (ttisnumber(v))
      total += numlen(v);
    else
      return false;
  }
  size_t nsep = (size_t)(last - i);
  constexpr size_t maxlen = MAX_SIZE - sizeof(StringObj);
  if (lsep != 0 && nsep > (maxlen - total) / lsep) return false; /* let it fail there */
  total += nsep * lsep;
  if (total >= maxlen) return false;
  char shortbuf[KIV_MAX_SHORT_LEN];
  StringObj *ts = nullptr;
  char *out = shortbuf;
  if (total > (size_t)KIV_MAX_SHORT_LEN) {
    ts = kivS_createlngstrobj(L, total);
    out = getstr(ts);
  }
  if (numbers) {
    out = copypieces(t->array, i, last, sep, lsep, out);
  } else { /* the same copy of strings only, kept apart from the calls */
    const TaggedValue *a = t->array;
    for (k = i;; k++) {
      const TaggedValue *v = &a[k - 1];
      out = copybytes(out, svalue(v), vslen(v));
      if (k == last) break;
      out = copybytes(out, sep, lsep);
    }
  }
  kiv_assert(out == (ts == nullptr ? shortbuf : getstr(ts)) + total);
  if (ts == nullptr) {
    kiv_pushlstring(L, shortbuf, total);
  } else {
    setsvalue2s(L, L->top.p, ts);
    L->top.p++;
    kivC_checkGC(L);
  }
  return true;
}

static void addfield(kiv_Thread *L, kivL_StrBuf *b, kiv_Integer i) {
  kiv_geti(L, 1, i);
  if (!kiv_isstring(L, -1))
    kivL_error(L, "invalid value (%s) at index %I in table for 'concat'",
               kivL_typename(L, -1), i);
  kivL_addvalue(b);
}

static int tconcat(kiv_Thread *L) {
  kivL_StrBuf b;
  kiv_Integer last = aux_getn(L, TAB_READ);
  size_t lsep;
  const char *sep = kivL_optlstring(L, 2, "", &lsep);
  kiv_Integer i = kivL_optinteger(L, 3, 1);
  last = kivL_optinteger(L, 4, last);
  if (concat_direct(L, i, last, sep, lsep)) return 1;
  kivL_buffinit(L, &b);
  unsigned steps = 0; /* ("" pieces and separators allocate nothing) */
  for (; i < last; i++) {
    addfield(L, &b, i);
    kivL_addlstring(&b, sep, lsep);
    countstep(L, steps);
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

/* unpack of t[i..e] (room checked) when all of them are direct slots:
** kiv_geti would push each from there.  False, with nothing pushed, when
** it does not apply. */
static bool unpack_direct(kiv_Thread *L, kiv_Integer i, kiv_Integer e) {
  TableObj *t = argtable(L);
  if (t == nullptr || !directrange(t, i, e)) return false;
  for (kiv_Integer k = i; k <= e; k++) pushvalue(L, &t->array[k - 1]);
  return true;
}

static int tunpack(kiv_Thread *L) {
  kiv_Integer i = kivL_optinteger(L, 2, 1);
  kiv_Integer e = kiv_isnoneornil(L, 3) ? kivL_len(L, 1) : kivL_checkinteger(L, 3);
  if (i > e) return 0; /* empty range */
  kiv_Unsigned n = (kiv_Unsigned)e - (kiv_Unsigned)i; /* elements - 1 */
  /* a C function returns at most INT_MAX values, and the stack must hold them */
  if (n >= (kiv_Unsigned)INT_MAX || !kiv_checkstack(L, (int)(++n)))
    return kivL_error(L, "too many results to unpack");
  if (unpack_direct(L, i, e)) return (int)n;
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
/*                                                                        */
/* The algorithm is written once, over an access policy S that keeps the  */
/* element values it works on in a small stack:                           */
/*   geti(i)     push t[i]                                                */
/*   dup()       push a copy of the top value                             */
/*   pop(n)      drop n values                                            */
/*   set2(i, j)  t[i] = the top value, t[j] = the one below; pops both    */
/*   lt(a, b)    whether the value at a is less than the one at b (a, b   */
/*               negative positions from the top, as stack indices)       */
/*   step()      one element visited by a partition, for the limits: the  */
/*               API policies count it, since their elements need not     */
/*               exist ("__len" and C metamethods make sequences of any   */
/*               length); the array policy does not, as its elements are  */
/*               in memory (a check in its loops cost 2 % of its          */
/*               instructions, however rare)                              */
/*   L           the thread, for errors                                   */
/* ApiSort sorts by "<" with every access through the API; FuncSort calls */
/* a comparison function; ArraySort (see sort_direct) works on the array  */
/* part of a table of numbers or strings.                                 */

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

[[noreturn]] static void badorder(kiv_Thread *L) {
  kivL_error(L, "invalid order function for sorting");
  for (;;) {} /* kivL_error does not return */
}

/* Partitions lo..up around the pivot P, which is at the top of the stack
** and also in t[up - 1]; t[lo] <= P <= t[up] already.  Returns the final
** position of the pivot; pops P. */
template <class S>
static IdxT partition(S &s, IdxT lo, IdxT up) {
  IdxT i = lo;     /* will be incremented before the first use */
  IdxT j = up - 1; /* will be decremented before the first use */
  /* invariant: t[lo .. i] <= P <= t[j .. up], t[up - 1] == P */
  for (;;) {
    /* repeat ++i while t[i] < P */
    while (s.step(), s.geti(++i), s.lt(-1, -2)) {
      if (i == up - 1) badorder(s.L); /* t[up - 1] < P == t[up - 1] */
      s.pop(1);
    }
    /* t[i] >= P and t[lo .. i - 1] < P; repeat --j while P < t[j] */
    while (s.step(), s.geti(--j), s.lt(-3, -1)) {
      if (j < i) badorder(s.L); /* j < i but t[j] > P */
      s.pop(1);
    }
    /* t[j] <= P and t[j + 1 .. up] >= P */
    if (j < i) {    /* no elements to swap */
      s.pop(1);     /* t[j] */
      s.set2(up - 1, i); /* the pivot goes to i, t[i] to up - 1 */
      return i;
    }
    s.set2(i, j); /* swap t[i] and t[j]; the invariant holds again */
  }
}

/* A pivot position in the middle half of lo..up, from rnd. */
static IdxT choosePivot(IdxT lo, IdxT up, unsigned int rnd) {
  IdxT r4 = (up - lo) / 4; /* a quarter of the interval */
  return rnd % (r4 * 2) + (lo + r4);
}

template <class S>
static void auxsort(S &s, IdxT lo, IdxT up, unsigned int rnd) {
  while (lo < up) { /* the loop handles the larger side */
    IdxT p; /* pivot position */
    IdxT n; /* size of the smaller side */
    s.geti(lo);
    s.geti(up);
    if (s.lt(-1, -2)) /* t[up] < t[lo]? */
      s.set2(lo, up);
    else
      s.pop(2);
    if (up - lo == 1) break; /* two elements, now in order */
    if (up - lo < RANLIMIT || rnd == 0)
      p = (lo + up) / 2;
    else
      p = choosePivot(lo, up, rnd);
    s.geti(p);
    s.geti(lo);
    if (s.lt(-2, -1)) { /* t[p] < t[lo]? */
      s.set2(p, lo);
    } else {
      s.pop(1); /* t[lo] */
      s.geti(up);
      if (s.lt(-1, -2)) /* t[up] < t[p]? */
        s.set2(p, up);
      else
        s.pop(2);
    }
    if (up - lo == 2) break; /* three elements, now in order */
    s.geti(p); /* the pivot P */
    s.dup();
    s.geti(up - 1);
    s.set2(p, up - 1); /* t[p] = t[up - 1], t[up - 1] = P; P stays pushed */
    p = partition(s, lo, up);
    if (p - lo < up - p) { /* the lower side is the smaller one */
      auxsort(s, lo, p - 1, rnd);
      n = p - lo;
      lo = p + 1;
    } else {
      auxsort(s, p + 1, up, rnd);
      n = up - p;
      up = p - 1;
    }
    if ((up - lo) / 128 > n) /* badly unbalanced: random pivots from now on */
      rnd = l_randomizePivot();
  }
}

/* The policy of a sort by "<": the table at stack index 1, values on the
** thread's stack, every access through the API. */
struct ApiSort {
  kiv_Thread *L;
  unsigned steps; /* elements visited, for the limits */
  void step() { countstep(L, steps); }
  void geti(IdxT i) { kiv_geti(L, 1, i); }
  void dup() { kiv_pushvalue(L, -1); }
  void pop(int n) { kiv_pop(L, n); }
  void set2(IdxT i, IdxT j) {
    kiv_seti(L, 1, i);
    kiv_seti(L, 1, j);
  }
  bool lt(int a, int b) { return kiv_compare(L, a, b, KIV_CMP_LT); }
};

/* The policy of a sort with a comparison function: the values on the
** thread's stack as in ApiSort, and each access does what the API call it
** stands for (kiv_geti, kiv_seti, kiv_pushvalue, kiv_call, kiv_pop)
** does, the back barrier of kiv_seti included.  geti and seti take the
** direct slot of the table at index 1 when there is one (as kiv_geti and
** kiv_seti do) and call those functions otherwise; the table is found
** again at every access, since the comparison function may change it or
** its array in any way.  lt calls the function (index 2) as kiv_call
** does, through kivD_callnoyield, so a yield inside is refused as there.
** The frame has no to-be-closed slots, so popping is lowering the top. */
struct FuncSort {
  kiv_Thread *L;
  unsigned steps; /* elements visited, for the limits */
  void step() { countstep(L, steps); }
  void geti(IdxT i) {
    TableObj *t = argtable(L);
    const TaggedValue *slot = (t != nullptr) ? directslot(t, i) : nullptr;
    if (slot != nullptr)
      pushvalue(L, slot);
    else
      kiv_geti(L, 1, i);
  }
  void seti(IdxT i) {
    TableObj *t = argtable(L);
    TaggedValue *slot = (t != nullptr) ? directslot(t, i) : nullptr;
    if (slot != nullptr) {
      const TaggedValue *v = s2v(L->top.p - 1);
      setobj2t(L, slot, v);
      kivC_barrierback(L, t, v); /* the function may have removed v from t */
      L->top.p--;
    } else {
      kiv_seti(L, 1, i);
    }
  }
  void dup() { pushvalue(L, s2v(L->top.p - 1)); }
  void pop(int n) { L->top.p -= n; }
  void set2(IdxT i, IdxT j) {
    seti(i);
    seti(j);
  }
  bool lt(int a, int b) {
    StkId top = L->top.p;
    setobj2s(L, top, s2v(L->frame->func.p + 2)); /* the function */
    setobj2s(L, top + 1, s2v(top + a));
    setobj2s(L, top + 2, s2v(top + b));
    L->top.p = top + 3;
    kivD_callnoyield(L, top, 1);
    bool res = !l_isfalse(s2v(L->top.p - 1)); /* (the stack may have moved) */
    L->top.p--;
    return res;
  }
};

/* A policy over the array part of a table, for sort_direct: the values in
** a local stack of three, each element kind E with its own load, store and
** order (see below). */
template <class E>
struct ArraySort {
  kiv_Thread *L;
  TaggedValue *a; /* t[i] is a[i - 1] */
  typename E::V st[3];
  int top;
  void step() {}
  void geti(IdxT i) { E::load(st[top++], &a[i - 1]); }
  void dup() {
    E::copy(st[top], st[top - 1]);
    top++;
  }
  void pop(int n) { top -= n; }
  void set2(IdxT i, IdxT j) {
    E::store(L, &a[i - 1], st[top - 1]);
    E::store(L, &a[j - 1], st[top - 2]);
    top -= 2;
  }
  bool lt(int x, int y) { return E::less(L, st[top + x], st[top + y]); }
};

/* Element kinds.  Integers only or floats only move their payloads alone
** (every tag is the same); their order is that of "<" on numbers of one
** kind.  Mixed numbers and strings move whole values and compare as
** kiv_compare does, with kivV_lessthan. */
template <class T, T Payload::*field>
struct PayloadElem {
  using V = T;
  static void copy(V &d, V v) { d = v; }
  static void load(V &d, const TaggedValue *o) { d = o->payload.*field; }
  static void store(kiv_Thread *, TaggedValue *o, V v) { o->payload.*field = v; }
  static bool less(kiv_Thread *, V x, V y) { return x < y; }
};
using IntElem = PayloadElem<kiv_Integer, &Payload::i>;
using FltElem = PayloadElem<kiv_Number, &Payload::n>;
struct ValueElem {
  using V = TaggedValue;
  static void copy(V &d, const V &v) { setobj(nullptr, &d, &v); }
  static void load(V &d, const TaggedValue *o) { setobj(nullptr, &d, o); }
  static void store(kiv_Thread *L, TaggedValue *o, const V &v) { setobj2t(L, o, &v); }
  static bool less(kiv_Thread *L, const V &x, const V &y) { return kivV_lessthan(L, &x, &y); }
};
/* Strings under the "C" (or "POSIX") collation, where strcoll is strcmp:
** the order kivV_lessthan gives by strcoll over the zero-terminated
** segments is then the plain byte order, shorter prefix first. */
struct CStrElem : ValueElem {
  static bool less(kiv_Thread *, const V &x, const V &y) {
    const StringObj *a = tsvalue(&x), *b = tsvalue(&y);
    if (a == b) return false;
    size_t la = tsslen(a), lb = tsslen(b);
    int c = memcmp(getstr(a), getstr(b), la < lb ? la : lb);
    return c < 0 || (c == 0 && la < lb);
  }
};

template <class E>
static void arraysort(kiv_Thread *L, TaggedValue *a, IdxT n) {
  ArraySort<E> s{L, a, {}, 0};
  auxsort(s, 1, n, 0);
}

/* Whether strings collate as bytes: the "C" or "POSIX" locale. */
static bool bytecollation() {
  const char *name = setlocale(LC_COLLATE, nullptr);
  return name != nullptr && (strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0);
}

/* sort without a comparison function, of a table whose elements 1..n are
** all direct slots holding numbers only or strings only.  kiv_geti and
** kiv_seti would then read and write that array directly, and "<" on such
** values calls no metamethod, raises nothing and
** runs no code, so nothing can change the table meanwhile.  The same
** algorithm (auxsort) runs over the array, so it makes the same
** comparisons and the same moves, and equal values that can be told
** apart (1 and 1.0, 0.0 and -0.0) end in the same places.  False, with
** nothing done, when it does not apply. */
static bool sort_direct(kiv_Thread *L, IdxT n) {
  TableObj *t = argtable(L);
  if (t == nullptr || !kiv_isnil(L, 2) || n > t->arrayLimit) return false;
  TaggedValue *a = t->array;
  bool ints = true, flts = true, nums = true, strs = true;
  for (IdxT k = 0; k < n; k++) {
    int tag = rawtt(&a[k]);
    ints = ints && tag == TAG_INT;
    flts = flts && tag == TAG_FLOAT;
    nums = nums && (tag == TAG_INT || tag == TAG_FLOAT);
    strs = strs && ttisstring(&a[k]);
    if (!nums && !strs) return false;
  }
  if (ints)
    arraysort<IntElem>(L, a, n);
  else if (flts)
    arraysort<FltElem>(L, a, n);
  else if (nums)
    arraysort<ValueElem>(L, a, n);
  else if (bytecollation())
    arraysort<CStrElem>(L, a, n);
  else
    arraysort<ValueElem>(L, a, n);
  return true;
}

static int sort(kiv_Thread *L) {
  kiv_Integer n = aux_getn(L, TAB_RW);
  if (n > 1) {
    kivL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!kiv_isnoneornil(L, 2)) kivL_checktype(L, 2, KIV_TYPE_FUNCTION);
    kiv_settop(L, 2); /* the table and the function (or nil) */
    if (kiv_isnil(L, 2)) {
      if (!sort_direct(L, (IdxT)n)) {
        ApiSort s{L, 0};
        auxsort(s, 1, (IdxT)n, 0);
      }
    } else {
      FuncSort s{L, 0};
      auxsort(s, 1, (IdxT)n, 0);
    }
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
