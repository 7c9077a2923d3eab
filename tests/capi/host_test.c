/* A host program in C: registers functions and closures, calls scripts,
** catches errors with a traceback handler, keeps values in the registry,
** defines a userdata type, walks tables, loads chunks from strings,
** buffers and files, and checks the messages of the argument checks. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <unistd.h>

#include "capi_util.h"

/* Number of "\n\t" entries of a traceback text. */
static int countentries(const char *s) {
  /* Stepping on by 2, the length of "\n\t", keeps strstr from finding the same entry again.
     Tail-call notes are left out, but the "..." line of an elided traceback also starts with
     "\n\t" and is counted. */
  int n = 0;
  for (; (s = strstr(s, "\n\t")) != NULL; s += 2)
    if (strncmp(s, "\n\t(...tail calls...)", 20) != 0) n++;
  return n;
}

/* The text is evaluated once, into s_, but sub is expanded twice, so it must have no side effects.
   A NULL text counts as a failure instead of reaching strstr, and the test goes on after a
   failure. */
#define CHECK_HAS(s, sub)                                                   \
  do {                                                                      \
    const char *s_ = (s);                                                   \
    if (s_ == NULL || strstr(s_, (sub)) == NULL) {                          \
      fprintf(stderr, "%s:%d: \"%s\" lacks \"%s\"\n", __FILE__, __LINE__,   \
              s_ ? s_ : "(null)", (sub));                                   \
      failures++;                                                           \
    }                                                                       \
  } while (0)

/* ------------------------------------------------------------------ */
/* Functions and closures.                                            */

static int f_add(kiv_Thread *L) {
  /* kivL_checkinteger raises an error for an argument with no integer value, so the sum is reached
     with two valid operands. */
  kiv_Integer a = kivL_checkinteger(L, 1), b = kivL_checkinteger(L, 2);
  kiv_pushinteger(L, a + b);
  return 1;
}

/* A counter kept in upvalue 1; upvalue 2 is the step. */
static int f_counter(kiv_Thread *L) {
  /* The count lives in the closure: with 0 and 5 pushed as upvalues, three calls give 5, 10 and
     15. The copy below stores the new count while the original stays on top as the result. */
  kiv_Integer n = kiv_tointeger(L, kiv_upvalueindex(1)) + kiv_tointeger(L, kiv_upvalueindex(2));
  kiv_pushinteger(L, n);
  kiv_copy(L, -1, kiv_upvalueindex(1));
  return 1;
}

/* Returns all its arguments reversed. */
static int f_reverse(kiv_Thread *L) {
  int n = kiv_gettop(L);
  /* Exchanges the ends and works inwards. The pushed copy of slot i is needed because kiv_copy
     overwrites that slot, and kiv_replace then pops it, so n stays right. With five arguments the
     middle one is not touched; with none or one the loop does not run. */
  for (int i = 1; i <= n / 2; i++) {
    kiv_pushvalue(L, i);
    kiv_copy(L, n - i + 1, i);
    kiv_replace(L, n - i + 1);
  }
  return n;
}

/* The text passes through "%s", so a percent sign in it is not read as a format. kivL_error puts
   the position of the calling line in front, which is where "host:1: " before "boom" comes from.
   test_continuations calls the global fail as well, so test_errors must have registered it on the
   same state. */
static int f_fail(kiv_Thread *L) { return kivL_error(L, "%s", kivL_checkstring(L, 1)); }

static int f_where(kiv_Thread *L) {
  /* Level 1 is the function that called this one, so a script gets its own line back. test_loading
     uses the global where to check line numbers, and relies on test_errors having registered it
     before. */
  kivL_where(L, 1);
  return 1;
}

static void test_functions(kiv_Thread *L) {
  kiv_register(L, "add", f_add);
  /* Upvalues are numbered in push order: 0 is the count in upvalue 1 and 5 the step in upvalue 2.
     The closure takes both off the stack, as the check for an empty stack below confirms. */
  kiv_pushinteger(L, 0);
  kiv_pushinteger(L, 5);
  kiv_pushcclosure(L, f_counter, 2);
  kiv_setglobal(L, "counter");
  kiv_register(L, "reverse", f_reverse);
  CHECK_INT(kiv_gettop(L), 0);

  CHECK_INT(run(L, "counter() counter() return counter(), add(2, 40)", 2), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, 1), 15);
  CHECK_INT(kiv_tointeger(L, 2), 42);
  kiv_settop(L, 0);

  CHECK_INT(run(L, "return reverse(1, 2, 3, 4, 5)", KIV_MULTI_RESULTS), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 5);
  CHECK_INT(kiv_tointeger(L, 1), 5);
  CHECK_INT(kiv_tointeger(L, 5), 1);
  kiv_settop(L, 0);

  /* script functions called from C with arguments and results */
  CHECK_INT(run(L, "function ops(a, b) return a + b, a * b, a - b end", 0), KIV_STATUS_OK);
  CHECK_INT(kiv_getglobal(L, "ops"), KIV_TYPE_FUNCTION);
  kiv_pushinteger(L, 6);
  kiv_pushinteger(L, 7);
  /* The call removes the function and its two arguments and leaves three results in their place,
     so they start at slot 1: 6 + 7 = 13, 6 * 7 = 42 and 6 - 7 = -1. */
  kiv_call(L, 2, 3);
  CHECK_INT(kiv_gettop(L), 3);
  CHECK_INT(kiv_tointeger(L, 1), 13);
  CHECK_INT(kiv_tointeger(L, 2), 42);
  CHECK_INT(kiv_tointeger(L, 3), -1);
  kiv_settop(L, 0);
  static const int wanted[] = {0, 1, 5, KIV_MULTI_RESULTS};
  /* Stack height expected for the matching entry of wanted. ops yields three values: they are cut
     to 0 or 1, filled up with nil to 5, or all kept with KIV_MULTI_RESULTS. */
  static const int got[] = {0, 1, 5, 3};
  for (int i = 0; i < 4; i++) {
    kiv_getglobal(L, "ops");
    kiv_pushinteger(L, 1);
    kiv_pushinteger(L, 2);
    CHECK_INT(kiv_pcall(L, 2, wanted[i], 0), KIV_STATUS_OK);
    CHECK_INT(kiv_gettop(L), got[i]);
    if (got[i] == 5) CHECK(kiv_isnil(L, 4) && kiv_isnil(L, 5));
    kiv_settop(L, 0);
  }

  /* upvalue access */
  kiv_getglobal(L, "counter");
  /* The upvalues of a C closure have no names, so "" means found and NULL means no such upvalue. A
     hit also pushes the value, which is why a pop follows before the closure is used at index -1. */
  CHECK_STR(kiv_getupvalue(L, -1, 1), "");
  CHECK_INT(kiv_tointeger(L, -1), 15);
  kiv_pop(L, 1);
  kiv_pushinteger(L, 100);
  /* kiv_setupvalue takes the new value from the top, so the closure is at -2 before the call and
     back at -1 after it. */
  CHECK_STR(kiv_setupvalue(L, -2, 1), "");
  CHECK(kiv_getupvalue(L, -1, 3) == NULL);
  CHECK(kiv_upvalueid(L, -1, 1) != NULL);
  CHECK(kiv_upvalueid(L, -1, 1) != kiv_upvalueid(L, -1, 2));
  CHECK(kiv_upvalueid(L, -1, 3) == NULL);
  /* The step upvalue was left alone, so the count set from C goes from 100 to 105. */
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 105);
  kiv_settop(L, 0);
  kiv_getglobal(L, "add");
  CHECK(kiv_upvalueid(L, -1, 1) == NULL); /* a light C function */
  CHECK(kiv_tocfunction(L, -1) == f_add);
  CHECK(kiv_iscfunction(L, -1));
  CHECK(kiv_topointer(L, -1) != NULL);
  kiv_settop(L, 0);

  CHECK_INT(run(L,
                "local a, b = 1, 2\n"
                "return function() return a end, function() return b end",
                2),
            KIV_STATUS_OK);
  CHECK_STR(kiv_getupvalue(L, 1, 1), "a");
  kiv_pop(L, 1);
  /* Each closure captured its own local, so the identities differ. The join makes the first
     closure refer to the variable of the second, and calling it then returns 2, the value of b,
     instead of 1. */
  CHECK(kiv_upvalueid(L, 1, 1) != kiv_upvalueid(L, 2, 1));
  kiv_upvaluejoin(L, 1, 1, 2, 1);
  CHECK(kiv_upvalueid(L, 1, 1) == kiv_upvalueid(L, 2, 1));
  kiv_pushvalue(L, 1);
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 2);
  kiv_settop(L, 0);

  /* kiv_dump has no writer for binary chunks yet: a C function gives 1 */
  kiv_pushcfunction(L, f_add);
  CHECK(kiv_dump(L, NULL, NULL, 0) != 0);
  CHECK_INT(kiv_gettop(L), 1);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Errors, message handlers and tracebacks.                           */

