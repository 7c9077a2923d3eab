// Numeric conversion and message formatting: numerals to values, numbers
// to text, the core's formatter, chunk ids, UTF-8 and raw arithmetic.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "fixture.h"
#include "do.h"
#include "state.h"
#include "string.h"

namespace {

// Checks conversions between text and numbers, message formatting, raw arithmetic, chunk ids and
// UTF-8 output, mostly by running tables of inputs and expected results. Functions that need no
// state are tested with plain TEST. Those that push strings or raise errors use NumConvState,
// whose top() reads the newest string on the stack. These tests put L->top.p back to its starting
// value when they finish.
enum Kind { NONE, INT, FLT };
// The kind selects which expected value counts: i is read only for INT and f only for FLT. The
// unused one is left at 0.
struct Str2NumCase {
  const char *text;
  Kind kind;
  kiv_Integer i;
  double f;
};

TEST(NumConv, TextToNumber) {
  // Decimal integers that do not fit become floats, while hexadecimal ones wrap modulo 2^64:
  // 0x10000000000000000 is 2^64 and gives 0, and sixteen f digits give -1.
  const Str2NumCase cases[] = {
      {"0x10", INT, 16, 0},
      {"0X1f", INT, 31, 0},
      {"-0x10", INT, -16, 0},
      {"0x1p4", FLT, 0, 16.0},
      {"0x.8", FLT, 0, 0.5},
      {"0x", NONE, 0, 0},
      {"1e2", FLT, 0, 100.0},
      {"  10  ", INT, 10, 0},
      {"\t\n\v\f\r12\r\n", INT, 12, 0},
      {"+7", INT, 7, 0},
      {"-0", INT, 0, 0},
      {".5", FLT, 0, 0.5},
      {"5.", FLT, 0, 5.0},
      {"3.25e-2", FLT, 0, 0.0325},
      {"9223372036854775807", INT, KIV_MAXINTEGER, 0},
      {"9223372036854775808", FLT, 0, 9223372036854775808.0},
      {"-9223372036854775808", INT, KIV_MININTEGER, 0},
      {"-9223372036854775809", FLT, 0, -9223372036854775809.0},
      {"0x10000000000000000", INT, 0, 0},
      {"0xffffffffffffffff", INT, -1, 0},
      {"0x7fffffffffffffff", INT, KIV_MAXINTEGER, 0},
      {"inf", NONE, 0, 0},
      {"-inf", NONE, 0, 0},
      {"nan", NONE, 0, 0},
      {"-nan", NONE, 0, 0},
      {"INF", NONE, 0, 0},
      {"1e", NONE, 0, 0},
      {"1e+", NONE, 0, 0},
      {"", NONE, 0, 0},
      {"   ", NONE, 0, 0},
      {"1 2", NONE, 0, 0},
      {"- 1", NONE, 0, 0},
      {"abc", NONE, 0, 0},
      {"12a", NONE, 0, 0},
      {"0x1g", NONE, 0, 0},
      {"1..2", NONE, 0, 0},
  };
  for (const Str2NumCase &c : cases) {
    TaggedValue v;
    // Starting from nil lets the NONE cases prove that a failed conversion leaves the result
    // untouched.
    setnilvalue(&v);
    size_t n = kivO_str2num(c.text, &v);
    switch (c.kind) {
      case NONE:
        EXPECT_EQ(n, 0u) << c.text;
        EXPECT_TRUE(ttisnil(&v)) << c.text;
        break;
      case INT:
        // Success returns the length of the text including its terminating zero, so "0x10" gives
        // 5. That keeps it distinct from 0, which means failure.
        EXPECT_EQ(n, strlen(c.text) + 1) << c.text;
        ASSERT_TRUE(ttisinteger(&v)) << c.text;
        EXPECT_EQ(ivalue(&v), c.i) << c.text;
        break;
      case FLT:
        EXPECT_EQ(n, strlen(c.text) + 1) << c.text;
        ASSERT_TRUE(ttisfloat(&v)) << c.text;
        EXPECT_EQ(fltvalue(&v), c.f) << c.text;
        break;
    }
  }
}

// A locale whose decimal point is a comma: an installed one, or one built
// with localedef into a temporary directory named by LOCPATH.
const char *commalocale(std::string &tmpdir) {
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"};
  for (const char *n : names)
    if (setlocale(LC_NUMERIC, n) != nullptr) return n;
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/kivlocXXXXXX";
  if (mkdtemp(dir) == nullptr) return nullptr;
  std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return nullptr;
  // Set only once the locale has been built. A non-empty tmpdir tells the caller that there is a
  // directory to remove.
  tmpdir = dir;
  // LOCPATH has to be in the environment before the next setlocale call, which searches that
  // directory for the new locale.
  setenv("LOCPATH", dir, 1);
  return setlocale(LC_NUMERIC, "de_DE.UTF-8") ? "de_DE.UTF-8" : nullptr;
}

TEST(NumConv, LocaleDecimalPoint) {
  std::string tmpdir;
  const char *name = commalocale(tmpdir);
  if (!tmpdir.empty()) (void)!system(("rm -rf " + tmpdir).c_str()); /* loaded already */
  if (name == nullptr) GTEST_SKIP() << "no locale with a decimal comma available";
  ASSERT_EQ(localeconv()->decimal_point[0], ',');
  TaggedValue v;
  EXPECT_EQ(kivO_str2num("3.5", &v), 4u);  // retried with the locale's point
  EXPECT_EQ(fltvalue(&v), 3.5);
  EXPECT_EQ(kivO_str2num("3,5", &v), 4u);  // strtod takes it in this locale
  EXPECT_EQ(fltvalue(&v), 3.5);
  // Spaces on both sides count as consumed: nine characters plus the terminator make 10.
  EXPECT_EQ(kivO_str2num(" -0.25e1 ", &v), 10u);
  EXPECT_EQ(fltvalue(&v), -2.5);
  EXPECT_EQ(kivO_str2num("1.2.3", &v), 0u);
  char buff[MAXNUMBER2STR];
  setfltvalue(&v, 2.0);
  // The function returns a length, and the terminator is added here because EXPECT_STREQ needs
  // one.
  buff[kivO_tostringbuff(&v, buff)] = '\0';
  EXPECT_STREQ(buff, "2,0");
  // The numeric locale is shared by the whole process. Later tests expect a decimal point in their
  // text, so it must go back to "C".
  setlocale(LC_NUMERIC, "C");
}

struct ToStrCase {
  bool isint;
  kiv_Integer i;
  double f;
  const char *text;
};

TEST(NumConv, NumberToText) {
  // Floats are written with 14 significant digits, and ".0" is added when the result would look
  // like an integer: 7.0 gives "7.0". With an exponent, as in "1e+15", or with "inf", nothing is
  // added. Negative zero keeps its sign.
  const ToStrCase cases[] = {
      {true, 7, 0, "7"},
      {true, -42, 0, "-42"},
      {true, KIV_MININTEGER, 0, "-9223372036854775808"},
      {false, 0, 7.0, "7.0"},
      {false, 0, 1e15, "1e+15"},
      {false, 0, 0.1, "0.1"},
      {false, 0, -0.0, "-0.0"},
      {false, 0, 9223372036854775808.0, "9.2233720368548e+18"},
      {false, 0, 100.0, "100.0"},
      {false, 0, 3.14159265358979, "3.1415926535898"},
      {false, 0, HUGE_VAL, "inf"},
      {false, 0, -HUGE_VAL, "-inf"},
  };
  for (const ToStrCase &c : cases) {
    TaggedValue v;
    if (c.isint)
      setivalue(&v, c.i);
    else
      setfltvalue(&v, c.f);
    char buff[MAXNUMBER2STR];
    int len = kivO_tostringbuff(&v, buff);
    EXPECT_EQ(std::string(buff, (size_t)len), c.text);
  }
  TaggedValue v;
  // NaN is tested apart from the table because C libraries may print a sign before it. Only the
  // word itself and the absence of a ".0" suffix are checked.
  setfltvalue(&v, std::nan(""));
  char buff[MAXNUMBER2STR];
  std::string s(buff, (size_t)kivO_tostringbuff(&v, buff));
  EXPECT_NE(s.find("nan"), std::string::npos) << s;
  EXPECT_EQ(s.find(".0"), std::string::npos) << s;
}

// Integers are written like "%lld": every digit count, both signs, the
// extremes and a spread of values in between, compared with the C library.
TEST(NumConv, IntegerTextMatchesTheCLibrary) {
  std::vector<kiv_Integer> values = {0, KIV_MAXINTEGER, KIV_MININTEGER, KIV_MININTEGER + 1};
  // The bound keeps the arithmetic in range. The last power used is 10^17, since 10^18 exceeds
  // KIV_MAXINTEGER / 10, so neither 9 * p + 9 nor the final p * 10 overflows.
  for (kiv_Integer p = 1; p > 0 && p <= KIV_MAXINTEGER / 10; p *= 10) {
    // The neighbours of a power of ten cross a change in digit count: for p = 100 they are 99, 100
    // and 101.
    for (kiv_Integer d : {p - 1, p, p + 1, 2 * p, 5 * p + 3, 9 * p + 9}) {
      values.push_back(d);
      values.push_back(-d);
    }
  }
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  unsigned long long x = 88172645463325252ull;
  for (int i = 0; i < 2000; i++) {  // xorshift: all magnitudes
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The shift spreads the sizes: by 0 all 64 bits stay and the value may turn negative, by 63
    // only 0 or 1 is left.
    values.push_back((kiv_Integer)(x >> (i % 64)));
  }
  for (kiv_Integer i : values) {
    TaggedValue v;
    setivalue(&v, i);
    char buff[MAXNUMBER2STR], want[MAXNUMBER2STR];
    int len = kivO_tostringbuff(&v, buff);
    snprintf(want, sizeof want, "%lld", (long long)i);
    ASSERT_EQ(std::string(buff, (size_t)len), want);
  }
}

class NumConvState : public StateTest {
 protected:
  // Reads the string at offset i from the top, the newest one by default. The copy uses the stored
  // length, so embedded zero bytes survive, and it stays valid after the stack is cut back.
  std::string top(int i = -1) {
    const TaggedValue *o = s2v(L->top.p + i);
    EXPECT_TRUE(ttisstring(o));
    return std::string(svalue(o), vslen(o));
  }
};

TEST_F(NumConvState, ToStringInPlace) {
  setfltvalue(s2v(L->top.p), 2.5);
  L->top.p++;
  // The string replaces the number in the same stack slot, so top does not move. The slot can then
  // be overwritten with an integer for the second conversion.
  kivO_tostring(L, s2v(L->top.p - 1));
  EXPECT_EQ(top(), "2.5");
  setivalue(s2v(L->top.p - 1), -3);
  kivO_tostring(L, s2v(L->top.p - 1));
  EXPECT_EQ(top(), "-3");
  L->top.p--;
}

TEST_F(NumConvState, FormatOptions) {
  StkId base = L->top.p;
  int x = 0;
  // These arguments travel through varargs, where nothing converts them to the type an option
  // reads. Hence the casts to kiv_Integer for %I, to long for %U, and the typed null pointer for
  // %s, which prints as "(null)".
  const char *r = kivO_pushfstring(L, "%s|%s|%c|%d|%I|%f|%f|%%|%U|%U", "abc", (char *)nullptr,
                                   'z', -17, (kiv_Integer)KIV_MININTEGER, 1.0, 0.25,
                                   (long)0x20AC, (long)'A');
  EXPECT_EQ(L->top.p, base + 1);  // exactly one new value
  EXPECT_EQ(std::string(r), top());
  EXPECT_EQ(top(), "abc|(null)|z|-17|-9223372036854775808|1.0|0.25|%|\xE2\x82\xAC|A");
  char ptext[64];
  // The address differs between runs, so the expected text comes from the C library's own %p.
  snprintf(ptext, sizeof ptext, "%p", (void *)&x);
  kivO_pushfstring(L, "<%p>", (void *)&x);
  EXPECT_EQ(top(), std::string("<") + ptext + ">");
  kivO_pushfstring(L, "a%cb", 0);  // a zero byte inside the message
  // The explicit length 3 is needed because the constructor would otherwise stop at the zero byte
  // and compare only "a".
  EXPECT_EQ(top(), std::string("a\0b", 3));
  kivO_pushfstring(L, "no options");
  EXPECT_EQ(top(), "no options");
  // An empty format must still push a value. If it did not, top() would read "no options" from the
  // call before.
  kivO_pushfstring(L, "");
  EXPECT_EQ(top(), "");
  L->top.p = base;
}

TEST_F(NumConvState, FormatAcrossBufferFlushes) {
  StkId base = L->top.p;
  std::string longpiece(500, 'L');
  kivO_pushfstring(L, "[%s]", longpiece.c_str());  // longer than the buffer
  EXPECT_EQ(top(), "[" + longpiece + "]");
  std::string expect;
  std::string piece(150, 'p');
  // The expected message is 784 bytes: five pieces of 150, 29 digits and five semicolons. It mixes
  // long strings with short numbers, so text has to be carried over several flushes in the right
  // order.
  for (int i = 0; i < 5; i++) expect += piece + std::to_string(i * 1000003) + ";";
  kivO_pushfstring(L, "%s%d;%s%d;%s%d;%s%d;%s%d;", piece.c_str(), 0, piece.c_str(), 1000003,
                   piece.c_str(), 2000006, piece.c_str(), 3000009, piece.c_str(), 4000012);
  // One value from each of the two calls: however many flushes happen, the parts end up joined in
  // a single string.
  EXPECT_EQ(L->top.p, base + 2);
  EXPECT_EQ(top(), expect);
  L->top.p = base;
}

TEST_F(NumConvState, UnknownOptionRaises) {
  StkId base = L->top.p;
  ASSERT_EQ(protect(L, [&] { kivO_pushfstring(L, "value %q here", 1); }), KIV_STATUS_ERRRUN);
  EXPECT_EQ(top(), "invalid option '%q' to 'kiv_pushfstring'");
  L->top.p = base;
}

// Operands and result are held as doubles and cast to kiv_Integer where int1, int2 or intres is
// set. The integers in the table are small enough for that to be exact.
struct ArithCase {
  int op;
  bool int1;
  double a;
  bool int2;
  double b;
  int ok;        // kivO_rawarith's result
  bool intres;   // result variant
  double res;
};

TEST_F(NumConvState, RawArithmetic) {
  // Division and power give floats even for two integers. Floor division rounds down, so -7 by 2
  // is -4, and the modulo takes the divisor's sign: 7 mod -3 is 7 - (-3 * -3) = -2. Bitwise
  // operators accept a float only with an integral value, so 3.0 works and 3.5 returns 0. Unary
  // operators get their operand twice.
  const ArithCase cases[] = {
      {KIV_OP_ADD, true, 2, true, 3, 1, true, 5},
      {KIV_OP_ADD, true, 2, false, 0.5, 1, false, 2.5},
      {KIV_OP_SUB, true, 2, true, 5, 1, true, -3},
      {KIV_OP_MUL, false, 1.5, true, 4, 1, false, 6},
      {KIV_OP_DIV, true, 7, true, 2, 1, false, 3.5},
      {KIV_OP_POW, true, 2, true, 2, 1, false, 4},
      {KIV_OP_POW, true, 2, true, 10, 1, false, 1024},
      {KIV_OP_IDIV, true, 7, true, 2, 1, true, 3},
      {KIV_OP_IDIV, true, -7, true, 2, 1, true, -4},
      {KIV_OP_IDIV, false, 3, true, 0, 1, false, HUGE_VAL},
      {KIV_OP_MOD, true, 7, true, -3, 1, true, -2},
      {KIV_OP_MOD, false, 5.5, true, 2, 1, false, 1.5},
      {KIV_OP_BAND, true, 12, false, 10, 1, true, 8},
      {KIV_OP_BOR, false, 3.0, true, 4, 1, true, 7},
      {KIV_OP_BXOR, false, 3.5, true, 1, 0, true, 0},
      {KIV_OP_SHL, true, 1, true, 4, 1, true, 16},
      {KIV_OP_SHR, true, 256, true, 4, 1, true, 16},
      {KIV_OP_UNM, true, 5, true, 5, 1, true, -5},
      {KIV_OP_UNM, false, 0.5, false, 0.5, 1, false, -0.5},
      {KIV_OP_BNOT, true, 0, true, 0, 1, true, -1},
  };
  for (const ArithCase &c : cases) {
    TaggedValue p1, p2, res;
    if (c.int1) setivalue(&p1, (kiv_Integer)c.a); else setfltvalue(&p1, c.a);
    if (c.int2) setivalue(&p2, (kiv_Integer)c.b); else setfltvalue(&p2, c.b);
    setnilvalue(&res);
    int ok = kivO_rawarith(L, c.op, &p1, &p2, &res);
    EXPECT_EQ(ok, c.ok) << "op " << c.op << " " << c.a << " " << c.b;
    // After a refusal there is no result to compare, so the intres and res columns of such a row
    // are not used.
    if (!ok) continue;
    if (c.intres) {
      ASSERT_TRUE(ttisinteger(&res)) << "op " << c.op;
      EXPECT_EQ(ivalue(&res), (kiv_Integer)c.res) << "op " << c.op;
    } else {
      ASSERT_TRUE(ttisfloat(&res)) << "op " << c.op;
      EXPECT_EQ(fltvalue(&res), c.res) << "op " << c.op;
    }
  }
  // wrap-around and non-numbers
  TaggedValue p1, p2, res;
  // Integer addition wraps around: the largest integer plus 1 is the smallest one, with no error
  // and no switch to float.
  setivalue(&p1, KIV_MAXINTEGER);
  setivalue(&p2, 1);
  ASSERT_EQ(kivO_rawarith(L, KIV_OP_ADD, &p1, &p2, &res), 1);
  EXPECT_EQ(ivalue(&res), KIV_MININTEGER);
  setsvalue(L, &p2, kivS_newliteral(L, "10"));
  EXPECT_EQ(kivO_rawarith(L, KIV_OP_ADD, &p1, &p2, &res), 0);  // no coercion here
  setbtvalue(&p2);
  EXPECT_EQ(kivO_rawarith(L, KIV_OP_DIV, &p1, &p2, &res), 0);
}

TEST_F(NumConvState, IntegerDivisionByZeroRaises) {
  StkId base = L->top.p;
  TaggedValue p1 = I(3), p2 = I(0), res;
  // Unlike the float case in the table, which yields infinity, an integer zero divisor raises an
  // error, so the call needs protect.
  ASSERT_EQ(protect(L, [&] { kivO_rawarith(L, KIV_OP_IDIV, &p1, &p2, &res); }), KIV_STATUS_ERRRUN);
  EXPECT_EQ(top(), "attempt to divide by zero");
  L->top.p = base;
}

// Joins pieces (kept out of line: inlined literal + string concatenations
// trip a false -Wrestrict in some compilers).
std::string join(std::initializer_list<std::string> parts) {
  std::string r;
  for (const std::string &p : parts) r += p;
  return r;
}

TEST(NumConv, ChunkIds) {
  struct Case {
    std::string source;
    std::string id;
  };
  // For a file name the end is kept, as the most telling part: three dots and the last 56
  // characters make 59, plus the terminator.
  std::string path100(100, 'd');
  path100[0] = '/';
  const std::string line50(50, 'w'), a44(44, 'a'), a45(45, 'a');
  const std::string pre = "[string \"", post = "\"]", dots = "...";
  // A leading '=' keeps the start of the text and '@' its end. Other sources are quoted, first
  // line only, with dots when something is cut. Quoting adds 9 characters before and 2 after: 44
  // characters fit without dots as 9 + 44 + 2 = 55, while 45 get them and reach 59.
  const Case cases[] = {
      {"=stdin", "stdin"},
      {join({"=", std::string(100, 'n')}), std::string(59, 'n')},
      {join({"=", std::string(59, 'n')}), std::string(59, 'n')},
      {"@script.kiv", "script.kiv"},
      {join({"@", path100}), join({dots, path100.substr(100 - 56)})},
      {"x = 1\ny = 2", join({pre, "x = 1", dots, post})},
      {"return 1", join({pre, "return 1", post})},
      {a44, join({pre, a44, post})},
      {a45, join({pre, a45, dots, post})},
      {line50, join({pre, line50.substr(0, 45), dots, post})},
  };
  for (const Case &c : cases) {
    char out[KIV_IDSIZE];
    // Filling the buffer with a visible character exposes a missing terminator, which leftover
    // zero bytes could hide.
    memset(out, 'X', sizeof out);
    kivO_chunkid(out, c.source.c_str(), c.source.size());
    EXPECT_EQ(std::string(out), c.id) << c.source;
    EXPECT_LT(strlen(out), (size_t)KIV_IDSIZE);
  }
}

TEST(NumConv, Utf8Encoding) {
  struct Case {
    unsigned long cp;
    const char *bytes;
  };
  // The values sit on both sides of the length steps: 0x7F takes one byte and 0x80 two, 0x7FF two
  // and 0x800 three. The last one lies far above the Unicode limit 0x10FFFF and uses the old
  // six-byte form.
  const Case cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const Case &c : cases) {
    char buff[UTF8BUFFSZ];
    int n = kivO_utf8esc(buff, c.cp);
    // The bytes are written at the end of the buffer, so they start n before its end. For 0x20AC,
    // n is 3 and the last three bytes are compared.
    EXPECT_EQ(std::string(buff + UTF8BUFFSZ - n, (size_t)n), c.bytes) << std::hex << c.cp;
  }
}

TEST(NumConv, SmallFunctions) {
  // The logarithm is rounded up: 256 gives exactly 8, but 257 already gives 9. An input of 1 gives
  // 0.
  const unsigned int in[] = {1, 2, 3, 4, 5, 256, 257, 1u << 20, (1u << 20) + 1};
  const int out[] = {0, 1, 2, 2, 3, 8, 9, 20, 21};
  for (size_t i = 0; i < sizeof in / sizeof in[0]; i++)
    EXPECT_EQ(kivO_ceillog2(in[i]), out[i]) << in[i];
  EXPECT_EQ(kivO_hexavalue('0'), 0);
  EXPECT_EQ(kivO_hexavalue('9'), 9);
  EXPECT_EQ(kivO_hexavalue('a'), 10);
  EXPECT_EQ(kivO_hexavalue('F'), 15);
}

}  // namespace
