/*
** I/O library: C streams wrapped in file-handle userdata (metatable
** "FILE*") with methods, plus a default input and a default output file
** kept in the registry.  Misuse raises errors; failures of the system are
** returned as fail, a message and the error number (kivL_fileresult).
**
** Line reading fills a string buffer in passes of KIVL_BUFFERSIZE bytes,
** so reading a huge file line by line keeps only the current line; the
** other readers grow their buffer geometrically.  Commands (io.popen) run
** only in a build with KIV_POSIX; otherwise io.popen checks its arguments
** and reports that it is not supported.
*/
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

/*
** Character reading without a lock per character.  POSIX streams lock on
** every getc; the readers below take the lock once per pass and read with
** getc_unlocked, calling nothing that could raise while they hold it.
*/
#if defined(__unix__) || defined(__APPLE__)
#define l_getc(f) getc_unlocked(f)
#define l_lockfile(f) flockfile(f)
#define l_unlockfile(f) funlockfile(f)
#else
#define l_getc(f) getc(f)
#define l_lockfile(f) ((void)0)
#define l_unlockfile(f) ((void)0)
#endif

/* Registry keys of the default files; the message names them without the
** prefix ("default input file is closed"). */
#define IO_PREFIX "_IO_"
#define IOPREF_LEN (sizeof(IO_PREFIX) / sizeof(char) - 1)
#define IO_INPUT (IO_PREFIX "input")
#define IO_OUTPUT (IO_PREFIX "output")

/* A lines iterator keeps its formats as upvalues next to the handle, the
** count and the close flag; C closures have at most 255 upvalues. */
constexpr int LINES_MAX_FORMATS = 250;

/* Longest numeral read("n") accepts; longer ones fail. */
constexpr int NUMREAD_MAX = 200;

/* ---------------------------------------------------------------------- */
/* Handles.                                                               */

static inline bool isclosed(const kivL_FileHandle *p) { return p->closeFn == nullptr; }

static kivL_FileHandle *tolstream(kiv_Thread *L) {
  return (kivL_FileHandle *)kivL_checkudata(L, 1, KIV_FILEHANDLE);
}

/* The open handle at argument 1. */
static FILE *tofile(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  if (isclosed(p)) kivL_error(L, "attempt to use a closed file");
  return p->stream;
}

/* A new handle, closed (no close function) until its stream is set. */
static kivL_FileHandle *newprefile(kiv_Thread *L) {
  kivL_FileHandle *p = (kivL_FileHandle *)kiv_newuserdatauv(L, sizeof(kivL_FileHandle), 0);
  p->stream = nullptr;
  p->closeFn = nullptr;
  kivL_setmetatable(L, KIV_FILEHANDLE);
  return p;
}

/* Takes the close function (the handle is closed from now on) and calls
** it; its results are the results of closing. */
static int aux_close(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  kiv_CFunc cf = p->closeFn;
  p->closeFn = nullptr;
  return cf(L);
}

static int io_fclose(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  errno = 0;
  return kivL_fileresult(L, fclose(p->stream) == 0, nullptr);
}

/* Standard streams stay open: the handle gets its close function back. */
static int io_noclose(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  p->closeFn = &io_noclose;
  kivL_pushfail(L);
  kiv_pushliteral(L, "cannot close standard file");
  return 2;
}

/* A handle for a file opened here; its stream is set by the caller. */
static kivL_FileHandle *newfile(kiv_Thread *L) {
  kivL_FileHandle *p = newprefile(L);
  p->closeFn = &io_fclose;
  return p;
}

/* Opens fname for io.lines, io.input and io.output, which raise on
** failure; leaves the new handle at the top. */
static void opencheckfile(kiv_Thread *L, const char *fname, const char *mode) {
  kivL_FileHandle *p = newfile(L);
  errno = 0;
  p->stream = fopen(fname, mode);
  if (p->stream == nullptr)
    kivL_error(L, "cannot open file '%s' (%s)", fname, strerror(errno));
}

/* 'r', 'w' or 'a', an optional '+', then any number of 'b'. */
static bool l_checkmode(const char *mode) {
  if (*mode == '\0' || strchr("rwa", *mode) == nullptr) return false;
  mode++;
  if (*mode == '+') mode++;
  return strspn(mode, "b") == strlen(mode);
}