static int msgh(kiv_Thread *L) {
  /* Runs as the message handler, before the stack is unwound, so the frames that led to the error
     can still be listed. kiv_tostring gives NULL for an error object such as a table, hence the
     fallback text. Level 1 leaves the handler itself out of the traceback. */
  const char *msg = kiv_tostring(L, 1);
  kivL_traceback(L, L, msg ? msg : "(error object is not a string)", 1);
  return 1;
}

static int f_tb(kiv_Thread *L) {
  /* Level 1 starts at the caller, so this C function does not add to the number of levels counted
     in test_errors. With NULL as message the text begins directly with "stack traceback:". */
  kivL_traceback(L, L, NULL, 1);
  return 1;
}

static int f_memerr(kiv_Thread *L) {
  kiv_pushstring(L, "not enough memory");
  return kiv_error(L);
}

static int f_errtable(kiv_Thread *L) {
  kiv_newtable(L);
  kiv_pushinteger(L, 7);
  /* Takes the 7 off the stack and leaves the table on top, where kiv_error picks it up as the
     error object. */
  kiv_setfield(L, -2, "code");
  return kiv_error(L);
}

static void test_errors(kiv_Thread *L) {
  kiv_register(L, "fail", f_fail);
  kiv_register(L, "tb", f_tb);
  kiv_register(L, "where", f_where);
  /* The handler has to lie below the chunk: it gets stack index 1, the last argument of kiv_pcall.
     On an error the message replaces the chunk and the handler stays, so two values are left. */
  kiv_pushcfunction(L, msgh);
  const char *code =
      "local function inner() fail('boom') end\n"
      "local function outer() inner() end\n"
      "outer()\n";
  CHECK_INT(kivL_loadbuffer(L, code, strlen(code), "=host"), KIV_STATUS_OK);
  CHECK_INT(kiv_pcall(L, 0, 0, 1), KIV_STATUS_ERRRUN);
  const char *tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "host:1: boom\nstack traceback:\n\t[C]: in ");
  CHECK_HAS(tb, "\n\thost:1: in upvalue 'inner'");
  CHECK_HAS(tb, "\n\thost:2: in local 'outer'");
  CHECK_HAS(tb, "\n\thost:3: in main chunk");
  CHECK_INT(kiv_gettop(L), 2); /* handler and message */
  kiv_settop(L, 0);

  /* the position of kivL_where is the calling line */
  CHECK_INT(run(L, "\n\nreturn where()", 1), KIV_STATUS_OK);
  CHECK_STR(kiv_tostring(L, -1), "test:3: ");
  kiv_settop(L, 0);

  /* traceback elision: 22 levels shown whole, 23 elided */
  CHECK_INT(run(L,
                "local function r(n) if n == 0 then local s = tb() return s end\n"
                "  local s = r(n - 1) return s end\n"
                "return r(20), r(21), r(40)",
                3),
            KIV_STATUS_OK);
  /* r(20) runs 21 calls of r, for n from 20 down to 0, and with the main chunk that makes 22
     levels. r(21) makes 23 and r(40) makes 42. The scripts store each result in a local before
     returning it, because a tail call would drop the frame and spoil the count. */
  const char *t22 = kiv_tostring(L, 1), *t23 = kiv_tostring(L, 2), *t42 = kiv_tostring(L, 3);
  CHECK_INT(countentries(t22), 22);
  CHECK(strstr(t22, "skipping") == NULL);
  /* An elided text also has 22 entries: 21 frames and the "skipping" line, which countentries
     counts too. */
  CHECK_INT(countentries(t23), 22);
  CHECK_HAS(t23, "\n\t...\t(skipping 1 levels)");
  CHECK_INT(countentries(t42), 22);
  CHECK_HAS(t42, "\n\t...\t(skipping 20 levels)");
  CHECK_HAS(t42, "\n\ttest:3: in main chunk");
  {
    static const char head[] = "stack traceback:\n\ttest:1: in ";
    /* Leaving out the terminating zero turns this into a prefix test. The first entry must be the
       script function that called tb. */
    CHECK(strncmp(t22, head, sizeof head - 1) == 0);
  }
  kiv_settop(L, 0);

  /* a traceback of another thread, and of an empty one */
  kiv_Thread *co = kiv_newthread(L);
  /* The new thread has not run anything, so it has no frames and the text ends after the heading.
     The result goes on L, not on the thread that is inspected. */
  kivL_traceback(L, co, "msg", 0);
  CHECK_STR(kiv_tostring(L, -1), "msg\nstack traceback:");
  kiv_settop(L, 0);

  /* memory-error string as error object gives the memory status */
  kiv_pushcfunction(L, f_memerr);
  /* The status follows from the error value: this string gives KIV_STATUS_ERRMEM although no
     allocation failed, while the table raised below gives KIV_STATUS_ERRRUN. */
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRMEM);
  CHECK_STR(kiv_tostring(L, -1), "not enough memory");
  kiv_settop(L, 0);
  /* any value can be an error object */
  kiv_pushcfunction(L, f_errtable);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK(kiv_istable(L, -1));
  kiv_getfield(L, -1, "code");
  CHECK_INT(kiv_tointeger(L, -1), 7);
  kiv_settop(L, 0);
  /* syntax errors */
  CHECK_INT(kivL_loadstring(L, "x = = 1"), KIV_STATUS_ERRSYNTAX);
  CHECK_HAS(kiv_tostring(L, -1), "[string \"x = = 1\"]:1:");
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Registry and references.                                           */

static void test_references(kiv_Thread *L) {
  kiv_pushstring(L, "kept");
  /* kivL_ref pops the value and returns the integer key it is stored under. The value stays
     reachable through that key until kivL_unref, after which the key may be given out again, as
     the last check of this group shows. */
  int r = kivL_ref(L, KIV_REGISTRY_INDEX);
  CHECK(r > 0);
  CHECK_INT(kiv_gettop(L), 0);
  CHECK_INT(kiv_rawgeti(L, KIV_REGISTRY_INDEX, r), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "kept");
  kiv_pop(L, 1);
  kiv_pushnil(L);
  /* A nil is popped but takes no slot; the result is the fixed KIV_REF_NIL, and releasing that is
     a no-op. */
  CHECK_INT(kivL_ref(L, KIV_REGISTRY_INDEX), KIV_REF_NIL);
  CHECK_INT(kiv_gettop(L), 0);
  kivL_unref(L, KIV_REGISTRY_INDEX, r);
  kiv_pushinteger(L, 5);
  CHECK_INT(kivL_ref(L, KIV_REGISTRY_INDEX), r); /* reused */
  kivL_unref(L, KIV_REGISTRY_INDEX, r);

  /* a private reference table */
  kiv_newtable(L);
  /* References to the numbers 100 to 104 in a table at stack index 1. That table must stay in slot
     1 until the end of this part. */
  int refs[5];
  for (int i = 0; i < 5; i++) {
    kiv_pushinteger(L, 100 + i);
    refs[i] = kivL_ref(L, 1);
  }
  for (int i = 0; i < 5; i++)
    for (int j = i + 1; j < 5; j++) CHECK(refs[i] != refs[j]);
  /* Freed references are reused last in, first out: releasing refs[1] and then refs[3] hands out
     refs[3] first and refs[1] next. The third request finds none free and must get a new number.
     The entry behind refs[4] is never released, so it still holds 104. */
  kivL_unref(L, 1, refs[1]);
  kivL_unref(L, 1, refs[3]);
  kivL_unref(L, 1, KIV_REF_NIL); /* ignored */
  kivL_unref(L, 1, KIV_NOREF);   /* ignored */
  kiv_pushstring(L, "x");
  CHECK_INT(kivL_ref(L, 1), refs[3]); /* last freed, first reused */
  kiv_pushstring(L, "y");
  CHECK_INT(kivL_ref(L, 1), refs[1]);
  kiv_pushstring(L, "z");
  int fresh = kivL_ref(L, 1);
  for (int i = 0; i < 5; i++) CHECK(fresh != refs[i]);
  kiv_rawgeti(L, 1, refs[4]);
  CHECK_INT(kiv_tointeger(L, -1), 104);
  kiv_settop(L, 0);

  /* the registry's fixed slots */
  CHECK_INT(kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_MAIN_THREAD), KIV_TYPE_THREAD);
  CHECK(kiv_tothread(L, -1) == L);
  kiv_pushglobaltable(L);
  /* The table read from the fixed slot must be the same object that kiv_pushglobaltable gives, not
     one with equal contents; raw equality tests that. */
  kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_GLOBALS);
  CHECK(kiv_rawequal(L, -1, -2));
  kiv_settop(L, 0);
  /* light userdata keys */
  static int key;
  kiv_pushstring(L, "by address");
  /* The address of a static variable is unique in the process, so such a key cannot clash with the
     integer references or with string keys in the registry. */
  kiv_rawsetp(L, KIV_REGISTRY_INDEX, &key);
  CHECK_INT(kiv_rawgetp(L, KIV_REGISTRY_INDEX, &key), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "by address");
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* A userdata type.                                                   */

