/* The stack and value API as a host sees it: index rules, stack
** manipulation, conversions, pushes, arithmetic, comparison, concatenation
** and to-be-closed slots. */
#include "capi_util.h"

/* ------------------------------------------------------------------ */
/* Index rules inside a C function called with three arguments.       */

static int f_indices(kiv_Thread *L) {
  CHECK_INT(kiv_gettop(L), 3);
  /* A negative index counts back from the top: with three arguments -1 is 3 + (-1) + 1 = 3 and -3
     is 1. */
  CHECK_INT(kiv_absindex(L, -1), 3);
  CHECK_INT(kiv_absindex(L, -3), 1);
  /* Pseudo-indices do not depend on the top, so they must come back unchanged. */
  CHECK_INT(kiv_absindex(L, KIV_REGISTRY_INDEX), KIV_REGISTRY_INDEX);
  CHECK_INT(kiv_absindex(L, kiv_upvalueindex(2)), kiv_upvalueindex(2));
  /* acceptable but not valid: gettop + 1 within the frame */
  CHECK_INT(kiv_type(L, 4), KIV_TYPE_NONE);
  CHECK(kiv_isnone(L, 4));
  CHECK(!kiv_isnil(L, 4));
  CHECK(kiv_isnoneornil(L, 4));
  CHECK_INT(kiv_toboolean(L, 4), 0);
  CHECK(kiv_tolstring(L, 4, NULL) == NULL);
  /* Both sides name the same empty slot, yet the answer is 0: a position without a value equals
     nothing, not even itself. */
  CHECK_INT(kiv_rawequal(L, 4, 4), 0);
  CHECK_INT(kiv_compare(L, 4, 4, KIV_CMP_EQ), 0);
  /* a slot holding nil is a nil, not none */
  CHECK_INT(kiv_type(L, 2), KIV_TYPE_NIL);
  CHECK_INT(kiv_type(L, 1), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_type(L, -1), KIV_TYPE_STRING);
  CHECK_INT(kiv_type(L, KIV_REGISTRY_INDEX), KIV_TYPE_TABLE);
  /* upvalues: this closure has two */
  CHECK_INT(kiv_tointeger(L, kiv_upvalueindex(1)), 10);
  CHECK_STR(kiv_tostring(L, kiv_upvalueindex(2)), "up2");
  /* One past the two upvalues reads as none, and so does 256, one past the most a C closure can
     hold. */
  CHECK_INT(kiv_type(L, kiv_upvalueindex(3)), KIV_TYPE_NONE);
  CHECK_INT(kiv_type(L, kiv_upvalueindex(256)), KIV_TYPE_NONE);
  /* an upvalue can be written with kiv_copy */
  kiv_pushinteger(L, 11);
  kiv_copy(L, -1, kiv_upvalueindex(1));
  kiv_pop(L, 1);
  CHECK_INT(kiv_tointeger(L, kiv_upvalueindex(1)), 11);
  /* settop */
  kiv_settop(L, 5);
  /* Growing from 3 to 5 must fill the new slots 4 and 5 with nil. */
  CHECK_INT(kiv_gettop(L), 5);
  CHECK_INT(kiv_type(L, 4), KIV_TYPE_NIL);
  CHECK_INT(kiv_type(L, 5), KIV_TYPE_NIL);
  /* Negative arguments are relative to the top: -1 keeps all 5 values, while -2 drops one and
     leaves 4. */
  kiv_settop(L, -1);
  CHECK_INT(kiv_gettop(L), 5);
  kiv_settop(L, -2);
  CHECK_INT(kiv_gettop(L), 4);
  kiv_pop(L, 1);
  CHECK_INT(kiv_gettop(L), 3);
  /* test_indices looks for this 99, which shows that the body ran through to its end. */
  kiv_pushinteger(L, 99);
  return 1;
}

static int f_nocup(kiv_Thread *L) {
  /* a light C function has no upvalues: every upvalue index is none */
  CHECK_INT(kiv_type(L, kiv_upvalueindex(1)), KIV_TYPE_NONE);
  return 0;
}

