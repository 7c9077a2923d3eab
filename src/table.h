/*
** Tables: an array part for the keys 1..n and a hash part of nodes chained
** inside the node vector (a colliding key not in its main position is moved
** away).  Raw access only: metamethods live in the tm and vm modules.
*/
#ifndef KIV_TABLE_H
#define KIV_TABLE_H

#include "object.h"

KIV_INLINE HashNode *gnode(const TableObj *t, int i) { return &t->node[i]; }

/* Clears the absent-metamethod cache bits of a table (flags bits 0-5). */
constexpr kiv_byte maskflags = (kiv_byte)~(~0u << (5 + 1)); /* 0x3F */
KIV_INLINE void invalidateTMcache(TableObj *t) { t->flags &= (kiv_byte)~maskflags; }

/* 'const' stores: true when the value at slot is not the absent key. */
KIV_INLINE bool isdummy(const TableObj *t) { return t->lastFree == nullptr; }
KIV_INLINE unsigned int allocsizenode(const TableObj *t) { return isdummy(t) ? 0u : (unsigned int)sizenode(t); }

/* Returns the node of a value pointer returned by a lookup. */
KIV_INLINE HashNode *nodefromval(TaggedValue *v) { return (HashNode *)v; }

KIVI_FUNC const TaggedValue *kivH_getint(TableObj *t, kiv_Integer key);
KIVI_FUNC void kivH_setint(kiv_Thread *L, TableObj *t, kiv_Integer key, TaggedValue *value);
KIVI_FUNC const TaggedValue *kivH_getshortstr(TableObj *t, StringObj *key);
KIVI_FUNC const TaggedValue *kivH_getstr(TableObj *t, StringObj *key);
KIVI_FUNC const TaggedValue *kivH_get(TableObj *t, const TaggedValue *key);
/* Inserts a key known to be absent; raises for nil and NaN keys. */
KIVI_FUNC void kivH_newkey(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *value);
KIVI_FUNC void kivH_set(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *value);
/* Stores value into slot (from a lookup), inserting the key when the slot
** is the absent key. */
KIVI_FUNC void kivH_finishset(kiv_Thread *L, TableObj *t, const TaggedValue *key,
                              const TaggedValue *slot, TaggedValue *value);
KIVI_FUNC TableObj *kivH_new(kiv_Thread *L);
KIVI_FUNC void kivH_resize(kiv_Thread *L, TableObj *t, unsigned int nasize, unsigned int nhsize);
KIVI_FUNC void kivH_resizearray(kiv_Thread *L, TableObj *t, unsigned int nasize);
KIVI_FUNC void kivH_free(kiv_Thread *L, TableObj *t);
/* Next key after the key at slot key (value written at key + 1); 0 at end. */
KIVI_FUNC int kivH_next(kiv_Thread *L, TableObj *t, StkId key);
KIVI_FUNC kiv_Unsigned kivH_getn(TableObj *t);
KIVI_FUNC unsigned int kivH_realasize(const TableObj *t);

/* The shared absent-key value returned by failed lookups. */
KIVI_DDEC(const TaggedValue kivH_absentkey);
#define absentkey (&kivH_absentkey)

#endif
