/*
** Tables.
**
** A table keeps the positive integer keys 1..n in an array part and every
** other key in a hash part: a vector of 2^k nodes in which colliding keys
** are chained through the node's chainNext offset (an open hash table with
** chaining inside the vector).  The key stored in a node is either in its
** main position or was moved there because its main position was taken by
** a key of the same chain ("Brent's variation"): when a new key finds its
** main position occupied by a key that is not in its own main position,
** that intruder is moved to a free node and the new key takes its place.
** So a chain only ever holds keys with the same main position, and a lookup
** walks one chain.
**
** Free nodes are found by moving lastFree downwards; it never goes back up,
** so insertion costs amortised constant time until the hash part is full.
** Then the table is rehashed: the integer keys are counted in power-of-two
** slices and the array part gets the largest size n for which more than
** n/2 of the slots 1..n would be used; everything else goes to a hash part
** sized for the rest.
**
** arrayLimit is the size of the array part unless bit 7 of flags (BITRAS)
** is set: then the real size is the next power of two and arrayLimit is a
** hint for the length operator (a recent border), always above half of it.
*/
#include <cmath>
#include <cstring>

#include "table.h"

#include "debug.h"
#include "gc.h"
#include "mem.h"
#include "state.h"
#include "string.h"

/* ---------------------------------------------------------------------- */
/* Shared constants.                                                      */

static constexpr TaggedValue makeabsentkey() {
  TaggedValue v{};
  v.tag = TAG_ABSENT_KEY;
  return v;
}
KIVI_DDEF constinit const TaggedValue kivH_absentkey = makeabsentkey();

static HashNode makedummynode() {
  HashNode n;
  std::memset((void *)&n, 0, sizeof(n));
  n.u.valTag = TAG_EMPTY;
  n.u.keyTag = TAG_NIL;
  n.u.chainNext = 0;
  return n;
}
/* The hash part of every table without one.  It is never written: every
** insertion checks isdummy first, and its empty value and nil key make
** every lookup fail at once. */
static HashNode dummynode_ = makedummynode();
#define dummynode (&dummynode_)

/* ---------------------------------------------------------------------- */
/* Small helpers.                                                         */

KIV_INLINE bool ispow2(unsigned int x) { return (x & (x - 1)) == 0; }

/* Whether arrayLimit is the real size of the array part. */
KIV_INLINE bool limitequalsasize(const TableObj *t) {
  return isrealasize(t) || ispow2(t->arrayLimit);
}

/* Whether the real array size is a power of two (so a hint may be kept). */
KIV_INLINE bool ispow2realasize(const TableObj *t) {
  return !isrealasize(t) || ispow2(t->arrayLimit);
}

/* A float with an exact integer value in range gives that integer. */
KIV_INLINE bool floattoint(kiv_Number n, kiv_Integer *p) {
  kiv_Number f = std::floor(n);
  if (n != f) return false; /* fraction, or NaN */
  if (f >= (kiv_Number)KIV_MININTEGER && f < -(kiv_Number)KIV_MININTEGER) {
    *p = (kiv_Integer)f;
    return true;
  }
  return false;
}

unsigned int
kivH_realasize(const TableObj *t) {
  if (limitequalsasize(t)) return t->arrayLimit;
  /* the smallest power of two not smaller than arrayLimit */
  unsigned int size = t->arrayLimit - 1;
  size |= size >> 1;
  size |= size >> 2;
  size |= size >> 4;
  size |= size >> 8;
  size |= size >> 16;
  return size + 1;
}

/* Makes arrayLimit the real size again; returns it. */
static unsigned int setlimittosize(TableObj *t) {
  t->arrayLimit = kivH_realasize(t);
  setrealasize(t);
  return t->arrayLimit;
}

/* ---------------------------------------------------------------------- */
/* Main positions.                                                        */

/* Node for hash h when the size is a power of two (strings, booleans). */
KIV_INLINE HashNode *hashpow2(const TableObj *t, unsigned int h) {
  return gnode(t, lmod(h, sizenode(t)));
}