typedef struct Point {
  /* Stored directly in the userdata block, so the collector frees it together with the userdata
     and point_gc has nothing to release. */
  kiv_Integer x, y;
} Point;

/* Number of finalizer runs. It is shared by test_userdata and main, and both set it to 0 just
   before the stretch they measure. */
static int gccount = 0;
/* What kiv_gc returned in the latest finalizer run; test_userdata reads it after a full
   collection. */
static int gcresult = 0;

static int point_new(kiv_Thread *L) {
  /* Both arguments are read before the userdata is created, so a bad one raises an error with
     nothing half built. A missing y becomes 0. */
  kiv_Integer x = kivL_checkinteger(L, 1), y = kivL_optinteger(L, 2, 0);
  /* The last argument reserves one user value, which is why test_userdata can set index 1 but not
     index 2. */
  Point *p = (Point *)kiv_newuserdatauv(L, sizeof(Point), 1);
  p->x = x;
  p->y = y;
  kivL_setmetatable(L, "Point");
  return 1;
}

static int point_x(kiv_Thread *L) {
  /* Raises an error unless the argument carries the metatable registered as "Point", so the cast
     pointer is valid when it is used. With a method call the object is argument 1 and scale is
     argument 2. */
  Point *p = (Point *)kivL_checkudata(L, 1, "Point");
  kiv_Integer scale = kivL_optinteger(L, 2, 1);
  kiv_pushinteger(L, p->x * scale);
  return 1;
}

static int point_tostring(kiv_Thread *L) {
  Point *p = (Point *)kivL_checkudata(L, 1, "Point");
  kiv_pushfstring(L, "Point(%I, %I)", p->x, p->y);
  return 1;
}

static int point_gc(kiv_Thread *L) {
  gccount++;
  gcresult = kiv_gc(L, KIV_GC_COUNT); /* -1 inside a finalizer */
  return 0;
}

static const kivL_FuncEntry point_methods[] = {{"x", point_x}, {NULL, NULL}};
/* The NULL function for "__index" reserves the field: kivL_setfuncs stores a boolean there, and
   test_userdata replaces it with the method table. */
static const kivL_FuncEntry point_meta[] = {
    {"__tostring", point_tostring}, {"__gc", point_gc}, {"__index", NULL}, {NULL, NULL}};

