/* A userdata type defined by a host: metatable registration, methods,
** user values, finalizers (also those still pending when the state
** closes), type errors naming "__name". */
#include "capi_util.h"

typedef struct Point {
  kiv_Integer x, y;
} Point;

/* Runs of point_gc. The tests set it back to 0 after collecting or before making new points, so
   the count covers just the objects a check is about. */
static int gccount = 0;
static int gcresult = 0;

/* Arguments are checked before the userdata is allocated, so bad ones leave no half-made Point
   behind. y defaults to 0, and the block gets a single user value. */
static int point_new(kiv_Thread *L) {
  kiv_Integer x = kivL_checkinteger(L, 1), y = kivL_optinteger(L, 2, 0);
  Point *p = (Point *)kiv_newuserdatauv(L, sizeof(Point), 1);
  p->x = x;
  p->y = y;
  kivL_setmetatable(L, "Point");
  return 1;
}

/* The optional scale multiplies the result: for Point(3, 4), p:x() gives 3 and p:x(10) gives 30. */
static int point_x(kiv_Thread *L) {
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
/* An entry with a NULL function makes kivL_setfuncs store a boolean under that name. It holds the
   place of "__index" until test_userdata puts the method table there. */
static const kivL_FuncEntry point_meta[] = {
    {"__tostring", point_tostring}, {"__gc", point_gc}, {"__index", NULL}, {NULL, NULL}};

static void test_userdata(kiv_Thread *L) {
  CHECK_INT(kivL_newmetatable(L, "Point"), 1);
  const void *mt = kiv_topointer(L, -1);
  kivL_setfuncs(L, point_meta, 0);
  CHECK_INT(kiv_getfield(L, -1, "__index"), KIV_TYPE_BOOLEAN); /* placeholder */
  kiv_pop(L, 1);
  kivL_newlib(L, point_methods);
  kiv_setfield(L, -2, "__index");
  CHECK_INT(kiv_getfield(L, -1, "__name"), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "Point");
  kiv_settop(L, 0);
  /* Registering a name twice returns 0 and pushes the metatable that already exists, hence the
     same pointer as before. */
  CHECK_INT(kivL_newmetatable(L, "Point"), 0);
  CHECK(kiv_topointer(L, -1) == mt);
  kiv_settop(L, 0);
  kiv_register(L, "Point", point_new);

  /* The stack is empty here, so the three results sit at indices 1 to 3. The checks below rely on
     those absolute positions. */
  CHECK_INT(run(L, "local p = Point(3, 4) return p:x(), p:x(10), p", 3), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, 1), 3);
  CHECK_INT(kiv_tointeger(L, 2), 30);
  CHECK(kivL_testudata(L, 3, "Point") != NULL);
  CHECK(kivL_testudata(L, 3, "Other") == NULL);
  CHECK(kivL_testudata(L, 1, "Point") == NULL);
  CHECK_INT(kiv_gettop(L), 3);
  CHECK_STR(kivL_tolstring(L, 3, NULL), "Point(3, 4)");
  /* user values */
  kiv_pushstring(L, "uv");
  CHECK_INT(kiv_setiuservalue(L, 3, 1), 1);
  kiv_pushstring(L, "lost");
  CHECK_INT(kiv_setiuservalue(L, 3, 2), 0); /* out of range, still popped */
  CHECK_INT(kiv_getiuservalue(L, 3, 1), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "uv");
  /* Index 0 lies below the range and 2 above it, as point_new asked for one user value. Both reads
     return KIV_TYPE_NONE and still push a nil. */
  CHECK_INT(kiv_getiuservalue(L, 3, 0), KIV_TYPE_NONE);
  CHECK(kiv_isnil(L, -1));
  CHECK_INT(kiv_getiuservalue(L, 3, 2), KIV_TYPE_NONE);
  kiv_settop(L, 0);

  /* the finalizer runs once the userdata is unreachable */
  gccount = 0;
  /* Emptying the stack dropped the last reference to the point, so one full collection must
     finalize it. */
  kiv_gc(L, KIV_GC_COLLECT);
  CHECK_INT(gccount, 1);
  CHECK_INT(gcresult, -1);

  /* type errors naming the metatable's "__name" */
  CHECK_INT(run(L, "local p = Point(1) return p.x({})", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "test:1: bad argument #1 to 'x' (Point expected, got table)");
  kiv_settop(L, 0);
  CHECK_INT(run(L, "local p = Point(1) return p:x('a')", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1),
            "test:1: bad argument #1 to 'x' (number expected, got string)");
  kiv_settop(L, 0);
  /* The method is called with a table as self, so the message speaks of a bad self instead of
     argument #1. */
  CHECK_INT(run(L, "local p = Point(1) local t = {x = p.x} return t:x()", 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1),
            "test:1: calling 'x' on bad self (Point expected, got table)");
  kiv_settop(L, 0);
}

int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  if (L == NULL) return report("userdata");
  test_userdata(L);
  /* Without this collection, the three points left by the failed scripts could be finalized later
     and be counted with the two made below. */
  kiv_gc(L, KIV_GC_COLLECT); /* the points of the error cases above */
  gccount = 0;
  CHECK_INT(run(L, "Point(9) Point(10)", 0), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L); /* runs the pending finalizers */
  CHECK_INT(gccount, 2);
  /* After the close the allocator must have every byte and block back, including those of the two
     points finalized on the way. */
  CHECK_INT(a.live, 0);
  CHECK_INT(a.blocks, 0);
  return report("userdata");
}