/* Node for h modulo an odd number (keys whose low bits are poorly spread:
** integers, float hashes and pointers). */
KIV_INLINE HashNode *hashmod(const TableObj *t, unsigned int h) {
  return gnode(t, (int)(h % (unsigned int)((sizenode(t) - 1) | 1)));
}

KIV_INLINE HashNode *hashint(const TableObj *t, kiv_Integer i) {
  kiv_Unsigned ui = l_castS2U(i);
  if (ui <= (kiv_Unsigned)INT_MAX)
    return gnode(t, (int)ui % ((sizenode(t) - 1) | 1));
  return gnode(t, (int)(ui % (kiv_Unsigned)((sizenode(t) - 1) | 1)));
}

/* Hash of a float: mantissa scaled to 31 bits plus the exponent, folded to
** a non-negative 32-bit number.  Infinities and NaN hash to 0. */
static int hashfloat(kiv_Number n) {
  int e;
  n = std::frexp(n, &e) * 2147483648.0;
  if (!(n >= (kiv_Number)KIV_MININTEGER && n < -(kiv_Number)KIV_MININTEGER)) return 0;
  kiv_Integer ni = (kiv_Integer)n;
  unsigned int u = (unsigned int)e + (unsigned int)ni;
  return (int)(u <= (unsigned int)INT_MAX ? u : ~u);
}

/* Main position of a key given by its variant tag and payload (a lookup
** key or the key of a node). */
KIV_INLINE HashNode *mainposition(const TableObj *t, int tag, const Payload *kp) {
  switch (withvariant(tag)) {
    case TAG_INT: return hashint(t, kp->i);
    case TAG_FLOAT: return hashmod(t, (unsigned int)hashfloat(kp->n));
    case TAG_SHORT_STR: return hashpow2(t, ((StringObj *)kp->gc)->hash);
    case TAG_LONG_STR: return hashpow2(t, kivS_hashlongstr((StringObj *)kp->gc));
    case TAG_FALSE: return hashpow2(t, 0);
    case TAG_TRUE: return hashpow2(t, 1);
    case TAG_LIGHTUSERDATA: return hashmod(t, point2uint(kp->p));
    case TAG_LIGHT_CFUNC: return hashmod(t, point2uint((void *)kp->f));
    default: return hashmod(t, point2uint(kp->gc));
  }
}

KIV_INLINE HashNode *mainpositionTV(const TableObj *t, const TaggedValue *key) {
  return mainposition(t, rawtt(key), &key->payload);
}

KIV_INLINE HashNode *mainpositionfromnode(const TableObj *t, const HashNode *n) {
  return mainposition(t, keytt(n), &n->u.keyPayload);
}

/* Whether lookup key k1 matches the key of node n2.  With deadok, a dead
** node key also matches a collectable k1 that is the same object (used by
** traversal, whose current key may have been cleared by the collector). */
static bool equalkey(const TaggedValue *k1, const HashNode *n2, bool deadok) {
  if (rawtt(k1) != keytt(n2))
    return deadok && keyisdead(n2) && iscollectable(k1) && gcvalue(k1) == gckey(n2);
  switch (ttypetag(k1)) {
    case TAG_NIL:
    case TAG_FALSE:
    case TAG_TRUE: return true;
    case TAG_INT: return ivalue(k1) == keyival(n2);
    case TAG_FLOAT: return fltvalue(k1) == n2->u.keyPayload.n;
    case TAG_LIGHTUSERDATA: return pvalue(k1) == n2->u.keyPayload.p;
    case TAG_LIGHT_CFUNC: return fvalue(k1) == n2->u.keyPayload.f;
    case TAG_LONG_STR: return kivS_eqlngstr(tsvalue(k1), keystrval(n2)) != 0;
    default: return gcvalue(k1) == gckey(n2);
  }
}

/* Walks the chain of key's main position: the value of the node holding
** key, or null. */
static TaggedValue *getgeneric(TableObj *t, const TaggedValue *key, bool deadok) {
  HashNode *n = mainpositionTV(t, key);
  for (;;) {
    if (equalkey(key, n, deadok)) return gval(n);
    int nx = gnext(n);
    if (nx == 0) return nullptr;
    n += nx;
  }
}

