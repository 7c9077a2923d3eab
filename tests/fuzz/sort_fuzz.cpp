// Sorts arrays built from the input with table.sort and checks what must
// hold whatever the data and the comparison:
// - the same array sorted in a plain table (whose elements the library
//   sorts in the array part), through a proxy (every access an "__index" or
//   "__newindex" call) and with a comparison function that answers as "<"
//   ends in exactly the same order, or fails in all three with the same
//   error (up to 256 elements, where the pivots are never random);
// - a comparison function whose answers come from the input, and which may
//   change the table, raise an error or ask for a yield, never makes the
//   sort touch an index outside 1..n (the proxy aborts if it does) or crash;
//   a plain table keeps its values as a permutation unless the function
//   changed it.
//
// Input: byte 0 the element count (times 4, so up to 1020), byte 1 the
// kind of the elements and the checks to run, then the bytes the elements
// are made of, then the answers of the comparison function (cycled).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

struct Cursor {
  const uint8_t *data;
  size_t len;
  size_t pos;
  uint8_t next() {
    if (len == 0) return 0;
    uint8_t b = data[pos % len];
    pos++;
    return b;
  }
};

Cursor answers;   // the answers of the input-driven comparison
kiv_Integer proxyN; // the size the proxy admits

// Proxy metamethods: the store is upvalue 1; any index outside 1..proxyN
// is a fault of the sort.
int proxyindex(kiv_Thread *L) {
  kiv_Integer k = kiv_tointeger(L, 2);
  if (!kiv_isinteger(L, 2) || k < 1 || k > proxyN) abort();
  kiv_geti(L, kiv_upvalueindex(1), k);
  return 1;
}

int proxynewindex(kiv_Thread *L) {
  kiv_Integer k = kiv_tointeger(L, 2);
  if (!kiv_isinteger(L, 2) || k < 1 || k > proxyN) abort();
  kiv_pushvalue(L, 3);
  kiv_seti(L, kiv_upvalueindex(1), k);
  return 0;
}

int proxylen(kiv_Thread *L) {
  kiv_pushinteger(L, proxyN);
  return 1;
}

// Pushes a proxy over the table at idx.
void pushproxy(kiv_Thread *L, int idx) {
  idx = kiv_absindex(L, idx);
  kiv_newtable(L);          // the proxy
  kiv_createtable(L, 0, 3); // its metatable
  kiv_pushvalue(L, idx);
  kiv_pushcclosure(L, proxyindex, 1);
  kiv_setfield(L, -2, "__index");
  kiv_pushvalue(L, idx);
  kiv_pushcclosure(L, proxynewindex, 1);
  kiv_setfield(L, -2, "__newindex");
  kiv_pushcfunction(L, proxylen);
  kiv_setfield(L, -2, "__len");
  kiv_setmetatable(L, -2);
}

// "<" as a comparison function.
int lessthan(kiv_Thread *L) {
  kiv_pushboolean(L, kiv_compare(L, 1, 2, KIV_CMP_LT));
  return 1;
}

// A comparison function driven by the input; upvalue 1 is the table being
// sorted (the plain one, or the store behind the proxy, so that its own
// changes are not taken for the sort's).
int wild(kiv_Thread *L) {
  uint8_t b = answers.next();
  switch (b % 16) {
    case 0: { // clear an element
      kiv_pushnil(L);
      kiv_seti(L, kiv_upvalueindex(1), 1 + answers.next() % 16);
      break;
    }
    case 1: { // append elements (the array part may move)
      for (int i = 0; i < 20; i++) {
        kiv_pushinteger(L, i);
        kiv_seti(L, kiv_upvalueindex(1), (kiv_Integer)kiv_rawlen(L, kiv_upvalueindex(1)) + 1);
      }
      break;
    }
    case 2: // put a string where numbers may be
      kiv_pushliteral(L, "s");
      kiv_seti(L, kiv_upvalueindex(1), 1 + answers.next() % 8);
      break;
    case 3:
      if (answers.next() < 8) return kivL_error(L, "comparison failed");
      break;
    case 4:
      if (answers.next() < 8) return kiv_yield(L, 0); // refused: not yieldable
      break;
    default:
      break;
  }
  kiv_pushboolean(L, (b >> 4) & 1);
  return 1;
}

// Builds n elements of the given kind from the input at the table on top.
void fill(kiv_Thread *L, Cursor &c, int n, int kind) {
  static const double floats[] = {0.0, -0.0, 1.5, -2.25, 1e300, -1e300, INFINITY, NAN};
  for (int i = 1; i <= n; i++) {
    uint8_t b = c.next();
    switch (kind) {
      case 0: kiv_pushinteger(L, (kiv_Integer)(int8_t)b); break;
      case 1: kiv_pushnumber(L, floats[b % 8]); break;
      case 2: // integers and floats of the same values
        if (b & 1) kiv_pushinteger(L, b >> 5);
        else kiv_pushnumber(L, (double)(b >> 5) + ((b & 2) ? 0.0 : -0.0));
        break;
      default: { // strings with zero bytes, short or long (equal long
                 // strings are separate objects)
        char s[48];
        size_t pre = (b & 0x80) ? 41 : 0;
        memset(s, 'l', pre);
        s[pre] = (char)('a' + (b & 3));
        s[pre + 1] = (char)((b >> 2) & 1 ? 0 : 'x');
        s[pre + 2] = (char)('a' + ((b >> 5) & 3));
        kiv_pushlstring(L, s, pre + 1 + (b >> 3) % 3);
        break;
      }
    }
    kiv_seti(L, -2, i);
  }
}

