/* Opening standard libraries one at a time: a host that opens only the
** string and math libraries can use them (and nothing else is there); each
** library opens alone into a fresh state, as a global and in "_LOADED";
** and when an opener of kivL_openlibs fails for lack of memory, the error
** reaches the caller and exactly the libraries before it, in order, stay
** registered. */
#include "capi_util.h"
#include "kivlibs.h"

/* The number of entries of "_LOADED", and whether name is one of them. */
static int loadedcount(kiv_Thread *L) {
  int n = 0;
  if (kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE) == KIV_TYPE_TABLE) {
    kiv_pushnil(L);
    while (kiv_next(L, -2)) {
      n++;
      kiv_pop(L, 1);
    }
  }
  kiv_pop(L, 1);
  return n;
}

static int isloaded(kiv_Thread *L, const char *name) {
  int found = 0;
  if (kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE) == KIV_TYPE_TABLE) {
    found = kiv_getfield(L, -1, name) != KIV_TYPE_NIL;
    kiv_pop(L, 1);
  }
  kiv_pop(L, 1);
  return found;
}

/* Runs code and checks that its one result converts to the text want. */
static void expect(kiv_Thread *L, const char *code, const char *want) {
  int st = run(L, code, 1);
  if (st != KIV_STATUS_OK) {
    fprintf(stderr, "%s: error %s\n", code, kiv_tostring(L, -1));
    failures++;
  } else {
    CHECK_STR(kivL_tolstring(L, -1, NULL), want);
    kiv_pop(L, 1);
  }
  kiv_pop(L, 1);
}

static void string_and_math(void) {
  kiv_Thread *L = kivL_newstate();
  kivL_requiref(L, KIV_STRLIBNAME, kivopen_string, 1);
  kivL_requiref(L, KIV_MATHLIBNAME, kivopen_math, 1);
  kiv_pop(L, 2);
  CHECK_INT(kiv_gettop(L), 0);
  CHECK_INT(loadedcount(L), 2);
  expect(L, "return string.format('%d-%s', math.floor(7.5), ('ab'):rep(2))", "7-abab");
  expect(L, "return string.gsub('a1b22', '%d+', function(d) return math.tointeger(#d) end)",
         "a1b2");
  expect(L, "return math.max(string.byte('AZ', 1, 2))", "90");
  expect(L, "return math.type(math.pi) .. ' ' .. string.upper(math.type(1))", "float INTEGER");
  /* nothing else was opened: no base functions, no other library */
  expect(L,
         "return print == nil and type == nil and require == nil and table == nil and "
         "io == nil and os == nil and debug == nil and coroutine == nil and utf8 == nil "
         "and package == nil",
         "true");
  kiv_close(L);
}

/* Each library alone: the opener, its module name, a use that needs no
** other library, and its result. */
struct Single {
  const char *name;
  kiv_CFunc open;
  const char *code;
  const char *want;
};

static const struct Single singles[] = {
    {KIV_GNAME, kivopen_base, "return tostring(select('#', 1, 2)) .. type(_G)", "2table"},
    {KIV_LOADLIBNAME, kivopen_package, "return package.loaded.package == package", "true"},
    {KIV_COLIBNAME, kivopen_coroutine,
     "local co = coroutine.wrap(function(a) coroutine.yield(a + 1) end) return co(41)", "42"},
    {KIV_TABLIBNAME, kivopen_table, "return table.concat({1, 2, 3}, ',')", "1,2,3"},
    {KIV_IOLIBNAME, kivopen_io, "return io.type(io.stdout)", "file"},
    {KIV_OSLIBNAME, kivopen_os, "return os.time({year = 2000, month = 1, day = 1}) > 0", "true"},
    {KIV_STRLIBNAME, kivopen_string, "return ('x'):rep(3, '-')", "x-x-x"},
    {KIV_MATHLIBNAME, kivopen_math, "return math.abs(math.mininteger + 1)",
     "9223372036854775807"},
    {KIV_UTF8LIBNAME, kivopen_utf8, "return utf8.char(75, 105, 118)", "Kiv"},
    {KIV_DBLIBNAME, kivopen_debug, "return debug.getinfo(1, 'S').what", "main"},
    {NULL, NULL, NULL, NULL},
};

static void each_alone(void) {
  for (const struct Single *s = singles; s->name != NULL; s++) {
    kiv_Thread *L = kivL_newstate();
    kivL_requiref(L, s->name, s->open, 1);
    CHECK(kiv_istable(L, -1));
    kiv_getglobal(L, s->name);
    CHECK(kiv_rawequal(L, -1, -2)); /* the global is the module */
    kiv_pop(L, 2);
    CHECK(isloaded(L, s->name));
    /* the package library also registers nothing but itself */
    CHECK_INT(loadedcount(L), 1);
    expect(L, s->code, s->want);
    kiv_close(L);
  }
}

/* kivL_openlibs in a protected call. */
static int openall(kiv_Thread *L) {
  kivL_openlibs(L);
  return 0;
}

static const char *const order[] = {"_G", "package", "coroutine", "table", "io",
                                    "os",  "string",  "math",      "utf8",  "debug"};

static void memory_errors(void) {
  int nlibs = (int)(sizeof(order) / sizeof(order[0]));
  int seen[11] = {0}; /* how often each prefix length was left behind */
  for (size_t failat = 1;; failat++) {
    struct TestAlloc a = {0, 0, 0, 0, 0};
    kiv_Thread *L = kiv_newstate(testalloc, &a);
    CHECK(L != NULL);
    if (L == NULL) return;
    kivL_setdefaults(L);
    a.failAt = a.requests + failat;
    a.sticky = 1; /* so that no collection can make room */
    kiv_pushcfunction(L, openall);
    int st = kiv_pcall(L, 0, 0, 0);
    a.failAt = 0;
    if (st == KIV_STATUS_OK) {
      CHECK_INT(loadedcount(L), nlibs);
      kiv_close(L);
      break;
    }
    CHECK_INT(st, KIV_STATUS_ERRMEM);
    CHECK_STR(kiv_tostring(L, -1), "not enough memory");
    kiv_pop(L, 1);
    /* the libraries registered are the first k of the order */
    int k = 0;
    while (k < nlibs && isloaded(L, order[k])) k++;
    for (int j = k; j < nlibs; j++) CHECK(!isloaded(L, order[j]));
    CHECK_INT(loadedcount(L), k);
    seen[k]++;
    kiv_close(L);
    CHECK_INT(a.live, 0);
  }
  /* a failure was met inside every opener */
  for (int k = 0; k < nlibs; k++) CHECK(seen[k] > 0);
}

int main(void) {
  string_and_math();
  each_alone();
  memory_errors();
  return report("openlibs_single");
}
