/*
** Operating-system library: time and dates, the environment, files by
** name, the locale, commands and leaving the process.  Each function is a
** thin layer over the C library with argument checks; failures of file
** operations come back as fail, a message and the error number, while
** impossible dates and bad arguments raise errors.
**
** On POSIX systems dates use the reentrant localtime_r/gmtime_r (states
** may run on different host threads) and os.tmpname creates its file with
** mkstemp, so no other process can take the name between choosing it and
** using it.
*/
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#define KIV_UNIX 1
#endif

/* ---------------------------------------------------------------------- */
/* Processes, environment, files.                                         */

static int os_execute(kiv_Thread *L) {
  const char *cmd = kivL_optstring(L, 1, nullptr);
  errno = 0;
  int stat = system(cmd);
  if (cmd != nullptr) return kivL_execresult(L, stat);
  kiv_pushboolean(L, stat); /* is there a command processor? */
  return 1;
}

static int os_remove(kiv_Thread *L) {
  const char *filename = kivL_checkstring(L, 1);
  errno = 0;
  return kivL_fileresult(L, remove(filename) == 0, filename);
}

static int os_rename(kiv_Thread *L) {
  const char *fromname = kivL_checkstring(L, 1);
  const char *toname = kivL_checkstring(L, 2);
  errno = 0;
  return kivL_fileresult(L, rename(fromname, toname) == 0, nullptr);
}

#ifdef KIV_UNIX
/* Pushes the string at the light userdata argument. */
static int pushname(kiv_Thread *L) {
  kiv_pushstring(L, (const char *)kiv_touserdata(L, 1));
  return 1;
}
#endif

/*
** A new empty file with a unique name, which is returned.  mkstemp creates
** the file in the same step as it picks the name, in $TMPDIR (or /tmp).
** Once the file exists its name must reach the caller: the string is made
** in a protected call, and when that fails (no memory) the file is removed
** before the error goes on.
*/
static int os_tmpname(kiv_Thread *L) {
#ifdef KIV_UNIX
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  kivL_addstring(&b, dir);
  kivL_addstring(&b, "/kiv_XXXXXX");
  kivL_appendbyte(&b, '\0'); /* mkstemp needs a terminated template */
  char *name = kivL_buffaddr(&b);
  kiv_pushcfunction(L, pushname); /* (pushing them allocates nothing) */
  kiv_pushlightuserdata(L, name);
  int fd = mkstemp(name);
  if (fd == -1) return kivL_error(L, "unable to generate a unique filename");
  close(fd);
  if (kiv_pcall(L, 1, 1, 0) != KIV_STATUS_OK) {
    remove(name);
    return kiv_error(L);
  }
#else
  char buff[L_tmpnam];
  if (tmpnam(buff) == nullptr) return kivL_error(L, "unable to generate a unique filename");
  kiv_pushstring(L, buff);
#endif
  return 1;
}

static int os_getenv(kiv_Thread *L) {
  kiv_pushstring(L, getenv(kivL_checkstring(L, 1))); /* nil when unset */
  return 1;
}

