/* The safe environment of kivL_newsandbox: what it holds, what it leaves
** out, and that nothing reachable from it leads out of it. */
#include "capi_util.h"
#include "kivlibs.h"

/* Runs src with the sandbox at index sb as its _ENV; returns the status
** and leaves nres results or the message. */
static int runin(kiv_Thread *L, int sb, const char *src, int nres) {
  sb = kiv_absindex(L, sb);
  int st = kivL_loadbufferx(L, src, strlen(src), "=box", "t");
  if (st != KIV_STATUS_OK) return st;
  kiv_pushvalue(L, sb);
  CHECK_STR(kiv_setupvalue(L, -2, 1), "_ENV");
  return kiv_pcall(L, 0, nres, 0);
}

/* Runs src in the sandbox; it must succeed (its checks are asserts). */
static void ok(kiv_Thread *L, int sb, const char *src) {
  int st = runin(L, sb, src, 0);
  if (st != KIV_STATUS_OK) {
    fprintf(stderr, "failed (%d): %s\n  in: %s\n", st, kiv_tostring(L, -1), src);
    failures++;
    kiv_pop(L, 1);
  }
}

/* A walk inside the sandbox over everything a script can reach from its
** environment with what the environment holds: the keys and values of
** every table, and the metatable of every value that getmetatable gives.
** Returns the list of the tables and functions it met. */
static const char walker[] =
    "local seen, found = {}, {}\n"
    "local function visit(v)\n"
    "  local t = type(v)\n"
    "  if t == 'table' or t == 'function' or t == 'thread' then\n"
    "    if seen[v] then return end\n"
    "    seen[v] = true\n"
    "    found[#found + 1] = v\n"
    "  end\n"
    "  local mt = getmetatable(v)\n"
    "  if mt ~= nil then visit(mt) end\n"
    "  if t == 'table' then\n"
    "    for k, x in next, v do visit(k) visit(x) end\n"
    "  end\n"
    "end\n"
    "visit(_ENV) visit('') visit(1) visit(true) visit(print) visit(coroutine.running())\n"
    "return found\n";

/* Whether the value at idx is in the list at list (rawequal). */
static int inlist(kiv_Thread *L, int list, int idx) {
  idx = kiv_absindex(L, idx);
  kiv_Integer n = (kiv_Integer)kiv_rawlen(L, list);
  for (kiv_Integer i = 1; i <= n; i++) {
    kiv_rawgeti(L, list, i);
    int eq = kiv_rawequal(L, -1, idx);
    kiv_pop(L, 1);
    if (eq) return 1;
  }
  return 0;
}

/* The base functions the sandbox holds as they are. */
static int keptbase(const char *name) {
  static const char *const kept[] = {"assert", "error", "ipairs", "next", "pairs",
                                     "pcall", "print", "rawequal", "rawlen", "rawget",
                                     "rawset", "select", "tonumber", "tostring", "type",
                                     "xpcall", NULL};
  for (const char *const *k = kept; *k != NULL; k++)
    if (strcmp(name, *k) == 0) return 1;
  return 0;
}

/* How much of a host table the sandbox may share. */
enum { SHARE_NOTHING, SHARE_BASE, SHARE_FUNCTIONS };

/* Checks that the table at t is absent from the list, and the functions
** it holds unless share allows them: the base functions the sandbox keeps
** (SHARE_BASE), or all of them for a library that the sandbox holds a
** fresh table of (SHARE_FUNCTIONS: the same C functions). */
static void notreached(kiv_Thread *L, int list, int t, const char *what, int share) {
  t = kiv_absindex(L, t);
  if (inlist(L, list, t)) {
    fprintf(stderr, "the sandbox reaches %s\n", what);
    failures++;
  }
  kiv_pushnil(L);
  while (kiv_next(L, t)) {
    if (kiv_isfunction(L, -1) && share != SHARE_FUNCTIONS && inlist(L, list, -1)) {
      const char *name = kiv_type(L, -2) == KIV_TYPE_STRING ? kiv_tostring(L, -2) : "?";
      if (share != SHARE_BASE || !keptbase(name)) {
        fprintf(stderr, "the sandbox reaches %s.%s\n", what, name);
        failures++;
      }
    }
    kiv_pop(L, 1);
  }
}

