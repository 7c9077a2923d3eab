// Interpreter and value operations: chunks run through the public API with
// their results or exact error messages, plus direct checks of the numeric
// helpers of the vm module.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "chunk.h"
#include "vm.h"

namespace {

// One table row: a chunk's source and the exact text it must yield. The text is either the results
// joined by a comma and a space, with floats keeping their fraction as in 1.0, or "error: "
// followed by the message with chunk name and line.
struct Case {
  const char *src;
  const char *expected;
};

// Runs the rows in order. EXPECT_EQ does not end the function on a mismatch, so later rows still
// run, and SCOPED_TRACE puts the source of the failing chunk into the report, since the line
// number is the same for the whole table.
void runCases(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].src);
    EXPECT_EQ(chunk::runChunk(cases[i].src, chunk::helpers), cases[i].expected);
  }
}
// The count comes from sizeof, so the argument must be a real array. An array that has decayed to
// a pointer would give a wrong count.
#define RUN_CASES(arr) runCases(arr, sizeof(arr) / sizeof(arr[0]))

// The value is built by subtraction because 9223372036854775808, without its sign, is one more
// than the largest integer. The trailing space separates the declaration from the code appended to
// it.
const char *const MININT = "local mi = -9223372036854775807 - 1 ";

std::string withMin(const char *body) { return std::string(MININT) + body; }

// Fixes the result kinds as well as the values: / and ^ give floats even for integers (2 ^ 10 is
// 1024.0), while // and % stay integer for integer operands. Both round towards minus infinity, so
// 7 // -3 is -3 and 7 % -3 is 7 - 9 = -2. Integer overflow wraps: with x the largest integer, x +
// 1 is the smallest and x * 2 is -2. Operands appear as locals and as literals, since both
// spellings must agree.
TEST(VmArith, IntegerAndFloatOperands) {
  static const Case cases[] = {
      {"local a, b = 1, 2 return a + b, a - b, a * b, a / b, a // b, a % b, a ^ b",
       "3, -1, 2, 0.5, 0, 1, 1.0"},
      {"local a, b = 1, 2.0 return a + b, b - a, a * b", "3.0, 1.0, 2.0"},
      {"local a = 5 return a + 1, a - 1, a + 1.5, a * 2, a * 2.5, a - 0.5", "6, 4, 6.5, 10, 12.5, 4.5"},
      {"local f = 2.5 return f + 1, f - 1, f * 2, f / 2, f // 1, f % 1", "3.5, 1.5, 5.0, 1.25, 2.0, 0.5"},
      {"local a, b, c = 7, -3, -7 return a % b, c % 3, a // b, c // 3", "-2, 2, -3, -3"},
      {"local x, y = 5.5, -2 return x % y, -5.5 % 2, x // y", "-0.5, 0.5, -3.0"},
      {"local a, b = 2, 10 return a ^ b, a / b, b // a, 7 // 2.0", "1024.0, 0.2, 5, 3.0"},
      {"local x = 9223372036854775807 return x + 1, x * 2, -x - 2",
       "-9223372036854775808, -2, 9223372036854775807"},
      {"local x, one = 9223372036854775807, 1 return x + one, one - x - 3",
       "-9223372036854775808, 9223372036854775807"},
      {"local a, b = 3.0, 0 return a // b, -a // b, a / b", "inf, -inf, inf"},
      {"local a, f = 5, 2.5 return -a, -f, not a, not nil, not false", "-5, -2.5, false, true, true"},
      {"local s = 'abc' local e = '' return #s, #e, #'a\\0b', #{1, 2, 3}", "3, 0, 3, 3"},
  };
  RUN_CASES(cases);
}

// The quotient of the smallest integer and -1 would be 2^63, which does not fit, and the plain C++
// division is undefined for that pair. The required result wraps back to the smallest integer,
// with remainder 0.
TEST(VmArith, SmallestIntegerDivision) {
  // Here the divisor -1 is written in the expression; the next chunk holds it in a local, so a
  // special case for one operand form alone would not pass. Multiplying by -1 and negating must
  // wrap in the same way.
  std::string s1 = withMin("return mi // -1, mi % -1, mi * -1, -mi");
  std::string s2 = withMin("local n = -1 return mi // n, mi % n, mi // 1, mi % 1");
  EXPECT_EQ(chunk::runChunk(s1.c_str(), chunk::helpers),
            "-9223372036854775808, 0, -9223372036854775808, -9223372036854775808");
  EXPECT_EQ(chunk::runChunk(s2.c_str(), chunk::helpers),
            "-9223372036854775808, 0, -9223372036854775808, 0");
}

// Integer // and % by zero raise errors with different messages, for a divisor in a local and for
// a literal 0 alike. The operator / works on floats even when given the integers 3 and 0, so it
// gives inf and raises nothing.
TEST(VmArith, DivisionByZero) {
  static const Case cases[] = {
      {"local a, b = 3, 0 return a // b", "error: chunk:1: attempt to divide by zero"},
      {"local a, b = 3, 0 return a % b", "error: chunk:1: attempt to perform 'n%0'"},
      {"local a = 3 return a // 0", "error: chunk:1: attempt to divide by zero"},
      {"local a = 3 return a % 0", "error: chunk:1: attempt to perform 'n%0'"},
      {"local a, b = 3, 0 return a / b", "inf"},
  };
  RUN_CASES(cases);
}

// Right shifts fill with zeros, so -1 >> 1 is the largest integer and not -1. A count of 64 clears
// the value, and a negative count shifts the other way: 8 << -1 is 4. Floats take part when they
// have an exact integer value (2.0 | 1 is 3); 1.5 is refused with its own message, and a string is
// refused even if it spells a number.
TEST(VmArith, Bitwise) {
  static const Case cases[] = {
      {"local a, b = 5, 3 return a & b, a | b, a ~ b, ~a, a << 1, a >> 1", "1, 7, 6, -6, 10, 2"},
      {"local one = 1 return one << 63, one << 64, -one >> 1, one >> 64, -one << -1",
       "-9223372036854775808, 0, 9223372036854775807, 0, 9223372036854775807"},
      {"local a, n = 8, -1 return a << n, a >> n, a << -1, a >> -1, 1 << a", "4, 16, 4, 16, 256"},
      {"local f = 2.0 return f | 1, f & 3.0, ~f, f << 1", "3, 2, -3, 4"},
      {"local f = 1.5 return f | 1", "error: chunk:1: number (local 'f') has no integer representation"},
      {"local t = {} return t & 1",
       "error: chunk:1: attempt to perform bitwise operation on a table value (local 't')"},
      {"local s = '3' return s | 1",
       "error: chunk:1: attempt to perform bitwise operation on a string value (local 's')"},
  };
  RUN_CASES(cases);
}

// A string that looks like a number is not converted for arithmetic. The message must name the
// operand at fault wherever it stands: in n * s it is the second one, s. It also tells apart a
// local, a global and a field.
TEST(VmArith, StringsAreNotNumbersWithoutMetamethods) {
  static const Case cases[] = {
      {"local s = '10' return s + 1",
       "error: chunk:1: attempt to perform arithmetic on a string value (local 's')"},
      {"local s, n = '10', 1 return n * s",
       "error: chunk:1: attempt to perform arithmetic on a string value (local 's')"},
      {"return x + 1", "error: chunk:1: attempt to perform arithmetic on a nil value (global 'x')"},
      {"local x local y = -x", "error: chunk:1: attempt to perform arithmetic on a nil value (local 'x')"},
      {"local t = {} return t.f * 2",
       "error: chunk:1: attempt to perform arithmetic on a nil value (field 'f')"},
  };
  RUN_CASES(cases);
}

