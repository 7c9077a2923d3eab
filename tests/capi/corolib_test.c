/* The coroutine library with a failure a script cannot cause at a chosen
** place: an allocation that fails inside a wrapped coroutine.  The wrapper
** adds the position of its call to a string error, but not to the memory
** error, which reaches the caller as the bare "not enough memory" (the
** message an allocation failure always has). */
#include "capi_util.h"
#include "kivlibs.h"

static struct TestAlloc alloc;
static int failing; /* requests still to refuse */

/* The test allocator, refusing the next `failing` requests for more
** memory. */
static void *failalloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  size_t old = (ptr == NULL) ? 0 : osize;
  if (nsize > old && failing > 0) {
    failing--;
    return NULL;
  }
  return testalloc(ud, ptr, osize, nsize);
}

/* failnext(): the next request fails, and so does the one the collector
** makes again after its emergency collection; later ones succeed. */
static int failnext(kiv_Thread *L) {
  (void)L;
  failing = 2;
  return 0;
}

/* Each wrapped coroutine is called from a script function (not in a tail
** call), so that the wrapper has a position to add. */
static const char program[] =
    "local nomem = coroutine.wrap(function() failnext(); local t = {} return t end)\n"
    "local plain = coroutine.wrap(function() error('plain', 0) end)\n"
    "local ok1, e1 = pcall(function() local r = nomem() return r end)\n"
    "local ok2, e2 = pcall(function() local r = plain() return r end)\n"
    "return ok1, e1, ok2, e2\n";

int main(void) {
  kiv_Thread *L = kiv_newstate(failalloc, &alloc);
  CHECK(L != NULL);
  if (L == NULL) return report("corolib");
  kivL_openlibs(L);
  kiv_register(L, "failnext", failnext);
  CHECK_INT(run(L, program, 4), KIV_STATUS_OK);
  CHECK(!kiv_toboolean(L, 1));
  CHECK_STR(kiv_tostring(L, 2), "not enough memory");
  CHECK(!kiv_toboolean(L, 3));
  CHECK_STR(kiv_tostring(L, 4), "test:4: plain");
  kiv_settop(L, 0);
  closestate(L, &alloc);
  return report("corolib");
}