static void test_userdata(kiv_Thread *L) {
  /* Returns 1 when the metatable is created and 0 when the name is already registered, but pushes
     the table in both cases. The second call below must find the same table, so it is compared by
     address. */
  CHECK_INT(kivL_newmetatable(L, "Point"), 1);
  const void *mt = kiv_topointer(L, -1);
  kivL_setfuncs(L, point_meta, 0);
  CHECK_INT(kiv_getfield(L, -1, "__index"), KIV_TYPE_BOOLEAN); /* placeholder */
  kiv_pop(L, 1);
  /* The method table is pushed above the metatable and then stored as its "__index", so p:x()
     finds point_x there. */
  kivL_newlib(L, point_methods);
  kiv_setfield(L, -2, "__index");
  CHECK_INT(kiv_getfield(L, -1, "__name"), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "Point");
  kiv_settop(L, 0);
  CHECK_INT(kivL_newmetatable(L, "Point"), 0);
  CHECK(kiv_topointer(L, -1) == mt);
  kiv_settop(L, 0);
  kiv_register(L, "Point", point_new);

  CHECK_INT(run(L, "local p = Point(3, 4) return p:x(), p:x(10), p", 3), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, 1), 3);
  CHECK_INT(kiv_tointeger(L, 2), 30);
  CHECK(kivL_testudata(L, 3, "Point") != NULL);
  CHECK(kivL_testudata(L, 3, "Other") == NULL);
  /* Slot 1 holds the number 3. kivL_testudata answers NULL for a wrong type instead of raising an
     error, and leaves the stack as it was. */
  CHECK(kivL_testudata(L, 1, "Point") == NULL);
  CHECK_INT(kiv_gettop(L), 3);
  CHECK_STR(kivL_tolstring(L, 3, NULL), "Point(3, 4)");
  /* user values */
  kiv_pushstring(L, "uv");
  /* User values are numbered from 1 up to the count given at creation. The setter pops its value
     whether or not the index exists, and the getter pushes something in both cases: nil together
     with KIV_TYPE_NONE for index 0 or 2. */
  CHECK_INT(kiv_setiuservalue(L, 3, 1), 1);
  kiv_pushstring(L, "lost");
  CHECK_INT(kiv_setiuservalue(L, 3, 2), 0); /* out of range, still popped */
  CHECK_INT(kiv_getiuservalue(L, 3, 1), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "uv");
  CHECK_INT(kiv_getiuservalue(L, 3, 0), KIV_TYPE_NONE);
  CHECK(kiv_isnil(L, -1));
  CHECK_INT(kiv_getiuservalue(L, 3, 2), KIV_TYPE_NONE);
  kiv_settop(L, 0);

  /* the finalizer runs once the userdata is unreachable */
  gccount = 0;
  /* Clearing the stack dropped the last reference to the userdata, so a full collection has to
     finalize it before it returns. */
  kiv_gc(L, KIV_GC_COLLECT);
  CHECK_INT(gccount, 1);
  CHECK_INT(gcresult, -1);

  /* type errors naming the metatable's "__name" */
  CHECK_INT(run(L, "local p = Point(1) return p.x({})", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "test:1: bad argument #1 to 'x' (Point expected, got table)");
  kiv_settop(L, 0);
  /* Called with a colon, so the object is not counted: 'a' lies in slot 2 but is reported as
     argument #1. When the object itself is wrong, as in the next case, the message speaks of a bad
     self instead. */
  CHECK_INT(run(L, "local p = Point(1) return p:x('a')", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1),
            "test:1: bad argument #1 to 'x' (number expected, got string)");
  kiv_settop(L, 0);
  CHECK_INT(run(L, "local p = Point(1) local t = {x = p.x} return t:x()", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1),
            "test:1: calling 'x' on bad self (Point expected, got table)");
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Tables through the API.                                            */

static int f_index(kiv_Thread *L) {
  /* (table, key): answer with the key repeated */
  CHECK(kiv_istable(L, 1));
  /* Two copies are pushed because kiv_concat consumes both operands. A number is turned into text
     on the way: key 7 gives "77". */
  kiv_pushvalue(L, 2);
  kiv_pushvalue(L, 2);
  kiv_concat(L, 2);
  return 1;
}

static int f_nextbad(kiv_Thread *L) {
  /* The new table is at index 1 because the function is called without arguments. kiv_next raises
     an error for a key the table does not hold, so the caller runs this through kiv_pcall and the
     return is not reached. */
  kiv_newtable(L);
  kiv_pushstring(L, "absent");
  kiv_next(L, 1);
  return 0;
}

static void test_tables(kiv_Thread *L) {
  kiv_createtable(L, 4, 4);
  for (int i = 1; i <= 4; i++) {
    kiv_pushinteger(L, i * 10);
    kiv_seti(L, 1, i);
  }
  kiv_pushstring(L, "one");
  kiv_setfield(L, 1, "a");
  kiv_pushstring(L, "k");
  kiv_pushstring(L, "v");
  kiv_settable(L, 1);
  kiv_pushnumber(L, 2.0); /* a float key with an integer value is that integer */
  CHECK_INT(kiv_gettable(L, 1), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_tointeger(L, -1), 20);
  kiv_pop(L, 1);
  CHECK_INT(kiv_geti(L, 1, 4), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_tointeger(L, -1), 40);
  CHECK_INT(kiv_geti(L, 1, 5), KIV_TYPE_NIL);
  CHECK_INT(kiv_getfield(L, 1, "k"), KIV_TYPE_STRING);
  kiv_settop(L, 1);
  CHECK_INT(kiv_rawlen(L, 1), 4);

  /* traversal with kiv_next */
  int pairs = 0;
  kiv_Integer sum = 0;
  kiv_pushnil(L);
  /* kiv_next pops a key and pushes the next key with its value. The body pops the value alone,
     because the key must remain as the starting point of the next step. At the end the key is
     popped and nothing is pushed. */
  while (kiv_next(L, 1)) {
    pairs++;
    /* Adds up the values under integer keys: 10 + 20 + 30 + 40 = 100. The string keys "a" and "k"
       count as pairs, which makes six. */
    if (kiv_isinteger(L, -2)) sum += kiv_tointeger(L, -1);
    kiv_pop(L, 1);
  }
  CHECK_INT(pairs, 6);
  CHECK_INT(sum, 100);
  CHECK_INT(kiv_gettop(L), 1); /* the last key was popped */
  kiv_pushcfunction(L, f_nextbad);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK_HAS(kiv_tostring(L, -1), "invalid key to 'next'");
  kiv_settop(L, 1);

  /* __index functions and raw access */
  kiv_newtable(L);
  kiv_pushcfunction(L, f_index);
  kiv_setfield(L, -2, "__index");
  /* Pops the metatable, so the table under test is alone in slot 1 again. */
  kiv_setmetatable(L, 1);
  CHECK_INT(kiv_getfield(L, 1, "ab"), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "abab");
  CHECK_INT(kiv_getfield(L, 1, "a"), KIV_TYPE_STRING); /* present: no metamethod */
  CHECK_STR(kiv_tostring(L, -1), "one");
  kiv_pushstring(L, "zz");
  /* kiv_rawget replaces the key on top by the stored value and does not call "__index", so an
     absent key gives nil where kiv_getfield would give "zzzz". */
  CHECK_INT(kiv_rawget(L, 1), KIV_TYPE_NIL);
  CHECK_INT(kiv_rawgeti(L, 1, 99), KIV_TYPE_NIL);
  CHECK_INT(kiv_geti(L, 1, 7), KIV_TYPE_STRING); /* "__index" sees the integer key */
  CHECK_STR(kiv_tostring(L, -1), "77");
  kiv_settop(L, 1);
  CHECK_INT(kiv_getmetatable(L, 1), 1);
  kiv_pop(L, 1);
  /* Setting nil removes the metatable; absent keys then read as nil again. */
  kiv_pushnil(L);
  kiv_setmetatable(L, 1);
  CHECK_INT(kiv_getmetatable(L, 1), 0);
  CHECK_INT(kiv_getfield(L, 1, "ab"), KIV_TYPE_NIL);
  kiv_settop(L, 0);

  /* __newindex through kiv_setfield / kiv_seti, not through raw sets */
  CHECK_INT(run(L,
                "log = {}\n"
                "return {__newindex = function(t, k, v) log[#log + 1] = k end}",
                1),
            KIV_STATUS_OK);
  kiv_newtable(L);
  kiv_pushvalue(L, 1);
  kiv_setmetatable(L, 2);
  kiv_pushinteger(L, 1);
  /* The two plain sets reach "__newindex", which logs the key and stores nothing. The raw sets
     bypass it and do store, so the log holds "f" and 9 while the table holds 10 and "g". Its raw
     length is 0 because there is no entry at 1. */
  kiv_setfield(L, 2, "f");
  kiv_pushinteger(L, 2);
  kiv_seti(L, 2, 9);
  kiv_pushinteger(L, 3);
  kiv_rawseti(L, 2, 10);
  kiv_pushstring(L, "g");
  kiv_pushinteger(L, 4);
  kiv_rawset(L, 2);
  CHECK_INT(kiv_rawlen(L, 2), 0);
  CHECK_INT(kiv_rawgeti(L, 2, 10), KIV_TYPE_NUMBER);
  kiv_pop(L, 1);
  kiv_getglobal(L, "log");
  CHECK_INT(kiv_rawlen(L, -1), 2);
  kiv_geti(L, -1, 1);
  CHECK_STR(kiv_tostring(L, -1), "f");
  kiv_settop(L, 0);

  /* a metatable for all strings */
  kiv_pushstring(L, "s");
  kiv_newtable(L);
  kiv_pushinteger(L, 1);
  kiv_setfield(L, -2, "marker");
  /* Strings share one metatable, so setting it through "s" shows up on "another string", which
     never had one set itself. */
  kiv_setmetatable(L, 1);
  kiv_pushstring(L, "another string");
  CHECK_INT(kiv_getmetatable(L, -1), 1);
  kiv_getfield(L, -1, "marker");
  CHECK_INT(kiv_tointeger(L, -1), 1);
  kiv_settop(L, 0);
  kiv_pushstring(L, "");
  kiv_pushnil(L);
  /* The shared metatable is removed again through a string, because the later tests run on the
     same state. */
  kiv_setmetatable(L, 1);
  CHECK_INT(kiv_getmetatable(L, 1), 0);
  kiv_settop(L, 0);

  /* globals */
  kiv_pushinteger(L, 77);
  kiv_setglobal(L, "g77");
  CHECK_INT(kiv_getglobal(L, "g77"), KIV_TYPE_NUMBER);
  CHECK_INT(kiv_tointeger(L, -1), 77);
  CHECK_INT(kiv_getglobal(L, "nope"), KIV_TYPE_NIL);
  kiv_settop(L, 0);

  /* getsubtable */
  kiv_newtable(L);
  /* Pushes the subtable in both cases. The result tells whether it was created now (0) or was
     there already (1). */
  CHECK_INT(kivL_getsubtable(L, 1, "sub"), 0);
  kiv_pop(L, 1);
  CHECK_INT(kivL_getsubtable(L, 1, "sub"), 1);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Argument checks and their messages.                                */

static int m_int(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_checkinteger(L, 1));
  return 1;
}
static int m_num(kiv_Thread *L) {
  /* The default applies when the argument is missing; the string '2' is accepted as the number 2. */
  kiv_pushnumber(L, kivL_optnumber(L, 1, 0.25));
  return 1;
}
static int m_str(kiv_Thread *L) {
  size_t len;
  /* len is filled in for the default too, so a call without arguments returns "dflt" and 4. The
     number 12 arrives as the string "12" with length 2. */
  const char *s = kivL_optlstring(L, 1, "dflt", &len);
  kiv_pushlstring(L, s, len);
  kiv_pushinteger(L, (kiv_Integer)len);
  return 2;
}
static int m_opt(kiv_Thread *L) {
  /* The NULL ends the search. The result is the position in this list, counted from 0, so 'alpha'
     gives 0 and the default "beta" gives 1. */
  static const char *const names[] = {"alpha", "beta", NULL};
  kiv_pushinteger(L, kivL_checkoption(L, 1, "beta", names));
  return 1;
}
static int m_any(kiv_Thread *L) {
  /* An explicit nil passes, a missing argument does not. */
  kivL_checkany(L, 1);
  return 0;
}
static int m_tab(kiv_Thread *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  return 0;
}
static int m_stack(kiv_Thread *L) {
  /* Asks for more slots than the stack may grow to, so the call raises an error whose text
     includes argument 1. */
  kivL_checkstack(L, 5000000, kiv_tostring(L, 1));
  return 0;
}
static int m_len(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_len(L, 1));
  return 1;
}
static int m_argcheck(kiv_Thread *L) {
  kivL_argcheck(L, kiv_tointeger(L, 2) > 0, 2, "must be positive");
  return 0;
}
static int m_file(kiv_Thread *L) {
  kiv_newuserdatauv(L, 8, 0);
  /* The first call creates the metatable and later ones find it again; both push it for the next
     line. Its name is what the error messages and kivL_tolstring show in place of "userdata". */
  kivL_newmetatable(L, "FILE*");
  kiv_setmetatable(L, -2);
  return 1;
}
static int m_lud(kiv_Thread *L) {
  kiv_pushlightuserdata(L, L);
  return 1;
}

static const kivL_FuncEntry mfuncs[] = {
    {"int", m_int},     {"num", m_num},     {"str", m_str},           {"opt", m_opt},
    {"any", m_any},     {"tab", m_tab},     {"stack", m_stack},       {"len", m_len},
    {"argcheck", m_argcheck}, {"file", m_file}, {"lud", m_lud},       {NULL, NULL}};

static int open_m(kiv_Thread *L) {
  kivL_newlib(L, mfuncs);
  return 1;
}

/* A C function of its own instead of a second name for m_int: the lookup by function value must
   find it as gint and not as m.int. */
static int g_int(kiv_Thread *L) { return m_int(L); }
/* Stays outside the module tables on purpose, so the lookup fails and the message has to use '?'. */
static int nomodule(kiv_Thread *L) { return m_any(L); }

static int open_globals(kiv_Thread *L) {
  /* Returns the existing global table as the module "_G". Functions that are globals can then be
     named in messages, for example 'gint' here and 'deep' in the last traceback of
     test_continuations. */
  kiv_pushglobaltable(L);
  kiv_pushcfunction(L, g_int);
  kiv_setfield(L, -2, "gint");
  return 1;
}

