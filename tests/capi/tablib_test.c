/* The table library with values a script cannot make: userdata whose
** metatables give some of the metamethods a table operation needs, and
** comparison functions and metamethods that try to yield while a sort
** runs.  The script parts run with the check helpers of the script tests. */
#include "capi_util.h"
#include "kivlibs.h"

/* newud(mt): a new userdata (no user values) with metatable mt. */
static int newud(kiv_Thread *L) {
  kiv_newuserdatauv(L, 8, 0);
  kiv_pushvalue(L, 1);
  kiv_setmetatable(L, -2);
  return 1;
}

/* A comparison function (or metamethod) that yields. */
static int yielder(kiv_Thread *L) { return kiv_yield(L, 0); }

static const char *const userdata_script =
    "local store = {30, 10, 20}\n"
    "local full = {\n"
    "  __index = function(_, i) return store[i] end,\n"
    "  __newindex = function(_, i, v) store[i] = v end,\n"
    "  __len = function() return #store end,\n"
    "}\n"
    "local u = newud(full)\n"
    "table.sort(u)\n"
    "eqlist(store, {10, 20, 30}, 'sort of a userdata')\n"
    "table.insert(u, 40)\n"
    "table.insert(u, 1, 5)\n"
    "eqlist(store, {5, 10, 20, 30, 40}, 'insert into a userdata')\n"
    "eq(table.concat(u, ','), '5,10,20,30,40', 'concat of a userdata')\n"
    "eq(table.remove(u, 1), 5, 'remove from a userdata')\n"
    "eqlist(pack(table.unpack(u, 1, 2)), pack(10, 20), 'unpack of a userdata')\n"
    "local dest = {}\n"
    "eq(table.move(u, 1, 2, 1, dest), dest, 'move from a userdata')\n"
    "eqlist(dest, {10, 20}, 'moved from a userdata')\n"
    "eq(table.move({1, 2}, 1, 2, 5, u), u, 'move into a userdata')\n"
    "eq(store[6], 2, 'moved into a userdata')\n"
    /* each function asks exactly for what it needs, read, write, length */
    "local noLen = newud({__index = full.__index, __newindex = full.__newindex})\n"
    "local readOnly = newud({__index = full.__index, __len = full.__len})\n"
    "local writeOnly = newud({__newindex = full.__newindex})\n"
    "local none = newud({})\n"
    "local named = newud({__name = 'Thing'})\n"
    "local function te(fn, got) return \"bad argument #1 to 'table.\" .. fn ..\n"
    "  \"' (table expected, got \" .. got .. ')' end\n"
    "raises(te('insert', 'userdata'), 'insert without __len', table.insert, noLen, 1)\n"
    "raises(te('remove', 'userdata'), 'remove without __len', table.remove, noLen)\n"
    "raises(te('sort', 'userdata'), 'sort without __len', table.sort, noLen)\n"
    "raises(te('concat', 'userdata'), 'concat without __len', table.concat, noLen)\n"
    "raises(te('insert', 'userdata'), 'insert without __newindex', table.insert, readOnly, 1)\n"
    "raises(te('sort', 'userdata'), 'sort without __newindex', table.sort, readOnly)\n"
    "eq(table.concat(readOnly, '+'), '10+20+30+40+1+2', 'concat needs read and length')\n"
    "table.move(noLen, 1, 1, 1, noLen)\n"
    "raises(te('move', 'userdata'), 'move from a write-only', table.move, writeOnly, 1, 1, 1)\n"
    "table.move({7}, 1, 1, 1, writeOnly)\n"
    "eq(store[1], 7, 'move into a write-only userdata')\n"
    "raises(\"bad argument #5 to 'table.move' (table expected, got userdata)\",\n"
    "  'move into a read-only', table.move, {1}, 1, 1, 1, readOnly)\n"
    "raises(te('insert', 'userdata'), 'no metamethods', table.insert, none, 1)\n"
    "raises(te('concat', 'Thing'), '__name in the message', table.concat, named)\n"
    /* the metamethods must be raw fields of the metatable */
    "local inherited = setmetatable({}, {__index = full})\n"
    "raises(te('concat', 'userdata'), 'inherited fields do not count', table.concat,\n"
    "  newud(inherited))\n"
    /* unpack needs nothing of its argument but indexing */
    "eqlist(pack(table.unpack(writeOnly, 1, 0)), pack(), 'unpack of nothing')\n";

static void test_userdata(void) {
  kiv_Thread *L = kivL_newstate();
  kivL_openlibs(L);
  kiv_register(L, "newud", newud);
  CHECK_INT(kivL_dofile(L, "../scripts/check.kiv"), KIV_STATUS_OK);
  int st = run(L, userdata_script, 0);
  if (st != KIV_STATUS_OK) fprintf(stderr, "userdata script: %s\n", kiv_tostring(L, -1));
  CHECK_INT(st, KIV_STATUS_OK);
  kiv_close(L);
}

/* A sort whose comparison function, "__lt" or "__index" yields inside a
** coroutine: the yield is refused ("attempt to yield across a C-call
** boundary") and the state stays usable. */
static void test_yield(void) {
  static const char *const setups[] = {
      "return function() table.sort({3, 1, 2}, yielder) end",
      "local mt = {__lt = yielder}\n"
      "return function() table.sort({setmetatable({}, mt), setmetatable({}, mt)}) end",
      "local p = setmetatable({}, {__index = yielder, __newindex = rawset,\n"
      "  __len = function() return 3 end})\n"
      "return function() table.sort(p) end",
      "return function() table.concat(setmetatable({}, {__index = yielder,\n"
      "  __len = function() return 1 end})) end",
      NULL};
  kiv_Thread *L = kivL_newstate();
  kivL_openlibs(L);
  kiv_register(L, "yielder", yielder);
  for (int i = 0; setups[i] != NULL; i++) {
    CHECK_INT(run(L, setups[i], 1), KIV_STATUS_OK);
    kiv_Thread *co = kiv_newthread(L);
    kiv_rotate(L, -2, 1);  /* thread below the function */
    kiv_xmove(L, co, 1);   /* the function onto the thread */
    int nres = 0;
    int st = kiv_resume(co, L, 0, &nres);
    CHECK_INT(st, KIV_STATUS_ERRRUN);
    const char *msg = kiv_tostring(co, -1);
    CHECK(msg != NULL && strstr(msg, "attempt to yield across a C-call boundary") != NULL);
    kiv_pop(L, 1); /* the thread */
  }
  CHECK_INT(run(L, "local t = {3, 1, 2}; table.sort(t); return t[1] * 100 + t[2] * 10 + t[3]", 1),
            KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 123);
  kiv_close(L);
}

int main(void) {
  test_userdata();
  test_yield();
  return report("tablib");
}