static int f_gc(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  if (!isclosed(p) && p->stream != nullptr) aux_close(L); /* ignore its results */
  return 0;
}

static int f_tostring(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  if (isclosed(p))
    kiv_pushliteral(L, "file (closed)");
  else
    kiv_pushfstring(L, "file (%p)", (void *)p->stream);
  return 1;
}

/* ---------------------------------------------------------------------- */
/* Commands.                                                              */

#ifdef KIV_POSIX
/* Closing a command's stream waits for it; the result is what os.execute
** gives for the same exit status. */
static int io_pclose(kiv_Thread *L) {
  kivL_FileHandle *p = tolstream(L);
  errno = 0;
  return kivL_execresult(L, pclose(p->stream));
}
#endif

static int io_popen(kiv_Thread *L) {
  const char *command = kivL_checkstring(L, 1);
  const char *mode = kivL_optstring(L, 2, "r");
  kivL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
#ifdef KIV_POSIX
  kivL_FileHandle *p = newprefile(L);
  fflush(nullptr); /* what was written before comes before the command's output */
  errno = 0;
  p->stream = popen(command, mode);
  p->closeFn = &io_pclose;
  return (p->stream == nullptr) ? kivL_fileresult(L, 0, command) : 1;
#else
  (void)command;
  return kivL_error(L, "'popen' not supported");
#endif
}

/* ---------------------------------------------------------------------- */
/* Library functions on files and defaults.                               */

static int f_close(kiv_Thread *L) {
  tofile(L); /* must be open */
  return aux_close(L);
}

static int io_close(kiv_Thread *L) {
  if (kiv_isnone(L, 1)) kiv_getfield(L, KIV_REGISTRY_INDEX, IO_OUTPUT);
  return f_close(L);
}

static int io_open(kiv_Thread *L) {
  const char *filename = kivL_checkstring(L, 1);
  const char *mode = kivL_optstring(L, 2, "r");
  kivL_FileHandle *p = newfile(L);
  kivL_argcheck(L, l_checkmode(mode), 2, "invalid mode");
  errno = 0;
  p->stream = fopen(filename, mode);
  return (p->stream == nullptr) ? kivL_fileresult(L, 0, filename) : 1;
}

static int io_tmpfile(kiv_Thread *L) {
  kivL_FileHandle *p = newfile(L);
  errno = 0;
  p->stream = tmpfile();
  return (p->stream == nullptr) ? kivL_fileresult(L, 0, nullptr) : 1;
}

static int io_type(kiv_Thread *L) {
  kivL_checkany(L, 1);
  kivL_FileHandle *p = (kivL_FileHandle *)kivL_testudata(L, 1, KIV_FILEHANDLE);
  if (p == nullptr)
    kivL_pushfail(L);
  else if (isclosed(p))
    kiv_pushliteral(L, "closed file");
  else
    kiv_pushliteral(L, "file");
  return 1;
}

/* The default file under findex, which must be open; pushes its handle. */
static FILE *getiofile(kiv_Thread *L, const char *findex) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, findex);
  kivL_FileHandle *p = (kivL_FileHandle *)kiv_touserdata(L, -1);
  if (isclosed(p)) kivL_error(L, "default %s file is closed", findex + IOPREF_LEN);
  return p->stream;
}

/* io.input / io.output: a name opens a file, a handle is taken as it is;
** returns the (new) default. */
static int g_iofile(kiv_Thread *L, const char *f, const char *mode) {
  if (!kiv_isnoneornil(L, 1)) {
    const char *filename = kiv_tostring(L, 1);
    if (filename) {
      opencheckfile(L, filename, mode);
    } else {
      tofile(L); /* an open handle */
      kiv_pushvalue(L, 1);
    }
    kiv_setfield(L, KIV_REGISTRY_INDEX, f);
  }
  kiv_getfield(L, KIV_REGISTRY_INDEX, f);
  return 1;
}

static int io_input(kiv_Thread *L) { return g_iofile(L, IO_INPUT, "r"); }