/* ---------------------------------------------------------------------- */
/* Lookups.                                                               */

/* The slot lookups beyond the inline fast paths.  Each serves both
** families: the get functions below return the same lookup with null
** turned into absentkey. */

/* Only for keys outside 1..arrayLimit (inarraypart is false). */
KIV_INLINE TaggedValue *intslotslow(TableObj *t, kiv_Integer key) {
  kiv_Unsigned alimit = t->arrayLimit;
  kiv_Unsigned k1 = arrayindex(key);
  kiv_assert(k1 >= alimit);
  if (!isrealasize(t) && (k1 & ~(alimit - 1u)) < alimit) {
    /* in the real array beyond the hint: move the hint to the key */
    t->arrayLimit = (uint32_t)key;
    return &t->array[k1];
  }
  HashNode *n = hashint(t, key);
  for (;;) {
    if (keyisinteger(n) && keyival(n) == key) return gval(n);
    int nx = gnext(n);
    if (nx == 0) return nullptr;
    n += nx;
  }
}

KIV_INLINE TaggedValue *strslot(TableObj *t, StringObj *key) {
  if (key->tag == TAG_SHORT_STR) return kivH_shortstrslot(t, key);
  TaggedValue ko;
  setsvalue(nullptr, &ko, key);
  return getgeneric(t, &ko, false);
}

KIV_INLINE TaggedValue *anyslot(TableObj *t, const TaggedValue *key) {
  switch (ttypetag(key)) {
    case TAG_SHORT_STR: return kivH_shortstrslot(t, tsvalue(key));
    case TAG_INT: return kivH_intslot(t, ivalue(key));
    case TAG_NIL:
    case TAG_EMPTY:
    case TAG_ABSENT_KEY: return nullptr;
    case TAG_FLOAT: {
      kiv_Integer k;
      if (floattoint(fltvalue(key), &k)) return kivH_intslot(t, k);
      return getgeneric(t, key, false);
    }
    default: return getgeneric(t, key, false);
  }
}

TaggedValue *
kivH_intslotslow(TableObj *t, kiv_Integer key) {
  return intslotslow(t, key);
}

const TaggedValue *
kivH_getintslow(TableObj *t, kiv_Integer key) {
  return orabsent(intslotslow(t, key));
}

TaggedValue *
kivH_strslot(TableObj *t, StringObj *key) {
  return strslot(t, key);
}

const TaggedValue *
kivH_getstr(TableObj *t, StringObj *key) {
  return orabsent(strslot(t, key));
}

TaggedValue *
kivH_slot(TableObj *t, const TaggedValue *key) {
  return anyslot(t, key);
}

const TaggedValue *
kivH_get(TableObj *t, const TaggedValue *key) {
  return orabsent(anyslot(t, key));
}

/* ---------------------------------------------------------------------- */
/* Node vectors and resizing.                                             */

/* Gives t a fresh hash part for size elements (the dummy for 0).  Raises
** "table overflow" or a memory error before touching t. */
static void setnodevector(kiv_Thread *L, TableObj *t, unsigned int size) {
  if (size == 0) {
    t->node = dummynode;
    t->log2NodeSize = 0;
    t->lastFree = nullptr;
    return;
  }
  int lsize = kivO_ceillog2(size);
  if (lsize > MAXHBITS || (1u << lsize) > MAXHSIZE) kivG_runerror(L, "table overflow");
  int n = twoto(lsize);
  HashNode *nodes = kivM_newvector<HashNode>(L, (size_t)n);
  for (int i = 0; i < n; i++) {
    HashNode *nd = &nodes[i];
    nd->u.chainNext = 0;
    nd->u.keyTag = TAG_NIL;
    setempty(gval(nd));
  }
  t->node = nodes;
  t->log2NodeSize = (kiv_byte)lsize;
  t->lastFree = nodes + n; /* all positions are free */
}