// Mixed comparisons must be exact and not go through a rounded conversion. 9007199254740993 is
// 2^53 + 1, which a double cannot hold; converted, it would become 2^53 and compare equal, yet i >
// f must be true. Likewise the largest integer is less than 2.0^63, though converting it would
// round up to that value. Comparisons with nan are false except ~=.
TEST(VmCompare, NumbersAcrossKinds) {
  // The smallest integer is exactly -2^63, which a double holds, so here the two kinds must
  // compare equal.
  std::string s1 = withMin("local f = -2.0^63 return mi == f, mi < f, mi <= f, f < mi");
  EXPECT_EQ(chunk::runChunk(s1.c_str(), chunk::helpers), "true, false, true, false");
  static const Case cases[] = {
      {"local i, f = 9007199254740993, 2.0^53 return i > f, i < f, i == f, f < i, f <= i",
       "true, false, false, true, true"},
      {"local i, f = 9223372036854775807, 2.0^63 return i < f, i <= f, f > i, i == f",
       "true, true, true, false"},
      {"local a, b = 1, 1.0 return a == b, a ~= b, a < b, a <= b", "true, false, false, true"},
      {"local a, b = 1, 1.5 return a < b, b < a, a <= 1.0, b > 1, b >= 2", "true, false, true, true, false"},
      {"local z = 0 local nan = z / z return nan == nan, nan < 1, 1 < nan, nan ~= nan, nan <= nan",
       "false, false, false, true, false"},
      {"local a, b = 3, 4 return a < b, a <= b, a > b, a >= b, a == b, a ~= b",
       "true, true, false, false, false, true"},
      {"local f = 2.5 return f < 3, f <= 2, f > 2, f >= 3, f == 2.5", "true, false, true, false, true"},
      {"local i = 3 return i == 3.0, i < 3.5, i > 2.5, 3 == i", "true, true, true, true"},
      {"local big = 9223372036854775807 return big < 1e300, big > -1e300, big < 0/0",
       "true, true, false"},
  };
  RUN_CASES(cases);
}

// Strings compare by their full length, past embedded zeros: 'a\0b' is less than 'a\0c', and 'a'
// is less than 'a\0' because it is a prefix. The two 50-byte strings are built separately, so
// equality must come from their contents. Tables are equal by identity. An error names both types
// in operand order, or says "two table values" when they match.
TEST(VmCompare, StringsAndErrors) {
  static const Case cases[] = {
      {"local a, b = 'a', 'b' return a < b, b < a, a <= a, 'a\\0b' < 'a\\0c', 'a' < 'a\\0', 'a\\0' <= 'a'",
       "true, false, true, true, true, false"},
      {"local a, b = 'a\\0z', 'a\\0zz' return a < b, b < a, a == b", "true, false, false"},
      {"local p = '0123456789' local a = p..p..p..p..p local b = p..p..p..p..p "
       "return a == b, a < b .. 'x', a == b .. 'x', #a",
       "true, true, false, 50"},
      {"local t = {} return t < 1", "error: chunk:1: attempt to compare table with number"},
      {"local t = {} return 1 < t", "error: chunk:1: attempt to compare number with table"},
      {"local a, b = {}, {} return a < b", "error: chunk:1: attempt to compare two table values"},
      {"local a, b = 1, 'x' return a <= b", "error: chunk:1: attempt to compare number with string"},
      {"local a, b = {}, {} return a == b, a ~= b, a == a", "false, true, true"},
  };
  RUN_CASES(cases);
}

// Numbers are turned into text as they are joined: 2.0 keeps its fraction and -0.0 its sign.
// Joining with an empty string must still convert the number. The long row yields 40 + 1 + 10 = 51
// bytes. The error names the operand that cannot be joined, on whichever side it stands.
TEST(VmConcat, Coercion) {
  static const Case cases[] = {
      {"local a, b, c = 1, 'x', 2.0 return a .. b .. c", "1x2.0"},
      {"local a, b, c, d = 'a', 1, 2.5, 'd' return a .. b .. c .. d", "a12.5d"},
      {"local a, f, z = 1, -0.0, '' return a .. z, f .. z, z .. a, z .. z", "1, -0.0, 1, "},
      {"local p = '0123456789' local s = p .. p .. p .. p .. 1 .. p return #s, s == p..p..p..p..'1'..p",
       "51, true"},
      {"local t = {} return 'x' .. t", "error: chunk:1: attempt to concatenate a table value (local 't')"},
      {"local t = {} return t .. 'x'", "error: chunk:1: attempt to concatenate a table value (local 't')"},
      {"return 'x' .. nope", "error: chunk:1: attempt to concatenate a nil value (global 'nope')"},
  };
  RUN_CASES(cases);
}

// Integer loops must stop at the edge of the integer range, where adding the step once more would
// wrap round and carry on from the other end.
TEST(VmLoops, IntegerForLoops) {
  // The loop visits mi + 2, mi + 1 and mi. One more step down from mi would wrap to the largest
  // integer, so the count of 3 shows that the loop ends first.
  std::string down = withMin("local n = 0 for i = mi + 2, mi, -1 do n = n + 1 end return n");
  // The step is itself the smallest integer, which has no positive counterpart. The loop visits 0
  // and mi, then must stop, since mi + mi wraps to 0.
  std::string bigstep = withMin("local n = 0 for i = 0, mi, mi do n = n + 1 end return n");
  EXPECT_EQ(chunk::runChunk(down.c_str(), chunk::helpers), "3");
  EXPECT_EQ(chunk::runChunk(bigstep.c_str(), chunk::helpers), "2");
  // A float limit is rounded towards the start of the loop: 3.7 acts as 3 going up and -3.7 as -3
  // going down. A limit of 1e300 is cut to the largest integer, so a start of 9223372036854775806
  // gives 2 passes. With step 2^62 the loop visits 1 and 2^62 + 1 and then stops. Assigning to i
  // in the body does not change the number of passes, and a zero step is an error even where the
  // range is empty.
  static const Case cases[] = {
      {"local s = 0 for i = 1, 10 do s = s + i end return s", "55"},
      {"local s = 0 for i = 10, 1, -3 do s = s * 100 + i end return s", "10070401"},
      {"local n = 0 for i = 9223372036854775805, 9223372036854775807 do n = n + 1 end return n", "3"},
      {"local n = 0 for i = 1, 9223372036854775807, 4611686018427387904 do n = n + 1 end return n", "2"},
      {"local last for i = 1, 3.7 do last = i end return last", "3"},
      {"local last for i = -1, -3.7, -1 do last = i end return last", "-3"},
      {"local n, last = 0 for i = 9223372036854775806, 1e300 do n = n + 1 last = i end return n, last",
       "2, 9223372036854775807"},
      {"local n = 0 for i = 1, -1e300 do n = n + 1 end return n", "0"},
      {"local n = 0 for i = 1, 1e300, -1 do n = n + 1 end return n", "0"},
      {"local n = 0 for i = 1, 0 do n = n + 1 end return n", "0"},
      {"local n = 0 for i = 1, 3 do i = 10 n = n + 1 end return n", "3"},
      {"local last for i = 1, '3' do last = i end return last", "3"},
      {"for i = 1, 0, 0 do end", "error: chunk:1: 'for' step is zero"},
      {"for i = 1, 10, 0 do end", "error: chunk:1: 'for' step is zero"},
      {"for i = 1, {} do end", "error: chunk:1: bad 'for' limit (number expected, got table)"},
      {"for i = 1, 'x' do end", "error: chunk:1: bad 'for' limit (number expected, got string)"},
  };
  RUN_CASES(cases);
}

