/* Running a test case in a child process: its standard error goes to a
** file, so the parent can read what it wrote and how it ended. */
#ifndef CAPI_CHILD_H
#define CAPI_CHILD_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_util.h"

/* Runs fn in a child with stderr redirected; returns the wait status and
** leaves what the child wrote in out. */
static int inchild(void (*fn)(void), char *out, size_t outsz) {
  char path[64];
  strcpy(path, "/tmp/kivcapichildXXXXXX");
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  close(fd);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(path, "w", stderr) == NULL) _exit(99);
    fn();
    fflush(stderr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  FILE *f = fopen(path, "rb");
  size_t n = 0;
  if (f != NULL) {
    n = fread(out, 1, outsz - 1, f);
    fclose(f);
  }
  out[n] = '\0';
  remove(path);
  return status;
}

#endif