/* Relies on test_indices having pushed the integers 1 to 255 in order, so that upvalue i holds i. */
static int f_manyup(kiv_Thread *L) {
  CHECK_INT(kiv_tointeger(L, kiv_upvalueindex(1)), 1);
  CHECK_INT(kiv_tointeger(L, kiv_upvalueindex(255)), 255);
  CHECK_INT(kiv_type(L, kiv_upvalueindex(256)), KIV_TYPE_NONE);
  return 0;
}

static void test_indices(kiv_Thread *L) {
  /* These two values become upvalues 1 and 2; kiv_pushcclosure pops them, so only the closure lies
     below the three arguments. */
  kiv_pushinteger(L, 10);
  kiv_pushstring(L, "up2");
  kiv_pushcclosure(L, f_indices, 2);
  kiv_pushinteger(L, 1);
  kiv_pushnil(L);
  kiv_pushstring(L, "three");
  CHECK_INT(kiv_pcall(L, 3, 1, 0), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 99);
  kiv_pop(L, 1);
  /* the largest C closure: 255 upvalues, the first pushed is upvalue 1 */
  CHECK_INT(kiv_checkstack(L, 256), 1);
  /* All 255 values are on the stack at once, which is why the space is reserved first. */
  for (int i = 1; i <= 255; i++) kiv_pushinteger(L, i);
  kiv_pushcclosure(L, f_manyup, 255);
  /* The closure has replaced its 255 upvalues, leaving a single value. */
  CHECK_INT(kiv_gettop(L), 1);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_OK);
  kiv_pushcfunction(L, f_nocup);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 0);
}

/* ------------------------------------------------------------------ */
/* Rotation, insert, remove, replace, copy, xmove.                    */

static void pushabc(kiv_Thread *L) {
  kiv_settop(L, 0);
  kiv_pushstring(L, "a");
  kiv_pushstring(L, "b");
  kiv_pushstring(L, "c");
}

/* Spells the stack from bottom to top using the first character of each slot, with '?' for a value
   that has no string form. The caller's line is passed in because a failure reported from here
   would otherwise not tell which check it was. */
static void checkstack3(kiv_Thread *L, const char *want, int line) {
  char got[8] = {0};
  int n = kiv_gettop(L);
  /* Stopping at 7 slots keeps the last byte of the zeroed buffer as terminator. */
  for (int i = 1; i <= n && i < 8; i++) {
    const char *s = kiv_tostring(L, i);
    got[i - 1] = s ? s[0] : '?';
  }
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "line %d: stack is \"%s\", want \"%s\"\n", line, got, want);
    failures++;
  }
}
#define CHECK_STACK(L, w) checkstack3(L, w, __LINE__)

/* A positive n turns the part from idx to the top upwards: {1, 1} carries "c" round to the bottom
   and gives "cab", while {2, 1} leaves "a" alone and gives "acb". With three values, n = 2 equals
   n = -1, and n = 3 is a full turn that changes nothing. */
