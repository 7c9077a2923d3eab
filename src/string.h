/*
** Strings: short strings (up to 40 bytes) are interned in the state's string
** table and compare by address; long strings are created fresh, compare by
** content and compute their hash only when a table needs it.
*/
#ifndef KIV_STRING_H
#define KIV_STRING_H

#include "gc.h"
#include "state.h"

constexpr int MINSTRTABSIZE = 128; /* initial number of string-table buckets */
#define MEMERRMSG "not enough memory"

/* A string from a literal (never a null pointer). */
#define kivS_newliteral(L, s) (kivS_newlstr(L, "" s, (sizeof(s) / sizeof(char)) - 1))

KIVI_FUNC unsigned int kivS_hash(const char *str, size_t l, unsigned int seed);
KIVI_FUNC unsigned int kivS_hashlongstr(StringObj *ts);
KIVI_FUNC int kivS_eqlngstr(StringObj *a, StringObj *b);
KIVI_FUNC void kivS_resize(kiv_Thread *L, int newsize);
KIVI_FUNC void kivS_clearcache(GlobalState *g);
KIVI_FUNC void kivS_init(kiv_Thread *L);
KIVI_FUNC void kivS_remove(kiv_Thread *L, StringObj *ts);
KIVI_FUNC UserdataObj *kivS_newudata(kiv_Thread *L, size_t s, int nuvalue);
KIVI_FUNC StringObj *kivS_newlstr(kiv_Thread *L, const char *str, size_t l);
KIVI_FUNC StringObj *kivS_new(kiv_Thread *L, const char *str);
KIVI_FUNC StringObj *kivS_createlngstrobj(kiv_Thread *L, size_t l);

/* Equality of short strings is identity. */
KIV_INLINE bool eqshrstr(const StringObj *a, const StringObj *b) { return a == b; }
/* Equality of any two strings. */
inline bool eqstr(StringObj *a, StringObj *b) {
  return a == b || (a->tag == TAG_LONG_STR && b->tag == TAG_LONG_STR && kivS_eqlngstr(a, b));
}

#endif
