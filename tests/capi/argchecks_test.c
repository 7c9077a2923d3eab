/* The argument checks of the auxiliary library and their messages, with
** function names from the call site or from the loaded modules, and
** kivL_requiref. */
#include "capi_util.h"

/* Returns the checked value, so a case can tell an accepted conversion (3.0 gives 3, '10' gives
   10) from a rejected one such as 3.5. */
static int m_int(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_checkinteger(L, 1));
  return 1;
}
static int m_num(kiv_Thread *L) {
  /* The default applies only when the argument is absent: m.num() yields 0.25, while m.num(true)
     still raises. */
  kiv_pushnumber(L, kivL_optnumber(L, 1, 0.25));
  return 1;
}
static int m_str(kiv_Thread *L) {
  size_t len;
  /* The length is set for the default as well ("dflt" gives 4) and for a converted number (12
     gives "12" and 2), hence both results are returned. */
  const char *s = kivL_optlstring(L, 1, "dflt", &len);
  kiv_pushlstring(L, s, len);
  kiv_pushinteger(L, (kiv_Integer)len);
  return 2;
}
static int m_opt(kiv_Thread *L) {
  /* The result is a zero-based position in this list, which NULL ends: 'alpha' gives 0, and no
     argument selects "beta", giving 1. */
  static const char *const names[] = {"alpha", "beta", NULL};
  kiv_pushinteger(L, kivL_checkoption(L, 1, "beta", names));
  return 1;
}
static int m_any(kiv_Thread *L) {
  /* An explicit nil passes this check and only a missing argument fails it. */
  kivL_checkany(L, 1);
  return 0;
}
static int m_tab(kiv_Thread *L) {
  kivL_checktype(L, 1, KIV_TYPE_TABLE);
  return 0;
}
static int m_stack(kiv_Thread *L) {
  /* The request must be more slots than the stack may ever grow to, so that it fails; the argument
     then appears in parentheses after "stack overflow". */
  kivL_checkstack(L, 5000000, kiv_tostring(L, 1));
  return 0;
}
static int m_len(kiv_Thread *L) {
  kiv_pushinteger(L, kivL_len(L, 1));
  return 1;
}
static int m_argcheck(kiv_Thread *L) {
  /* The 2 passed on is just the number put in the message; it has to match the index tested beside
     it. */
  kivL_argcheck(L, kiv_tointeger(L, 2) > 0, 2, "must be positive");
  return 0;
}
static int m_lud(kiv_Thread *L) {
  /* Which pointer is pushed does not matter: the case that uses it looks only at the type name in
     the message. */
  kiv_pushlightuserdata(L, L);
  return 1;
}

static const kivL_FuncEntry mfuncs[] = {
    {"int", m_int},     {"num", m_num},     {"str", m_str},           {"opt", m_opt},
    {"any", m_any},     {"tab", m_tab},     {"stack", m_stack},       {"len", m_len},
    {"argcheck", m_argcheck}, {"file", f_file}, {"lud", m_lud},       {NULL, NULL}};

static int open_m(kiv_Thread *L) {
  kivL_newlib(L, mfuncs);
  return 1;
}

/* A separate function rather than m_int itself: the search through the loaded modules goes by
   function value, and m_int would also be found as 'm.int'. */
static int g_int(kiv_Thread *L) { return m_int(L); }
/* Wraps m_any for the same reason: m_any is a field of m, whereas this function is in no table and
   so ends up as '?'. */
static int nomodule(kiv_Thread *L) { return m_any(L); }

static int open_globals(kiv_Thread *L) {
  kiv_pushglobaltable(L);
  kiv_pushcfunction(L, g_int);
  /* Setting the field pops the function, which leaves the globals table on top as the module value
     to return. */
  kiv_setfield(L, -2, "gint");
  return 1;
}

static void test_argchecks(kiv_Thread *L) {
  /* With the globals table loaded as "_G", a search of the modules finds gint, and its name is
     reported without a prefix. */
  kivL_requiref(L, "_G", open_globals, 1);
  kivL_requiref(L, "m", open_m, 1);
  CHECK(kiv_istable(L, -1));
  kiv_settop(L, 0);
  /* a second requiref does not run the opener again */
  kivL_requiref(L, "m", NULL, 0);
  /* The stack was emptied before, so the module from the second requiref is at index 1 and the
     global at index 2. */
  kiv_getglobal(L, "m");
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
      /* The status has to be tested too, since an error message is a string and would count as
         true. */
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
  kiv_getfield(L, -1, "int");
  kiv_newtable(L);
  /* No script line makes this call, so the expected message has no "test:1:" in front. */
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
  kiv_newtable(L);
  /* Moves the new table below the function, giving the order object, metatable, function; the next
     two calls each pop the top value. */
  kiv_insert(L, -2);
  kiv_setfield(L, -2, "__len");
  kiv_setmetatable(L, 1);
  kiv_getglobal(L, "m");
  kiv_getfield(L, -1, "len");
  /* The object stays at index 1 and a copy becomes the argument; its "__len" returns 1.5, which
     has no integer form. */
  kiv_pushvalue(L, 1);
  CHECK_INT(kiv_pcall(L, 1, 1, 0), KIV_STATUS_ERRRUN);
  CHECK_STR(kiv_tostring(L, -1), "object length is not an integer");
  kiv_settop(L, 0);
}

int main(void) { return runtest("argchecks", test_argchecks); }
