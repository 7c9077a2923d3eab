/* Opening the standard libraries from a C host: every library is both a
** global and an entry of "_LOADED", the base library is "_G", opening
** twice changes nothing, and the stack is left as it was. */
#include "capi_util.h"
#include "kivlibs.h"

static const char *const names[] = {"_G", "package", "coroutine", "table", "io",
                                    "os", "string", "math", "utf8", "debug", NULL};

/* Records the address of every library table, checking that each one is
** the global of the same name. */
static void snapshot(kiv_Thread *L, const void **out) {
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  for (int i = 0; names[i] != NULL; i++) {
    kiv_getfield(L, -1, names[i]);
    out[i] = kiv_topointer(L, -1);
    CHECK(kiv_istable(L, -1));
    kiv_getglobal(L, names[i]);
    CHECK(kiv_rawequal(L, -1, -2));
    kiv_pop(L, 2);
  }
  kiv_pop(L, 1);
}

int main(void) {
  kiv_Thread *L = kivL_newstate();
  CHECK(L != NULL);
  if (L == NULL) return 1;
  kiv_pushinteger(L, 7); /* something the openers must not disturb */
  kivL_openlibs(L);
  CHECK(kiv_gettop(L) == 1);
  const void *first[11], *second[11];
  snapshot(L, first);
  for (int i = 0; names[i] != NULL; i++) CHECK(first[i] != NULL);
  kiv_pushglobaltable(L);
  CHECK(kiv_topointer(L, -1) == first[0]); /* "_G" in _LOADED is the global table */
  kiv_getfield(L, -1, "_VERSION");
  CHECK(kiv_isstring(L, -1) && strcmp(kiv_tostring(L, -1), "Kiv 5.4") == 0);
  kiv_pop(L, 2);
  kivL_openlibs(L); /* a second time: every opener already ran */
  CHECK(kiv_gettop(L) == 1);
  snapshot(L, second);
  for (int i = 0; names[i] != NULL; i++) CHECK(first[i] == second[i]);
  CHECK(kiv_tointeger(L, 1) == 7);
  kiv_close(L);
  return report("openlibs");
}
