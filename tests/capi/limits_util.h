/* Helpers of the resource-limit tests (limits_test.c, limits_lib_test.c). */
#ifndef LIMITS_UTIL_H
#define LIMITS_UTIL_H

#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep, alarm */
#include <time.h>
#include <unistd.h>

#include "capi_util.h"
#include "kivlibs.h"

/* Runs src (chunk "=test") expecting it to be stopped with msg. */
static void stopped(kiv_Thread *L, const char *src, const char *msg) {
  CHECK_INT(run(L, src, 0), KIV_STATUS_ERRRUN);
  const char *got = kiv_tostring(L, -1);
  CHECK_HAS(got, msg);
  if (got == NULL || strstr(got, msg) == NULL) fprintf(stderr, "  in: %s\n", src);
  kiv_pop(L, 1);
}

static double seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

#endif