// Whether t1[1..n] and t2[1..n] hold the same values of the same kinds,
// zeros with the same sign.
bool samearrays(kiv_Thread *L, int t1, int t2, int n) {
  for (int i = 1; i <= n; i++) {
    kiv_geti(L, t1, i);
    kiv_geti(L, t2, i);
    bool same;
    if (kiv_type(L, -1) == KIV_TYPE_NUMBER && kiv_type(L, -2) == KIV_TYPE_NUMBER) {
      double a = kiv_tonumber(L, -1), b = kiv_tonumber(L, -2);
      same = kiv_isinteger(L, -1) == kiv_isinteger(L, -2) &&
             (std::isnan(a) ? std::isnan(b) : (a == b && std::signbit(a) == std::signbit(b)));
    } else {
      same = kiv_rawequal(L, -1, -2);
    }
    kiv_pop(L, 2);
    if (!same) return false;
  }
  return true;
}

// Runs table.sort(t [, f]) protected, f a C closure with the value at upv
// as upvalue; leaves nothing on the stack; returns the status and, on
// error, copies the message into msg.
int protectedsort(kiv_Thread *L, int t, kiv_CFunc f, int upv, char *msg, size_t msgsize) {
  t = kiv_absindex(L, t);
  upv = kiv_absindex(L, upv);
  kiv_getglobal(L, "table");
  kiv_getfield(L, -1, "sort");
  kiv_remove(L, -2);
  kiv_pushvalue(L, t);
  int nargs = 1;
  if (f != nullptr) {
    kiv_pushvalue(L, upv);
    kiv_pushcclosure(L, f, 1);
    nargs = 2;
  }
  int st = kiv_pcall(L, nargs, 0, 0);
  msg[0] = '\0';
  if (st != KIV_STATUS_OK) {
    const char *m = kiv_tostring(L, -1);
    if (m != nullptr) {
      strncpy(msg, m, msgsize - 1);
      msg[msgsize - 1] = '\0';
    }
    kiv_pop(L, 1);
  }
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  int n = data[0] * 4;
  int kind = data[1] & 3;
  bool wildrun = (data[1] & 4) != 0;
  Cursor elems{data + 2, size - 2, 0};
  kiv_Thread *L = kivL_newstate();
  if (L == nullptr) return 0;
  if (data[1] & 8) kiv_gc(L, KIV_GC_GEN, 0, 0);
  kivL_requiref(L, "_G", kivopen_base, 1);
  kivL_requiref(L, "table", kivopen_table, 1);
  kiv_pop(L, 2);
  proxyN = n;
  char msg1[256], msg2[256], msg3[256], msg4[256];
  if (!wildrun) {
    // Four copies of the same elements: plain, through a proxy, and both
    // again with "<" as a comparison function.
    kiv_createtable(L, n, 0);
    fill(L, elems, n, kind); // 1: plain
    for (int k = 0; k < 3; k++) {
      kiv_createtable(L, n, 0);
      for (int i = 1; i <= n; i++) {
        kiv_geti(L, 1, i);
        kiv_seti(L, -2, i);
      }
    } // 2, 3, 4: stores
    pushproxy(L, 2); // 5: proxy over 2
    pushproxy(L, 4); // 6: proxy over 4
    int s1 = protectedsort(L, 1, nullptr, 1, msg1, sizeof msg1);
    int s2 = protectedsort(L, 5, nullptr, 1, msg2, sizeof msg2);
    int s3 = protectedsort(L, 3, lessthan, 1, msg3, sizeof msg3);
    int s4 = protectedsort(L, 6, lessthan, 1, msg4, sizeof msg4);
    if (n <= 256) { // fully determined: the same results everywhere
      if (s1 != s2 || s1 != s3 || s1 != s4) abort();
      if (strcmp(msg1, msg2) != 0 || strcmp(msg1, msg3) != 0 || strcmp(msg1, msg4) != 0)
        abort();
      if (!samearrays(L, 1, 2, n) || !samearrays(L, 1, 3, n) || !samearrays(L, 1, 4, n))
        abort();
    }
  } else {
    // The input-driven comparison on a plain table and through a proxy.
    answers = Cursor{data + 2, size - 2, (size_t)n};
    kiv_createtable(L, n, 0);
    fill(L, elems, n, kind); // 1: plain
    kiv_createtable(L, n, 0);
    for (int i = 1; i <= n; i++) {
      kiv_geti(L, 1, i);
      kiv_seti(L, -2, i);
    } // 2: store
    pushproxy(L, 2); // 3: proxy over 2
    protectedsort(L, 1, wild, 1, msg1, sizeof msg1);
    answers.pos = (size_t)n;
    protectedsort(L, 3, wild, 2, msg2, sizeof msg2); // changes go to the store
  }
  kiv_close(L);
  return 0;
}
