/* Memory exhaustion across the standard libraries: a state opens every
** library (kivL_openlibs) and runs a program that uses each of them
** (formatting, patterns with callbacks, packing, sorting with a comparison
** function, coroutines with to-be-closed variables, files, dates, modules,
** tracebacks, hooks, finalizers), once for every allocation request N with
** the allocator failing at request N (once, or from N on), in both
** collector modes.  Every run must succeed with the result of a clean run
** or end with KIV_STATUS_ERRMEM and "not enough memory".  Then, with the
** allocator working again, the same state must open the libraries and run
** the program once more to the same result (no library was left half
** built or inconsistent by the failure), and kiv_close must give every
** block back.  Then operations of one coroutine on another that is not
** running (debug.getinfo, a refused resume), each with every allocation
** from request n on failing: a memory error must stay in the running
** coroutine (the other keeps its state) and leave both usable.  In a
** build with the collector's stress mode (a full
** collection at every check point) only every STRIDE-th request is made
** to fail, from a different start in each series, which keeps the test
** to seconds there; the other builds try every request.  os.tmpname runs with TMPDIR set to a directory of its own:
** a call that fails must leave no file there. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <unistd.h>

#include "capi_util.h"
#include "kivlibs.h"

static const char program[] =
    "local out = {}\n"
    "local function put(...)\n"
    "  for i = 1, select('#', ...) do out[#out + 1] = tostring((select(i, ...))) end\n"
    "end\n"
    /* a failed protected call or a fail result passes its error on */
    "local function pass(ok, ...) if not ok then error((...), 0) end return ... end\n"
    "local function got(v, msg) if v == nil then error(msg, 0) end return v end\n"
    "local function mem(ok, e) if not ok and e == 'not enough memory' then error(e, 0) end\n"
    "  return ok, e end\n"
    /* base */
    "put(tonumber('0x1F'), tonumber('z', 36), select('#', 1, nil, 3), rawlen({1, 2}))\n"
    "local proxy = setmetatable({}, {__index = function(_, k) return k .. '!' end,\n"
    "                                __tostring = function() return 'proxy' end})\n"
    "put(proxy.key, tostring(proxy), next({}), type(print), rawget(proxy, 'key'))\n"
    "local chunk = got(load('local a, b = ... return a .. b, #a', '=chunk'))\n"
    "put(chunk('x', 'yz'))\n"
    "local ok, e = mem(pcall(error, {code = 7}))\n"
    "put(ok, e.code)\n"
    "put(pass(xpcall(function(...) return select('#', ...) end, debug.traceback, 1, 2)))\n"
    "local parts = {'return ', '6 ', '* 7'}\n"
    "local reader = got(load(function() return table.remove(parts, 1) end, '=reader'))\n"
    "put(reader(), select(-1, 'a', 'b'), warn('@on'), warn('a ', 'warning'))\n"
    "for k, v in pairs({a = 1}) do put(k, v) end\n"
    "for i, v in ipairs({'p', 'q'}) do put(i, v) end\n"
    /* coroutine */
    "local gen = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)\n"
    "put(gen(1), gen(5))\n"
    "local co = coroutine.create(function(...)\n"
    "  local x <close> = setmetatable({}, {__close = function() put('closed') end})\n"
    "  coroutine.yield(...)\n"
    "end)\n"
    "put(pass(coroutine.resume(co, 'in', 'co')))\n"
    "put(coroutine.status(co), pass(coroutine.close(co)), coroutine.status(co))\n"
    "put(coroutine.isyieldable(), select(2, coroutine.running()))\n"
    "local dying = coroutine.wrap(function()\n"
    "  local x <close> = setmetatable({}, {__close = function(_, e) put('closing', e) end})\n"
    "  coroutine.yield(1)\n"
    "  error('dies', 0)\n"
    "end)\n"
    "dying()\n"
    "put((mem(pcall(dying))))\n"
    /* table */
    "local t = {}\n"
    "for i = 1, 30 do t[i] = (i * 7) % 31 end\n"
    "table.sort(t, function(a, b) return a > b end)\n"
    "table.insert(t, 1, 0)\n"
    "table.insert(t, 99)\n"
    "put(table.remove(t), table.remove(t, 1), table.concat(t, ',', 1, 10))\n"
    "put(table.unpack(table.move(t, 1, 5, 2, {}), 2, 6))\n"
    "put(table.pack(1, nil, 3).n)\n"
    "table.sort(t)\n"
    "put(table.concat(t, ' '))\n"
    /* string */
    "put(('%5.2f|%-5d|%q|%x|%s|%g'):format(3.14159, 42, 'a\\nb', 255, proxy, 1e300))\n"
    "put(('hello world'):gsub('o', '0'))\n"
    "put(('hello'):rep(3, '-'), ('abc'):upper(), ('Hello'):byte(1, -1))\n"
    "for w in ('one two three'):gmatch('%a+') do put(w) end\n"
    "put(('key=val'):match('(%w+)=(%w+)'), ('x.y'):find('.', 1, true))\n"
    "put(('abc'):gsub('%w', function(c) return c:byte() end))\n"
    "put(('abc'):gsub('()%w', {[2] = 'B'}))\n"
    "put(((' x'):rep(600)):gsub('x', '%0%0'):len())\n"
    "local packed = string.pack('<i4 s1 z d', -2, 'str', 'zero', 0.5)\n"
    "put(#packed, string.unpack('<i4 s1 z d', packed))\n"
    "put(string.packsize('i4 i8'), ('abc'):reverse(), ('abc'):sub(2), string.char(65, 66))\n"
    /* utf8 */
    "local u = utf8.char(72, 228, 8364, 128512)\n"
    "put(utf8.len(u), utf8.codepoint(u, 1, -1))\n"
    "put(utf8.offset(u, 3))\n"
    "for p, c in utf8.codes(u) do put(p, c) end\n"
    "put(u:match(utf8.charpattern))\n"
    /* math */
    "math.randomseed(42)\n"
    "put(math.random(1, 100), math.floor(3.7), math.tointeger(8.0), math.max(1, 5, 3))\n"
    "put(math.fmod(7, 3), math.ult(1, -1), math.type(1.5), math.abs(math.mininteger), math.pi)\n"
    /* io */
    "local f = got(io.tmpfile())\n"
    "got(f:write('line one\\n', 42, ' ', 1.5, '\\nline two\\n'))\n"
    "f:seek('set')\n"
    "put(f:read('l', 'n', 'n', 'L', 'a'))\n"
    "f:seek('set')\n"
    "for l in f:lines() do put(l) end\n"
    "put(io.type(f), f:close(), io.type(f), io.type(io.stdout))\n"
    "got(io.write(''))\n"
    /* os */
    "put(os.time({year = 2020, month = 1, day = 1, hour = 12}) > 0)\n"
    "put(os.date('!%Y-%m-%d %H:%M', 86400), os.date('!*t', 3600).hour, os.difftime(10, 5))\n"
    "put(type(os.clock()), os.getenv('KIV_MEMFAIL_NO_SUCH_VARIABLE'), tmpname())\n"
    /* package */
    "package.preload['memfail.mod'] = function(name) return {name = name} end\n"
    "put(require('memfail.mod').name, package.loaded['memfail.mod'] ~= nil)\n"
    "put(package.searchpath('no.such.module', './?.none;./?/none'))\n"
    "put((mem(pcall(require, 'memfail.no.such.module'))))\n"
    /* debug */
    "put(debug.traceback('msg', 1):match('^msg\\nstack traceback:') ~= nil)\n"
    "local info = debug.getinfo(1, 'Sl')\n"
    "put(info.short_src, info.currentline > 0)\n"
    "local function locals() local hidden = 5 return debug.getlocal(1, 1) end\n"
    "put(locals())\n"
    "local up = 3\n"
    "local function upf() return up end\n"
    "put(debug.getupvalue(upf, 1))\n"
    "debug.sethook(function() end, 'l')\n"
    "debug.sethook()\n"
    "put(getmetatable(debug.getregistry()._HOOKKEY).__mode)\n"
    "put(debug.gethook())\n"
    /* the collector, finalizers, to-be-closed variables */
    "setmetatable({}, {__gc = function() end})\n"
    "collectgarbage()\n"
    "do local c <close> = setmetatable({}, {__close = function() put('tbc') end}) end\n"
    "put(collectgarbage('isrunning'))\n"
    "return table.concat(out, ' ')\n";

