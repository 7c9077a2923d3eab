/* Memory exhaustion: a host scenario (a state, registered functions, a
** userdata type, a loaded program that builds tables, strings, closures
** and buffers and catches an error with a traceback) is run once for every
** allocation request N, with the allocator failing at request N (once,
** or from N on).  Every run must either succeed with the right result or
** report KIV_STATUS_ERRMEM with "not enough memory", and kiv_close must
** then give every block back. */
#include "capi_util.h"

static const char program[] =
    "local t = {}\n"
    "for i = 1, 40 do t[i] = {i, tostr(i) .. 'x', function() return i end} end\n"
    "local s = ''\n"
    "for i = 1, 30 do s = s .. i .. ',' end\n"
    "local p = mkpoint(3)\n"
    "local c = counter() + counter()\n"
    "local b = join(t)\n"
    "function boom() local x = nil return x.y end\n"
    "local e = catch()\n"
    "local sum = 0\n"
    "for i = 1, #t do sum = sum + t[i][3]() end\n"
    "return #b + c + #s + sum + (e and #e > 0 and 1 or 0) + p\n";

static int gcs = 0;

static int h_tostr(kiv_Thread *L) {
  kivL_tolstring(L, 1, NULL);
  return 1;
}

static int h_counter(kiv_Thread *L) {
  kiv_Integer n = kiv_tointeger(L, kiv_upvalueindex(1)) + 1;
  kiv_pushinteger(L, n);
  kiv_copy(L, -1, kiv_upvalueindex(1));
  return 1;
}

static int h_gc(kiv_Thread *L) {
  (void)L;
  gcs++;
  return 0;
}

static int h_x(kiv_Thread *L) {
  kiv_Integer *p = (kiv_Integer *)kivL_checkudata(L, 1, "MPoint");
  kiv_pushinteger(L, *p);
  return 1;
}

static int h_mkpoint(kiv_Thread *L) {
  kiv_Integer v = kivL_checkinteger(L, 1);
  kiv_Integer *p = (kiv_Integer *)kiv_newuserdatauv(L, sizeof(kiv_Integer), 1);
  *p = v;
  kivL_setmetatable(L, "MPoint");
  kiv_pushstring(L, "user value");
  kiv_setiuservalue(L, -2, 1);
  kiv_pushcfunction(L, h_x);
  kiv_pushvalue(L, -2);
  kiv_call(L, 1, 1);
  return 1;
}

/* Joins field 2 of every element of the table argument, with padding,
** through a string buffer that outgrows its in-place area. */
static int h_join(kiv_Thread *L) {
  kivL_StrBuf b;
  kiv_Integer n = kivL_len(L, 1);
  kivL_buffinit(L, &b);
  for (kiv_Integer i = 1; i <= n; i++) {
    kiv_geti(L, 1, i);
    kiv_geti(L, -1, 2);
    kiv_remove(L, -2);
    kivL_addvalue(&b);
    kivL_addstring(&b, "--------------------------------");
  }
  kivL_pushresult(&b);
  return 1;
}

static int h_msgh(kiv_Thread *L) {
  kivL_traceback(L, L, kiv_tostring(L, 1), 1);
  return 1;
}

/* Calls boom() under a traceback handler: returns the traceback; memory
** failures go on as memory errors. */
static int h_catch(kiv_Thread *L) {
  kiv_pushcfunction(L, h_msgh);
  kiv_getglobal(L, "boom");
  int st = kiv_pcall(L, 0, 0, -2);
  if (st == KIV_STATUS_ERRRUN) {
    const char *tb = kiv_tostring(L, -1);
    CHECK(tb != NULL && strstr(tb, "attempt to index a nil value") != NULL);
    CHECK(tb != NULL && strstr(tb, "stack traceback:") != NULL);
    return 1;
  }
  CHECK(st == KIV_STATUS_ERRMEM || st == KIV_STATUS_ERRERR);
  kiv_pushliteral(L, "not enough memory");
  return kiv_error(L);
}

static const kivL_FuncEntry meta[] = {{"__gc", h_gc}, {NULL, NULL}};