static void test_argchecks(kiv_Thread *L) {
  kivL_requiref(L, "_G", open_globals, 1);
  /* The final 1 also sets a global m, which the scripts in the table of cases use. */
  kivL_requiref(L, "m", open_m, 1);
  CHECK(kiv_istable(L, -1));
  kiv_settop(L, 0);
  /* a second requiref does not run the opener again */
  kivL_requiref(L, "m", NULL, 0);
  kiv_getglobal(L, "m");
  /* Slot 1 comes from the second kivL_requiref, which was given no opener, and slot 2 from the
     global set by the first. They must be one and the same table. */
  CHECK(kiv_rawequal(L, 1, 2));
  kiv_settop(L, 0);

  static const struct {
    const char *code, *want; /* want NULL: no error, result checked by value */
  } cases[] = {
      {"return m.int(3.0) == 3", NULL},
      {"return m.int('10') == 10", NULL},
      {"return m.int(3.5)", "test:1: bad argument #1 to 'int' (number has no integer representation)"},
      {"return m.int('3.5')", "test:1: bad argument #1 to 'int' (number has no integer representation)"},
      {"return m.int({})", "test:1: bad argument #1 to 'int' (number expected, got table)"},
      {"return m.int()", "test:1: bad argument #1 to 'int' (number expected, got no value)"},
      {"return m.int(m.lud())", "test:1: bad argument #1 to 'int' (number expected, got light userdata)"},
      {"return m.int(m.file())", "test:1: bad argument #1 to 'int' (number expected, got FILE*)"},
      {"local f = m.int return f('x')", "test:1: bad argument #1 to 'f' (number expected, got string)"},
      {"return gint(nil)", "test:1: bad argument #1 to 'gint' (number expected, got nil)"},
      {"return m.num() == 0.25 and m.num('2') == 2", NULL},
      {"return m.num(true)", "test:1: bad argument #1 to 'num' (number expected, got boolean)"},
      {"local s, n = m.str() return s == 'dflt' and n == 4", NULL},
      {"local s, n = m.str(12) return s == '12' and n == 2", NULL},
      {"return m.str({})", "test:1: bad argument #1 to 'str' (string expected, got table)"},
      {"return m.opt() == 1 and m.opt('alpha') == 0", NULL},
      {"return m.opt('gamma')", "test:1: bad argument #1 to 'opt' (invalid option 'gamma')"},
      {"return m.any(nil) == nil", NULL},
      {"return m.any()", "test:1: bad argument #1 to 'any' (value expected)"},
      {"return m.tab(1)", "test:1: bad argument #1 to 'tab' (table expected, got number)"},
      {"return m.stack('too deep')", "test:1: stack overflow (too deep)"},
      {"return m.argcheck(1, -1)", "test:1: bad argument #2 to 'argcheck' (must be positive)"},
      {"return m.len('abc') == 3", NULL},
      {"local o = {int = m.int}\nreturn o:int()",
       "test:2: calling 'int' on bad self (number expected, got table)"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    int st = run(L, cases[i].code, 1);
    if (cases[i].want == NULL) {
      /* Scripts without an expected message return a comparison, so both an error and a false
         result count as a failure. kiv_tostring gives NULL for a boolean, hence the word "false"
         in the report. */
      if (st != KIV_STATUS_OK || !kiv_toboolean(L, -1)) {
        fprintf(stderr, "case %zu (%s): status %d, %s\n", i, cases[i].code, st,
                kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "false");
        failures++;
      }
    } else {
      CHECK_INT(st, KIV_STATUS_ERRRUN);
      CHECK_STR(kiv_tostring(L, -1), cases[i].want);
    }
    kiv_settop(L, 0);
  }

  /* called from C there is no call-site name: the loaded modules name it */
  kiv_getglobal(L, "m");
  /* Calling through kiv_pcall leaves no script instruction to take a name from. The function is
     then searched by value in the loaded modules, which yields the qualified name 'm.int'. There
     is no script line either, so the message has no position. */
  kiv_getfield(L, -1, "int");
  kiv_newtable(L);
  CHECK_INT(kiv_pcall(L, 1, 1, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "bad argument #1 to 'm.int' (number expected, got table)");
  kiv_settop(L, 0);
  kiv_getglobal(L, "gint");
  CHECK_INT(kiv_pcall(L, 0, 1, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "bad argument #1 to 'gint' (number expected, got no value)");
  kiv_settop(L, 0);
  kiv_pushcfunction(L, nomodule); /* not in any module */
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "bad argument #1 to '?' (value expected)");
  kiv_settop(L, 0);

  /* "__len" returning a non-integer */
  CHECK_INT(run(L, "return {}", 1), KIV_STATUS_OK);
  CHECK_INT(run(L, "return function() return 1.5 end", 1), KIV_STATUS_OK);
  /* Slot 1 holds the table and slot 2 the function. The new metatable is pushed and moved below
     the function, so that kiv_setfield can pop the function into "__len" and kiv_setmetatable can
     then pop the metatable. */
  kiv_newtable(L);
  kiv_insert(L, -2);
  kiv_setfield(L, -2, "__len");
  kiv_setmetatable(L, 1);
  kiv_getglobal(L, "m");
  kiv_getfield(L, -1, "len");
  kiv_pushvalue(L, 1);
  CHECK_INT(kiv_pcall(L, 1, 1, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "object length is not an integer");
  kiv_settop(L, 0);
}

static int f_version(kiv_Thread *L) {
  /* The first check uses the values this program was built with and must pass. The second takes
     the version and the size number from the arguments, so that the caller can force a mismatch. */
  kivL_checkversion(L);
  kivL_checkversion_(L, (kiv_Number)kiv_tointeger(L, 1), (size_t)kiv_tointeger(L, 2));
  return 0;
}

static void test_misc_aux(kiv_Thread *L) {
  /* version checks */
  kiv_pushcfunction(L, f_version);
  kiv_pushinteger(L, 504);
  kiv_pushinteger(L, (kiv_Integer)KIVL_NUM_SIZES);
  CHECK_INT(kiv_pcall(L, 2, 0, 0), KIV_STATUS_OK);
  kiv_pushcfunction(L, f_version);
  /* The version alone is wrong here. In the next case the version fits and the size number 100
     does not, so each of the two messages is produced separately. */
  kiv_pushinteger(L, 503);
  kiv_pushinteger(L, (kiv_Integer)KIVL_NUM_SIZES);
  CHECK_INT(kiv_pcall(L, 2, 0, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "version mismatch: app. needs 503.0, Kiv core provides 504.0");
  kiv_pushcfunction(L, f_version);
  kiv_pushinteger(L, 504);
  kiv_pushinteger(L, 100);
  CHECK_INT(kiv_pcall(L, 2, 0, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "core and library have incompatible numeric types");
  kiv_settop(L, 0);
  CHECK_INT(KIVL_NUM_SIZES, 136);

  /* file and exec results */
  errno = 0;
  /* The message and the code come from errno, so it is set directly before the call. A failure
     pushes nil, the message and the code and returns 3; a zero errno gives the text "(no extra
     info)". */
  CHECK_INT(kivL_fileresult(L, 0, "name"), 3);
  CHECK(kiv_isnil(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "name: (no extra info)");
  CHECK_INT(kiv_tointeger(L, 3), 0);
  kiv_settop(L, 0);
  errno = ENOENT;
  /* Without a file name the message is the bare system text, with no prefix. */
  CHECK_INT(kivL_fileresult(L, 0, NULL), 3);
  CHECK_STR(kiv_tostring(L, 2), strerror(ENOENT));
  CHECK_INT(kiv_tointeger(L, 3), ENOENT);
  kiv_settop(L, 0);
  /* Success pushes true and nothing else, and errno plays no part in it. */
  CHECK_INT(kivL_fileresult(L, 1, "x"), 1);
  CHECK_INT(kiv_toboolean(L, -1), 1);
  kiv_settop(L, 0);
  errno = 0;
  /* Status 0 counts as success: the first result is true instead of nil, followed by the kind of
     ending and its code. */
  CHECK_INT(kivL_execresult(L, 0), 3);
  CHECK(kiv_toboolean(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "exit");
  CHECK_INT(kiv_tointeger(L, 3), 0);
  kiv_settop(L, 0);
  /* wait statuses are decoded: exit code 3 (3 << 8), signal 9 */
  errno = 0;
  /* POSIX systems keep the exit code in the second byte of a wait status, so 3 << 8 = 768 has to
     come back as 3. A plain 9 has its bits in the low byte and means ended by signal 9. */
  CHECK_INT(kivL_execresult(L, 3 << 8), 3);
  CHECK(kiv_isnil(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "exit");
  CHECK_INT(kiv_tointeger(L, 3), 3);
  kiv_settop(L, 0);
  errno = 0;
  CHECK_INT(kivL_execresult(L, 9), 3);
  CHECK(kiv_isnil(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "signal");
  CHECK_INT(kiv_tointeger(L, 3), 9);
  kiv_settop(L, 0);
  errno = 0; /* -1 is the failure of the call itself */
  CHECK_INT(kivL_execresult(L, -1), 3);
  CHECK(kiv_isnil(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "(no extra info)");
  kiv_settop(L, 0);
  errno = ECHILD;
  /* With -1 there is no status to decode, so the results have the form of a file error, taken from
     errno. */
  CHECK_INT(kivL_execresult(L, -1), 3);
  CHECK_STR(kiv_tostring(L, 2), strerror(ECHILD));
  CHECK_INT(kiv_tointeger(L, 3), ECHILD);
  kiv_settop(L, 0);

  /* kivL_tolstring */
  char buf[64];
  kiv_pushinteger(L, 10);
  /* Pushes the text and leaves the value itself unchanged below it. Each case therefore adds two
     slots, and -1 is right because the value to convert has just been pushed. */
  CHECK_STR(kivL_tolstring(L, -1, NULL), "10");
  kiv_pushnumber(L, 10.0);
  CHECK_STR(kivL_tolstring(L, -1, NULL), "10.0");
  kiv_pushboolean(L, 0);
  CHECK_STR(kivL_tolstring(L, -1, NULL), "false");
  kiv_pushnil(L);
  CHECK_STR(kivL_tolstring(L, -1, NULL), "nil");
  kiv_pushstring(L, "str");
  size_t len = 0;
  CHECK_STR(kivL_tolstring(L, -1, &len), "str");
  CHECK_INT(len, 3);
  kiv_settop(L, 0);
  kiv_newtable(L);
  /* The address differs from run to run, so the expected text is built from the pointer of the
     same object. */
  snprintf(buf, sizeof buf, "table: %p", kiv_topointer(L, 1));
  CHECK_STR(kivL_tolstring(L, 1, NULL), buf);
  kiv_settop(L, 0);
  /* Called directly as a C function, so its result stays on this stack, at slot 1. */
  m_file(L);
  snprintf(buf, sizeof buf, "FILE*: %p", kiv_topointer(L, 1));
  CHECK_STR(kivL_tolstring(L, 1, NULL), buf);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* String buffers.                                                    */

static int f_buffers(kiv_Thread *L) {
  kivL_StrBuf b;
  int top = kiv_gettop(L);
  kivL_buffinit(L, &b);
  /* The buffer keeps one stack slot of its own from here until the result is pushed. Other values
     may come and go above it, but it must be on top again, apart from the value that kivL_addvalue
     takes, when the buffer is used. */
  CHECK_INT(kiv_gettop(L), top + 1);
  /* 1024 bytes fill the inline store exactly, with no allocation. The next byte moves the text to
     a separate block and the capacity grows by half, 1024 + 512 = 1536. The block occupies the
     slot already reserved, so the stack height does not change. */
  for (int i = 0; i < 1024; i++) kivL_appendbyte(&b, 'a' + i % 26);
  CHECK(kivL_buffaddr(&b) == b.init.inlineStore);
  CHECK_INT(b.capacity, 1024);
  kivL_appendbyte(&b, '!');
  CHECK(kivL_buffaddr(&b) != b.init.inlineStore);
  CHECK_INT(b.capacity, 1536);
  CHECK_INT(kivL_bufflen(&b), 1025);
  CHECK_INT(kiv_gettop(L), top + 1);
  kiv_pushinteger(L, 42);
  /* Pops the value and appends its text, here the two characters "42". */
  kivL_addvalue(&b);
  kiv_newtable(L);
  kivL_addvalue(&b); /* neither string nor number: nothing */
  kivL_addstring(&b, "xyz");
  /* Takes the last byte back, so "xyz" leaves "xy". */
  kivL_unwrite(&b, 1);
  kivL_pushresult(&b);
  CHECK_INT(kiv_gettop(L), top + 1);
  size_t len;
  const char *s = kiv_tolstring(L, -1, &len);
  /* 1025 bytes from the loop and the '!', two for "42" and two for "xy" give 1029; the table added
     nothing. */
  CHECK_INT(len, 1025 + 2 + 2);
  CHECK(s[0] == 'a' && s[1023] == 'a' + 1023 % 26 && s[1024] == '!');
  CHECK(memcmp(s + 1025, "42xy", 4) == 0);
  kiv_pop(L, 1);

  /* one big addition gets exactly what it needs */
  kivL_buffinit(L, &b);
  kivL_addstring(&b, "ab");
  char big[5000];
  memset(big, 'z', sizeof big);
  kivL_addlstring(&b, big, sizeof big);
  /* Growing by half would give 1536, which is less than the 2 + 5000 bytes required, so the
     required size is used. */
  CHECK_INT(b.capacity, 5002);
  kivL_pushresult(&b);
  CHECK_INT(kiv_rawlen(L, -1), 5002);
  kiv_pop(L, 1);

  /* prepared areas */
  char *p = kivL_buffinitsize(L, &b, 3000);
  memset(p, 'q', 3000);
  /* Counts the 3000 bytes written straight into the area and pushes the result in one call.
     Without that count the buffer would still have length 0. */
  kivL_pushresultsize(&b, 3000);
  CHECK_INT(kiv_rawlen(L, -1), 3000);
  kiv_pop(L, 1);
  kivL_buffinit(L, &b);
  /* Reserves room for at least 10 bytes but does not change the length. kivL_commit then counts
     the 5 bytes really written, and the rest is not part of the result. */
  p = kivL_prepbuffsize(&b, 10);
  memcpy(p, "hello", 5);
  kivL_commit(&b, 5);
  kivL_pushresult(&b);
  CHECK_STR(kiv_tostring(L, -1), "hello");
  kiv_pop(L, 1);

  /* gsub */
  static const char *const gs[][4] = {
      {"a.b.c", ".", "/", "a/b/c"},
      {"a...b", "..", "X", "aX.b"},
      {"none", "zz", "y", "none"},
      {"xx", "x", "", ""},
      {"", "x", "y", ""},
      {"aaa", "a", "bb", "bbbbbb"},
      {"abc", "", "x", "abc"}, /* an empty pattern changes nothing */
  };
  for (size_t i = 0; i < sizeof(gs) / sizeof(gs[0]); i++) {
    /* The search text is matched literally, so "." stands for a dot alone. In "a...b" the first
       two dots become X and the third, having no partner, stays. */
    CHECK_STR(kivL_gsub(L, gs[i][0], gs[i][1], gs[i][2]), gs[i][3]);
    kiv_pop(L, 1);
  }
  CHECK_INT(kiv_gettop(L), top);
  return 0;
}

/* Grows a boxed buffer, then raises: the block must be freed at once. */
static int f_bufferror(kiv_Thread *L) {
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  /* Far more than the inline store holds, so the bytes come from a separate block. The error
     leaves the function before any result is pushed, and closing the box during the unwinding is
     then what frees the block. */
  kivL_prepbuffsize(&b, 200000);
  return kivL_error(L, "fail with a live buffer");
}

static void test_buffers(kiv_Thread *L, struct TestAlloc *a) {
  kiv_pushcfunction(L, f_buffers);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_OK);
  kiv_gc(L, KIV_GC_COLLECT);
  /* Taken after a full collection, so that garbage from f_buffers does not blur the comparison. */
  size_t before = a->live;
  kiv_gc(L, KIV_GC_STOP); /* only the to-be-closed box may free the block */
  kiv_pushcfunction(L, f_bufferror);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  /* The error message may take some memory, so exact equality would be too strict. The limit of
     100000 is half the block: a block of 200000 bytes still held would go over it. */
  CHECK(a->live < before + 100000);
  kiv_gc(L, KIV_GC_RESTART);
  kiv_settop(L, 0);
  /* the box metatable lives in the registry */
  CHECK_INT(kivL_getmetatable(L, "_UBOX*"), KIV_TYPE_TABLE);
  CHECK_INT(kiv_getfield(L, -1, "__gc"), KIV_TYPE_FUNCTION);
  CHECK_INT(kiv_getfield(L, -2, "__close"), KIV_TYPE_FUNCTION);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Loading from strings, buffers and files.                           */

static char tmpname[64];

static void writefile(const char *content, size_t len) {
  /* mkstemp overwrites the X characters with the name it chose, so the template must be restored
     before each use. The chosen name stays in tmpname for the caller to load and remove. */
  strcpy(tmpname, "/tmp/kivcapiXXXXXX");
  int fd = mkstemp(tmpname);
  CHECK(fd >= 0);
  /* The stream takes over the descriptor, so fclose closes both. Binary mode and the explicit
     length let contents with zero bytes through unchanged. */
  FILE *f = fdopen(fd, "wb");
  fwrite(content, 1, len, f);
  fclose(f);
}

static void test_loading(kiv_Thread *L) {
  /* strings: the text is the chunk name */
  CHECK_INT(kivL_loadstring(L, "return 1 + 1"), KIV_STATUS_OK);
  CHECK(kiv_isfunction(L, -1));
  /* the first upvalue of a loaded chunk is the global table */
  CHECK_STR(kiv_getupvalue(L, -1, 1), "_ENV");
  kiv_pushglobaltable(L);
  CHECK(kiv_rawequal(L, -1, -2));
  kiv_settop(L, 0);
  CHECK_INT(kivL_dostring(L, "return 6 * 7"), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 42);
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadstring(L, "error here"), KIV_STATUS_ERRSYNTAX);
  CHECK_HAS(kiv_tostring(L, -1), "[string \"error here\"]:1:");
  kiv_settop(L, 0);

  /* buffers and modes */
  CHECK_INT(kivL_loadbufferx(L, "return 5", 8, "=buf", "t"), KIV_STATUS_OK);
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 5);
  kiv_settop(L, 0);
  /* The mode names the kinds accepted, "t" for text and "b" for binary, and NULL sets no limit. A
     chunk starting with the escape byte counts as binary. A refusal has the status of a syntax
     error. */
  CHECK_INT(kivL_loadbufferx(L, "return 5", 8, "=buf", "b"), KIV_STATUS_ERRSYNTAX);
  CHECK_STR(kiv_tostring(L, -1), "attempt to load a text chunk (mode is 'b')");
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadbufferx(L, "\x1bKiv", 4, "=bin", "t"), KIV_STATUS_ERRSYNTAX);
  CHECK_STR(kiv_tostring(L, -1), "attempt to load a binary chunk (mode is 't')");
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadbufferx(L, "\x1bKiv", 4, "=bin", NULL), KIV_STATUS_ERRSYNTAX);
  kiv_settop(L, 0);
  /* a null chunk name becomes "?" */
  CHECK_INT(kivL_loadbufferx(L, "x =", 3, NULL, NULL), KIV_STATUS_ERRSYNTAX);
  CHECK_HAS(kiv_tostring(L, -1), "[string \"?\"]:1:");
  kiv_settop(L, 0);
  /* a buffer with embedded zeros in a string constant */
  CHECK_INT(kivL_loadbuffer(L, "return 'a\0b'", 12, "=z"), KIV_STATUS_OK);
  kiv_call(L, 0, 1);
  /* The length 12 is passed by hand because strlen would stop at the zero after nine characters.
     The constant consists of 'a', the zero and 'b'. */
  CHECK_INT(kiv_rawlen(L, -1), 3);
  kiv_settop(L, 0);

  /* files: a byte-order mark and a '#' line are skipped, lines stay right */
  static const struct {
    const char *content;
    size_t len;
    int line; /* line reported by where() */
  } files[] = {
      {"\xEF\xBB\xBF# comment line\nreturn where()", 0, 2},
      {"#!/usr/bin/kiv\n\nreturn where()", 0, 3},
      {"\xEF\xBB\xBFreturn where()", 0, 1},
      {"return where()", 0, 1},
      {"\n\n\nreturn where()\n", 0, 4},
  };
  for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
    writefile(files[i].content, strlen(files[i].content));
    CHECK_INT(kivL_loadfile(L, tmpname), KIV_STATUS_OK);
    CHECK_INT(kiv_gettop(L), 1); /* the chunk name was removed */
    /* The chunk calls where(), so its result is the file name and the line as the loader counted
       them. */
    if (kiv_pcall(L, 0, 1, 0) == KIV_STATUS_OK) {
      char want[128];
      snprintf(want, sizeof want, "%s:%d: ", tmpname, files[i].line);
      CHECK_STR(kiv_tostring(L, -1), want);
    } else {
      fprintf(stderr, "file case %zu: %s\n", i, kiv_tostring(L, -1));
      failures++;
    }
    kiv_settop(L, 0);
    remove(tmpname);
  }
  /* dofile */
  writefile("return 1, 2", 11);
  CHECK_INT(kivL_dofile(L, tmpname), KIV_STATUS_OK);
  /* All results of the chunk are kept, here both 1 and 2. */
  CHECK_INT(kiv_gettop(L), 2);
  kiv_settop(L, 0);
  remove(tmpname);
  /* an empty file is an empty chunk */
  writefile("", 0);
  CHECK_INT(kivL_loadfile(L, tmpname), KIV_STATUS_OK);
  kiv_settop(L, 0);
  remove(tmpname);
  /* syntax errors carry the file name */
  writefile("#x\nlocal = 1", 11);
  CHECK_INT(kivL_loadfile(L, tmpname), KIV_STATUS_ERRSYNTAX);
  {
    char want[128];
    snprintf(want, sizeof want, "%s:2:", tmpname);
    CHECK_HAS(kiv_tostring(L, -1), want);
  }
  kiv_settop(L, 0);
  remove(tmpname);
  /* a binary chunk (after a '#' line) is detected and reopened in binary */
  writefile("#!kiv\n\x1bKiv\x54\x00", 12);
  CHECK_INT(kivL_loadfilex(L, tmpname, "t"), KIV_STATUS_ERRSYNTAX);
  CHECK_STR(kiv_tostring(L, -1), "attempt to load a binary chunk (mode is 't')");
  kiv_settop(L, 0);
  remove(tmpname);
  /* standard input: chunk name "=stdin", comment line skipped */
  writefile("\xEF\xBB\xBF#!kiv\nreturn where()", 23);
  /* Replaces standard input for the rest of the process. Where that is not possible the cases
     inside are passed over instead of failing. */
  if (freopen(tmpname, "r", stdin) != NULL) {
    CHECK_INT(kivL_loadfile(L, NULL), KIV_STATUS_OK);
    CHECK_INT(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
    /* A chunk name starting with '=' is shown without that sign and without the [string "..."]
       form. */
    CHECK_STR(kiv_tostring(L, -1), "stdin:2: ");
    kiv_settop(L, 0);
    /* a binary chunk on standard input is not reopened */
    writefile("\x1bKiv", 4);
    if (freopen(tmpname, "r", stdin) != NULL) {
      CHECK_INT(kivL_loadfilex(L, NULL, "t"), KIV_STATUS_ERRSYNTAX);
      CHECK_STR(kiv_tostring(L, -1), "attempt to load a binary chunk (mode is 't')");
      kiv_settop(L, 0);
    }
  }
  remove(tmpname);
  /* a file that cannot be opened */
  CHECK_INT(kivL_loadfile(L, "/nonexistent/dir/x.kiv"), KIV_STATUS_ERRFILE);
  {
    char want[160];
    /* The system's own text for ENOENT is used, so the check does not depend on its wording. */
    snprintf(want, sizeof want, "cannot open /nonexistent/dir/x.kiv: %s", strerror(ENOENT));
    CHECK_STR(kiv_tostring(L, -1), want);
  }
  CHECK_INT(kiv_gettop(L), 1);
  kiv_settop(L, 0);
  /* a directory opens but cannot be read */
  CHECK_INT(kivL_loadfile(L, "/tmp"), KIV_STATUS_ERRFILE);
  CHECK_HAS(kiv_tostring(L, -1), "cannot read /tmp");
  CHECK_INT(kiv_gettop(L), 1);
  kiv_settop(L, 0);
}

/* ------------------------------------------------------------------ */
/* Collector control, allocator and panic hooks.                      */

static int dummypanic(kiv_Thread *L) {
  (void)L;
  /* Its address is all that test_gc_params uses; no unprotected error is raised to call it. */
  return 0;
}

static void test_state_control(kiv_Thread *L) {
  CHECK(kiv_gc(L, KIV_GC_COUNT) > 0);
  /* The count is split in two: whole kilobytes and the remaining bytes, so the total is kb * 1024
     + b and b stays below 1024. */
  int kb = kiv_gc(L, KIV_GC_COUNT), b = kiv_gc(L, KIV_GC_COUNT_BYTES);
  CHECK(b >= 0 && b < 1024);
  CHECK(kb < 10000);
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 1);
  CHECK_INT(kiv_gc(L, KIV_GC_STOP), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_RESTART), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 1);
  CHECK_INT(kiv_gc(L, KIV_GC_COLLECT), 0);
  CHECK_INT(kiv_gc(L, 8), -1);
  CHECK_INT(kiv_gc(L, 99), -1);
  /* a full cycle of explicit steps ends with 1 */
  int done = 0;
  /* The bound keeps the test from hanging if no step ever reports the end of a cycle; done then
     stays 0 and the check fails. */
  for (int i = 0; i < 100000 && !done; i++) done = kiv_gc(L, KIV_GC_STEP, 0);
  CHECK_INT(done, 1);
  CHECK_INT(kiv_gc(L, KIV_GC_STEP, 100000), 1); /* a large step finishes a cycle */
  kiv_gc(L, KIV_GC_STOP);
  kiv_gc(L, KIV_GC_STEP, 0); /* a step runs even while stopped */
  /* The explicit step must not switch the collector back on, so it is restarted by hand
     afterwards. */
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 0);
  kiv_gc(L, KIV_GC_RESTART);
}

static void test_gc_params(void) {
  /* Uses a state of its own because it changes the parameters and the mode of the collector, and
     because the byte count is compared with the allocator's total for that state alone. */
  struct TestAlloc a = {0};
  kiv_Thread *L = kiv_newstate(testalloc, &a);
  CHECK(L != NULL);
  if (L == NULL) return;
  /* Each setter returns the former value, so a call checks what the one before it stored: the
     initial 200, then 200 again, then 1000. */
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 200), 200);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 1000), 200);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 200), 1000);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_STEPMUL, 400), 100);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_STEPMUL, 100), 400);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 1030), 200); /* wraps in 8 bits */
  /* The pause is kept in units of 4 in one byte: 1030 / 4 = 257, which wraps to 1 and reads back
     as 4. The 1000 above gives 250 and fits, so it came back unchanged. */
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 200), (1030 / 4 % 256) * 4);
  /* Changing the mode returns the former one: the first call finds the incremental mode, the
     second finds the generational mode set by the first. */
  CHECK_INT(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_INC);
  CHECK_INT(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_GEN);
  CHECK_INT(kiv_gc(L, KIV_GC_COLLECT), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_GEN);
  CHECK_INT(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_INC);
  /* counts right after creation include the main block */
  CHECK(kiv_gc(L, KIV_GC_COUNT) * 1024 + kiv_gc(L, KIV_GC_COUNT_BYTES) == (int)a.live);

  /* allocator and panic hooks */
  void *ud = NULL;
  CHECK(kiv_getallocf(L, &ud) == testalloc);
  CHECK(ud == &a);
  /* Sets the same pair again, because the blocks already handed out must go back to the allocator
     that counted them. */
  kiv_setallocf(L, testalloc, &a);
  CHECK(kiv_atpanic(L, dummypanic) == NULL);
  CHECK(kiv_atpanic(L, NULL) == dummypanic);
  CHECK_INT(kiv_status(L), KIV_STATUS_OK);
  kiv_close(L);
  /* Closing must return all memory of the state, so the allocator's count of live bytes ends at
     zero. */
  CHECK_INT(a.live, 0);
}