static void freehash(kiv_Thread *L, TableObj *t) {
  if (!isdummy(t)) kivM_freearray(L, t->node, (size_t)sizenode(t));
}

/* Swaps the hash parts of t and f. */
static void exchangehashpart(TableObj *t, TableObj *f) {
  kiv_byte lsize = t->log2NodeSize;
  HashNode *node = t->node;
  HashNode *lastfree = t->lastFree;
  t->log2NodeSize = f->log2NodeSize;
  t->node = f->node;
  t->lastFree = f->lastFree;
  f->log2NodeSize = lsize;
  f->node = node;
  f->lastFree = lastfree;
}

/* Inserts every entry of ot's hash part into t. */
static void reinsert(kiv_Thread *L, TableObj *ot, TableObj *t) {
  int size = sizenode(ot);
  for (int j = 0; j < size; j++) {
    HashNode *old = gnode(ot, j);
    if (!isempty(gval(old))) {
      TaggedValue k;
      getnodekey(L, &k, old);
      kivH_set(L, t, &k, gval(old));
    }
  }
}

void
kivH_resize(kiv_Thread *L, TableObj *t, unsigned int newasize, unsigned int nhsize) {
  if (newasize > MAXASIZE) kivG_runerror(L, "table overflow");
  unsigned int oldasize = setlimittosize(t);
  if (oldasize == 0 && isdummy(t)) {
    /* a table without entries, as a constructor's or kiv_createtable's new
    ** one: both parts are made at their sizes, with nothing to move */
    setnodevector(L, t, nhsize);
    if (newasize > 0) {
      TaggedValue *newarray = kivM_reallocvector<TaggedValue>(L, t->array, 0, newasize);
      if (kiv_unlikely(newarray == nullptr)) {
        freehash(L, t); /* the table is left as it was */
        setnodevector(L, t, 0);
        kivM_error(L);
      }
      t->array = newarray;
      t->arrayLimit = newasize;
      for (unsigned int i = 0; i < newasize; i++) setempty(&t->array[i]);
    }
    return;
  }
  if (nhsize == 0 && isdummy(t) && newasize >= oldasize) {
    /* no hash part before or after and nothing leaves the array, as for a
    ** table constructor's list: only the array is resized */
    TaggedValue *newarray = kivM_reallocvector<TaggedValue>(L, t->array, oldasize, newasize);
    if (kiv_unlikely(newarray == nullptr && newasize > 0)) kivM_error(L);
    t->array = newarray;
    t->arrayLimit = newasize;
    for (unsigned int i = oldasize; i < newasize; i++) setempty(&t->array[i]);
    return;
  }
  TableObj newt; /* holds the new hash part, later the old one */
  setnodevector(L, &newt, nhsize);
  if (newasize < oldasize) { /* the array shrinks */
    /* insert the vanishing slice into the new hash part, with the table
    ** pretending to have the new sizes */
    t->arrayLimit = newasize;
    exchangehashpart(t, &newt);
    for (unsigned int i = newasize; i < oldasize; i++) {
      if (!isempty(&t->array[i])) kivH_setint(L, t, (kiv_Integer)i + 1, &t->array[i]);
    }
    t->arrayLimit = oldasize;
    exchangehashpart(t, &newt);
  }
  TaggedValue *newarray = kivM_reallocvector<TaggedValue>(L, t->array, oldasize, newasize);
  if (kiv_unlikely(newarray == nullptr && newasize > 0)) {
    freehash(L, &newt); /* the table still has its old parts */
    kivM_error(L);
  }
  exchangehashpart(t, &newt); /* t gets the new hash part, newt the old */
  t->array = newarray;
  t->arrayLimit = newasize;
  for (unsigned int i = oldasize; i < newasize; i++) setempty(&t->array[i]);
  reinsert(L, &newt, t);
  freehash(L, &newt);
}

void
kivH_resizearray(kiv_Thread *L, TableObj *t, unsigned int nasize) {
  kivH_resize(L, t, nasize, allocsizenode(t));
}

/* ---------------------------------------------------------------------- */
/* Rehash: counting the integer keys.                                     */