// A float start or step makes the loop variable a float: 1, 2, 0.5 visits 1.0, 1.5 and 2.0. A
// numeric string as the start also gives a float loop, hence 2.0 from '1', 2. The messages tell
// apart a bad initial value, limit and step, and 0.0 counts as a zero step.
TEST(VmLoops, FloatForLoops) {
  static const Case cases[] = {
      {"local last, n = nil, 0 for i = 1, 2, 0.5 do last = i n = n + 1 end return last, n", "2.0, 3"},
      {"local last for i = 1.0, 3 do last = i end return last", "3.0"},
      {"local last for i = '1', 2 do last = i end return last", "2.0"},
      {"local s = 0 for i = 2.5, 0, -1 do s = s + i end return s", "4.5"},
      {"local n = 0 for i = 1.0, 0 do n = n + 1 end return n", "0"},
      {"for i = 1, 2, 0.0 do end", "error: chunk:1: 'for' step is zero"},
      {"for i = {}, 1 do end", "error: chunk:1: bad 'for' initial value (number expected, got table)"},
      {"for i = 1, 2, {} do end", "error: chunk:1: bad 'for' step (number expected, got table)"},
      {"for i = 1.0, nil do end", "error: chunk:1: bad 'for' limit (number expected, got nil)"},
  };
  RUN_CASES(cases);
}

// The loop takes an iterator, a state, a first control value and a closing value, and ends when
// the iterator's first result is nil or missing. The first row adds 1*10 + 2*20 + 3*30 = 140. The
// closing value's __close must run on a normal end, on break and on a return out of the body. As
// closing value, false is accepted like nil, but a table without __close is an error before the
// first pass.
TEST(VmLoops, GenericFor) {
  static const Case cases[] = {
      {"local function iter(t, i) i = i + 1 local v = t[i] if v then return i, v end end "
       "local s = 0 for i, v in iter, {10, 20, 30}, 0 do s = s + i * v end return s",
       "140"},
      {"local log = '' "
       "local c = setmetatable({}, {__close = function() log = log .. 'c' end}) "
       "for i in function(_, i) if i < 3 then return i + 1 end end, nil, 0, c do log = log .. i end "
       "return log",
       "123c"},
      {"local log = '' "
       "local c = setmetatable({}, {__close = function() log = log .. 'c' end}) "
       "for i in function(_, i) return i + 1 end, nil, 0, c do log = log .. i if i == 2 then break end end "
       "return log",
       "12c"},
      {"local function f() for i in function(_, i) return i + 1 end, nil, 0, "
       "setmetatable({}, {__close = function() g = 'closed' end}) do return i end end "
       "return f(), g",
       "1, closed"},
      {"for k in 42 do end", "error: chunk:1: attempt to call a number value (for iterator 'for iterator')"},
      {"for k in function() end, nil, nil, {} do end",
       "error: chunk:1: variable '(for state)' got a non-closable value"},
      {"local n = 0 for k in function() end, nil, nil, false do n = n + 1 end return n", "0"},
  };
  RUN_CASES(cases);
}

// Closures share a variable and not a copy of its value: inc and get see the same n, while a
// second call of mk makes a new one. Loop bodies make a fresh variable on each pass. In the fourth
// row the first f() sets a = 3, b = 4 and the second a = 7, b = 8, and the enclosing function sees
// those values. In the repeat row the closures keep the x that the until condition also reads.
TEST(VmClosures, SharingAndClosing) {
  static const Case cases[] = {
      {"local fs = {} for i = 1, 3 do fs[i] = function() return i end end return fs[1](), fs[2](), fs[3]()",
       "1, 2, 3"},
      {"local function mk() local n = 0 return function() n = n + 1 return n end, function() return n end end "
       "local inc, get = mk() inc() inc() local inc2, get2 = mk() inc2() return get(), get2()",
       "2, 1"},
      {"local fs, i = {}, 1 "
       "while i <= 3 do local j = i fs[i] = function() j = j + 10 return j end i = i + 1 end "
       "return fs[1](), fs[1](), fs[2]()",
       "11, 21, 12"},
      {"local a, b = 1, 2 local function f() a = a + b b = b * 2 return a end f() return f(), a, b", "7, 7, 8"},
      {"local fs = {} local k = 0 repeat local x = k fs[#fs + 1] = function() return x end k = k + 1 "
       "until x >= 2 return fs[1](), fs[2](), fs[3]()",
       "0, 1, 2"},
      {"local function outer() local x = 1 local function mid() return function() x = x + 1 return x end end "
       "return mid() end local f = outer() f() return f()",
       "3"},
  };
  RUN_CASES(cases);
}

// A call or ... expands fully only as the last item of a list; elsewhere it gives one value. So
// {f(), f()} with three results has 1 + 3 = 4 items, and "return ..., 10" gives 1, 10. Parentheses
// also cut to one value. Missing parameters become nil but do not count as extra arguments, while
// select('#', ...) does count a nil that was passed.
TEST(VmCalls, VarargsAndResults) {
  static const Case cases[] = {
      {"local function f(...) return select('#', ...), ... end return f(1, nil, 3)", "3, 1, nil, 3"},
      {"local function f(a, ...) local x, y = ... return a, x, y end return f(1)", "1, nil, nil"},
      {"local function f(a, ...) local x, y = ... return a, x, y end return f(1, 2, 3, 4)", "1, 2, 3"},
      {"local function f(...) return ... end return f()", ""},
      {"local function f(...) return #{...} end return f(1, 2, 3)", "3"},
      {"local function f(...) return ..., 10 end return f(1, 2)", "1, 10"},
      {"local function f(a, b, ...) return a, b, select('#', ...) end return f(1)", "1, nil, 0"},
      {"local function f() return 1, 2, 3 end local a, b = f() local t = {f(), f()} return a, b, #t",
       "1, 2, 4"},
      {"local function f() return 1, 2, 3 end return (f())", "1"},
      {"local function f() end local a, b = 1, 2 a, b = f() return a, b", "nil, nil"},
      {"local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end return fib(20)",
       "6765"},
      {"local function g(...) return select('#', ...) end local function f(...) return g(...) end "
       "return f(1, 2, 3)",
       "3"},
      {"local function f(...) return select(2, ...) end return f(1, 2, 3)", "2, 3"},
      {"local function f(a, ...) local t = {...} return a, #t, t[#t] end return f(9, 8, 7, 6)", "9, 3, 6"},
  };
  RUN_CASES(cases);
}