/* ------------------------------------------------------------------ */
/* Continuations of kiv_pcallk across a yield, and tracebacks of a    */
/* suspended coroutine.                                               */

static int yielder(kiv_Thread *L) { return kiv_yield(L, kiv_gettop(L)); }

/* Reached in two ways: as the continuation after a yield, and by a plain call from f_pcallk when
   there was none. Both leave the result or error message, the status and the context, so the
   caller sees three values either way. */
static int k_after(kiv_Thread *L, int status, kiv_ContCtx ctx) {
  kiv_pushinteger(L, status);
  kiv_pushinteger(L, (kiv_Integer)ctx);
  return kiv_gettop(L);
}

/* Calls the global named by its argument with a yieldable pcall. */
static int f_pcallk(kiv_Thread *L) {
  /* The name is read from the stack, so it can be removed only after the lookup. The function is
     then the sole value, and its result ends up in slot 1. */
  kiv_getglobal(L, kiv_tostring(L, 1));
  kiv_remove(L, 1);
  /* If the called function yields, this call does not return: the C frame is given up, and k_after
     runs once the coroutine is resumed and the function has ended. The line below therefore serves
     the case without a yield and passes the same context, 42. */
  int st = kiv_pcallk(L, 0, 1, 0, 42, k_after);
  return k_after(L, st, 42);
}

