/* Loading chunks from strings, buffers and files: modes, chunk names, a
** byte-order mark and a '#' first line, standard input, files that cannot
** be opened or read. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <unistd.h>

#include "capi_util.h"

static char tmpname[64];

static void writefile(const char *content, size_t len) {
  strcpy(tmpname, "/tmp/kivcapiXXXXXX");
  int fd = mkstemp(tmpname);
  CHECK(fd >= 0);
  FILE *f = fdopen(fd, "wb");
  fwrite(content, 1, len, f);
  fclose(f);
}

static void test_loading(kiv_Thread *L) {
  kiv_register(L, "where", f_where);
  /* strings: the text is the chunk name */
  CHECK_INT(kivL_loadstring(L, "return 1 + 1"), KIV_STATUS_OK);
  CHECK(kiv_isfunction(L, -1));
  /* the first upvalue of a loaded chunk is the global table */
  CHECK_STR(kiv_getupvalue(L, -1, 1), "_ENV");
  kiv_pushglobaltable(L);
  CHECK(kiv_rawequal(L, -1, -2));
  kiv_settop(L, 0);
  CHECK_INT(kivL_dostring(L, "return 6 * 7"), KIV_STATUS_OK);
  CHECK_INT(kiv_tointeger(L, -1), 42);
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadstring(L, "error here"), KIV_STATUS_ERRSYNTAX);
  CHECK_HAS(kiv_tostring(L, -1), "[string \"error here\"]:1:");
  kiv_settop(L, 0);

  /* buffers and modes */
  CHECK_INT(kivL_loadbufferx(L, "return 5", 8, "=buf", "t"), KIV_STATUS_OK);
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_tointeger(L, -1), 5);
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadbufferx(L, "return 5", 8, "=buf", "b"), KIV_STATUS_ERRSYNTAX);
  CHECK_STR(kiv_tostring(L, -1), "attempt to load a text chunk (mode is 'b')");
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadbufferx(L, "\x1bKiv", 4, "=bin", "t"), KIV_STATUS_ERRSYNTAX);
  CHECK_STR(kiv_tostring(L, -1), "attempt to load a binary chunk (mode is 't')");
  kiv_settop(L, 0);
  CHECK_INT(kivL_loadbufferx(L, "\x1bKiv", 4, "=bin", NULL), KIV_STATUS_ERRSYNTAX);
  kiv_settop(L, 0);
  /* a null chunk name becomes "?" */
  CHECK_INT(kivL_loadbufferx(L, "x =", 3, NULL, NULL), KIV_STATUS_ERRSYNTAX);
  CHECK_HAS(kiv_tostring(L, -1), "[string \"?\"]:1:");
  kiv_settop(L, 0);
  /* a buffer with embedded zeros in a string constant */
  CHECK_INT(kivL_loadbuffer(L, "return 'a\0b'", 12, "=z"), KIV_STATUS_OK);
  kiv_call(L, 0, 1);
  CHECK_INT(kiv_rawlen(L, -1), 3);
  kiv_settop(L, 0);

  /* files: a byte-order mark and a '#' line are skipped, lines stay right */
  static const struct {
    const char *content;
    size_t len;
    int line; /* line reported by where() */
  } files[] = {
      {"\xEF\xBB\xBF# comment line\nreturn where()", 0, 2},
      {"#!/usr/bin/kiv\n\nreturn where()", 0, 3},
      {"\xEF\xBB\xBFreturn where()", 0, 1},
      {"return where()", 0, 1},
      {"\n\n\nreturn where()\n", 0, 4},
  };
  for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
    writefile(files[i].content, strlen(files[i].content));
    CHECK_INT(kivL_loadfile(L, tmpname), KIV_STATUS_OK);
    CHECK_INT(kiv_gettop(L), 1); /* the chunk name was removed */
    if (kiv_pcall(L, 0, 1, 0) == KIV_STATUS_OK) {
      char want[128];
      snprintf(want, sizeof want, "%s:%d: ", tmpname, files[i].line);
      CHECK_STR(kiv_tostring(L, -1), want);
    } else {
      fprintf(stderr, "file case %zu: %s\n", i, kiv_tostring(L, -1));
      failures++;
    }
    kiv_settop(L, 0);
    remove(tmpname);
  }
  /* dofile */
  writefile("return 1, 2", 11);
  CHECK_INT(kivL_dofile(L, tmpname), KIV_STATUS_OK);
  CHECK_INT(kiv_gettop(L), 2);
  kiv_settop(L, 0);
  remove(tmpname);
  /* an empty file is an empty chunk */
  writefile("", 0);
  CHECK_INT(kivL_loadfile(L, tmpname), KIV_STATUS_OK);
  kiv_settop(L, 0);
  remove(tmpname);
  /* syntax errors carry the file name */
  writefile("#x\nlocal = 1", 11);
  CHECK_INT(kivL_loadfile(L, tmpname), KIV_STATUS_ERRSYNTAX);
  {
    char want[128];
    snprintf(want, sizeof want, "%s:2:", tmpname);
    CHECK_HAS(kiv_tostring(L, -1), want);
  }
  kiv_settop(L, 0);
  remove(tmpname);
  /* a binary chunk (after a '#' line) is detected and reopened in binary */
  writefile("#!kiv\n\x1bKiv\x54\x00", 12);
  CHECK_INT(kivL_loadfilex(L, tmpname, "t"), KIV_STATUS_ERRSYNTAX);
  CHECK_STR(kiv_tostring(L, -1), "attempt to load a binary chunk (mode is 't')");
  kiv_settop(L, 0);
  remove(tmpname);
  /* standard input: chunk name "=stdin", comment line skipped */
  writefile("\xEF\xBB\xBF#!kiv\nreturn where()", 23);
  if (freopen(tmpname, "r", stdin) != NULL) {
    CHECK_INT(kivL_loadfile(L, NULL), KIV_STATUS_OK);
    CHECK_INT(kiv_pcall(L, 0, 1, 0), KIV_STATUS_OK);
    CHECK_STR(kiv_tostring(L, -1), "stdin:2: ");
    kiv_settop(L, 0);
    /* a binary chunk on standard input is not reopened */
    writefile("\x1bKiv", 4);
    if (freopen(tmpname, "r", stdin) != NULL) {
      CHECK_INT(kivL_loadfilex(L, NULL, "t"), KIV_STATUS_ERRSYNTAX);
      CHECK_STR(kiv_tostring(L, -1), "attempt to load a binary chunk (mode is 't')");
      kiv_settop(L, 0);
    }
  }
  remove(tmpname);
  /* a file that cannot be opened */
  CHECK_INT(kivL_loadfile(L, "/nonexistent/dir/x.kiv"), KIV_STATUS_ERRFILE);
  {
    char want[160];
    snprintf(want, sizeof want, "cannot open /nonexistent/dir/x.kiv: %s", strerror(ENOENT));
    CHECK_STR(kiv_tostring(L, -1), want);
  }
  CHECK_INT(kiv_gettop(L), 1);
  kiv_settop(L, 0);
  /* a directory opens but cannot be read */
  CHECK_INT(kivL_loadfile(L, "/tmp"), KIV_STATUS_ERRFILE);
  CHECK_HAS(kiv_tostring(L, -1), "cannot read /tmp");
  CHECK_INT(kiv_gettop(L), 1);
  kiv_settop(L, 0);
}

int main(void) { return runtest("loading", test_loading); }