// A million nested calls must finish, which works because a tail call reuses the caller's frame.
// The second row does so in a function with extra arguments, where both of them must survive the
// whole chain. The last row makes a tail call to a table, so the __call handler has to receive the
// table ahead of the argument 21.
TEST(VmCalls, TailCallsRunInConstantStack) {
  static const Case cases[] = {
      {"local function loop(n) if n == 0 then return 'done' end return loop(n - 1) end return loop(1000000)",
       "done"},
      {"local function loop(n, ...) if n == 0 then return select('#', ...) end return loop(n - 1, ...) end "
       "return loop(1000000, 1, 2)",
       "2"},
      {"local even, odd function even(n) if n == 0 then return true end return odd(n - 1) end "
       "function odd(n) if n == 0 then return false end return even(n - 1) end return even(1000001)",
       "false"},
      {"local t = setmetatable({}, {__call = function(self, n) return n * 2 end}) "
       "local function f(n) return t(n) end return f(21)",
       "42"},
  };
  RUN_CASES(cases);
}

// Messages describe the failing value by where it came from: local, upvalue, global, field, method
// or constant. The row with line breaks checks that the line of the failing expression is
// reported, here 4. An error value that is a table passes through pcall unchanged.
TEST(VmCalls, ErrorsAndProtection) {
  static const Case cases[] = {
      {"local ok, e = pcall(function() local x = nil; return x.y end) return ok, e",
       "false, chunk:1: attempt to index a nil value (local 'x')"},
      {"local ok, e = pcall(error, {}) return ok, type(e)", "false, table"},
      {"x()", "error: chunk:1: attempt to call a nil value (global 'x')"},
      {"local t = {} t.a.b = 1", "error: chunk:1: attempt to index a nil value (field 'a')"},
      {"local t = {} t:m()", "error: chunk:1: attempt to call a nil value (method 'm')"},
      {"local t = {} t()", "error: chunk:1: attempt to call a table value (local 't')"},
      {"local u = 1 local function f() return u.x end return f()",
       "error: chunk:1: attempt to index a number value (upvalue 'u')"},
      {"local t = {}\nlocal x = 1\n\nreturn t.a.b", "error: chunk:4: attempt to index a nil value (field 'a')"},
      {"('x')()", "error: chunk:1: attempt to call a string value (constant 'x')"},
      {"return 'a' + 1", "error: chunk:1: attempt to perform arithmetic on a string value (constant 'a')"},
      {"local t = {} return t[1] .. 'x'", "error: chunk:1: attempt to concatenate a nil value (field 'integer index')"},
  };
  RUN_CASES(cases);
}

// Both chunks run in one state, so the second shows that the state recovers after the stack has
// overflowed. The pending addition in 1 + r(...) keeps the calls from being tail calls, so each
// level needs its own frame.
TEST(VmCalls, StackOverflowLeavesStateUsable) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  // ASSERT ends the test here if the state could not be created, since the calls below need one.
  ASSERT_NE(L, nullptr);
  chunk::helpers(L);
  EXPECT_EQ(chunk::run(L, "local function r(n) return 1 + r(n + 1) end return r(1)"),
            "error: chunk:1: stack overflow");
  EXPECT_EQ(chunk::run(L, "local function r(n) if n == 0 then return 0 end return 1 + r(n - 1) end "
                          "return r(150000)"),
            "150000"); /* far beyond the native call limit: no native recursion */
  kiv_close(L);
  // Read after kiv_close: the allocator must have got back what the state took, including the
  // stack grown by the deep recursion.
  EXPECT_EQ(a.live, 0u);
}

// Each handler repeats the operation that called it, so the recursion runs through the metamethod
// mechanism and not through plain calls as in the test above. It must end in an ordinary error
// that leaves the state usable.
TEST(VmCalls, MetamethodRecursionHitsTheNativeCallLimit) {
  const char *srcs[] = {
      "local t = setmetatable({}, {}) getmetatable(t).__index = function(t, k) return t[k] end return t.x",
      "local t = setmetatable({}, {}) getmetatable(t).__add = function(a, b) return a + b end return t + 1",
      "local t = setmetatable({}, {}) getmetatable(t).__lt = function(a, b) return a < b end return t < t",
      ("local t = setmetatable({}, {}) getmetatable(t).__concat = function(a, b) return a .. b end "
       "return t .. 'x'"),
  };
  // Each source gets a state and an allocator of its own, so the check of live memory at the end
  // belongs to that source alone.
  for (const char *src : srcs) {
    SCOPED_TRACE(src);
    TestAlloc a;
    kiv_Thread *L = newTestState(&a);
    chunk::helpers(L);
    std::string r = chunk::run(L, src);
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix. The rest is searched for loosely, since the text around "stack overflow" may differ
    // between the operations.
    EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
    EXPECT_NE(r.find("stack overflow"), std::string::npos) << r;
    EXPECT_EQ(chunk::run(L, "local x = 1 return x + 1"), "2"); /* still usable */
    kiv_close(L);
    EXPECT_EQ(a.live, 0u);
  }
}

// Each handler returns the name of its own event, so the result text shows which event an operator
// raised and in what order. The local n inside the loop gives every handler its own name to
// return.
TEST(VmMeta, ArithmeticEvents) {
  const char *prelude =
      "local names = {'add', 'sub', 'mul', 'div', 'mod', 'pow', 'unm', 'idiv', 'band', 'bor', "
      "'bxor', 'shl', 'shr', 'bnot', 'concat', 'len'} "
      "local mt = {} "
      "for i = 1, #names do local n = names[i] mt['__' .. n] = function(a, b) return n end end "
      "local t = setmetatable({}, mt) local o = 3 ";
  // The events in the order in which the first row uses its operators, unary ones included.
  const char *all =
      "add, sub, mul, div, mod, pow, unm, idiv, band, bor, bxor, shl, shr, bnot, concat, len";
  // The same list without unm, bnot and len, which take one operand. The rows that use it vary the
  // form of the other operand.
  const char *two = "add, sub, mul, div, mod, pow, idiv, band, bor, bxor, shl, shr, concat";
  // The bodies repeat the operators with different partners for t: small literals, larger or
  // fractional literals, a local on the right, a local on the left, and a literal on the left.
  // They must give the same event names, however the operand is written.
  struct {
    const char *body;
    const char *expected;
  } cases[] = {
      {"return t + 1, t - 1, t * 2, t / 2, t % 2, t ^ 2, -t, t // 2, t & 1, t | 1, t ~ 1, t << 1, "
       "t >> 1, ~t, t .. 'x', #t",
       all},
      {"return t + 1000, t - 1000, t * 2.5, t / 2.5, t % 2.5, t ^ 2.5, t // 2.5, t & 1000, t | 1000, "
       "t ~ 1000, t << 1000, t >> 1000, t .. 1000",
       two},
      {"return t + o, t - o, t * o, t / o, t % o, t ^ o, t // o, t & o, t | o, t ~ o, t << o, t >> o, "
       "t .. o",
       two},
      {"return o + t, o - t, o * t, o / t, o % t, o ^ t, o // t, o & t, o | t, o ~ t, o << t, o >> t, "
       "o .. t",
       two},
      {"return 1 + t, 1 - t, 2 * t, 2 / t, 2 % t, 2 ^ t, 2 // t, 1 & t, 1 | t, 1 ~ t, 1 << t, 1 >> t, "
       "1 .. t",
       two},
  };
  for (auto &c : cases) {
    // The prelude is put in front of each body, so each chunk builds its own metatable, t and o.
    std::string src = std::string(prelude) + c.body;
    SCOPED_TRACE(c.body);
    EXPECT_EQ(chunk::runChunk(src.c_str(), chunk::helpers), c.expected);
  }
}

