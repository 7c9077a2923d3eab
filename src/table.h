/*
** Tables: an array part for the keys 1..n and a hash part of nodes chained
** inside the node vector (a colliding key not in its main position is moved
** away).  Raw access only: metamethods live in the tm and vm modules.
**
** Lookups return a pointer to the value inside the array or the node (see
** below for the two families, one for reading and one for storing).  The
** two hottest lookups (integer keys in the array part, short strings) are
** inline here; everything else is in table.cpp.
*/
#ifndef KIV_TABLE_H
#define KIV_TABLE_H

#include "object.h"

/* flags bit 7: arrayLimit is only a hint; the real size of the array part
** is the smallest power of two not below it. */
constexpr kiv_byte BITRAS = 1 << 7;
KIV_INLINE bool isrealasize(const TableObj *t) { return !(t->flags & BITRAS); }
KIV_INLINE void setrealasize(TableObj *t) { t->flags &= (kiv_byte)~BITRAS; }
KIV_INLINE void setnorealasize(TableObj *t) { t->flags |= BITRAS; }

constexpr int twoto(int x) { return 1 << x; }
KIV_INLINE int sizenode(const TableObj *t) { return twoto(t->log2NodeSize); }
KIV_INLINE HashNode *gnode(const TableObj *t, int i) { return &t->node[i]; }

/* Clears the absent-metamethod cache bits of a table (flags bits 0-5). */
constexpr kiv_byte maskflags = (kiv_byte)~(~0u << (5 + 1)); /* 0x3F */
KIV_INLINE void invalidateTMcache(TableObj *t) { t->flags &= (kiv_byte)~maskflags; }

/* A table without a hash part points at the shared empty node and has no
** free-node position. */
KIV_INLINE bool isdummy(const TableObj *t) { return t->lastFree == nullptr; }
KIV_INLINE unsigned int allocsizenode(const TableObj *t) { return isdummy(t) ? 0u : (unsigned int)sizenode(t); }

/* Returns the node of a value pointer returned by a lookup. */
KIV_INLINE HashNode *nodefromval(TaggedValue *v) { return (HashNode *)v; }

/* Limits of the two parts: the array holds at most 2^31 elements (keys 1 to
** 2^31, so that every index fits the unsigned 32-bit arrayLimit and the size
** computations stay in 32 bits); the hash part at most 2^30 nodes (node
** offsets in chainNext are signed 32-bit numbers). */
constexpr int MAXABITS = 31;
constexpr unsigned int MAXASIZE = 1u << MAXABITS;
constexpr int MAXHBITS = 30;
constexpr unsigned int MAXHSIZE = 1u << MAXHBITS;

/* The shared absent-key value returned by failed lookups. */
KIVI_DDEC(const TaggedValue kivH_absentkey);
#define absentkey (&kivH_absentkey)

/*
** Lookups come in two families.  The get functions are for reading: they
** return the value of the key, or the shared constant absentkey when the
** table does not hold it, so that a caller tests isempty on the result
** either way.  The slot functions are for storing: they return the value of
** the key to overwrite, or null when the table does not hold it (the key
** must then be inserted).  A key whose value is empty counts as held by both.
** The two hottest kinds of key (integers in the array part, short strings)
** are looked up inline.
*/

KIV_INLINE const TaggedValue *orabsent(const TaggedValue *slot) {
  return slot != nullptr ? slot : absentkey;
}

/* Keys 1..arrayLimit live in the array part, key k at index k - 1: one
** comparison tells (0 and negative keys wrap around to huge indices). */
KIV_INLINE kiv_Unsigned arrayindex(kiv_Integer key) { return l_castS2U(key) - 1u; }
KIV_INLINE bool inarraypart(const TableObj *t, kiv_Integer key) {
  return arrayindex(key) < t->arrayLimit;
}
/* Integer keys beyond the array fast path (the hint moves up when the key
** lies in the real array beyond it; otherwise the hash part is searched). */
KIVI_FUNC TaggedValue *kivH_intslotslow(TableObj *t, kiv_Integer key);
KIVI_FUNC const TaggedValue *kivH_getintslow(TableObj *t, kiv_Integer key);

