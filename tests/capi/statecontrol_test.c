/* Collector control through kiv_gc (counts, stop and restart, steps,
** parameters, modes) and the allocator and panic hooks. */
#include "capi_util.h"

static int dummypanic(kiv_Thread *L) {
  (void)L;
  return 0;
}

static void test_state_control(kiv_Thread *L) {
  CHECK(kiv_gc(L, KIV_GC_COUNT) > 0);
  int kb = kiv_gc(L, KIV_GC_COUNT), b = kiv_gc(L, KIV_GC_COUNT_BYTES);
  CHECK(b >= 0 && b < 1024);
  CHECK(kb < 10000);
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 1);
  CHECK_INT(kiv_gc(L, KIV_GC_STOP), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_RESTART), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 1);
  CHECK_INT(kiv_gc(L, KIV_GC_COLLECT), 0);
  CHECK_INT(kiv_gc(L, 8), -1);
  CHECK_INT(kiv_gc(L, 99), -1);
  /* a full cycle of explicit steps ends with 1 */
  int done = 0;
  for (int i = 0; i < 100000 && !done; i++) done = kiv_gc(L, KIV_GC_STEP, 0);
  CHECK_INT(done, 1);
  CHECK_INT(kiv_gc(L, KIV_GC_STEP, 100000), 1); /* a large step finishes a cycle */
  kiv_gc(L, KIV_GC_STOP);
  kiv_gc(L, KIV_GC_STEP, 0); /* a step runs even while stopped */
  CHECK_INT(kiv_gc(L, KIV_GC_IS_RUNNING), 0);
  kiv_gc(L, KIV_GC_RESTART);
}

static void test_gc_params(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = kiv_newstate(testalloc, &a);
  CHECK(L != NULL);
  if (L == NULL) return;
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 200), 200);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 1000), 200);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 200), 1000);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_STEPMUL, 400), 100);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_STEPMUL, 100), 400);
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 1030), 200); /* wraps in 8 bits */
  CHECK_INT(kiv_gc(L, KIV_GC_SET_PAUSE, 200), (1030 / 4 % 256) * 4);
  CHECK_INT(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_INC);
  CHECK_INT(kiv_gc(L, KIV_GC_GEN, 0, 0), KIV_GC_GEN);
  CHECK_INT(kiv_gc(L, KIV_GC_COLLECT), 0);
  CHECK_INT(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_GEN);
  CHECK_INT(kiv_gc(L, KIV_GC_INC, 0, 0, 0), KIV_GC_INC);
  /* counts right after creation include the main block */
  CHECK(kiv_gc(L, KIV_GC_COUNT) * 1024 + kiv_gc(L, KIV_GC_COUNT_BYTES) == (int)a.live);

  /* allocator and panic hooks */
  void *ud = NULL;
  CHECK(kiv_getallocf(L, &ud) == testalloc);
  CHECK(ud == &a);
  kiv_setallocf(L, testalloc, &a);
  CHECK(kiv_atpanic(L, dummypanic) == NULL);
  CHECK(kiv_atpanic(L, NULL) == dummypanic);
  CHECK_INT(kiv_status(L), KIV_STATUS_OK);
  kiv_close(L);
  CHECK_INT(a.live, 0);
}

int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  if (L == NULL) return report("statecontrol");
  test_state_control(L);
  closestate(L, &a);
  test_gc_params();
  return report("statecontrol");
}