// A handler must see the operands as written. 1 + t must arrive as number, table, although
// addition could be swapped, and t - 1 must pass 1 and not -1. For unary minus the handler gets
// the operand twice, which the rawequal check confirms.
TEST(VmMeta, OperandOrder) {
  static const Case cases[] = {
      {"local t = setmetatable({}, {__add = function(a, b) return type(a) .. '+' .. type(b) end}) "
       "local n = 1 return t + 1, 1 + t, t + t, n + t, t + 2.5, 2.5 + t",
       "table+number, number+table, table+table, number+table, table+number, number+table"},
      {"local t = setmetatable({}, {__sub = function(a, b) return b end}) return t - 1, t - 200, t - 1.5",
       "1, 200, 1.5"},
      {"local t = setmetatable({}, {__shl = function(a, b) return b end, "
       "__shr = function(a, b) return b end}) return t << 3, t >> 3",
       "3, 3"},
      {"local t = setmetatable({}, {__unm = function(a, b) return rawequal(a, b) end}) return -t", "true"},
      // Numeric strings reach the string type's metamethods, never a fast path.
      {"setmetatable('', {__add = function(a, b) return type(a) .. '+' .. type(b) end}) "
       "local s, n = '10', 1 return s + n, n + s, s + 1, 2.5 + s",
       "string+number, number+string, string+number, number+string"},
  };
  RUN_CASES(cases);
}

// Handler results become booleans: __eq returning 1 gives true, and an __lt that returns nil gives
// false. __eq is not consulted for a == 1, where the types differ, but is found in either of two
// tables. a > 1 is evaluated as 1 < a and a >= 1 as 1 <= a, using __lt and __le. __le is not
// derived from __lt, so the last row is an error.
TEST(VmMeta, ComparisonEvents) {
  static const Case cases[] = {
      {"local mt = {__eq = function(a, b) return 1 end} "
       "local a, b = setmetatable({}, mt), setmetatable({}, mt) return a == b, a ~= b, a == 1, a == a",
       "true, false, false, true"},
      {"local mt = {__eq = function(a, b) return true end} "
       "local a, b = {}, setmetatable({}, mt) return a == b, b == a",
       "true, true"},
      {"local mt = {__lt = function(a, b) return true end, __le = function(a, b) return false end} "
       "local a = setmetatable({}, mt) return a < a, a <= a, a > 1, 1 < a, a >= 1, a < 2.5",
       "true, false, true, true, false, true"},
      {"local mt = {__lt = function(a, b) return type(a) end} local a, n = setmetatable({}, mt), 5 "
       "if a < n then return 'y' end return 'n'",
       "y"},
      {"local mt = {__lt = function(a, b) return nil end} local a = setmetatable({}, mt) "
       "if a < a then return 'y' end return 'n'",
       "n"},
      {"local mt = {__lt = function() return true end} local a = setmetatable({}, mt) return a <= a",
       "error: chunk:1: attempt to compare two table values"},
  };
  RUN_CASES(cases);
}

// The handlers act when the key is absent: t.a = 5 overwrites the existing field, while t.b = 6
// goes to __newindex, which logs it and stores nothing. A table as handler is indexed or assigned
// in turn. Two rows add a handler after the metatable has already been used without one; a result
// remembered from the earlier access would make them fail.
TEST(VmMeta, IndexAndNewindex) {
  static const Case cases[] = {
      {"local log = '' local base = {x = 1} "
       "local t = setmetatable({a = 1}, {__index = base, __newindex = function(t, k, v) log = log .. k end}) "
       "t.a = 5 t.b = 6 return t.a, t.b, t.x, log",
       "5, nil, 1, b"},
      {"local store = {} local t = setmetatable({}, {__newindex = store}) t.k = 1 t[1] = 2 "
       "return rawequal(t.k, nil), store.k, store[1], t[1]",
       "true, 1, 2, nil"},
      {"local t = setmetatable({}, {__index = function(t, k) return k .. '!' end}) return t.foo, t[1], t[2.5]",
       "foo!, 1!, 2.5!"},
      {"setmetatable('', {__index = {up = function(s) return s .. '^' end}}) local s = 'x' return s:up(), s.up ~= nil",
       "x^, true"},
      {"local mt = {} local t = setmetatable({}, mt) local a = t.x mt.__index = function() return 'late' end "
       "return a, t.x",
       "nil, late"},
      {"local mt = {} local t = setmetatable({}, mt) t.x = 1 mt.__newindex = function() end t.y = 2 "
       "return t.x, t.y",
       "1, nil"},
      {"local t = setmetatable({}, {__index = 5}) return t.x",
       "error: chunk:1: attempt to index a number value"},
      {"local n = 5 n.x = 1", "error: chunk:1: attempt to index a number value (local 'n')"},
      {"local t = {} t[nil] = 1", "error: chunk:1: table index is nil"},
  };
  RUN_CASES(cases);
}

// Each pass of a loop wraps t in one more table, so the row with 2000 passes needs 2000 __index
// links to reach v, and one more link is an error. A table that is its own __index ends with the
// same error. In the __newindex row the value must land in the innermost table and leave the outer
// ones empty.
TEST(VmMeta, IndexChainLimit) {
  static const Case cases[] = {
      {"local t = {v = 'found'} for i = 1, 2000 do t = setmetatable({}, {__index = t}) end return t.v",
       "found"},
      {"local t = {v = 'found'} for i = 1, 2001 do t = setmetatable({}, {__index = t}) end return t.v",
       "error: chunk:1: '__index' chain too long; possible loop"},
      // The insertion into the last plain table takes one step more than a read.
      {"local t = {} local last = t for i = 1, 1999 do t = setmetatable({}, {__newindex = t}) end "
       "t.v = 1 return rawequal(t.v, nil), last.v",
       "true, 1"},
      {"local t = {} for i = 1, 2000 do t = setmetatable({}, {__newindex = t}) end t.v = 1",
       "error: chunk:1: '__newindex' chain too long; possible loop"},
      {"local t = {} setmetatable(t, {__index = t}) return t.x",
       "error: chunk:1: '__index' chain too long; possible loop"},
  };
  RUN_CASES(cases);
}

// If __call is itself a callable table, its own __call is used and each level puts one more object
// in front: outer(7) reaches the function with inner, outer and 7. Concatenation works from the
// right: 'c' .. 'd' is joined first, then t .. 'cd' calls the handler, giving 'Tcd', and the rest
// is put in front for 'abTcd'. A __len result is passed on as it is, even 2.5.
TEST(VmMeta, CallConcatLen) {
  static const Case cases[] = {
      {"local t = setmetatable({}, {__call = function(self, a, b) return a + b end}) return t(1, 2)", "3"},
      {"local inner = setmetatable({}, {__call = function(s1, s2, a) return type(s1), type(s2), a end}) "
       "local outer = setmetatable({}, {__call = inner}) return outer(7)",
       "table, table, 7"},
      {"local t = setmetatable({}, {__concat = function(a, b) "
       "return (type(a) == 'table' and 'T' or a) .. (type(b) == 'table' and 'T' or b) end}) "
       "return 'a' .. 'b' .. t .. 'c' .. 'd', t .. t, 1 .. t",
       "abTcd, TT, 1T"},
      {"local t = setmetatable({}, {__len = function() return 2.5 end}) return #t", "2.5"},
      {"local t = setmetatable({1, 2}, {__len = function(a, b) return rawequal(a, b) end}) return #t", "true"},
      {"local b = true return #b", "error: chunk:1: attempt to get length of a boolean value (local 'b')"},
      {"setmetatable(true, {__len = function() return 'blen' end}) local b = true return #b", "blen"},
  };
  RUN_CASES(cases);
}