static void test_continuations(kiv_Thread *L) {
  kiv_register(L, "yielder", yielder);
  CHECK_INT(run(L,
                "function yok() yielder(7) return 'done' end\n"
                "function yerr() yielder(8) fail('late failure') end\n"
                "function nowait() return 'direct' end\n"
                "function deep() local function f() yielder(9) end f() end",
                0),
            KIV_STATUS_OK);
  static const struct {
    const char *fn;
    /* yields tells whether the first resume stops at a yield, and yielded is the number that
       yielder hands out there. */
    int yields, yielded;
    const char *first;
    /* The status that k_after receives. Success after a yield is reported as KIV_STATUS_YIELD,
       while KIV_STATUS_OK means the call returned directly. */
    int status;
  } cases[] = {
      {"yok", 1, 7, "done", KIV_STATUS_YIELD},
      {"yerr", 1, 8, "test:2: late failure", KIV_STATUS_ERRRUN},
      {"nowait", 0, 0, "direct", KIV_STATUS_OK},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    kiv_Thread *co = kiv_newthread(L);
    kiv_pushcfunction(co, f_pcallk);
    kiv_pushstring(co, cases[i].fn);
    int nres = -1;
    int st = kiv_resume(co, L, 1, &nres);
    if (cases[i].yields) {
      CHECK_INT(st, KIV_STATUS_YIELD);
      CHECK_INT(nres, 1);
      CHECK_INT(kiv_tointeger(co, -1), cases[i].yielded);
      /* The yielded value must be taken off before resuming, or it would be handed back to the
         coroutine's stack along with the arguments. */
      kiv_pop(co, nres);
      st = kiv_resume(co, L, 0, &nres);
    }
    /* Holds for "yerr" too: the protected call catches the late error, so the coroutine itself
       ends normally and the failure shows in the status result alone. */
    CHECK_INT(st, KIV_STATUS_OK);
    CHECK_INT(nres, 3);
    if (nres == 3) {
      CHECK_STR(kiv_tostring(co, -3), cases[i].first);
      CHECK_INT(kiv_tointeger(co, -2), cases[i].status);
      CHECK_INT(kiv_tointeger(co, -1), 42);
    }
    kiv_settop(L, 0);
  }
  /* the main thread cannot yield: a plain protected call */
  kiv_pushcfunction(L, f_pcallk);
  kiv_pushstring(L, "yok");
  /* On the main thread yielder raises an error instead of yielding. kiv_pcallk catches it and
     returns directly, so the results are the message, KIV_STATUS_ERRRUN and 42. */
  CHECK_INT(kiv_pcall(L, 1, KIV_MULTI_RESULTS, 0), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 3);
  CHECK_HAS(kiv_tostring(L, 1), "attempt to yield from outside a coroutine");
  CHECK_INT(kiv_tointeger(L, 2), KIV_STATUS_ERRRUN);
  kiv_settop(L, 0);

  /* traceback of a suspended coroutine, from another thread */
  kiv_Thread *co = kiv_newthread(L);
  kiv_getglobal(co, "deep");
  int nres;
  CHECK_INT(kiv_resume(co, L, 0, &nres), KIV_STATUS_YIELD);
  /* Removes the yielded 9 but not the frames, which stay as long as the coroutine is suspended. */
  kiv_pop(co, nres);
  kivL_traceback(L, co, "co", 0);
  const char *tb = kiv_tostring(L, -1);
  CHECK_HAS(tb, "co\nstack traceback:\n\t[C]: in ");
  CHECK_HAS(tb, "\n\ttest:4: in local 'f'");
  CHECK_HAS(tb, "\n\ttest:4: in function 'deep'"); /* a global, via "_G" */
  /* The three entries are the C function yielder, the local f and the global deep. */
  CHECK_INT(countentries(tb), 3);
  CHECK_INT(kiv_gettop(co), 0);
  kiv_settop(L, 0);
}