#ifdef KIV_GC_STRESS
#define STRIDE 17
#else
#define STRIDE 1
#endif

static char tmpdir[] = "/tmp/kiv_memfail_XXXXXX";

/* Removes the files of tmpdir; returns how many there were. */
static int cleartmpdir(void) {
  int n = 0;
  DIR *d = opendir(tmpdir);
  CHECK(d != NULL);
  if (d == NULL) return 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char path[sizeof tmpdir + 256];
    snprintf(path, sizeof path, "%s/%s", tmpdir, e->d_name);
    remove(path);
    n++;
  }
  closedir(d);
  return n;
}

/* tmpname(): os.tmpname in a protected call.  The name it returns is
** removed at once; when it fails, no file may be left behind.  Returns
** true, or raises the error again. */
static int h_tmpname(kiv_Thread *L) {
  kiv_getglobal(L, "os");
  kiv_getfield(L, -1, "tmpname");
  int st = kiv_pcall(L, 0, 1, 0);
  if (st == KIV_STATUS_OK) {
    const char *name = kiv_tostring(L, -1);
    CHECK(name != NULL && strncmp(name, tmpdir, strlen(tmpdir)) == 0);
    if (name != NULL) remove(name);
  }
  int left = cleartmpdir();
  if (left != 0) {
    fprintf(stderr, "%d files left in %s by a failed os.tmpname\n", left, tmpdir);
    failures++;
  }
  if (st != KIV_STATUS_OK) return kiv_error(L);
  kiv_pushboolean(L, 1);
  return 1;
}