// Variables close in reverse order of declaration, on a normal end, break, return or error. In the
// return row the second result is the empty log, because results are evaluated before the close
// method runs. nil and false need no __close. An error raised inside a close method reaches the
// caller.
TEST(VmMeta, ToBeClosed) {
  // mk(n) makes an object that appends n to log when it is closed, followed by '!' if an error was
  // passed to the close method. So 'b!a!' shows both the order and that each handler received the
  // error.
  const char *mk =
      "local log = '' local function mk(n) return setmetatable({}, {__close = function(o, e) "
      "log = log .. n .. (e == nil and '' or '!') end}) end ";
  struct {
    const char *body;
    const char *expected;
  } cases[] = {
      {"do local a <close> = mk('a') local b <close> = mk('b') end return log", "ba"},
      {"local ok = pcall(function() local a <close> = mk('a') local b <close> = mk('b') error('x') end) "
       "return ok, log",
       "false, b!a!"},
      {"local function f() local a <close> = mk('a') return 'r', log end local r, l = f() return r, l, log",
       "r, , a"},
      {"for i = 1, 3 do local a <close> = mk(i) if i == 2 then break end end return log", "12"},
      {"do local x <close> = nil local y <close> = false end return 'ok'", "ok"},
      {"local x <close> = {}", "error: chunk:1: variable 'x' got a non-closable value"},
      {"local ok, e = pcall(function() local a <close> = setmetatable({}, {__close = function() error('in close') end}) end) "
       "return ok, e",
       "false, in close"},
  };
  for (auto &c : cases) {
    std::string src = std::string(mk) + c.body;
    SCOPED_TRACE(c.body);
    EXPECT_EQ(chunk::runChunk(src.c_str(), chunk::helpers), c.expected);
  }
}

// The first three chunks are generated, because they need constructors larger than is practical to
// write by hand. Their expected values compare single items with their positions, so a shifted
// batch of items would show.
TEST(VmTables, ConstructorsAndAccess) {
  std::string big = "local t = {";
  for (int i = 1; i <= 120; i++) big += std::to_string(i) + ",";
  big += "} return #t, t[1], t[50], t[51], t[120]";
  EXPECT_EQ(chunk::runChunk(big.c_str(), chunk::helpers), "120, 1, 50, 51, 120");
  // Sizes and list offsets beyond 255 travel in an extra argument.
  std::string wide = "local t = {";
  for (int i = 1; i <= 600; i++) wide += std::to_string(i) + ",";
  wide += "} return #t, t[256], t[300], t[557], t[600]";
  EXPECT_EQ(chunk::runChunk(wide.c_str(), chunk::helpers), "600, 256, 300, 557, 600");
  // More constants than a load's 17-bit index reaches.
  std::string many = "local t = {";
  // The values are all different, from 0.5 to 131999.5, so no two can share a constant. Item k
  // holds k - 1 + 0.5; item 131072, which is 2^17, must therefore be 131071.5.
  for (int i = 0; i < 132000; i++) many += std::to_string(i) + ".5,";
  many += "} return #t, t[1], t[131072], t[132000]";
  EXPECT_EQ(chunk::runChunk(many.c_str(), chunk::helpers), "132000, 0.5, 131071.5, 131999.5");
  // Float keys with an integer value are the same key as the integer: t[1.0] is t[1], t[2^53] is
  // t[9007199254740992], and -0.0 is 0. Keys 200, 255, 0 and -1 do not count towards the length
  // while t[1] is absent. The rows with names over forty bytes cover globals, fields and methods.
  // The row with 100000 passes replaces its table each time, so a new table must not be mixed up
  // with a dropped one.
  static const Case cases[] = {
      {"local function f(...) return {...} end local t = f(1, 2, 3, 4) return #t, t[4]", "4, 4"},
      {"local function f() return 7, 8, 9 end local t = {1, f()} return #t, t[4]", "4, 9"},
      {"local t = {x = 1, [2] = 'b', 'a'} return t.x, t[1], t[2], t['x']", "1, a, b, 1"},
      {"local t = {} t[1.0] = 'one' t[2^53] = 'big' return t[1], t[2^53], t[9007199254740992]",
       "one, big, big"},
      {"local t = {} for i = 1, 300 do t[i] = i * 2 end local s = 0 for i = 1, 300 do s = s + t[i] end "
       "return s, #t",
       "90300, 300"},
      {"local t, k = {}, 'key' t[k] = 1 t[k] = t[k] + 1 return t.key", "2"},
      {"a_global_name_that_is_longer_than_forty_bytes_x = 5 "
       "local t = {a_field_name_that_is_longer_than_forty_bytes_xy = 6} "
       "a_global_name_that_is_longer_than_forty_bytes_x = a_global_name_that_is_longer_than_forty_bytes_x + 1 "
       "t.a_field_name_that_is_longer_than_forty_bytes_xy = t.a_field_name_that_is_longer_than_forty_bytes_xy + 1 "
       "return a_global_name_that_is_longer_than_forty_bytes_x, t.a_field_name_that_is_longer_than_forty_bytes_xy",
       "6, 7"},
      {"local t = {} t[200] = 'a' t[255] = 'b' t[0] = 'z' t[-1] = 'm' return t[200], t[255], t[0], t[-1], #t",
       "a, b, z, m, 0"},
      {"local t = {} t[1] = 'x' t[-0.0] = 'zero' return t[1], t[0], t[0.0]", "x, zero, zero"},
      {"local o = {} local name = 'a_method_name_that_is_longer_than_forty_bytes_'"
       " o[name] = function(self, v) return v end return o:a_method_name_that_is_longer_than_forty_bytes_(9)",
       "9"},
      {"local t for i = 1, 100000 do t = {i} end return t[1]", "100000"},
      {"local o = {n = 0} function o:inc(d) self.n = self.n + d return self end o:inc(2):inc(3) return o.n",
       "5"},
  };
  RUN_CASES(cases);
}

// Hooks seen through the interpreter's trap discipline.
std::string hookLog;
// Kept at namespace level with hookLog because the hook receives just the thread and the event
// record. runHooked resets them before each run.
int hookCalls = 0, hookReturns = 0, hookCounts = 0;

// Sorts events into the counters. Tail calls are added to the ordinary calls, so calls can
// outnumber returns.
void lineHook(kiv_Thread *L, kiv_DebugInfo *ar) {
  if (ar->event == KIV_HOOK_LINE) {
    // The line has to be requested before currentline is read below.
    kiv_getinfo(L, "l", ar);
    hookLog += std::to_string(ar->currentline) + " ";
  } else if (ar->event == KIV_HOOK_CALL || ar->event == KIV_HOOK_TAILCALL) {
    hookCalls++;
  } else if (ar->event == KIV_HOOK_RET) {
    hookReturns++;
  } else if (ar->event == KIV_HOOK_COUNT) {
    hookCounts++;
  }
}