static int io_output(kiv_Thread *L) { return g_iofile(L, IO_OUTPUT, "w"); }

static int f_flush(kiv_Thread *L) {
  FILE *f = tofile(L);
  errno = 0;
  return kivL_fileresult(L, fflush(f) == 0, nullptr);
}

static int io_flush(kiv_Thread *L) {
  FILE *f = getiofile(L, IO_OUTPUT);
  errno = 0;
  return kivL_fileresult(L, fflush(f) == 0, nullptr);
}

static int f_seek(kiv_Thread *L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char *const modenames[] = {"set", "cur", "end", nullptr};
  FILE *f = tofile(L);
  int op = kivL_checkoption(L, 2, "cur", modenames);
  kiv_Integer p3 = kivL_optinteger(L, 3, 0);
  long offset = (long)p3;
  kivL_argcheck(L, (kiv_Integer)offset == p3, 3, "not an integer in proper range");
  errno = 0;
  if (fseek(f, offset, mode[op]) != 0) return kivL_fileresult(L, 0, nullptr);
  kiv_pushinteger(L, (kiv_Integer)ftell(f));
  return 1;
}

static int f_setvbuf(kiv_Thread *L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char *const modenames[] = {"no", "full", "line", nullptr};
  FILE *f = tofile(L);
  int op = kivL_checkoption(L, 2, nullptr, modenames);
  kiv_Integer sz = kivL_optinteger(L, 3, KIVL_BUFFERSIZE);
  errno = 0;
  int res = setvbuf(f, nullptr, mode[op], (size_t)sz);
  return kivL_fileresult(L, res == 0, nullptr);
}

/* ---------------------------------------------------------------------- */
/* Reading.                                                               */

/*
** read("n"): the longest prefix that looks like a numeral (at most
** NUMREAD_MAX characters), converted by kiv_stringtonumber.  Exactly the
** accepted characters are consumed: the first one that does not fit is
** pushed back.
*/
namespace {
struct NumberReader {
  FILE *f;
  int c;                      /* look-ahead character */
  int n;                      /* characters accepted */
  char buff[NUMREAD_MAX + 1]; /* + terminating zero */
};
}  // namespace

/* Accepts the look-ahead and reads the next one; a full buffer is emptied
** (the numeral is too long and must fail) and stops the scan. */
static bool nextc(NumberReader *rn) {
  if (rn->n >= NUMREAD_MAX) {
    rn->buff[0] = '\0';
    return false;
  }
  rn->buff[rn->n++] = (char)rn->c;
  rn->c = l_getc(rn->f);
  return true;
}

/* Accepts the look-ahead when it is one of the two characters of set. */
static bool test2(NumberReader *rn, const char *set) {
  if (rn->c == set[0] || rn->c == set[1]) return nextc(rn);
  return false;
}

/* Accepts a run of (hexadecimal) digits; returns how many. */
static int readdigits(NumberReader *rn, bool hex) {
  int count = 0;
  while ((hex ? isxdigit(rn->c) : isdigit(rn->c)) && nextc(rn)) count++;
  return count;
}

static int read_number(kiv_Thread *L, FILE *f) {
  NumberReader rn;
  int count = 0;
  bool hex = false;
  char decp[2];
  rn.f = f;
  rn.n = 0;
  decp[1] = '.';
  l_lockfile(rn.f);
  do {
    rn.c = l_getc(rn.f);
  } while (isspace(rn.c));
  test2(&rn, "-+");
  if (test2(&rn, "00")) {
    if (test2(&rn, "xX"))
      hex = true;
    else
      count = 1; /* the '0' is a digit */
  }
  count += readdigits(&rn, hex);
  /* the locale's decimal point, or '.'; no locale has a blank one, so
  ** the usual blank after a numeral needs no look at the locale */
  decp[0] = (rn.c == '.' || isspace(rn.c) || rn.c == EOF) ? '.' : localeconv()->decimal_point[0];
  if (test2(&rn, decp)) count += readdigits(&rn, hex);
  if (count > 0 && test2(&rn, hex ? "pP" : "eE")) {
    test2(&rn, "-+");
    readdigits(&rn, false); /* the exponent is decimal */
  }
  ungetc(rn.c, rn.f);
  l_unlockfile(rn.f);
  rn.buff[rn.n] = '\0';
  if (kiv_stringtonumber(L, rn.buff) != 0) return 1;
  kivL_pushfail(L); /* not a numeral */
  return 0;
}