static void quiet(void *ud, const char *msg, int tocont) {
  (void)ud;
  (void)msg;
  (void)tocont;
}

/* Opens the libraries and runs the program; returns its result. */
static int scenario(kiv_Thread *L) {
  kivL_openlibs(L);
  kiv_register(L, "tmpname", h_tmpname);
  if (kivL_loadbuffer(L, program, sizeof program - 1, "=prog") != KIV_STATUS_OK)
    return kiv_error(L);
  kiv_call(L, 0, 1);
  return 1;
}

/* Runs the scenario in a protected call; returns its status, leaving the
** result or the error object at the top. */
static int runscenario(kiv_Thread *L) {
  kiv_pushcfunction(L, scenario);
  return kiv_pcall(L, 0, 1, 0);
}

static char want[4096];

/* One run, with the collector in generational mode when gen is set; the
** state is checked as described at the top.  Returns the number of
** allocation requests of the failing run; *ok tells whether it
** succeeded. */
static size_t runonce(size_t failAt, int sticky, int gen, int *ok) {
  struct TestAlloc a = {0, 0, 0, failAt, sticky};
  const char *mode = gen ? " (generational)" : "";
  const char *kind = sticky ? " (sticky)" : "";
  *ok = 0;
  kiv_Thread *L = kiv_newstate(testalloc, &a);
  if (L == NULL) {
    CHECK_INT(a.live, 0);
    return a.requests;
  }
  kiv_setwarnf(L, quiet, NULL);
  if (gen) kiv_gc(L, KIV_GC_GEN, 0, 0);
  int st = runscenario(L);
  size_t requests = a.requests;
  const char *res = kiv_tostring(L, -1);
  if (st == KIV_STATUS_OK) {
    *ok = 1;
    if (want[0] == '\0') {
      snprintf(want, sizeof want, "%s", res ? res : "");
    } else if (res == NULL || strcmp(res, want) != 0) {
      fprintf(stderr, "failAt %zu%s%s: result \"%s\"\n", failAt, kind, mode, res ? res : "?");
      failures++;
    }
  } else if (st != KIV_STATUS_ERRMEM || res == NULL || strcmp(res, "not enough memory") != 0) {
    fprintf(stderr, "failAt %zu%s%s: status %d, %s\n", failAt, kind, mode, st,
            res ? res : "(non-string)");
    failures++;
  }
  kiv_pop(L, 1);
  /* the same state, with memory again, opens and runs everything again */
  a.failAt = 0;
  st = runscenario(L);
  res = kiv_tostring(L, -1);
  if (st != KIV_STATUS_OK || res == NULL || strcmp(res, want) != 0) {
    fprintf(stderr, "failAt %zu%s%s: the run after it gave status %d, \"%s\"\n", failAt, kind,
            mode, st, res ? res : "?");
    failures++;
  }
  kiv_pop(L, 1);
  kiv_gc(L, KIV_GC_COLLECT, 0);
  CHECK_INT(kiv_gettop(L), 0);
  kiv_close(L);
  if (a.live != 0 || a.blocks != 0) {
    fprintf(stderr, "failAt %zu%s%s: leak of %zu bytes in %zu blocks\n", failAt, kind, mode,
            a.live, a.blocks);
    failures++;
  }
  return requests;
}