static void test_reach(kiv_Thread *L) {
  kivL_newsandbox(L);
  int sb = kiv_gettop(L);
  CHECK_INT(runin(L, sb, walker, 1), KIV_STATUS_OK);
  int list = kiv_gettop(L);
  /* the walk saw the sandbox and its libraries: it does walk */
  CHECK(kiv_rawlen(L, list) > 50);
  CHECK(inlist(L, list, sb));
  kiv_getfield(L, sb, "string");
  CHECK(inlist(L, list, -1));
  kiv_pop(L, 1);
  /* and nothing of the host's */
  kiv_pushglobaltable(L);
  notreached(L, list, -1, "the globals", SHARE_BASE);
  kiv_pop(L, 1);
  notreached(L, list, KIV_REGISTRY_INDEX, "the registry", SHARE_NOTHING);
  static const struct {
    const char *name;
    int share;
  } libs[] = {{"io", SHARE_NOTHING},         {"os", SHARE_NOTHING},
              {"package", SHARE_NOTHING},    {"debug", SHARE_NOTHING},
              {"string", SHARE_FUNCTIONS},   {"table", SHARE_FUNCTIONS},
              {"math", SHARE_FUNCTIONS},     {"utf8", SHARE_FUNCTIONS},
              {"coroutine", SHARE_FUNCTIONS}};
  for (size_t i = 0; i < sizeof libs / sizeof libs[0]; i++) {
    if (kiv_getglobal(L, libs[i].name) == KIV_TYPE_TABLE) /* (debug: when built) */
      notreached(L, list, -1, libs[i].name, libs[i].share);
    kiv_pop(L, 1);
  }
  kiv_getfield(L, KIV_REGISTRY_INDEX, "_LOADED");
  notreached(L, list, -1, "package.loaded", SHARE_NOTHING);
  kiv_pop(L, 1);
  kiv_pushliteral(L, "");
  CHECK(kiv_getmetatable(L, -1));
  notreached(L, list, -1, "the string metatable", SHARE_NOTHING);
  kiv_pop(L, 2);
  kiv_pop(L, 2); /* list, sandbox */
}

static void test_contents(kiv_Thread *L) {
  kivL_newsandbox(L);
  int sb = kiv_gettop(L);
  /* left out */
  ok(L, sb,
     "for _, name in ipairs{'io', 'os', 'package', 'debug', 'require', 'dofile',\n"
     "                      'loadfile', 'warn', 'arg'} do\n"
     "  assert(_ENV[name] == nil, name)\n"
     "end");
  /* kept, and working */
  ok(L, sb,
     "assert(_G == _ENV and _VERSION == 'Kiv 5.4')\n"
     "assert(('abc'):upper() == 'ABC' and string.format('%d', 7) == '7')\n"
     "assert(table.concat({1, 2}, ',') == '1,2' and math.max(1, 3) == 3)\n"
     "assert(utf8.char(65) == 'A' and select('#', 1, 2) == 2)\n"
     "local co = coroutine.wrap(function(a) return coroutine.yield(a + 1) end)\n"
     "assert(co(1) == 2)\n"
     "assert(pcall(error, 'x') == false and tostring(12) == '12' and tonumber('7') == 7)\n"
     "local t = setmetatable({}, {__index = function(_, k) return k * 2 end})\n"
     "assert(t[21] == 42 and getmetatable(t).__index ~= nil and rawget(t, 21) == nil)\n"
     "for k, v in pairs({a = 1}) do assert(k == 'a' and v == 1) end\n"
     "assert(type(print) == 'function')");
  /* the collector: reading and collecting, not changing it */
  ok(L, sb,
     "assert(type(collectgarbage('count')) == 'number')\n"
     "assert(collectgarbage() == 0 and collectgarbage('isrunning') == true)\n"
     "assert(type(collectgarbage('step')) == 'boolean')\n"
     "for _, o in ipairs{'stop', 'restart', 'incremental', 'generational', 'setpause',\n"
     "                   'setstepmul'} do\n"
     "  local ok, e = pcall(collectgarbage, o)\n"
     "  assert(not ok and e:find(\"invalid option '\" .. o .. \"'\", 1, true), e)\n"
     "end\n"
     "assert(collectgarbage('isrunning') == true)");
  /* load: text only, and the sandbox as the default environment */
  ok(L, sb,
     "assert(load('return _ENV')() == _ENV)\n"
     "assert(load('return io')() == nil)\n"
     "local parts = {'return ', '_G'}\n"
     "local i = 0\n"
     "local f = load(function() i = i + 1 return parts[i] end)\n"
     "assert(f() == _ENV)\n"
     "local mine = {x = 5}\n"
     "assert(load('return x', 'c', 't', mine)() == 5)\n"
     "local g = load('return _ENV', 'c', 't', nil)\n"
     "assert(g() == nil)\n"
     "for _, mode in ipairs{'b', 'bt', 't'} do\n"
     "  local f, e = load('\\27Kiv binary', 'c', mode)\n"
     "  assert(f == nil and e:find('attempt to load a binary chunk'), e)\n"
     "end\n"
     "local f, e = load('return 1', 'c', 'b')\n"
     "assert(f == nil and e:find('attempt to load a text chunk'), e)\n"
     "local f, e = load('x = ')\n"
     "assert(f == nil and e:find('unexpected symbol'), e)");
  /* getmetatable hides the metatables shared by a whole type */
  ok(L, sb,
     "assert(getmetatable('') == nil and getmetatable('x') == nil)\n"
     "assert(('x').rep == string.rep)\n"
     "local p = setmetatable({}, {__metatable = 'locked'})\n"
     "assert(getmetatable(p) == 'locked')\n"
     "assert(not pcall(setmetatable, p, {}))");
  /* no finalizers: not at setmetatable, and a __gc added later never runs */
  ok(L, sb,
     "local ok, e = pcall(setmetatable, {}, {__gc = function() end})\n"
     "assert(not ok and e:find(\"'__gc' not allowed in the sandbox\"), e)\n"
     "ran = false\n"
     "local mt = {}\n"
     "setmetatable({}, mt)\n"
     "mt.__gc = function() ran = true end\n"
     "collectgarbage() collectgarbage()\n"
     "assert(ran == false)\n"
     "assert(getmetatable(setmetatable({}, {__index = {}})) ~= nil)");
  kiv_pop(L, 1);
}