/* read(0): "" unless at end of file. */
static int test_eof(kiv_Thread *L, FILE *f) {
  int c = getc(f);
  ungetc(c, f);
  kiv_pushliteral(L, "");
  return c != EOF;
}

/* A line, with its '\n' unless chop; passes of KIVL_BUFFERSIZE bytes. */
static int read_line(kiv_Thread *L, FILE *f, bool chop) {
  kivL_StrBuf b;
  int c = '\0';
  kivL_buffinit(L, &b);
  do {
    char *buff = kivL_prepbuffer(&b); /* may raise: the file is not locked */
    int i = 0;
    l_lockfile(f);
    while (i < KIVL_BUFFERSIZE && (c = l_getc(f)) != EOF && c != '\n') buff[i++] = (char)c;
    l_unlockfile(f);
    kivL_commit(&b, i);
  } while (c != EOF && c != '\n');
  if (!chop && c == '\n') kivL_appendbyte(&b, c);
  size_t len = kivL_bufflen(&b);
  kivL_pushresult(&b);
  return c == '\n' || len > 0;
}

/*
** Reads up to n bytes (the rest of the file when n is SIZE_MAX).  Each
** fread fills the free part of the buffer, which grows by half each time,
** so a large count costs memory only for the bytes actually there.
*/
static size_t read_upto(kiv_Thread *L, FILE *f, size_t n) {
  kivL_StrBuf b;
  size_t room, nr;
  kivL_buffinit(L, &b);
  do {
    size_t left = n - kivL_bufflen(&b);
    kivL_prepbuffsize(&b, left < KIVL_BUFFERSIZE ? left : KIVL_BUFFERSIZE);
    room = b.capacity - b.length;
    if (room > left) room = left;
    nr = fread(b.data + b.length, 1, room, f);
    kivL_commit(&b, nr);
  } while (nr == room && kivL_bufflen(&b) < n);
  size_t len = kivL_bufflen(&b);
  kivL_pushresult(&b);
  return len;
}