/* nums[b] counts the integer keys k with 2^(b-1) < k <= 2^b (nums[0]: key
** 1).  From these, the largest power of two n such that more than n/2 of
** the keys 1..n are present; *pna gets the number of keys going there. */
static unsigned int computesizes(const unsigned int nums[], unsigned int *pna) {
  unsigned int a = 0;      /* keys smaller than twotoi */
  unsigned int na = 0;     /* keys going to the array part */
  unsigned int optimal = 0;
  unsigned int twotoi = 1; /* 2^i, until it overflows */
  for (int i = 0; twotoi > 0 && *pna > twotoi / 2; i++, twotoi *= 2) {
    a += nums[i];
    if (a > twotoi / 2) {
      optimal = twotoi;
      na = a;
    }
  }
  *pna = na;
  return optimal;
}

static unsigned int countint(kiv_Integer key, unsigned int *nums) {
  if (l_castS2U(key) - 1u < (kiv_Unsigned)MAXASIZE) {
    nums[kivO_ceillog2((unsigned int)key)]++;
    return 1;
  }
  return 0;
}

/* Counts the non-empty slots of the array part, slice by slice. */
static unsigned int numusearray(const TableObj *t, unsigned int *nums) {
  unsigned int ause = 0;
  unsigned int i = 1; /* key being examined */
  unsigned int asize = t->arrayLimit; /* the real size (set by the caller) */
  unsigned int ttlg = 1;              /* 2^lg */
  for (int lg = 0; lg <= MAXABITS; lg++, ttlg *= 2) {
    unsigned int lc = 0;
    unsigned int lim = ttlg;
    if (lim > asize) {
      lim = asize;
      if (i > lim) break; /* no more elements */
    }
    for (; i <= lim; i++) {
      if (!isempty(&t->array[i - 1])) lc++;
    }
    nums[lg] += lc;
    ause += lc;
  }
  return ause;
}

/* Counts the entries of the hash part; integer keys also go into nums and
** *pna. */
static unsigned int numusehash(const TableObj *t, unsigned int *nums, unsigned int *pna) {
  unsigned int totaluse = 0, ause = 0;
  int i = sizenode(t);
  while (i--) {
    const HashNode *n = &t->node[i];
    if (!isempty(gval(n))) {
      if (keyisinteger(n)) ause += countint(keyival(n), nums);
      totaluse++;
    }
  }
  *pna += ause;
  return totaluse;
}

/* Resizes t for its current keys plus ek (the key being inserted). */
static void rehash(kiv_Thread *L, TableObj *t, const TaggedValue *ek) {
  unsigned int nums[MAXABITS + 1];
  for (int i = 0; i <= MAXABITS; i++) nums[i] = 0;
  setlimittosize(t);
  unsigned int na = numusearray(t, nums); /* integer keys */
  unsigned int totaluse = na;              /* all keys */
  totaluse += numusehash(t, nums, &na);
  if (ttisinteger(ek)) na += countint(ivalue(ek), nums);
  totaluse++;
  unsigned int asize = computesizes(nums, &na);
  kivH_resize(L, t, asize, totaluse - na);
}

/* ---------------------------------------------------------------------- */
/* Insertion.                                                             */

static HashNode *getfreepos(TableObj *t) {
  if (!isdummy(t)) {
    while (t->lastFree > t->node) {
      t->lastFree--;
      if (keyisnil(t->lastFree)) return t->lastFree;
    }
  }
  return nullptr; /* could not find a free place */
}

