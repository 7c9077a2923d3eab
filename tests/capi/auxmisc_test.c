/* Smaller auxiliary functions: version checks, file and exec results,
** kivL_tolstring. */
#include <errno.h>

#include "capi_util.h"

static int f_version(kiv_Thread *L) {
  kivL_checkversion(L);
  /* The first call checks the values this test was compiled with; this one takes them from the
     arguments, so that a mismatch can be forced and caught by kiv_pcall. */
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
  /* Only the version is wrong here and only the sizes in the next call, so each message has a
     single possible cause. */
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
  /* Pins the real value, which also shows that the 100 above is a mismatch. */
  CHECK_INT(KIVL_NUM_SIZES, 136);

  /* file and exec results */
  errno = 0;
  /* Called directly on an empty stack, so its three results are at indices 1 to 3: nil, the
     message and the errno value. */
  CHECK_INT(kivL_fileresult(L, 0, "name"), 3);
  CHECK(kiv_isnil(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "name: (no extra info)");
  CHECK_INT(kiv_tointeger(L, 3), 0);
  kiv_settop(L, 0);
  errno = ENOENT;
  /* Without a name the message is the bare system text, with no "name: " prefix. */
  CHECK_INT(kivL_fileresult(L, 0, NULL), 3);
  CHECK_STR(kiv_tostring(L, 2), strerror(ENOENT));
  CHECK_INT(kiv_tointeger(L, 3), ENOENT);
  kiv_settop(L, 0);
  /* errno still holds ENOENT here, and a true status must ignore it. */
  CHECK_INT(kivL_fileresult(L, 1, "x"), 1);
  CHECK_INT(kiv_toboolean(L, -1), 1);
  kiv_settop(L, 0);
  errno = 0;
  CHECK_INT(kivL_execresult(L, 0), 3);
  CHECK(kiv_toboolean(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "exit");
  CHECK_INT(kiv_tointeger(L, 3), 0);
  kiv_settop(L, 0);
  /* wait statuses are decoded: exit code 3 (3 << 8), signal 9 */
  errno = 0;
  /* Only status 0 gives true as the first result; a nonzero exit code gives nil, as a signal does. */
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
  /* With errno set, the failure is reported as kivL_fileresult does it without a name: system text
     and error number. */
  CHECK_INT(kivL_execresult(L, -1), 3);
  CHECK_STR(kiv_tostring(L, 2), strerror(ECHILD));
  CHECK_INT(kiv_tointeger(L, 3), ECHILD);
  kiv_settop(L, 0);

  /* kivL_tolstring */
  char buf[64];
  /* Values pile up until the next kiv_settop, so each check addresses the newest one as -1. */
  kiv_pushinteger(L, 10);
  CHECK_STR(kivL_tolstring(L, -1, NULL), "10");
  kiv_pushnumber(L, 10.0);
  /* The float keeps its ".0", which tells it apart from the integer 10 above. */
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
  /* The address differs from run to run, so the expected text is built from the object itself. */
  snprintf(buf, sizeof buf, "table: %p", kiv_topointer(L, 1));
  CHECK_STR(kivL_tolstring(L, 1, NULL), buf);
  kiv_settop(L, 0);
  /* Called as a plain C function on the emptied stack, it leaves its userdata at index 1. */
  f_file(L);
  snprintf(buf, sizeof buf, "FILE*: %p", kiv_topointer(L, 1));
  CHECK_STR(kivL_tolstring(L, 1, NULL), buf);
  kiv_settop(L, 0);
}

int main(void) { return runtest("auxmisc", test_misc_aux); }