// A copy of the hook results, so that a second run can reset the shared counters while the first
// result is still in use, as the count test needs.
struct HookRun {
  std::string result;
  std::string lines;
  int calls, returns, counts;
};

// Runs src in a new state with lineHook installed for the events in mask; count is the instruction
// interval for the count event, and the callers without that event pass 0.
HookRun runHooked(const char *src, int mask, int count) {
  hookLog.clear();
  hookCalls = hookReturns = hookCounts = 0;
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  chunk::helpers(L);
  // Installed after the helpers are set up, so that their setup is not counted, and before the
  // run, so that the first line of the chunk is seen.
  kiv_sethook(L, lineHook, mask, count);
  std::string r = chunk::run(L, src);
  kiv_close(L);
  return {r, hookLog, hookCalls, hookReturns, hookCounts};
}

TEST(VmHooks, LineHookFollowsLoops) {
  HookRun h = runHooked(
      "local x = 1\n"
      "local y = 2\n"
      "for i = 1, 2 do\n"
      "  x = x + i\n"
      "end\n"
      "return x\n",
      KIV_MASK_LINE, 0);
  EXPECT_EQ(h.result, "4");
  EXPECT_EQ(h.lines, "1 2 3 4 3 4 3 6 ");
}

TEST(VmHooks, CallAndReturnHooksBalance) {
  HookRun h = runHooked(
      "local function f() return 5 end local function g() end "
      "local function v(...) return ... end "
      "local function t(n) if n == 0 then return 'end' end return t(n - 1) end "
      "return f(), g(), v(1, 2), t(3)",
      KIV_MASK_CALL | KIV_MASK_RET, 0);
  // g returns nothing but is not last in the list, so it gives nil, and v gives its first result
  // alone. The last call, t(3), ends in 'end' after three tail calls.
  EXPECT_EQ(h.result, "5, nil, 1, end");
  // main, f, g, v and t four times (three of them tail calls).
  EXPECT_EQ(h.calls, 8);
  // Tail calls return once for the whole chain.
  EXPECT_EQ(h.returns, 5);
}

TEST(VmHooks, CountHookFiresDuringLoops) {
  HookRun h = runHooked("local s = 0 for i = 1, 100 do s = s + i end return s", KIV_MASK_COUNT, 1);
  EXPECT_EQ(h.result, "5050");
  // At least one count event per executed instruction: two per iteration.
  EXPECT_GE(h.counts, 200);
  HookRun h10 = runHooked("local s = 0 for i = 1, 100 do s = s + i end return s", KIV_MASK_COUNT, 10);
  // An interval of 10 must give about a tenth of the events. The margin of one on each side allows
  // for the rounding of the division and for an unfinished interval at the end: with 205 events at
  // interval 1, from 19 to 21 would pass.
  EXPECT_GE(h10.counts, h.counts / 10 - 1);
  EXPECT_LE(h10.counts, h.counts / 10 + 1);
}

// Metamethods and close methods that yield: the interrupted instruction is
// finished when the coroutine is resumed.
int yielder(kiv_Thread *L) { return kiv_yieldk(L, 0, 0, nullptr); }

// Pushes a value written as true, false, an integer or 'text'; "" pushes none.
int pushWritten(kiv_Thread *L, const std::string &v) {
  // Tested first because v[0] and the size arithmetic below need a non-empty string. The result is
  // the number of values pushed, which goes to kiv_resume as the argument count.
  if (v.empty()) return 0;
  if (v == "true" || v == "false")
    kiv_pushboolean(L, v == "true");
  else if (v[0] == '\'')
    kiv_pushlstring(L, v.data() + 1, v.size() - 2);
  else
    kiv_pushinteger(L, std::stoll(v));
  return 1;
}

// Runs src in a coroutine; it must yield once per entry of resumes, each
// resume passing that value.  Returns the final results or the error.
std::string runYielding(const char *src, std::initializer_list<const char *> resumes) {
  TestAlloc a;
  kiv_Thread *L = newTestState(&a);
  chunk::helpers(L);
  // The global is set through L before the coroutine runs, and the chunk running in co finds it by
  // the same name.
  kiv_pushcclosure(L, yielder, 0);
  kiv_setglobal(L, "yielder");
  kiv_Thread *co = kiv_newthread(L);
  std::string out;
  if (chunk::load(co, src) != KIV_STATUS_OK) {
    out = "load error: " + chunk::valueText(co, -1);
  } else {
    int nres = 0;
    // The first resume starts the loaded chunk, without arguments. The later ones supply what the
    // interrupted handler call returns.
    int st = kiv_resume(co, L, 0, &nres);
    for (const char *v : resumes) {
      // Leaves the loop if the chunk has already ended or failed, since such a coroutine must not
      // be resumed again with the remaining values.
      if (st != KIV_STATUS_YIELD) break;
      // Clears what the yield left on the coroutine's stack, so that the value pushed next is the
      // sole one there. The push happens while the arguments of kiv_resume are evaluated, hence
      // before the resume itself.
      kiv_settop(co, 0);
      st = kiv_resume(co, L, pushWritten(co, v), &nres);
    }
    // The chunk yielded more often than there are entries. This text matches none of the expected
    // results, so the row fails visibly.
    if (st == KIV_STATUS_YIELD) {
      out = "still suspended";
    } else if (st != KIV_STATUS_OK) {
      out = "error: " + chunk::valueText(co, -1);
    } else {
      int top = kiv_gettop(co);
      // The nres results are the topmost values of the stack: with top 2 and nres 2 the loop reads
      // indexes 1 and 2. The separator goes in front of each value but the first.
      for (int i = top - nres + 1; i <= top; i++) {
        if (i > top - nres + 1) out += ", ";
        out += chunk::valueText(co, i);
      }
    }
  }
  // Closed last, after the results have been copied into out as text.
  kiv_close(L);
  return out;
}