void
kivH_newkey(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *value) {
  TaggedValue aux;
  HashNode *mp;
  if (ttisshrstring(key)) { /* the usual key: neither nil nor a float */
    if (ttisnil(value)) return; /* storing nil inserts nothing */
    mp = hashpow2(t, tsvalue(key)->hash);
  } else {
    if (kiv_unlikely(ttisnil(key))) kivG_runerror(L, "table index is nil");
    if (ttisfloat(key)) {
      kiv_Number f = fltvalue(key);
      kiv_Integer k;
      if (floattoint(f, &k)) { /* store it as an integer key */
        setivalue(&aux, k);
        key = &aux;
      } else if (kiv_unlikely(f != f)) {
        kivG_runerror(L, "table index is NaN");
      }
    }
    if (ttisnil(value)) return; /* storing nil inserts nothing */
    mp = mainpositionTV(t, key);
  }
  if (!isempty(gval(mp)) || isdummy(t)) { /* main position is taken? */
    HashNode *f = getfreepos(t);
    if (f == nullptr) { /* no free place: grow the table and retry */
      rehash(L, t, key);
      kivH_set(L, t, key, value); /* the key is absent in the new table */
      return;
    }
    kiv_assert(!isdummy(t));
    HashNode *othern = mainpositionfromnode(t, mp);
    if (othern != mp) { /* the colliding key is out of its main position */
      /* find the node before mp in the colliding key's chain and move mp's
      ** entry (key, value and link) to the free node */
      while (othern + gnext(othern) != mp) othern += gnext(othern);
      gnext(othern) = (int32_t)(f - othern);
      std::memcpy((void *)f, (const void *)mp, sizeof(HashNode));
      if (gnext(mp) != 0) {
        gnext(f) += (int32_t)(mp - f); /* the link is relative */
        gnext(mp) = 0;
      }
      setempty(gval(mp));
    } else { /* the colliding key is in its main position: chain after it */
      if (gnext(mp) != 0)
        gnext(f) = (int32_t)((mp + gnext(mp)) - f);
      else
        kiv_assert(gnext(f) == 0);
      gnext(mp) = (int32_t)(f - mp);
      mp = f;
    }
  }
  setnodekey(L, mp, key);
  kivC_barrierback(L, obj2gco(t), key);
  kiv_assert(isempty(gval(mp)));
  setobj2t(L, gval(mp), value);
}

void
kivH_finishset(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *slot,
               TaggedValue *value) {
  if (slot == nullptr)
    kivH_newkey(L, t, key, value);
  else
    setobj2t(L, slot, value);
}

void
kivH_set(kiv_Thread *L, TableObj *t, const TaggedValue *key, TaggedValue *value) {
  kivH_finishset(L, t, key, kivH_slot(t, key), value);
}

void
kivH_setint(kiv_Thread *L, TableObj *t, kiv_Integer key, TaggedValue *value) {
  TaggedValue *p = kivH_intslot(t, key);
  if (p == nullptr) {
    TaggedValue k;
    setivalue(&k, key);
    kivH_newkey(L, t, &k, value);
  } else {
    setobj2t(L, p, value);
  }
}

/* ---------------------------------------------------------------------- */
/* Creation and freeing.                                                  */

TableObj *
kivH_new(kiv_Thread *L) {
  GCHeader *o = kivC_newobj(L, TAG_TABLE, sizeof(TableObj));
  TableObj *t = gco2t(o);
  t->metatable = nullptr;
  t->flags = maskflags; /* no metamethod field known to be present */
  t->array = nullptr;
  t->arrayLimit = 0;
  t->gcList = nullptr;
  setnodevector(L, t, 0);
  return t;
}

void
kivH_free(kiv_Thread *L, TableObj *t) {
  freehash(L, t);
  if (t->array != nullptr) kivM_freearray(L, t->array, kivH_realasize(t));
  kivM_free(L, t);
}

/* ---------------------------------------------------------------------- */
/* Traversal.                                                             */

/* Position after key in the traversal order: 0 for nil, k for an array
** key k, asize + node index + 1 for a key of the hash part. */
static unsigned int findindex(kiv_Thread *L, TableObj *t, const TaggedValue *key,
                              unsigned int asize) {
  if (ttisnil(key)) return 0; /* the first iteration */
  TaggedValue aux;
  if (ttisfloat(key)) { /* the same key as its integer value */
    kiv_Integer k;
    if (floattoint(fltvalue(key), &k)) {
      setivalue(&aux, k);
      key = &aux;
    }
  }
  if (ttisinteger(key) && l_castS2U(ivalue(key)) - 1u < asize)
    return (unsigned int)ivalue(key);
  TaggedValue *n = getgeneric(t, key, true);
  if (kiv_unlikely(n == nullptr)) kivG_runerror(L, "invalid key to 'next'");
  unsigned int i = (unsigned int)(nodefromval(n) - gnode(t, 0));
  return (i + 1) + asize;
}

