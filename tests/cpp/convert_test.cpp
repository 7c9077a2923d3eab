// Conversions between C++ and Kiv values: what each type pushes, what it
// reads back, and the errors of checked conversions, which must read as the
// auxiliary library's own argument errors.
#include <climits>
#include <cstdint>

#include "host.h"

namespace {

// The tests push C++ values with make() or run short chunks, then read the result with as<T>() or
// ask is<T>() whether such a read would succeed. Reading is checked twice over: the Kiv type must
// convert, and the number must fit the C++ type asked for. The error texts are first compared with
// fixed strings and later with what the library itself raises, through a C function that runs its
// kivL_check* calls on the same values. The tests share nothing but the fixture, which gives each
// a fresh state and demands an empty stack at the end.
enum class Color : short { red = 1, blue = 7 };

TEST_F(HostTest, ScalarsRoundTrip) {
  auto &s = state();
  EXPECT_EQ(s.make(42).as<int>(), 42);
  // The two ends of the range would show a detour through double: 2^63 - 1 has no exact double and
  // would come back changed.
  EXPECT_EQ(s.make(KIV_MAXINTEGER).as<kiv_Integer>(), KIV_MAXINTEGER);
  EXPECT_EQ(s.make(KIV_MININTEGER).as<long long>(), KIV_MININTEGER);
  EXPECT_EQ(s.make(-5).type(), KIV_TYPE_NUMBER);
  // 2.5 and 1.5 are exact in binary, so plain equality is enough here.
  EXPECT_EQ(s.make(2.5).as<double>(), 2.5);
  EXPECT_EQ(s.make(1.5f).as<float>(), 1.5f);
  EXPECT_EQ(s.make(true).as<bool>(), true);
  EXPECT_EQ(s.make(Color::blue).as<Color>(), Color::blue);
  // An enum travels as its underlying integer, so blue can also be read as 7.
  EXPECT_EQ(s.make(Color::blue).as<int>(), 7);
  // integers stay integers, floats stay floats
  s["i"] = 3;
  s["d"] = 3.0;
  EXPECT_EQ(s.run<std::string>("return math.type(i) .. ' ' .. math.type(d)"), "integer float");
  // a float with an integral value reads as an integer, as kivL_checkinteger reads it
  EXPECT_EQ(s.make(3.0).as<int>(), 3);
  // Strings that spell a number are accepted where an integer is wanted, hexadecimal ones too:
  // "0x10" gives 16.
  EXPECT_EQ(s.make("10").as<int>(), 10);
  EXPECT_EQ(s.make("0x10").as<int>(), 16);
  // 64-bit unsigned values keep their bits
  uint64_t big = 0xFFFFFFFFFFFFFFF0u;
  EXPECT_EQ(s.make(big).as<uint64_t>(), big);
  // The constant is 2^64 - 16; the same 64 bits taken as signed are -16.
  EXPECT_EQ(s.make(big).as<kiv_Integer>(), -16);
  // booleans are truthiness
  EXPECT_TRUE(s.make(0).as<bool>());
  // Only the nil of these three reads as false; 0 and the empty string are true, unlike in C++.
  EXPECT_FALSE(s.make(nullptr).as<bool>());
  EXPECT_TRUE(s.make("").as<bool>());
}

TEST_F(HostTest, IntegersAreCheckedAgainstTheirCppType) {
  auto &s = state();
  // The second argument only carries a type: decltype picks T for is<T>(), and the value passed is
  // never looked at.
  auto fits = [&](const char *code, auto type) {
    return s.run(code).is<decltype(type)>();
  };
  EXPECT_TRUE(fits("return 127", int8_t()));
  // Each narrow type is tried at its limit and one step past it, so an off-by-one in the range
  // check fails on one side: 127 fits int8_t, 128 does not.
  EXPECT_FALSE(fits("return 128", int8_t()));
  EXPECT_TRUE(fits("return -128", int8_t()));
  EXPECT_FALSE(fits("return -129", int8_t()));
  EXPECT_TRUE(fits("return 255", uint8_t()));
  EXPECT_FALSE(fits("return 256", uint8_t()));
  EXPECT_TRUE(fits("return 0", uint8_t()));
  EXPECT_FALSE(fits("return -1", uint8_t()));
  EXPECT_TRUE(fits("return 2^31 - 1", int32_t()));
  EXPECT_FALSE(fits("return 2^31", int32_t()));
  EXPECT_TRUE(fits("return -2^31", int32_t()));
  // 0xffffffff is 4294967295, the largest uint32_t, and it must not be taken for -1; one more no
  // longer fits.
  EXPECT_TRUE(fits("return 0xffffffff", uint32_t()));
  EXPECT_FALSE(fits("return 0x100000000", uint32_t()));
  EXPECT_TRUE(fits("return math.mininteger", int64_t()));
  EXPECT_TRUE(fits("return -1", uint64_t())); // all 64 bits
  EXPECT_EQ(s.run("return 127").as<int8_t>(), 127);
  EXPECT_EQ(s.run("return -2^31").as<int32_t>(), INT32_MIN);
}

TEST_F(HostTest, StringsRoundTrip) {
  auto &s = state();
  // The explicit length 4 keeps both zero bytes. Without it the constructor would stop at the
  // first and the test would compare just "a".
  std::string withnul("a\0b\0", 4);
  EXPECT_EQ(s.make(withnul).as<std::string>(), withnul);
  EXPECT_EQ(s.make(std::string_view("view")).as<std::string>(), "view");
  const char *cstr = "c string";
  EXPECT_EQ(s.make(cstr).as<std::string>(), "c string");
  // A null C string becomes nil rather than an empty string or a read through a null pointer.
  const char *none = nullptr;
  EXPECT_TRUE(s.make(none).is_nil());
  // A writable array has another type than a literal or a const char *, and must still be pushed
  // as a string.
  char buf[] = "mutable";
  EXPECT_EQ(s.make(buf).as<std::string>(), "mutable");
  // numbers read as strings are converted the way the library converts them
  EXPECT_EQ(s.make(10).as<std::string>(), "10");
  EXPECT_EQ(s.make(1.5).as<std::string>(), "1.5");
  EXPECT_EQ(s.make(1e100).as<std::string>(), "1e+100");
  // The float keeps its ".0", so its text differs from that of the integer 2.
  EXPECT_EQ(s.make(2.0).as<std::string>(), "2.0");
}

TEST_F(HostTest, NilAndOptionals) {
  auto &s = state();
  EXPECT_TRUE(s.make(nullptr).is_nil());
  EXPECT_TRUE(s.make(std::nullopt).is_nil());
  EXPECT_TRUE(s.make(std::optional<int>()).is_nil());
  EXPECT_EQ(s.make(std::optional<int>(4)).as<int>(), 4);
  // For an optional, nil reads as nullopt and a present value is converted as its inner type would
  // be.
  EXPECT_EQ(s.make(5).as<std::optional<int>>(), 5);
  EXPECT_EQ(s.make(nullptr).as<std::optional<std::string>>(), std::nullopt);
  EXPECT_TRUE(s.make(nullptr).is<std::nullptr_t>());
  EXPECT_FALSE(s.make(0).is<std::nullptr_t>());
  // a present value of the wrong type is still an error
  EXPECT_STREQ(thrown([&] { (void)s.make("x").as<std::optional<int>>(); }).what(),
               "number expected, got string");
}

TEST_F(HostTest, CheckedConversionsFailWithTheLibrarysWords) {
  auto &s = state();
  // A file handle is a userdata with a type name of its own, so the message for it must say FILE*
  // and not plain userdata.
  s.run<void>("ud = io.stdout");
  struct Case {
    const char *code;
    // The target type is a template argument and can't be stored as data, so each case brings a
    // small function that performs its read.
    std::function<void(const kiv::Value &)> read;
    const char *message;
  };
  // The cases cover three kinds of failure: the wrong type, a number without an integer value, and
  // an integer too large or small for the C++ type. '3.5' belongs to the second kind, because the
  // string does convert to a number and only then fails to be an integer.
  const Case cases[] = {
      {"return 'abc'", [](const kiv::Value &v) { (void)v.as<int>(); }, "number expected, got string"},
      {"return 3.5", [](const kiv::Value &v) { (void)v.as<int>(); },
       "number has no integer representation"},
      {"return '3.5'", [](const kiv::Value &v) { (void)v.as<long>(); },
       "number has no integer representation"},
      {"return 300", [](const kiv::Value &v) { (void)v.as<int8_t>(); }, "value out of range"},
      {"return -1", [](const kiv::Value &v) { (void)v.as<unsigned>(); }, "value out of range"},
      {"return 2^31", [](const kiv::Value &v) { (void)v.as<int32_t>(); }, "value out of range"},
      {"return {}", [](const kiv::Value &v) { (void)v.as<double>(); }, "number expected, got table"},
      {"return nil", [](const kiv::Value &v) { (void)v.as<double>(); }, "number expected, got nil"},
      {"return {}", [](const kiv::Value &v) { (void)v.as<std::string>(); }, "string expected, got table"},
      {"return true", [](const kiv::Value &v) { (void)v.as<std::string>(); },
       "string expected, got boolean"},
      {"return ud", [](const kiv::Value &v) { (void)v.as<int>(); }, "number expected, got FILE*"},
      {"return 1", [](const kiv::Value &v) { (void)v.as<kiv::Table>(); }, "table expected, got number"},
      {"return {}", [](const kiv::Value &v) { (void)v.as<kiv::Function>(); },
       "function expected, got table"},
      {"return print", [](const kiv::Value &v) { (void)v.as<kiv::Table>(); },
       "table expected, got function"},
  };
  for (const Case &c : cases) {
    // The chunk runs outside the try block, so an error of the chunk itself isn't mistaken for the
    // expected conversion error.
    kiv::Value v = s.run(c.code);
    try {
      c.read(v);
      // Reached only when the read returned normally, which for these cases is the failure.
      ADD_FAILURE() << c.code << ": no error";
    } catch (const kiv::Error &e) {
      EXPECT_STREQ(e.what(), c.message) << c.code;
      EXPECT_EQ(e.status(), KIV_STATUS_ERRRUN);
    }
  }
  // Fifteen failed reads in a row must leave nothing behind on the stack.
  EXPECT_EQ(kiv_gettop(L()), 0);
}

TEST_F(HostTest, IsTellsWhetherAsWouldSucceed) {
  auto &s = state();
  kiv::Value n = s.make(3);
  EXPECT_TRUE(n.is<int>());
  EXPECT_TRUE(n.is<double>());
  EXPECT_TRUE(n.is<std::string>()); // numbers convert to strings
  EXPECT_FALSE(n.is<kiv::Table>());
  EXPECT_TRUE(s.make(3.5).is<double>());
  // The answer depends on the value and not just on its Kiv type: 3 and 3.5 are both numbers, but
  // only 3 is an int.
  EXPECT_FALSE(s.make(3.5).is<int>());
  EXPECT_TRUE(s.new_table().is<kiv::Table>());
  EXPECT_TRUE(s.new_table().is<kiv::Value>());
}

// The header's words for a bad value and the library's, for the same
// values: the library raises its argument error from kivL_check* in a C
// function; the header's Error must be its parenthesized part.
int libcheck(kiv_Thread *L) {
  // Argument 1 names the check and argument 2 is the value under test, which is why the messages
  // speak of argument #2. A failing check raises and doesn't return, so reaching the end means the
  // library accepted the value.
  const char *kind = kivL_checkstring(L, 1);
  if (std::strcmp(kind, "integer") == 0) kivL_checkinteger(L, 2);
  if (std::strcmp(kind, "number") == 0) kivL_checknumber(L, 2);
  if (std::strcmp(kind, "string") == 0) kivL_checkstring(L, 2);
  if (std::strcmp(kind, "table") == 0) kivL_checktype(L, 2, KIV_TYPE_TABLE);
  return 0;
}

TEST_F(HostTest, TheHeadersWordsAreTheLibrarys) {
  auto &s = state();
  kiv_pushcfunction(L(), libcheck);
  // The global's name matters: the messages quote it, and the prefix stripped further down
  // contains it.
  kiv_setglobal(L(), "libcheck");
  // The last element is a float: 0x7fffffffffffffff rounds up to 2^63, one past the largest
  // integer, so it has an integral value and still no integer representation.
  s.run<void>("values = {'abc', 3.5, '2.5', {}, true, io.stdout, print, 0x7fffffffffffffff + 0.0}");
  const char *kinds[] = {"integer", "number", "string", "table"};
  kiv::Table values = s["values"];
  // A chunk has no way to write a light userdata, so it comes in through the C API. With a null
  // pointer inside it is still a userdata and not nil.
  kiv_pushlightuserdata(L(), nullptr);
  kiv::Value light = kiv::Value::pop(L());
  std::vector<kiv::Value> all;
  values.for_each([&](const kiv::Value &, const kiv::Value &v) { all.push_back(v); });
  all.push_back(light);
  // Nil can't be an element of the values table, so it is added from an undefined global.
  all.push_back(kiv::Value(s["nothing"])); // nil
  for (const char *kind : kinds) {
    for (const kiv::Value &v : all) {
      std::string lib;
      try {
        // lib stays empty when the library accepts the value; an error leaves its full message
        // there.
        s["libcheck"].call<void>(kind, v);
      } catch (const kiv::Error &e) {
        lib = e.what();
      }
      std::string mine;
      try {
        if (std::strcmp(kind, "integer") == 0) (void)v.as<kiv_Integer>();
        if (std::strcmp(kind, "number") == 0) (void)v.as<double>();
        if (std::strcmp(kind, "string") == 0) (void)v.as<std::string>();
        if (std::strcmp(kind, "table") == 0) (void)v.as<kiv::Table>();
      } catch (const kiv::Error &e) {
        mine = e.what();
      }
      // Where the library has no complaint the header may have none either, and there is no prefix
      // to strip.
      if (lib.empty()) {
        EXPECT_EQ(mine, "") << kind << " of a " << v.type_name();
        continue;
      }
      const std::string prefix = "bad argument #2 to 'libcheck' (";
      // This must stop the test on a mismatch, since the substr below relies on the prefix being
      // there.
      ASSERT_EQ(lib.rfind(prefix, 0), 0u) << lib;
      // The extra 1 drops the closing parenthesis: "bad argument #2 to 'libcheck' (number
      // expected, got table)" leaves "number expected, got table".
      EXPECT_EQ(mine, lib.substr(prefix.size(), lib.size() - prefix.size() - 1))
          << kind << " of a " << v.type_name();
    }
  }
}

} // namespace