/* A key beyond the hint but inside the real array moves the hint up to it
** (appends do this at every step), so that case is inline too: with the
** hint above half of the real size, key - 1 lies in the real array exactly
** when it has no bit set above those of arrayLimit - 1. */
KIV_INLINE bool inrealarray(TableObj *t, kiv_Integer key) {
  kiv_Unsigned k1 = arrayindex(key);
  if (!isrealasize(t) && (k1 & ~((kiv_Unsigned)t->arrayLimit - 1u)) < t->arrayLimit) {
    t->arrayLimit = (uint32_t)key;
    return true;
  }
  return false;
}
KIV_INLINE TaggedValue *kivH_intslot(TableObj *t, kiv_Integer key) {
  if (inarraypart(t, key) || inrealarray(t, key)) return &t->array[arrayindex(key)];
  return kivH_intslotslow(t, key);
}
KIV_INLINE const TaggedValue *kivH_getint(TableObj *t, kiv_Integer key) {
  if (inarraypart(t, key) || inrealarray(t, key)) return &t->array[arrayindex(key)];
  return kivH_getintslow(t, key);
}

/* The node holding a short string key, or null.  Short strings are
** interned, so keys are compared by address only. */
KIV_INLINE HashNode *shortstrnode(const TableObj *t, const StringObj *key) {
  HashNode *n = gnode(t, lmod(key->hash, sizenode(t)));
  for (;;) {
    if (keyisshrstr(n) && keystrval(n) == key) return n;
    int nx = gnext(n);
    if (nx == 0) return nullptr;
    n += nx;
  }
}
/* The same lookup trying first the node at *hint, an index the caller
** remembered from an earlier lookup of the same key (any value is safe: it
** is reduced to the size of the hash part and checked against the key).
** When the key is elsewhere, its chain is walked and *hint updated. */
KIV_INLINE HashNode *kivH_shortstrnodehint(const TableObj *t, const StringObj *key,
                                           uint32_t *hint) {
  HashNode *n = gnode(t, (int)(*hint & (uint32_t)(sizenode(t) - 1)));
  if (kiv_likely(keyisshrstr(n) && keystrval(n) == key)) return n;
  n = shortstrnode(t, key);
  if (n != nullptr) *hint = (uint32_t)(n - t->node);
  return n;
}
KIV_INLINE TaggedValue *kivH_shortstrslot(TableObj *t, StringObj *key) {
  HashNode *n = shortstrnode(t, key);
  return n != nullptr ? gval(n) : nullptr;
}
KIV_INLINE const TaggedValue *kivH_getshortstr(TableObj *t, StringObj *key) {
  HashNode *n = shortstrnode(t, key);
  return n != nullptr ? gval(n) : absentkey;
}

/* Any string key / any key. */
KIVI_FUNC TaggedValue *kivH_strslot(TableObj *t, StringObj *key);
KIVI_FUNC const TaggedValue *kivH_getstr(TableObj *t, StringObj *key);
KIVI_FUNC TaggedValue *kivH_slot(TableObj *t, const TaggedValue *key);
KIVI_FUNC const TaggedValue *kivH_get(TableObj *t, const TaggedValue *key);

KIVI_FUNC void kivH_setint(kiv_Thread *L, TableObj *t, kiv_Integer key, TaggedValue *value);
/* Inserts a key known to be absent; raises for nil and NaN keys, may raise
** memory errors and "table overflow" (the table stays consistent). */
KIVI_FUNC void kivH_newkey(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *value);
KIVI_FUNC void kivH_set(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *value);
/* Stores value into slot (from a slot lookup of key), inserting the key
** when slot is null. */
KIVI_FUNC void kivH_finishset(kiv_Thread *L, TableObj *t, const TaggedValue *key,
                              TaggedValue *slot, TaggedValue *value);
KIVI_FUNC TableObj *kivH_new(kiv_Thread *L);
/* Reallocates both parts (sizes in elements).  On a memory error the table
** is left as it was. */
KIVI_FUNC void kivH_resize(kiv_Thread *L, TableObj *t, unsigned int nasize, unsigned int nhsize);
KIVI_FUNC void kivH_resizearray(kiv_Thread *L, TableObj *t, unsigned int nasize);
KIVI_FUNC void kivH_free(kiv_Thread *L, TableObj *t);
/* Next key after the key at slot key (value written at key + 1); 0 at end.
** Raises "invalid key to 'next'" for a key that is not in the table. */
KIVI_FUNC int kivH_next(kiv_Thread *L, TableObj *t, StkId key);
/* A border of the table (may update the length hint). */
KIVI_FUNC kiv_Unsigned kivH_getn(TableObj *t);
KIVI_FUNC unsigned int kivH_realasize(const TableObj *t);

#endif