int
kivH_next(kiv_Thread *L, TableObj *t, StkId key) {
  unsigned int asize = kivH_realasize(t);
  unsigned int i = findindex(L, t, s2v(key), asize);
  for (; i < asize; i++) { /* the array part */
    if (!isempty(&t->array[i])) {
      setivalue(s2v(key), (kiv_Integer)i + 1);
      setobj2s(L, key + 1, &t->array[i]);
      return 1;
    }
  }
  for (i -= asize; (int)i < sizenode(t); i++) { /* the hash part */
    HashNode *n = gnode(t, (int)i);
    if (!isempty(gval(n))) {
      getnodekey(L, s2v(key), n);
      setobj2s(L, key + 1, gval(n));
      return 1;
    }
  }
  return 0; /* no more elements */
}

/* ---------------------------------------------------------------------- */
/* Length (border).                                                       */

/* A border in the array between i (present or 0) and j (absent). */
static unsigned int binsearch(const TaggedValue *array, unsigned int i, unsigned int j) {
  while (j - i > 1u) {
    unsigned int m = i + (j - i) / 2; /* (i + j) / 2 without overflow */
    if (isempty(&array[m - 1]))
      j = m;
    else
      i = m;
  }
  return i;
}

/* Unbounded search in the hash part from j (present, or 0). */
static kiv_Unsigned hash_search(TableObj *t, kiv_Unsigned j) {
  kiv_Unsigned i;
  if (j == 0) j++; /* the caller checked that key 1 is present */
  do {
    i = j; /* i is present */
    if (j <= l_castS2U(KIV_MAXINTEGER) / 2) {
      j *= 2;
    } else {
      j = l_castS2U(KIV_MAXINTEGER);
      if (isempty(kivH_getint(t, l_castU2S(j))))
        break; /* j is absent: search between i and j */
      return j; /* the largest integer is a border */
    }
  } while (!isempty(kivH_getint(t, l_castU2S(j))));
  while (j - i > 1u) { /* i present, j absent */
    kiv_Unsigned m = i + (j - i) / 2;
    if (isempty(kivH_getint(t, l_castU2S(m))))
      j = m;
    else
      i = m;
  }
  return i;
}

kiv_Unsigned
kivH_getn(TableObj *t) {
  unsigned int limit = t->arrayLimit;
  if (limit > 0 && isempty(&t->array[limit - 1])) { /* a border below limit */
    if (limit >= 2 && !isempty(&t->array[limit - 2])) { /* limit - 1 is it */
      if (ispow2realasize(t) && !ispow2(limit - 1)) {
        t->arrayLimit = limit - 1; /* keep it as the hint */
        setnorealasize(t);
      }
      return limit - 1;
    }
    unsigned int border = binsearch(t->array, 0, limit);
    if (ispow2realasize(t) && border > kivH_realasize(t) / 2) {
      t->arrayLimit = border;
      setnorealasize(t);
    }
    return border;
  }
  /* limit is 0 or t[limit] is present */
  if (!limitequalsasize(t)) { /* limit is only a hint */
    if (isempty(&t->array[limit])) return limit; /* t[limit + 1] is empty */
    limit = kivH_realasize(t);
    if (isempty(&t->array[limit - 1])) { /* a border between hint and end */
      unsigned int border = binsearch(t->array, t->arrayLimit, limit);
      t->arrayLimit = border;
      return border;
    }
  }
  /* limit is the real size, and 0 or its last slot is present */
  kiv_assert(limit == kivH_realasize(t) && (limit == 0 || !isempty(&t->array[limit - 1])));
  if (isdummy(t) || isempty(kivH_getint(t, (kiv_Integer)limit + 1))) return limit;
  return hash_search(t, limit);
}