/* Reads with the formats at stack positions first.. (the top may hold one
** more value below them: the handle of io.read); returns the results. */
static int g_read(kiv_Thread *L, FILE *f, int first) {
  int nargs = kiv_gettop(L) - 1;
  int n;
  bool success;
  clearerr(f);
  errno = 0;
  if (nargs == 0) { /* no formats: a line */
    success = read_line(L, f, true);
    n = first + 1; /* one result */
  } else {
    kivL_checkstack(L, nargs + KIV_MINSTACK, "too many arguments");
    success = true;
    for (n = first; nargs-- && success; n++) {
      if (kiv_type(L, n) == KIV_TYPE_NUMBER) {
        size_t l = (size_t)kivL_checkinteger(L, n);
        success = (l == 0) ? test_eof(L, f) : read_upto(L, f, l) > 0;
      } else {
        const char *p = kivL_checkstring(L, n);
        if (*p == '*') p++; /* an old-style leading '*' */
        switch (*p) {
          case 'n': success = read_number(L, f); break;
          case 'l': success = read_line(L, f, true); break;
          case 'L': success = read_line(L, f, false); break;
          case 'a':
            read_upto(L, f, SIZE_MAX); /* everything there is */
            success = true;            /* always succeeds */
            break;
          default: return kivL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  if (ferror(f)) return kivL_fileresult(L, 0, nullptr);
  if (!success) {
    kiv_pop(L, 1);
    kivL_pushfail(L);
  }
  return n - first;
}

static int io_read(kiv_Thread *L) { return g_read(L, getiofile(L, IO_INPUT), 1); }

static int f_read(kiv_Thread *L) { return g_read(L, tofile(L), 2); }

/* The lines iterator: upvalues are the handle, the count of formats, the
** close-at-end flag and the formats. */
static int io_readline(kiv_Thread *L) {
  kivL_FileHandle *p = (kivL_FileHandle *)kiv_touserdata(L, kiv_upvalueindex(1));
  int n = (int)kiv_tointeger(L, kiv_upvalueindex(2));
  if (isclosed(p)) return kivL_error(L, "file is already closed");
  kiv_settop(L, 1);
  kivL_checkstack(L, n, "too many arguments");
  for (int i = 1; i <= n; i++) kiv_pushvalue(L, kiv_upvalueindex(3 + i));
  n = g_read(L, p->stream, 2);
  if (kiv_toboolean(L, -n)) return n; /* read something */
  if (n > 1) /* an error: fail, message, number */
    return kivL_error(L, "%s", kiv_tostring(L, -n + 1));
  if (kiv_toboolean(L, kiv_upvalueindex(3))) { /* close the file at the end */
    kiv_settop(L, 0);
    kiv_pushvalue(L, kiv_upvalueindex(1));
    aux_close(L);
  }
  return 0;
}

/* Pushes a lines iterator over the handle at 1 with the formats above it. */
static void aux_lines(kiv_Thread *L, bool toclose) {
  int n = kiv_gettop(L) - 1;
  kivL_argcheck(L, n <= LINES_MAX_FORMATS, LINES_MAX_FORMATS + 2, "too many arguments");
  kiv_pushvalue(L, 1);
  kiv_pushinteger(L, n);
  kiv_pushboolean(L, toclose);
  kiv_rotate(L, 2, 3); /* handle, count and flag below the formats */
  kiv_pushcclosure(L, io_readline, 3 + n);
}

static int f_lines(kiv_Thread *L) {
  tofile(L);
  aux_lines(L, false);
  return 1;
}

/* With a file name: the iterator, two nils and the handle, so that a
** generic for closes the file when the loop is left early. */
static int io_lines(kiv_Thread *L) {
  bool toclose;
  if (kiv_isnone(L, 1)) kiv_pushnil(L);
  if (kiv_isnil(L, 1)) { /* the default input */
    kiv_getfield(L, KIV_REGISTRY_INDEX, IO_INPUT);
    kiv_replace(L, 1);
    tofile(L);
    toclose = false;
  } else {
    const char *filename = kivL_checkstring(L, 1);
    opencheckfile(L, filename, "r");
    kiv_replace(L, 1);
    toclose = true;
  }
  aux_lines(L, toclose);
  if (!toclose) return 1;
  kiv_pushnil(L);
  kiv_pushnil(L);
  kiv_pushvalue(L, 1);
  return 4;
}

/* ---------------------------------------------------------------------- */
/* Writing.                                                               */

/*
** Writing goes through a small local block: the pieces of one call (most
** are short: numbers, separators, a line's text) reach the stream in one
** fwrite instead of one stdio call each.  Longer strings are written
** directly.  What reaches the file, and when a failure is reported, is as
** if every piece were written on its own: the block is written before any
** argument that may raise, and once a write has failed later strings are
** skipped while numbers are still written.
*/
namespace {
struct WriteBlock {
  FILE *f;
  size_t n;        /* bytes waiting in data */
  bool status;     /* no write has failed */
  char data[512];
};
}  // namespace

/* Longest text of a number: "%lld" needs 20 bytes, "%.14g" at most 23. */
constexpr size_t MAXNUMBERTEXT = 32;

static void flushblock(WriteBlock *w) {
  if (w->n > 0) {
    if (fwrite(w->data, sizeof(char), w->n, w->f) != w->n) w->status = false;
    w->n = 0;
  }
}

/* Decimal text of x as "%lld" writes it, ending at end; returns its start. */
static char *int2dec(char *end, kiv_Integer x) {
  kiv_Unsigned u = (x < 0) ? 0u - (kiv_Unsigned)x : (kiv_Unsigned)x;
  do {
    *--end = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (x < 0) *--end = '-';
  return end;
}

static void writenumber(kiv_Thread *L, WriteBlock *w, int arg) {
  if (sizeof(w->data) - w->n < MAXNUMBERTEXT) flushblock(w);
  char *out = w->data + w->n;
  if (kiv_isinteger(L, arg)) {
    char digits[MAXNUMBERTEXT];
    char *end = digits + sizeof(digits);
    char *start = int2dec(end, kiv_tointeger(L, arg));
    memcpy(out, start, (size_t)(end - start));
    w->n += (size_t)(end - start);
  } else {
    int len = snprintf(out, MAXNUMBERTEXT, KIV_NUMBER_FMT, (double)kiv_tonumber(L, arg));
    if (len > 0) w->n += (size_t)len;
  }
}

static void writestring(WriteBlock *w, const char *s, size_t l) {
  if (!w->status) return; /* a write has failed: strings are skipped */
  if (l > sizeof(w->data) - w->n) {
    flushblock(w);
    if (l > sizeof(w->data) / 2) { /* long: straight to the stream */
      if (w->status && fwrite(s, sizeof(char), l, w->f) != l) w->status = false;
      return;
    }
  }
  memcpy(w->data + w->n, s, l);
  w->n += l;
}

/* Writes the values from arg to the top, below which sits (or above which
** the caller pushed) the handle to return on success. */
static int g_write(kiv_Thread *L, FILE *f, int arg) {
  int nargs = kiv_gettop(L) - arg;
  WriteBlock w;
  w.f = f;
  w.n = 0;
  w.status = true;
  errno = 0;
  for (; nargs--; arg++) {
    int t = kiv_type(L, arg);
    if (t == KIV_TYPE_NUMBER) {
      writenumber(L, &w, arg);
    } else {
      size_t l;
      if (t != KIV_TYPE_STRING) flushblock(&w); /* kivL_checklstring may raise */
      const char *s = kivL_checklstring(L, arg, &l);
      writestring(&w, s, l);
    }
  }
  flushblock(&w);
  if (w.status) return 1; /* the handle */
  return kivL_fileresult(L, 0, nullptr);
}

static int io_write(kiv_Thread *L) { return g_write(L, getiofile(L, IO_OUTPUT), 1); }

static int f_write(kiv_Thread *L) {
  FILE *f = tofile(L);
  kiv_pushvalue(L, 1); /* the result */
  return g_write(L, f, 2);
}

/* ---------------------------------------------------------------------- */
/* Opening.                                                               */

static const kivL_FuncEntry iolib[] = {
    {"close", io_close}, {"flush", io_flush},     {"input", io_input}, {"lines", io_lines},
    {"open", io_open},   {"output", io_output},   {"popen", io_popen}, {"read", io_read},
    {"tmpfile", io_tmpfile}, {"type", io_type}, {"write", io_write}, {nullptr, nullptr}};

static const kivL_FuncEntry meth[] = {
    {"read", f_read},   {"write", f_write}, {"lines", f_lines},     {"flush", f_flush},
    {"seek", f_seek},   {"close", f_close}, {"setvbuf", f_setvbuf}, {nullptr, nullptr}};

static const kivL_FuncEntry metameth[] = {{"__index", nullptr}, /* the method table */
                                          {"__gc", f_gc},
                                          {"__close", f_gc},
                                          {"__tostring", f_tostring},
                                          {nullptr, nullptr}};

static void createmeta(kiv_Thread *L) {
  kivL_newmetatable(L, KIV_FILEHANDLE);
  kivL_setfuncs(L, metameth, 0);
  kivL_newlibtable(L, meth);
  kivL_setfuncs(L, meth, 0);
  kiv_setfield(L, -2, "__index");
  kiv_pop(L, 1);
}

/* A handle for a standard stream, stored in the library under fname and,
** with a key, in the registry as a default file. */
static void createstdfile(kiv_Thread *L, FILE *f, const char *k, const char *fname) {
  kivL_FileHandle *p = newprefile(L);
  p->stream = f;
  p->closeFn = &io_noclose;
  if (k != nullptr) {
    kiv_pushvalue(L, -1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, k);
  }
  kiv_setfield(L, -2, fname);
}

extern "C" int kivopen_io(kiv_Thread *L) {
  kivL_newlib(L, iolib);
  createmeta(L);
  createstdfile(L, stdin, IO_INPUT, "stdin");
  createstdfile(L, stdout, IO_OUTPUT, "stdout");
  createstdfile(L, stderr, nullptr, "stderr");
  return 1;
}