// The value passed to resume stands for the handler's result, and the interrupted instruction must
// still do its remaining work with it: turn 1 into true for a branch, negate it for ~=, or store
// it. In t .. x .. t .. 'b' the first yield gets '1', 'a1' is joined, and the second yield gets
// '2', which is the final result. In the last row both close methods yield while the results 1, 2
// must be kept.
TEST(VmYield, InterruptedInstructionsFinish) {
  const char *lt = "local a = setmetatable({}, {__lt = yielder, __le = yielder}) ";
  struct {
    std::string src;
    // One entry per expected yield, in order; an empty string resumes without a value. The list
    // refers to an array that lives as long as cases, because it is initialised in place here.
    std::initializer_list<const char *> resumes;
    const char *expected;
  } cases[] = {
      {std::string(lt) + "if a < a then return 'yes' end return 'no'", {"true"}, "yes"},
      {std::string(lt) + "if a < a then return 'yes' end return 'no'", {"false"}, "no"},
      {std::string(lt) + "if a <= 1 then return 'yes' end return 'no'", {"1"}, "yes"},
      {std::string(lt) + "if 1 > a then return 'yes' end return 'no'", {"false"}, "no"},
      {std::string(lt) + "local n = 0 while a < a do n = n + 1 end return n", {"true", "true", "false"},
       "2"},
      {"local t = setmetatable({}, {__index = yielder}) local v = t.x return v, t[1]", {"42", "'one'"},
       "42, one"},
      {"local t = setmetatable({}, {__add = yielder, __unm = yielder}) local o = 2 "
       "return t + 1, t + o, o + t, -t",
       {"7", "8", "9", "10"},
       "7, 8, 9, 10"},
      {"local t = setmetatable({}, {__concat = yielder}) local x = 'a' return x .. t .. 'b'", {"'T'"},
       "aT"},
      {"local t = setmetatable({}, {__concat = yielder}) local x = 'a' return t .. x .. t .. 'b'",
       {"'1'", "'2'"}, "2"},
      {"local mt = {__eq = yielder} local a, b = setmetatable({}, mt), setmetatable({}, mt) "
       "return a == b, a ~= b",
       {"true", "true"},
       "true, false"},
      {"return #setmetatable({}, {__len = yielder})", {"5"}, "5"},
      {"local t = setmetatable({}, {__newindex = yielder}) t.x = 1 return rawequal(t.x, nil)", {""}, "true"},
      {"local t = setmetatable({}, {__call = yielder}) return t(1)", {"9"}, "9"},
      {"do local x <close> = setmetatable({}, {__close = yielder}) end return 'after'", {""}, "after"},
      {"local function f() local x <close> = setmetatable({}, {__close = yielder}) "
       "local y <close> = setmetatable({}, {__close = yielder}) return 1, 2 end return f()",
       {"", ""},
       "1, 2"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(runYielding(c.src.c_str(), c.resumes), c.expected);
  }
}

// Direct checks of the numeric helpers.
TEST(VmHelpers, FloatToInteger) {
  kiv_Integer r = 0;
  // 3.5 has no exact integer value, so the exact mode refuses it; the floor and ceiling modes
  // below give 3 and 4.
  EXPECT_FALSE(kivV_flttointeger(3.5, &r, F2I_EXACT));
  EXPECT_TRUE(kivV_flttointeger(3.5, &r, F2I_FLOOR));
  EXPECT_EQ(r, 3);
  EXPECT_TRUE(kivV_flttointeger(3.5, &r, F2I_CEIL));
  EXPECT_EQ(r, 4);
  EXPECT_TRUE(kivV_flttointeger(-3.5, &r, F2I_FLOOR));
  // Floor goes towards minus infinity, so -3.5 becomes -4; cutting off the fraction would give -3.
  EXPECT_EQ(r, -4);
  EXPECT_TRUE(kivV_flttointeger(-0.0, &r, F2I_EXACT));
  EXPECT_EQ(r, 0);
  // 2^63 is one above the largest integer, so it is refused in a rounding mode too, while -2^63
  // below is the smallest integer and converts exactly.
  EXPECT_FALSE(kivV_flttointeger(9223372036854775808.0, &r, F2I_FLOOR));
  EXPECT_TRUE(kivV_flttointeger(-9223372036854775808.0, &r, F2I_EXACT));
  EXPECT_EQ(r, KIV_MININTEGER);
  // nan and infinity have no integer value in any rounding, so the conversion must report failure.
  EXPECT_FALSE(kivV_flttointeger(NAN, &r, F2I_FLOOR));
  EXPECT_FALSE(kivV_flttointeger(INFINITY, &r, F2I_CEIL));

  TaggedValue v;
  setfltvalue(&v, 7.0);
  EXPECT_TRUE(kivV_tointegerns(&v, &r, F2I_EXACT));
  EXPECT_EQ(r, 7);
  setbtvalue(&v);
  // Refused even in the floor mode, so the refusal comes from the kind of the value and not from a
  // fraction.
  EXPECT_FALSE(kivV_tointegerns(&v, &r, F2I_FLOOR));
}

// Checks the functions directly at the edges of their ranges, without a chunk or a state.
TEST(VmHelpers, ShiftsDivisionModulo) {
  EXPECT_EQ(kivV_shiftl(1, 63), KIV_MININTEGER);
  EXPECT_EQ(kivV_shiftl(1, 64), 0);
  EXPECT_EQ(kivV_shiftl(-1, -1), KIV_MAXINTEGER);
  EXPECT_EQ(kivV_shiftl(-1, -64), 0);
  // The smallest integer cannot be negated, so as a negative count it must be caught as out of
  // range before being turned into a right shift.
  EXPECT_EQ(kivV_shiftl(-1, KIV_MININTEGER), 0);
  EXPECT_EQ(kivV_shiftr(-1, 1), KIV_MAXINTEGER);
  EXPECT_EQ(kivV_shiftr(1, KIV_MININTEGER), 0);
  // The error paths need a thread; the others never touch it.
  EXPECT_EQ(kivV_idiv(nullptr, KIV_MININTEGER, -1), KIV_MININTEGER);
  // 7 / -2 is -3.5 and rounds down to -4, where C++ division would give -3. The exact quotient of
  // 6 and -2 must not be lowered further.
  EXPECT_EQ(kivV_idiv(nullptr, 7, -2), -4);
  EXPECT_EQ(kivV_idiv(nullptr, -7, 2), -4);
  EXPECT_EQ(kivV_idiv(nullptr, 6, -2), -3);
  EXPECT_EQ(kivV_mod(nullptr, KIV_MININTEGER, -1), 0);
  // The remainder takes the sign of the divisor: C++ gives 1 for 7 % -3, and adding -3 makes -2. A
  // remainder of 0, as with 6 and -3, must stay 0.
  EXPECT_EQ(kivV_mod(nullptr, 7, -3), -2);
  EXPECT_EQ(kivV_mod(nullptr, -7, 3), 2);
  EXPECT_EQ(kivV_mod(nullptr, 6, -3), 0);
  // The same rule for floats: the C remainder of 5.5 and -2 is 1.5, and adding -2 gives -0.5. A
  // zero divisor gives nan here and no error, so the null thread is enough.
  EXPECT_EQ(kivV_modf(nullptr, 5.5, -2), -0.5);
  EXPECT_EQ(kivV_modf(nullptr, -5.5, 2), 0.5);
  EXPECT_TRUE(std::isnan(kivV_modf(nullptr, 1, 0)));
}

// Raw equality compares numbers by value across kinds, so 1 equals 1.0, and other kinds must
// match.
TEST(VmHelpers, RawEquality) {
  TaggedValue a, b;
  setivalue(&a, 1);
  setfltvalue(&b, 1.0);
  EXPECT_TRUE(kivV_rawequalobj(&a, &b));
  setfltvalue(&b, 1.5);
  EXPECT_FALSE(kivV_rawequalobj(&a, &b));
  setivalue(&a, KIV_MAXINTEGER);
  setfltvalue(&b, 9223372036854775808.0);
  // The largest integer is 2^63 - 1. Converted to a double it would round to 2^63 and seem equal,
  // so the comparison must be made exactly.
  EXPECT_FALSE(kivV_rawequalobj(&a, &b));
  setnilvalue(&a);
  setbfvalue(&b);
  EXPECT_FALSE(kivV_rawequalobj(&a, &b));
  setbfvalue(&a);
  EXPECT_TRUE(kivV_rawequalobj(&a, &b));
}

}  // namespace