static int scenario(kiv_Thread *L) {
  kiv_register(L, "tostr", h_tostr);
  kiv_register(L, "mkpoint", h_mkpoint);
  kiv_register(L, "join", h_join);
  kiv_register(L, "catch", h_catch);
  kiv_pushinteger(L, 0);
  kiv_pushcclosure(L, h_counter, 1);
  kiv_setglobal(L, "counter");
  kivL_newmetatable(L, "MPoint");
  kivL_setfuncs(L, meta, 0);
  kiv_pop(L, 1);
  kiv_pushstring(L, "referenced");
  int r = kivL_ref(L, KIV_REGISTRY_INDEX);
  int st = kivL_loadbuffer(L, program, sizeof program - 1, "=prog");
  if (st != KIV_STATUS_OK) {
    CHECK_INT(st, KIV_STATUS_ERRMEM);
    return kiv_error(L); /* the memory message: a memory error again */
  }
  kiv_call(L, 0, 1);
  kivL_unref(L, KIV_REGISTRY_INDEX, r);
  return 1;
}

/* One run, with the collector in generational mode when gen is set;
** returns the number of allocation requests it made, and the scenario's
** result in *result (or -1 after a memory error). */
static size_t runonce(size_t failAt, int sticky, int gen, kiv_Integer *result) {
  struct TestAlloc a = {0, 0, 0, failAt, sticky};
  *result = -1;
  kiv_Thread *L = kiv_newstate(testalloc, &a);
  if (L == NULL) {
    CHECK_INT(a.live, 0);
    return a.requests;
  }
  if (gen) kiv_gc(L, KIV_GC_GEN, 0, 0);
  kiv_pushcfunction(L, scenario);
  int st = kiv_pcall(L, 0, 1, 0);
  if (st == KIV_STATUS_OK) {
    *result = kiv_tointeger(L, -1);
  } else {
    if (st != KIV_STATUS_ERRMEM || kiv_tostring(L, -1) == NULL ||
        strcmp(kiv_tostring(L, -1), "not enough memory") != 0) {
      fprintf(stderr, "failAt %zu%s%s: status %d, %s\n", failAt, sticky ? " (sticky)" : "",
              gen ? " (generational)" : "", st,
              kiv_tostring(L, -1) ? kiv_tostring(L, -1) : "(non-string)");
      failures++;
    }
  }
  CHECK_INT(kiv_gettop(L), 1);
  /* a second request on the damaged state: loading still reports cleanly */
  st = kivL_loadstring(L, "return 1");
  CHECK(st == KIV_STATUS_OK || st == KIV_STATUS_ERRMEM);
  kiv_close(L);
  if (a.live != 0 || a.blocks != 0) {
    fprintf(stderr, "failAt %zu%s%s: leak of %zu bytes in %zu blocks\n", failAt,
            sticky ? " (sticky)" : "", gen ? " (generational)" : "", a.live, a.blocks);
    failures++;
  }
  return a.requests;
}

int main(void) {
  for (int gen = 0; gen <= 1; gen++) {
    kiv_Integer want;
    int gcsbefore = gcs;
    size_t total = runonce(0, 0, gen, &want);
    CHECK(want > 0);
    CHECK(gcs > gcsbefore); /* the userdata was finalized at close */
    const char *mode = gen ? "generational" : "incremental";
    printf("%s, clean run: %zu allocation requests, result %lld\n", mode, total,
           (long long)want);
    for (int sticky = 0; sticky <= 1; sticky++) {
      int succeeded = 0, memerrs = 0;
      for (size_t n = 1; n <= total + 1; n++) {
        kiv_Integer got;
        runonce(n, sticky, gen, &got);
        if (got >= 0) {
          succeeded++;
          if (got != want) {
            fprintf(stderr, "%s, failAt %zu: result %lld, want %lld\n", mode, n,
                    (long long)got, (long long)want);
            failures++;
          }
        } else {
          memerrs++;
        }
        if (failures > 20) break;
      }
      printf("%s, %s failures: %d runs succeeded, %d ended with a memory error\n", mode,
             sticky ? "sticky" : "single", succeeded, memerrs);
      CHECK(memerrs > 0);
      CHECK(succeeded > 0);
    }
  }
  return report("memfail");
}
