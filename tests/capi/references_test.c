/* The registry and references: kivL_ref/kivL_unref in the registry and
** in a private table (freed references reused last freed first), the
** registry's fixed slots, light userdata keys. */
#include "capi_util.h"

static void test_references(kiv_Thread *L) {
  kiv_pushstring(L, "kept");
  int r = kivL_ref(L, KIV_REGISTRY_INDEX);
  CHECK(r > 0);
  CHECK_INT(kiv_gettop(L), 0);
  CHECK_INT(kiv_rawgeti(L, KIV_REGISTRY_INDEX, r), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "kept");
  kiv_pop(L, 1);
  kiv_pushnil(L);
  CHECK_INT(kivL_ref(L, KIV_REGISTRY_INDEX), KIV_REF_NIL);
  CHECK_INT(kiv_gettop(L), 0);
  kivL_unref(L, KIV_REGISTRY_INDEX, r);
  kiv_pushinteger(L, 5);
  CHECK_INT(kivL_ref(L, KIV_REGISTRY_INDEX), r); /* reused */
  kivL_unref(L, KIV_REGISTRY_INDEX, r);

  /* a private reference table */
  kiv_newtable(L);
  int refs[5];
  for (int i = 0; i < 5; i++) {
    kiv_pushinteger(L, 100 + i);
    refs[i] = kivL_ref(L, 1);
  }
  for (int i = 0; i < 5; i++)
    for (int j = i + 1; j < 5; j++) CHECK(refs[i] != refs[j]);
  kivL_unref(L, 1, refs[1]);
  kivL_unref(L, 1, refs[3]);
  kivL_unref(L, 1, KIV_REF_NIL); /* ignored */
  kivL_unref(L, 1, KIV_NOREF);   /* ignored */
  kiv_pushstring(L, "x");
  CHECK_INT(kivL_ref(L, 1), refs[3]); /* last freed, first reused */
  kiv_pushstring(L, "y");
  CHECK_INT(kivL_ref(L, 1), refs[1]);
  kiv_pushstring(L, "z");
  int fresh = kivL_ref(L, 1);
  for (int i = 0; i < 5; i++) CHECK(fresh != refs[i]);
  kiv_rawgeti(L, 1, refs[4]);
  CHECK_INT(kiv_tointeger(L, -1), 104);
  kiv_settop(L, 0);

  /* the registry's fixed slots */
  CHECK_INT(kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_MAIN_THREAD), KIV_TYPE_THREAD);
  CHECK(kiv_tothread(L, -1) == L);
  kiv_pushglobaltable(L);
  kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_GLOBALS);
  CHECK(kiv_rawequal(L, -1, -2));
  kiv_settop(L, 0);
  /* light userdata keys */
  static int key;
  kiv_pushstring(L, "by address");
  kiv_rawsetp(L, KIV_REGISTRY_INDEX, &key);
  CHECK_INT(kiv_rawgetp(L, KIV_REGISTRY_INDEX, &key), KIV_TYPE_STRING);
  CHECK_STR(kiv_tostring(L, -1), "by address");
  kiv_settop(L, 0);
}

int main(void) { return runtest("references", test_references); }
