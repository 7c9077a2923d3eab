/* String buffers of the auxiliary library: the in-place store and its
** growth, values and strings added, prepared areas, kivL_gsub, and the
** boxed block freed at once when a function raises. */
#include "capi_util.h"

static int f_buffers(kiv_Thread *L) {
  kivL_StrBuf b;
  int top = kiv_gettop(L);
  kivL_buffinit(L, &b);
  CHECK_INT(kiv_gettop(L), top + 1);
  for (int i = 0; i < 1024; i++) kivL_appendbyte(&b, 'a' + i % 26);
  CHECK(kivL_buffaddr(&b) == b.init.inlineStore);
  CHECK_INT(b.capacity, 1024);
  kivL_appendbyte(&b, '!');
  CHECK(kivL_buffaddr(&b) != b.init.inlineStore);
  CHECK_INT(b.capacity, 1536);
  CHECK_INT(kivL_bufflen(&b), 1025);
  CHECK_INT(kiv_gettop(L), top + 1);
  kiv_pushinteger(L, 42);
  kivL_addvalue(&b);
  kiv_newtable(L);
  kivL_addvalue(&b); /* neither string nor number: nothing */
  kivL_addstring(&b, "xyz");
  kivL_unwrite(&b, 1);
  kivL_pushresult(&b);
  CHECK_INT(kiv_gettop(L), top + 1);
  size_t len;
  const char *s = kiv_tolstring(L, -1, &len);
  CHECK_INT(len, 1025 + 2 + 2);
  CHECK(s[0] == 'a' && s[1023] == 'a' + 1023 % 26 && s[1024] == '!');
  CHECK(memcmp(s + 1025, "42xy", 4) == 0);
  kiv_pop(L, 1);

  /* one big addition gets exactly what it needs */
  kivL_buffinit(L, &b);
  kivL_addstring(&b, "ab");
  char big[5000];
  memset(big, 'z', sizeof big);
  kivL_addlstring(&b, big, sizeof big);
  CHECK_INT(b.capacity, 5002);
  kivL_pushresult(&b);
  CHECK_INT(kiv_rawlen(L, -1), 5002);
  kiv_pop(L, 1);

  /* prepared areas */
  char *p = kivL_buffinitsize(L, &b, 3000);
  memset(p, 'q', 3000);
  kivL_pushresultsize(&b, 3000);
  CHECK_INT(kiv_rawlen(L, -1), 3000);
  kiv_pop(L, 1);
  kivL_buffinit(L, &b);
  p = kivL_prepbuffsize(&b, 10);
  memcpy(p, "hello", 5);
  kivL_commit(&b, 5);
  kivL_pushresult(&b);
  CHECK_STR(kiv_tostring(L, -1), "hello");
  kiv_pop(L, 1);

  /* gsub */
  static const char *const gs[][4] = {
      {"a.b.c", ".", "/", "a/b/c"},
      {"a...b", "..", "X", "aX.b"},
      {"none", "zz", "y", "none"},
      {"xx", "x", "", ""},
      {"", "x", "y", ""},
      {"aaa", "a", "bb", "bbbbbb"},
      {"abc", "", "x", "abc"}, /* an empty pattern changes nothing */
  };
  for (size_t i = 0; i < sizeof(gs) / sizeof(gs[0]); i++) {
    CHECK_STR(kivL_gsub(L, gs[i][0], gs[i][1], gs[i][2]), gs[i][3]);
    kiv_pop(L, 1);
  }
  CHECK_INT(kiv_gettop(L), top);
  return 0;
}

/* Grows a boxed buffer, then raises: the block must be freed at once. */
static int f_bufferror(kiv_Thread *L) {
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  kivL_prepbuffsize(&b, 200000);
  return kivL_error(L, "fail with a live buffer");
}

static void test_buffers(kiv_Thread *L, struct TestAlloc *a) {
  kiv_pushcfunction(L, f_buffers);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_OK);
  kiv_gc(L, KIV_GC_COLLECT);
  size_t before = a->live;
  kiv_gc(L, KIV_GC_STOP); /* only the to-be-closed box may free the block */
  kiv_pushcfunction(L, f_bufferror);
  CHECK_INT(kiv_pcall(L, 0, 0, 0), KIV_STATUS_ERRRUN);
  CHECK(a->live < before + 100000);
  kiv_gc(L, KIV_GC_RESTART);
  kiv_settop(L, 0);
  /* the box metatable lives in the registry */
  CHECK_INT(kivL_getmetatable(L, "_UBOX*"), KIV_TYPE_TABLE);
  CHECK_INT(kiv_getfield(L, -1, "__gc"), KIV_TYPE_FUNCTION);
  CHECK_INT(kiv_getfield(L, -2, "__close"), KIV_TYPE_FUNCTION);
  kiv_settop(L, 0);
}

int main(void) {
  struct TestAlloc a = {0};
  kiv_Thread *L = teststate(&a);
  if (L == NULL) return report("buffers");
  test_buffers(L, &a);
  closestate(L, &a);
  return report("buffers");
}