/* A script changing its sandbox changes nothing outside it. */
static void test_isolation(kiv_Thread *L) {
  kiv_pushliteral(L, "");
  kiv_getmetatable(L, -1);
  int strmt = kiv_gettop(L);
  kivL_newsandbox(L);
  int sb = kiv_gettop(L);
  /* making the sandbox kept the state's string metatable */
  kiv_pushliteral(L, "");
  kiv_getmetatable(L, -1);
  CHECK(kiv_rawequal(L, -1, strmt));
  kiv_pop(L, 2);
  ok(L, sb,
     "string.upper = nil table.concat = nil math.pi = 3 coroutine.wrap = nil\n"
     "utf8.char = nil print = nil x = 1");
  CHECK_INT(run(L, "return ('a'):upper() .. string.upper('b') .. table.concat({1, 2}) .. "
                   "math.floor(math.pi * 100) .. type(coroutine.wrap) .. utf8.char(67) .. "
                   "type(print) .. tostring(x)", 1), KIV_STATUS_OK);
  CHECK_STR(kiv_tostring(L, -1), "AB12314functionCfunctionnil");
  kiv_pop(L, 1);
  /* string methods still work in the sandbox that removed string.upper */
  ok(L, sb, "assert(('a'):upper() == 'A' and string.upper == nil)");
  /* two sandboxes share nothing */
  kivL_newsandbox(L);
  ok(L, -1, "assert(string.upper ~= nil and x == nil and math.pi > 3.14)");
  kiv_pop(L, 4); /* "", its metatable, both sandboxes */
}

/* A state without the standard libraries: the sandbox opens its own, and
** string methods work (the string metatable did not exist before). */
static void test_bare(kiv_Thread *L) {
  kivL_newsandbox(L);
  ok(L, -1, "assert(('abc'):len() == 3 and string.len('ab') == 2)\n"
            "string.len = nil\n"
            "assert(('abc'):len() == 3)"); /* the metatable leads elsewhere */
  kiv_pop(L, 1);
  kiv_pushglobaltable(L);
  kiv_pushnil(L);
  CHECK(!kiv_next(L, -2)); /* the globals stayed empty */
  kiv_pop(L, 1);
}

static int h_newsandbox(kiv_Thread *L) {
  kivL_newsandbox(L);
  return 1;
}

/* Making a sandbox fails cleanly when memory runs out at any point. */
static void test_memfail(void) {
  int fails = 0;
  for (size_t n = 1;; n++) {
    struct TestAlloc a = {0};
    kiv_Thread *L = teststate(&a);
    kivL_openlibs(L);
    kiv_pushliteral(L, "");
    kiv_getmetatable(L, -1);
    kiv_pushcfunction(L, h_newsandbox);
    a.failAt = a.requests + n; /* that request and every later one fail */
    a.sticky = 1;
    int st = kiv_pcall(L, 0, 1, 0);
    a.failAt = 0;
    if (st == KIV_STATUS_OK) { /* no request failed: the sandbox is whole */
      CHECK_INT(kiv_getfield(L, -1, "string"), KIV_TYPE_TABLE);
      kiv_pop(L, 1);
    } else {
      CHECK_STR(kiv_tostring(L, -1), "not enough memory");
      fails++;
    }
    CHECK(st == KIV_STATUS_OK || st == KIV_STATUS_ERRMEM);
    kiv_pushliteral(L, "");
    kiv_getmetatable(L, -1);
    CHECK(kiv_rawequal(L, -1, 2)); /* the string metatable is the state's still */
    kiv_pop(L, 5);
    closestate(L, &a);
    if (st == KIV_STATUS_OK) break;
  }
  CHECK(fails > 20); /* every allocation of it failed once */
}

int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  kivL_openlibs(L);
  test_reach(L);
  test_contents(L);
  test_isolation(L);
  closestate(L, &a);
  memset(&a, 0, sizeof a);
  L = teststate(&a);
  test_bare(L);
  closestate(L, &a);
  test_memfail();
  return report("sandbox_test");
}