static int os_clock(kiv_Thread *L) {
  kiv_pushnumber(L, ((kiv_Number)clock()) / (kiv_Number)CLOCKS_PER_SEC);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Dates.                                                                 */

/* Conversions strftime may receive: the one-character ones, then ("||")
** the two-character ones with the E and O modifiers. */
static const char STRFTIME_OPTIONS[] =
    "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%"
    "||"
    "EcECExEXEyEYOdOeOHOIOmOMOSOuOUOVOwOWOy";

/* Room given to the output of one conversion; longer output is dropped
** (strftime then returns 0). */
constexpr size_t SIZETIMEFMT = 250;

/* The broken-down time of t in UTC or in local time, or NULL when the
** year does not fit; r holds it where the reentrant forms exist. */
static struct tm *l_breaktime(const time_t *t, struct tm *r, bool utc) {
#ifdef KIV_UNIX
  return utc ? gmtime_r(t, r) : localtime_r(t, r);
#else
  (void)r;
  return utc ? gmtime(t) : localtime(t);
#endif
}

static void setfield(kiv_Thread *L, const char *key, int value, int delta) {
  kiv_pushinteger(L, (kiv_Integer)value + delta);
  kiv_setfield(L, -2, key);
}

static void setallfields(kiv_Thread *L, const struct tm *stm) {
  setfield(L, "year", stm->tm_year, 1900);
  setfield(L, "month", stm->tm_mon, 1);
  setfield(L, "day", stm->tm_mday, 0);
  setfield(L, "hour", stm->tm_hour, 0);
  setfield(L, "min", stm->tm_min, 0);
  setfield(L, "sec", stm->tm_sec, 0);
  setfield(L, "yday", stm->tm_yday, 1);
  setfield(L, "wday", stm->tm_wday, 1);
  if (stm->tm_isdst >= 0) { /* negative: unknown, no field */
    kiv_pushboolean(L, stm->tm_isdst);
    kiv_setfield(L, -2, "isdst");
  }
}

static time_t l_checktime(kiv_Thread *L, int arg) {
  kiv_Integer t = kivL_checkinteger(L, arg);
  kivL_argcheck(L, (time_t)t == t, arg, "time out-of-bounds");
  return (time_t)t;
}

/*
** Reads the conversion at conv (convlen bytes left in the format) into
** buff as a strftime format without its '%'; returns the position after
** it.  Only conversions of the option list pass, so strftime never sees
** one it does not know.
*/
static const char *checkoption(kiv_Thread *L, const char *conv, ptrdiff_t convlen, char *buff) {
  const char *option = STRFTIME_OPTIONS;
  int oplen = 1; /* length of the options being compared */
  for (; *option != '\0' && oplen <= convlen; option += oplen) {
    if (*option == '|') { /* the next options are one character longer */
      oplen++;
    } else if (memcmp(conv, option, (size_t)oplen) == 0) {
      memcpy(buff, conv, (size_t)oplen);
      buff[oplen] = '\0';
      return conv + oplen;
    }
  }
  kivL_argerror(L, 1, kiv_pushfstring(L, "invalid conversion specifier '%%%s'", conv));
  return conv; /* not reached */
}

static int os_date(kiv_Thread *L) {
  size_t slen;
  const char *s = kivL_optlstring(L, 1, "%c", &slen);
  time_t t = kivL_opt(L, l_checktime, 2, time(nullptr));
  const char *se = s + slen; /* the format may hold zero bytes */
  struct tm tmr;
  bool utc = (*s == '!');
  if (utc) s++;
  struct tm *stm = l_breaktime(&t, &tmr, utc);
  if (stm == nullptr) /* a year beyond what struct tm holds */
    return kivL_error(L, "date result cannot be represented in this installation");
  if (se - s == 2 && s[0] == '*' && s[1] == 't') {
    kiv_createtable(L, 0, 9);
    setallfields(L, stm);
    return 1;
  }
  char cc[4]; /* '%', a conversion of up to two characters, '\0' */
  kivL_StrBuf b;
  cc[0] = '%';
  kivL_buffinit(L, &b);
  while (s < se) {
    if (*s != '%') {
      kivL_appendbyte(&b, *s++);
    } else {
      s = checkoption(L, s + 1, se - s - 1, cc + 1);
      char *buff = kivL_prepbuffsize(&b, SIZETIMEFMT);
      size_t reslen = strftime(buff, SIZETIMEFMT, cc, stm);
      kivL_commit(&b, reslen);
    }
  }
  kivL_pushresult(&b);
  return 1;
}

/* A field of the date table at the top: d is the default (-1: required),
** delta what the C record does not count (1900 for years). */
static int getfield(kiv_Thread *L, const char *key, int d, int delta) {
  int isnum;
  int t = kiv_getfield(L, -1, key);
  kiv_Integer res = kiv_tointegerx(L, -1, &isnum);
  if (!isnum) {
    if (t != KIV_TYPE_NIL)
      return kivL_error(L, "field '%s' is not an integer", key);
    else if (d < 0)
      return kivL_error(L, "field '%s' missing in date table", key);
    res = d;
  } else {
    if (!(res >= 0 ? res - delta <= INT_MAX : (kiv_Integer)INT_MIN + delta <= res))
      return kivL_error(L, "field '%s' is out-of-bound", key);
    res -= delta;
  }
  kiv_pop(L, 1);
  return (int)res;
}

static int getboolfield(kiv_Thread *L, const char *key) {
  int res = (kiv_getfield(L, -1, key) == KIV_TYPE_NIL) ? -1 : kiv_toboolean(L, -1);
  kiv_pop(L, 1);
  return res;
}

static int os_time(kiv_Thread *L) {
  time_t t;
  if (kiv_isnoneornil(L, 1)) {
    t = time(nullptr);
  } else {
    struct tm ts;
    kivL_checktype(L, 1, KIV_TYPE_TABLE);
    kiv_settop(L, 1);
    ts.tm_year = getfield(L, "year", -1, 1900);
    ts.tm_mon = getfield(L, "month", -1, 1);
    ts.tm_mday = getfield(L, "day", -1, 0);
    ts.tm_hour = getfield(L, "hour", 12, 0);
    ts.tm_min = getfield(L, "min", 0, 0);
    ts.tm_sec = getfield(L, "sec", 0, 0);
    ts.tm_isdst = getboolfield(L, "isdst");
    /* mktime sets tm_wday only on success: a -1 with the mark still in
    ** place is a failure, while a -1 with a weekday is the valid time one
    ** second before the epoch */
    ts.tm_wday = -1;
    t = mktime(&ts);
    setallfields(L, &ts); /* the normalised date back into the table */
    if (t == (time_t)-1 && ts.tm_wday == -1)
      return kivL_error(L, "time result cannot be represented in this installation");
  }
  kiv_pushinteger(L, (kiv_Integer)t);
  return 1;
}

static int os_difftime(kiv_Thread *L) {
  time_t t1 = l_checktime(L, 1);
  time_t t2 = l_checktime(L, 2);
  kiv_pushnumber(L, (kiv_Number)difftime(t1, t2));
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Locale and leaving.                                                    */

static int os_setlocale(kiv_Thread *L) {
  static const int cat[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char *const catnames[] = {"all",     "collate", "ctype", "monetary",
                                         "numeric", "time",    nullptr};
  const char *l = kivL_optstring(L, 1, nullptr); /* absent: a query */
  int op = kivL_checkoption(L, 2, "all", catnames);
  kiv_pushstring(L, setlocale(cat[op], l)); /* nil when refused */
  return 1;
}

static int os_exit(kiv_Thread *L) {
  int status;
  if (kiv_isboolean(L, 1))
    status = kiv_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
  else
    status = (int)kivL_optinteger(L, 1, EXIT_SUCCESS);
  if (kiv_toboolean(L, 2)) kiv_close(L); /* closes variables, runs finalizers */
  exit(status);
}

static const kivL_FuncEntry syslib[] = {
    {"clock", os_clock},         {"date", os_date},     {"difftime", os_difftime},
    {"execute", os_execute},     {"exit", os_exit},     {"getenv", os_getenv},
    {"remove", os_remove},       {"rename", os_rename}, {"setlocale", os_setlocale},
    {"time", os_time},           {"tmpname", os_tmpname}, {nullptr, nullptr}};

extern "C" int kivopen_os(kiv_Thread *L) {
  kivL_newlib(L, syslib);
  return 1;
}