int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = kiv_newstate(testalloc, &a);
  CHECK(L != NULL);
  if (L == NULL) return 1;
  /* The tests share one state and build on each other: test_errors registers fail and where, which
     test_loading and test_continuations use, and test_argchecks registers "_G", which the last
     traceback needs. Each one leaves the stack empty for the next. */
  test_functions(L);
  test_errors(L);
  test_references(L);
  test_userdata(L);
  test_tables(L);
  test_argchecks(L);
  test_misc_aux(L);
  test_buffers(L, &a);
  test_loading(L);
  test_state_control(L);
  test_continuations(L);
  CHECK_INT(kiv_gettop(L), 0);
  /* The Points left by the error cases of test_userdata were finalized by the full collections in
     test_buffers and test_state_control. From 0, the count therefore covers just the two created
     next, whether a collector step or kiv_close finalizes them. */
  gccount = 0;
  CHECK_INT(run(L, "Point(9) Point(10)", 0), KIV_STATUS_OK);
  kiv_close(L); /* runs the pending finalizers */
  CHECK_INT(gccount, 2);
  /* Checked after closing, when bytes and blocks must both be back at zero. */
  CHECK_INT(a.live, 0);
  CHECK_INT(a.blocks, 0);
  test_gc_params();
  return report("host");
}