static void test_rotate(kiv_Thread *L) {
  static const struct {
    int idx, n;
    const char *want;
  } cases[] = {
      {1, 1, "cab"},  {1, -1, "bca"}, {1, 0, "abc"}, {1, 3, "abc"},
      {2, 1, "acb"},  {-2, -1, "acb"}, {1, 2, "bca"}, {-1, 1, "abc"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    /* pushabc empties the stack first, so no case depends on the result of the one before. */
    pushabc(L);
    kiv_rotate(L, cases[i].idx, cases[i].n);
    CHECK_STACK(L, cases[i].want);
  }
  pushabc(L);
  kiv_insert(L, 1);
  CHECK_STACK(L, "cab");
  pushabc(L);
  kiv_remove(L, 1);
  CHECK_STACK(L, "bc");
  pushabc(L);
  /* The top "c" is popped and overwrites slot 1, so "abc" shrinks to "cb"; kiv_copy below pops
     nothing and keeps three slots. */
  kiv_replace(L, 1);
  CHECK_STACK(L, "cb");
  pushabc(L);
  kiv_copy(L, 1, 3);
  CHECK_STACK(L, "aba");
  pushabc(L);
  kiv_pushvalue(L, 2);
  CHECK_STACK(L, "abcb");

  /* xmove between two threads of the same state keeps the order */
  pushabc(L);
  kiv_Thread *co = kiv_newthread(L);
  kiv_insert(L, 1); /* keep the thread anchored below the values */
  /* L holds the thread, a, b, c; moving two pops b and c from it, so both stacks end up with two
     values. */
  kiv_xmove(L, co, 2);
  CHECK_INT(kiv_gettop(L), 2);
  CHECK_INT(kiv_gettop(co), 2);
  CHECK_STR(kiv_tostring(co, 1), "b");
  CHECK_STR(kiv_tostring(co, 2), "c");
  kiv_xmove(co, L, 1);
  CHECK_STR(kiv_tostring(L, -1), "c");
  kiv_xmove(L, L, 1); /* same thread: nothing */
  /* The thread, "a" and the returned "c" are what L holds now; "b" stays on co. */
  CHECK_INT(kiv_gettop(L), 3);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Conversions.                                                       */

static void test_conversions(kiv_Thread *L) {
  /* The starting values -1 and 99 are ones the calls below should not produce, so an output left
     unwritten shows up as a failure. */
  int isnum = -1;
  size_t len = 99;
  /* tolstring converts a number in place */
  kiv_pushinteger(L, 10);
  const char *s = kiv_tolstring(L, -1, &len);
  CHECK_STR(s, "10");
  CHECK_INT(len, 2);
  /* The slot itself now holds the string, so code that still needs the number must convert a copy.
     This matters during kiv_next, where changing a key in place would confuse the traversal. */
  CHECK_INT(kiv_type(L, -1), KIV_TYPE_STRING);
  kiv_pushnumber(L, 2.5);
  CHECK_STR(kiv_tostring(L, -1), "2.5");
  kiv_pushnumber(L, 3.0);
  CHECK_STR(kiv_tostring(L, -1), "3.0");
  kiv_newtable(L);
  len = 99;
  CHECK(kiv_tolstring(L, -1, &len) == NULL);
  /* A failed conversion must also clear the length, not leave the old 99. */
  CHECK_INT(len, 0);
  kiv_settop(L, 0);

  /* tointegerx / tonumberx */
  static const struct {
    int kind; /* 0 float, 1 integer, 2 string, 3 boolean */
    double num;
    const char *str;
    /* Flag and result wanted from kiv_tointegerx; a failure gives 0 for both. "1e2" reads as the
       float 100.0, which has an exact integer value, so it yields 100; "3.5" and 1e300 are numbers
       without an integer equivalent and fail here while passing as floats. */
    int okint;
    long long ival;
    int oknum;
    double fval;
  } cv[] = {
      {0, 3.0, NULL, 1, 3, 1, 3.0},   {0, 3.5, NULL, 0, 0, 1, 3.5},
      {1, 7, NULL, 1, 7, 1, 7.0},     {2, 0, "0x10", 1, 16, 1, 16.0},
      {2, 0, " 12 ", 1, 12, 1, 12.0}, {2, 0, "1e2", 1, 100, 1, 100.0},
      {2, 0, "3.5", 0, 0, 1, 3.5},    {2, 0, "abc", 0, 0, 0, 0.0},
      {2, 0, "10x", 0, 0, 0, 0.0},    {3, 0, NULL, 0, 0, 0, 0.0},
      {0, 1e300, NULL, 0, 0, 1, 1e300},
  };
  for (size_t i = 0; i < sizeof(cv) / sizeof(cv[0]); i++) {
    switch (cv[i].kind) {
      case 0: kiv_pushnumber(L, cv[i].num); break;
      case 1: kiv_pushinteger(L, (kiv_Integer)cv[i].num); break;
      case 2: kiv_pushstring(L, cv[i].str); break;
      /* The row with kind 3 lands here: true is not a number and must not convert to 1. */
      default: kiv_pushboolean(L, 1); break;
    }
    isnum = -1;
    kiv_Integer iv = kiv_tointegerx(L, -1, &isnum);
    if (isnum != cv[i].okint || iv != cv[i].ival) {
      fprintf(stderr, "tointegerx case %zu: %lld/%d\n", i, (long long)iv, isnum);
      failures++;
    }
    isnum = -1;
    kiv_Number nv = kiv_tonumberx(L, -1, &isnum);
    if (isnum != cv[i].oknum || nv != cv[i].fval) {
      fprintf(stderr, "tonumberx case %zu: %g/%d\n", i, nv, isnum);
      failures++;
    }
    /* kiv_isnumber has to agree with the kiv_tonumberx flag, so it accepts numeric strings too. */
    CHECK_INT(kiv_isnumber(L, -1), cv[i].oknum);
    kiv_pop(L, 1);
  }
  CHECK_INT(kiv_tointegerx(L, 1, NULL), 0); /* no value, no flag pointer */

  /* predicates */
  kiv_pushnumber(L, 3.0);
  kiv_pushstring(L, "3");
  kiv_pushinteger(L, 3);
  /* kiv_isinteger looks at the representation, not the value: the float 3.0 and the string "3"
     both fail, and only the real integer in slot 3 passes. */
  CHECK_INT(kiv_isinteger(L, 1), 0);
  CHECK_INT(kiv_isinteger(L, 2), 0);
  CHECK_INT(kiv_isinteger(L, 3), 1);
  /* A number counts as a string here because it can always be converted to one. */
  CHECK_INT(kiv_isstring(L, 1), 1);
  CHECK_INT(kiv_isstring(L, 2), 1);
  CHECK_INT(kiv_isnumber(L, 2), 1);
  kiv_pushlightuserdata(L, &failures);
  CHECK_INT(kiv_isuserdata(L, -1), 1);
  CHECK(kiv_touserdata(L, -1) == &failures);
  CHECK(kiv_topointer(L, -1) == &failures);
  CHECK(kiv_islightuserdata(L, -1));
  kiv_settop(L, 0);

  /* pushes */
  CHECK(kiv_pushstring(L, NULL) == NULL);
  CHECK_INT(kiv_type(L, -1), KIV_TYPE_NIL);
  kiv_pushboolean(L, 42);
  CHECK_INT(kiv_type(L, -1), KIV_TYPE_BOOLEAN);
  CHECK_INT(kiv_toboolean(L, -1), 1);
  kiv_pushboolean(L, 0);
  CHECK_INT(kiv_toboolean(L, -1), 0);
  /* The explicit length keeps the embedded zero byte, and a terminating zero still follows at
     p[3], outside the counted 3. */
  const char *p = kiv_pushlstring(L, "a\0b", 3);
  CHECK(p[0] == 'a' && p[1] == '\0' && p[2] == 'b' && p[3] == '\0');
  CHECK_INT(kiv_rawlen(L, -1), 3);
  p = kiv_pushlstring(L, NULL, 0);
  CHECK_STR(p, "");
  /* "%I" reads a kiv_Integer from the variable arguments, so the cast is needed: a plain int could
     have the wrong size. */
  CHECK_STR(kiv_pushfstring(L, "%s=%d %I %f %c%%", "x", 5, (kiv_Integer)-7, 1.5, 'z'),
            "x=5 -7 1.5 z%");
  CHECK_INT(kiv_pushthread(L), 1); /* the main thread */
  CHECK(kiv_tothread(L, -1) == L);
  CHECK(kiv_isthread(L, -1));
  kiv_settop(L, 0);

  /* rawlen */
  kiv_newuserdatauv(L, 24, 0);
  /* The raw length depends on the type: block size for a full userdata, element count for this
     sequence, and 0 for a number, whose digits are not counted. */
  CHECK_INT(kiv_rawlen(L, -1), 24);
  CHECK_INT(run(L, "return {1, 2, 3, 4}", 1), KIV_STATUS_OK);
  CHECK_INT(kiv_rawlen(L, -1), 4);
  kiv_pushinteger(L, 12345);
  CHECK_INT(kiv_rawlen(L, -1), 0);
  kiv_settop(L, 0);

  /* stringtonumber */
  CHECK_INT(kiv_stringtonumber(L, "10"), 3);
  CHECK(kiv_isinteger(L, -1) && kiv_tointeger(L, -1) == 10);
  /* Success returns the string's size including its terminating zero, so "0.5" gives 3 + 1 = 4.
     Failure returns 0 and pushes nothing, hence the two values counted below. */
  CHECK_INT(kiv_stringtonumber(L, "0.5"), 4);
  CHECK(!kiv_isinteger(L, -1) && kiv_tonumber(L, -1) == 0.5);
  CHECK_INT(kiv_stringtonumber(L, "nope"), 0);
  CHECK_INT(kiv_gettop(L), 2);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Arithmetic, comparison, concatenation, length.                     */

static void test_operations(kiv_Thread *L) {
  static const struct {
    int op;
    /* Modulo and floor division round towards minus infinity: -7 // 2 is -4, and -7 % 3 is -7 - 3
       * -3 = 2. */
    long long a, b, want;
  } ar[] = {
      {KIV_OP_ADD, 2, 3, 5},   {KIV_OP_SUB, 2, 3, -1},   {KIV_OP_MUL, 4, 5, 20},
      {KIV_OP_MOD, -7, 3, 2},  {KIV_OP_IDIV, -7, 2, -4}, {KIV_OP_BAND, 6, 3, 2},
      {KIV_OP_BOR, 6, 3, 7},   {KIV_OP_BXOR, 6, 3, 5},   {KIV_OP_SHL, 1, 4, 16},
      {KIV_OP_SHR, 16, 4, 1},  {KIV_OP_UNM, 5, 0, -5},   {KIV_OP_BNOT, 0, 0, -1},
  };
  for (size_t i = 0; i < sizeof(ar) / sizeof(ar[0]); i++) {
    kiv_pushinteger(L, ar[i].a);
    /* The unary operators take one operand; a second one would stay behind and break the check for
       a single value. */
    if (ar[i].op != KIV_OP_UNM && ar[i].op != KIV_OP_BNOT) kiv_pushinteger(L, ar[i].b);
    kiv_arith(L, ar[i].op);
    CHECK_INT(kiv_gettop(L), 1);
    CHECK(kiv_isinteger(L, -1));
    CHECK_INT(kiv_tointeger(L, -1), ar[i].want);
    kiv_pop(L, 1);
  }
  kiv_pushinteger(L, 1);
  kiv_pushinteger(L, 2);
  kiv_arith(L, KIV_OP_DIV);
  /* Division and power give floats even for integer operands. */
  CHECK(!kiv_isinteger(L, -1) && kiv_tonumber(L, -1) == 0.5);
  kiv_pushinteger(L, 2);
  kiv_pushinteger(L, 10);
  kiv_arith(L, KIV_OP_POW);
  CHECK(kiv_tonumber(L, -1) == 1024.0);
  kiv_settop(L, 0);

  /* comparisons */
  kiv_pushinteger(L, 1);
  kiv_pushnumber(L, 1.0);
  kiv_pushinteger(L, 2);
  CHECK_INT(kiv_compare(L, 1, 2, KIV_CMP_EQ), 1);
  /* Raw equality still compares numbers by value, so integer 1 equals float 1.0; it only leaves
     out metamethods. */
  CHECK_INT(kiv_rawequal(L, 1, 2), 1);
  CHECK_INT(kiv_compare(L, 1, 3, KIV_CMP_LT), 1);
  CHECK_INT(kiv_compare(L, 3, 1, KIV_CMP_LT), 0);
  CHECK_INT(kiv_compare(L, 1, 2, KIV_CMP_LE), 1);
  CHECK_INT(kiv_compare(L, 1, 5, KIV_CMP_EQ), 0); /* 5 is not valid */
  CHECK_INT(kiv_rawequal(L, 1, 5), 0);
  kiv_settop(L, 0);

  /* __eq and __lt through the API, raw equality ignores them */
  CHECK_INT(run(L,
                "return {__eq = function() return true end,"
                "        __lt = function() return true end}",
                1),
            KIV_STATUS_OK);
  /* Two distinct empty tables share the metatable in slot 1, so any equality between them can come
     only from "__eq". */
  kiv_newtable(L);
  kiv_pushvalue(L, 1);
  kiv_setmetatable(L, -2);
  kiv_newtable(L);
  kiv_pushvalue(L, 1);
  kiv_setmetatable(L, -2);
  CHECK_INT(kiv_compare(L, 2, 3, KIV_CMP_EQ), 1);
  CHECK_INT(kiv_rawequal(L, 2, 3), 0);
  CHECK_INT(kiv_compare(L, 2, 3, KIV_CMP_LT), 1);
  kiv_settop(L, 0);

  /* concat */
  kiv_concat(L, 0);
  /* Concatenating nothing pushes an empty string; it stays in slot 1, which is why the next count
     is 2. */
  CHECK_INT(kiv_gettop(L), 1);
  CHECK_STR(kiv_tostring(L, -1), "");
  kiv_newtable(L);
  const void *t = kiv_topointer(L, -1);
  kiv_concat(L, 1); /* one value, even a table, stays as it is */
  CHECK_INT(kiv_gettop(L), 2);
  CHECK(kiv_istable(L, -1) && kiv_topointer(L, -1) == t);
  kiv_settop(L, 0);
  kiv_pushstring(L, "x");
  kiv_pushinteger(L, 1);
  kiv_pushnumber(L, 2.0);
  kiv_pushstring(L, "y");
  kiv_concat(L, 4);
  CHECK_INT(kiv_gettop(L), 1);
  /* Numbers are joined in their string form, and the float keeps its ".0": "x", "1", "2.0", "y". */
  CHECK_STR(kiv_tostring(L, -1), "x12.0y");
  kiv_settop(L, 0);

  /* length */
  kiv_pushstring(L, "hello");
  kiv_len(L, -1);
  CHECK_INT(kiv_tointeger(L, -1), 5);
  kiv_settop(L, 0);
  kiv_newtable(L);
  kiv_newtable(L);
  CHECK_INT(run(L, "return function() return 42 end", 1), KIV_STATUS_OK);
  /* Slot 1 is the object and slot 2 its future metatable; this pops the function into slot 2, and
     the next call pops slot 2 itself. */
  kiv_setfield(L, -2, "__len");
  kiv_setmetatable(L, -2);
  kiv_len(L, 1);
  CHECK_INT(kiv_tointeger(L, -1), 42);
  CHECK_INT(kivL_len(L, 1), 42);
  CHECK_INT(kiv_rawlen(L, 1), 0);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* To-be-closed slots.                                                */

static int closecount = 0;
static int closeerrnil = 0;

/* Runs as "__close" with the value and the error object as arguments; a nil second argument means
   the slot was closed without an error. */
static int f_close(kiv_Thread *L) {
  closecount++;
  closeerrnil = kiv_isnil(L, 2);
  return 0;
}

/* Leaves exactly one new value on the stack, a table whose own metatable has f_close as "__close".
   The field must be set before kiv_toclose, which rejects a value without it. */
static void pushclosable(kiv_Thread *L) {
  kiv_newtable(L);
  kiv_newtable(L);
  kiv_pushcfunction(L, f_close);
  kiv_setfield(L, -2, "__close");
  kiv_setmetatable(L, -2);
}

/* Closes one value in each of three ways: by lowering the top, by kiv_closeslot and by returning.
   The exact counts need closecount to start at 0, and nothing resets it, so this function can run
   only once per process. */
static int f_tbc(kiv_Thread *L) {
  kiv_pushinteger(L, 1);
  pushclosable(L);
  kiv_toclose(L, -1);
  kiv_pushinteger(L, 3);
  kiv_settop(L, 2); /* lowering to the marked slot itself does not close it */
  CHECK_INT(closecount, 0);
  kiv_settop(L, 1); /* across the slot: closed before the top changes */
  CHECK_INT(closecount, 1);
  CHECK_INT(closeerrnil, 1);
  CHECK_INT(kiv_gettop(L), 1);
  /* closeslot closes and sets the slot to nil */
  pushclosable(L);
  kiv_toclose(L, 2);
  kiv_closeslot(L, 2);
  CHECK_INT(closecount, 2);
  CHECK_INT(kiv_type(L, 2), KIV_TYPE_NIL);
  /* a nil or false value is accepted and ignored */
  kiv_pushboolean(L, 0);
  kiv_toclose(L, -1);
  /* a slot still marked at return is closed by the return */
  pushclosable(L);
  kiv_toclose(L, -1);
  /* The result lies above the slot still marked, so it has to survive the call to f_close made
     during the return. */
  kiv_pushstring(L, "result");
  return 1;
}

static int f_badtbc(kiv_Thread *L) {
  kiv_newtable(L);
  kiv_toclose(L, -1); /* no "__close": an error */
  return 0;
}

static void test_tbc(kiv_Thread *L) {
  kiv_pushcfunction(L, f_tbc);
  CHECK_INT(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
  /* The third close happens after the last statement of f_tbc, so it can be checked only here. */
  CHECK_INT(closecount, 3);
  CHECK_STR(kiv_tostring(L, -1), "result");
  kiv_settop(L, 0);
  kiv_pushcfunction(L, f_badtbc);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  const char *msg = kiv_tostring(L, -1);
  CHECK(msg != NULL && strstr(msg, "got a non-closable value") != NULL);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* checkstack                                                         */

static int f_deep(kiv_Thread *L) {
  CHECK_INT(kiv_checkstack(L, 5000), 1);
  for (int i = 0; i < 5000; i++) kiv_pushinteger(L, i);
  CHECK_INT(kiv_gettop(L), 5000);
  /* The frame starts empty and slot 1 holds 0, so slot n holds n - 1. */
  CHECK_INT(kiv_tointeger(L, 4321), 4320);
  /* The refusal is a return value, not an error, and the 5000 values stay untouched. */
  CHECK_INT(kiv_checkstack(L, 2000000), 0); /* beyond the maximum: refused */
  CHECK_INT(kiv_gettop(L), 5000);
  return 0;
}

static void test_checkstack(kiv_Thread *L) {
  kiv_pushcfunction(L, f_deep);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 0);
}

int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  if (L == NULL) return report("stack");
  /* The version number is major * 100 + minor, so 5.4 gives 504. */
  CHECK(kiv_version(L) == 504);
  CHECK_STR(kiv_typename(L, KIV_TYPE_NONE), "no value");
  CHECK_STR(kiv_typename(L, KIV_TYPE_NIL), "nil");
  /* Light and full userdata are different types but share one type name. */
  CHECK_STR(kiv_typename(L, KIV_TYPE_LIGHTUSERDATA), "userdata");
  CHECK_STR(kiv_typename(L, KIV_TYPE_THREAD), "thread");
  /* Each of these tests uses absolute slots and counts from an empty stack, so each must leave it
     empty for the next. */
  test_indices(L);
  test_rotate(L);
  test_conversions(L);
  test_operations(L);
  test_tbc(L);
  test_checkstack(L);
  closestate(L, &a);
  return report("stack");
}