/* A coroutine (probe) works on co, which is suspended, or on dead, which
** has finished.  Neither is running: a memory error raised there would
** find no recovery point, kill the coroutine and jump to the main
** thread's, past probe (left "normal" for ever, with a recovery point in
** a dead C frame).  Each probe expression is true when its operation gave
** what it gives with memory.  Every allocation from request n on fails,
** for each n until it is true; afterwards co is still suspended and
** resumes normally, and probe is suspended (its operation ended) or dead
** (the memory error ended it). */
static void otherthreads(void) {
  static const char *const probes[] = {
      "debug.getinfo(co, 1, 'lLf').activelines ~= nil", /* lines of a level of co */
      "debug.getinfo(co, f, 'SL').activelines ~= nil",  /* a function, co given */
      /* (the message must not be a constant of the chunk: it would exist) */
      "select(2, coroutine.resume(dead)):find('resume dead', 1, true) ~= nil",
      NULL};
  for (int k = 0; probes[k]; k++) {
    int done = 0;
    for (size_t n = 1; n <= 200 && !done; n++) {
      struct TestAlloc a = {0, 0, 0, 0, 1};
      kiv_Thread *L = teststate(&a);
      if (L == NULL) return;
      kivL_openlibs(L);
      char code[512];
      snprintf(code, sizeof code,
               "f = function() end\n"
               "co = coroutine.create(function() coroutine.yield() return 'co done' end)\n"
               "coroutine.resume(co)\n"
               "dead = coroutine.create(f)\n"
               "coroutine.resume(dead)\n"
               "probe = coroutine.create(function()\n"
               "  while true do coroutine.yield() coroutine.yield(%s) end\n"
               "end)\n"
               "coroutine.resume(probe)\n",
               probes[k]);
      CHECK_INT(run(L, code, 0), KIV_STATUS_OK);
      kiv_getglobal(L, "coroutine");
      kiv_getfield(L, -1, "resume");
      kiv_getglobal(L, "probe");
      a.failAt = a.requests + n;
      int st = kiv_pcall(L, 1, 2, 0);
      a.failAt = 0;
      done = (st == KIV_STATUS_OK && kiv_toboolean(L, -1));
      kiv_settop(L, 0);
      CHECK_INT(run(L, "local s = coroutine.status(probe)\n"
                       "local again = s == 'dead' or coroutine.resume(probe)\n"
                       "return coroutine.status(co), s, again, select(2, coroutine.resume(co))",
                    4),
                KIV_STATUS_OK);
      CHECK_STR(kiv_tostring(L, 1), "suspended");
      const char *s = kiv_tostring(L, 2);
      if (s == NULL || (strcmp(s, "suspended") != 0 && strcmp(s, "dead") != 0)) {
        fprintf(stderr, "%s, failing from request %zu on: probe is %s\n", probes[k], n,
                s ? s : "?");
        failures++;
      }
      CHECK(kiv_toboolean(L, 3));
      CHECK_STR(kiv_tostring(L, 4), "co done");
      kiv_settop(L, 0);
      closestate(L, &a);
    }
    CHECK(done);
  }
}

int main(void) {
  if (mkdtemp(tmpdir) == NULL || setenv("TMPDIR", tmpdir, 1) != 0) {
    perror("memfail_libs: temporary directory");
    return 1;
  }
  for (int gen = 0; gen <= 1; gen++) {
    int ok;
    size_t total = runonce(0, 0, gen, &ok);
    CHECK(ok);
    const char *mode = gen ? "generational" : "incremental";
    printf("%s, clean run: %zu allocation requests\n", mode, total);
    for (int sticky = 0; sticky <= 1; sticky++) {
      int succeeded = 0, memerrs = 0;
      size_t first = 1 + (size_t)(5 * (2 * gen + sticky)) % STRIDE;
      for (size_t n = first; n <= total + 1; n += STRIDE) {
        runonce(n, sticky, gen, &ok);
        if (ok)
          succeeded++;
        else
          memerrs++;
        if (failures > 20) break;
      }
      printf("%s, %s failures (every %d from %zu): %d runs succeeded, %d ended with a memory "
             "error\n", mode, sticky ? "sticky" : "single", STRIDE, first, succeeded, memerrs);
      CHECK(memerrs > 0);
    }
  }
  printf("result: %s\n", want);
  otherthreads();
  cleartmpdir();
  rmdir(tmpdir);
  return report("memfail_libs");
}
