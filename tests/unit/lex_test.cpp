// The scanner: token sequences of source texts (names, reserved words,
// numerals, strings with every escape, long brackets, comments, line breaks)
// and the exact messages of malformed inputs.  Every case is scanned with
// several reader block sizes, so that tokens split across blocks are
// covered too.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "compile_helpers.h"
#include "fixture.h"

#include "do.h"
#include "lex.h"
#include "state.h"
#include "string.h"
#include "table.h"

namespace {

// A token copied out of the lexer, so that it outlives the scan. The same type holds expected
// tokens, where a line of zero means that the line is not checked.
struct Tok {
  int id = 0;
  std::string text;   // names and strings
  kiv_Integer i = 0;  // TOK_INT
  double r = 0;       // TOK_FLT
  int line = 0;       // lineNumber after the token was scanned
  // The string object's address, kept so that tests can compare identity. The characters are
  // copied into text during the scan, and later checks compare this pointer without following it.
  const StringObj *ts = nullptr;
};

// One scan: the source is handed out in blocks of `block` bytes.
struct ScanJob {
  const char *src = nullptr;
  size_t len = 0;
  // Zero hands out the whole remaining source at once.
  size_t block = 0;
  // How far the reader has got. run() sets it back to zero, so one job can be scanned several
  // times.
  size_t offset = 0;
  const char *chunkname = "=test";
  int startLine = 1;
  std::vector<Tok> *out = nullptr;
  // The lexer's text buffer lives in the job and not in the scanning function, so run() can still
  // reach and free it after an error has jumped out of the scan.
  CharBuffer buf{};
};

// Hands out the next piece of the source and advances the offset; a null pointer with size zero
// marks the end. With len 7 and block 3 the calls yield 3, 3 and 1 bytes, then the end.
const char *blockReader(kiv_Thread *, void *ud, size_t *size) {
  auto *job = static_cast<ScanJob *>(ud);
  if (job->offset >= job->len) {
    *size = 0;
    return nullptr;
  }
  size_t n = job->len - job->offset;
  if (job->block != 0 && n > job->block) n = job->block;
  const char *p = job->src + job->offset;
  job->offset += n;
  *size = n;
  return p;
}

// Sets up a lexer over the job's input, with its anchor table and source
// name on the stack.  Only trivially destructible locals live here: an
// error jumps over this frame.
void startLexer(kiv_Thread *L, ScanJob *job, Lexer *ls, InputStream *z) {
  // The pushes below write to L->top.p directly, without a bounds check, so the room must be
  // reserved first.
  kivD_checkstack(L, 8);
  // The table goes on the stack before the source string is created, because that allocation may
  // start a collection and the table must be reachable by then.
  TableObj *anchors = kivH_new(L);
  sethvalue2s(L, L->top.p, anchors);
  L->top.p++;
  StringObj *source = kivS_new(L, job->chunkname);
  setsvalue2s(L, L->top.p, source);
  L->top.p++;
  kivZ_init(L, z, blockReader, job);
  // Clearing must come before the assignments below, or it would wipe the buffer and the anchor
  // table again.
  memset(ls, 0, sizeof *ls);
  ls->buffer = &job->buf;
  ls->anchors = anchors;
  // zgetc takes the first byte here, so the reader already runs during setup and the lexer starts
  // with its first character loaded.
  kivX_setinput(L, ls, z, source, zgetc(z));
  // Assigned after kivX_setinput, so that the job's number is the one in force when scanning
  // begins.
  ls->lineNumber = job->startLine;
}

// Copies the lexer's current token without advancing. Which value field is read depends on the id,
// since integers, floats and strings each use their own member of tokValue; other tokens carry
// just id and line.
Tok current(Lexer *ls) {
  Tok t;
  t.id = ls->token.id;
  t.line = ls->lineNumber;
  switch (t.id) {
    case TOK_NAME:
    case TOK_STRING:
      // The length is passed explicitly because a string token may contain zero bytes, as 'a\0b'
      // does.
      t.ts = ls->token.tokValue.ts;
      t.text.assign(getstr(t.ts), tsslen(t.ts));
      break;
    case TOK_INT: t.i = ls->token.tokValue.i; break;
    case TOK_FLT: t.r = ls->token.tokValue.r; break;
  }
  return t;
}

// Scans to the end of the input and records TOK_EOS too, so even an empty source yields one token.
// When kivX_next raises an error, the tokens recorded before it stay in the job's output.
void scanAll(kiv_Thread *L, void *ud) {
  auto *job = static_cast<ScanJob *>(ud);
  Lexer ls;
  InputStream z;
  startLexer(L, job, &ls, &z);
  do {
    kivX_next(&ls);
    job->out->push_back(current(&ls));
  } while (ls.token.id != TOK_EOS);
}

// The outcome of one protected run: error is filled when the run fails with a string message, and
// toks holds whatever was recorded up to that point.
struct ScanResult {
  int status = 0;
  std::string error;
  std::vector<Tok> toks;
};

// Runs a scanning function under kivD_pcall on the fixture's state and turns the outcome into
// plain C++ values that no longer depend on the Kiv stack.
class Lex : public StateTest {
 protected:

  // Runs fn over the job under protection; returns the status and the error
  // message, if any.
  ScanResult run(ProtectedFn fn, ScanJob &job) {
    ScanResult res;
    job.out = &res.toks;
    job.offset = 0;
    kivZ_initbuffer(L, &job.buf);
    // The top is saved as an offset and not as a pointer, because the stack may be reallocated
    // while the scan runs.
    ptrdiff_t top = savestack(L, L->top.p);
    res.status = kivD_pcall(L, fn, &job, top, 0);
    if (res.status != KIV_STATUS_OK) {
      // On failure the error value is on top of the stack. It must be copied before the top is
      // restored below, which drops it.
      const TaggedValue *msg = s2v(L->top.p - 1);
      if (ttisstring(msg)) res.error.assign(svalue(msg), vslen(msg));
    }
    L->top.p = restorestack(L, top);
    // Reached after success and failure alike, as kivD_pcall returns in both cases; the buffer is
    // therefore released on every run.
    kivZ_freebuffer(L, &job.buf);
    return res;
  }

  // Takes pointer and size from the std::string, so zero bytes inside the source are scanned like
  // any others. The job merely borrows src, which has to live until the call returns.
  ScanResult scan(const std::string &src, size_t block = 0) {
    ScanJob job;
    job.src = src.data();
    job.len = src.size();
    job.block = block;
    return run(scanAll, job);
  }

};

// ------------------------------------------------------------------ tokens

Tok C(int c) { Tok t; t.id = c; return t; }
// The builders from here on leave line at zero, so the expected token matches on any line unless
// At() sets one.
Tok N(const std::string &s) { Tok t; t.id = TOK_NAME; t.text = s; return t; }
Tok S(const std::string &s) { Tok t; t.id = TOK_STRING; t.text = s; return t; }
Tok I(kiv_Integer i) { Tok t; t.id = TOK_INT; t.i = i; return t; }
Tok F(double r) { Tok t; t.id = TOK_FLT; t.r = r; return t; }
// A token expected on a given line.
Tok At(Tok t, int line) { t.line = line; return t; }

std::string describe(const Tok &t) {
  switch (t.id) {
    case TOK_NAME: return "name(" + t.text + ")";
    case TOK_STRING: return "string(" + ::testing::PrintToString(t.text) + ")";
    case TOK_INT: return "int(" + std::to_string(t.i) + ")";
    case TOK_FLT: {
      char b[64];
      // The hexadecimal form shows the exact value, so two floats that differ in the last bit also
      // print differently in a failure message.
      snprintf(b, sizeof b, "float(%a)", t.r);
      return b;
    }
    default: return "token(" + std::to_string(t.id) + ")";
  }
}

// The arguments are not interchangeable: a zero line in want switches the line check off, while a
// zero line in got does not.
bool sameToken(const Tok &want, const Tok &got) {
  if (want.id != got.id) return false;
  if (want.line != 0 && want.line != got.line) return false;
  switch (want.id) {
    case TOK_NAME:
    case TOK_STRING: return want.text == got.text;
    case TOK_INT: return want.i == got.i;
    // Floats are compared bit by bit, so a result that is merely close fails, and 0.0 would not
    // match -0.0.
    case TOK_FLT: return std::memcmp(&want.r, &got.r, sizeof(double)) == 0;
    default: return true;
  }
}

struct TokenCase {
  std::string src;
  std::vector<Tok> want;  // TOK_EOS is implied at the end
};

// Zero gives the source in one piece and 1 puts a block boundary after every byte. The others
// shift the boundaries: with 2, a source starting with "..." is cut after its second dot.
const size_t kBlocks[] = {0, 1, 2, 3, 7};

// Builds a string from integer values, which allows bytes above 127 and zero bytes in a list, and
// avoids hex escapes in literals that would swallow a following hex digit.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int c : list) s.push_back((char)c);
  return s;
}

const std::vector<TokenCase> &tokenCases() {
  static const std::vector<TokenCase> cases = {
      // Numerals: decimal integers and floats.
      {"3 345 007", {I(3), I(345), I(7)}},
      {"3.0 3.1416 314.16e-2 0.31416E1 34e1 .5 5. 1e10 1E+10 1e-2",
       {F(3.0), F(3.1416), F(314.16e-2), F(0.31416E1), F(340.0), F(0.5), F(5.0), F(1e10), F(1e10),
        F(0.01)}},
      // The largest integer stays an integer; one more becomes a float.
      {"9223372036854775807 9223372036854775808 18446744073709551616",
       {I(KIV_MAXINTEGER), F(9223372036854775808.0), F(18446744073709551616.0)}},
      {"-9223372036854775808", {C('-'), F(9223372036854775808.0)}},
      // Hexadecimal integers wrap around instead of overflowing.
      {"0xff 0XA 0x10 0xDeadBeef", {I(255), I(10), I(16), I(0xDEADBEEF)}},
      {"0x7fffffffffffffff 0x8000000000000000 0xffffffffffffffff 0x10000000000000000 0xfffffffffffffffff",
       {I(KIV_MAXINTEGER), I(KIV_MININTEGER), I(-1), I(0), I(-1)}},
      // Hexadecimal floats with binary exponents.
      {"0x0.1E 0xA23p-4 0X1.921FB54442D18P+1 0x.8p1 0x1p4 0x1P-2 0x1.8",
       {F(0x0.1Ep0), F(0xA23p-4), F(0x1.921FB54442D18p+1), F(1.0), F(16.0), F(0.25), F(1.5)}},
      {"0xe+1", {I(0xe), C('+'), I(1)}},
      {"3 .. 2 a.b ... .. ....",
       {I(3), C(TOK_CONCAT), I(2), N("a"), C('.'), N("b"), C(TOK_DOTS), C(TOK_CONCAT), C(TOK_DOTS),
        C('.')}},
      // Operators: the longest match, tried in order.
      {"// .. ... == >= <= ~= << >> ::",
       {C(TOK_IDIV), C(TOK_CONCAT), C(TOK_DOTS), C(TOK_EQ), C(TOK_GE), C(TOK_LE), C(TOK_NE),
        C(TOK_SHL), C(TOK_SHR), C(TOK_DBCOLON)}},
      {"+-*/%^#&~|< > =(){}[];:,.",
       {C('+'), C('-'), C('*'), C('/'), C('%'), C('^'), C('#'), C('&'), C('~'), C('|'), C('<'),
        C('>'), C('='), C('('), C(')'), C('{'), C('}'), C('['), C(']'), C(';'), C(':'), C(','),
        C('.')}},
      {"<<= >>= === ~~ ///", {C(TOK_SHL), C('='), C(TOK_SHR), C('='), C(TOK_EQ), C('='), C('~'), C('~'),
                              C(TOK_IDIV), C('/')}},
      {"a-b -1 - -", {N("a"), C('-'), N("b"), C('-'), I(1), C('-'), C('-')}},
      // Reserved words and names.
      {"and break do else elseif end false for function goto if in local nil not or repeat "
       "return then true until while",
       {C(TOK_AND), C(TOK_BREAK), C(TOK_DO), C(TOK_ELSE), C(TOK_ELSEIF), C(TOK_END), C(TOK_FALSE),
        C(TOK_FOR), C(TOK_FUNCTION), C(TOK_GOTO), C(TOK_IF), C(TOK_IN), C(TOK_LOCAL), C(TOK_NIL),
        C(TOK_NOT), C(TOK_OR), C(TOK_REPEAT), C(TOK_RETURN), C(TOK_THEN), C(TOK_TRUE), C(TOK_UNTIL),
        C(TOK_WHILE)}},
      {"And WHILE _ENV nil1 _ x9_y _9 endd", {N("And"), N("WHILE"), N("_ENV"), N("nil1"), N("_"),
                                              N("x9_y"), N("_9"), N("endd")}},
      {"name_longer_than_forty_bytes_is_a_long_string_object x",
       {N("name_longer_than_forty_bytes_is_a_long_string_object"), N("x")}},
      // Bytes without a class are single-byte tokens, never part of a name.
      {bytes({'a', 0x80, 'b', 0xff, 1, '@', '$', '!', '?', '`', '\\'}),
       {N("a"), C(0x80), N("b"), C(0xff), C(1), C('@'), C('$'), C('!'), C('?'), C('`'), C('\\')}},
      {"\t\v\f a \r\n", {N("a")}},
      // Short strings and every escape.
      {"'abc' \"a'b\" 'a\"b' '' \"\"", {S("abc"), S("a'b"), S("a\"b"), S(""), S("")}},
      {R"('\a\b\f\n\r\t\v\\\"\'')", {S("\a\b\f\n\r\t\v\\\"'")}},
      {R"('\x41\x6a\x6A\xff\x00')", {S(bytes({'A', 'j', 'j', 0xff, 0}))}},
      {R"('\65\066\0677' '\0' 'a\0b' '\255' '\1234' '\9x')",
       {S("ABC7"), S(bytes({0})), S(bytes({'a', 0, 'b'})), S(bytes({0xff})), S("{4"), S("\tx")}},
      {R"('\u{41}\u{7FF}\u{FFFF}\u{10FFFF}\u{7FFFFFFF}\u{0000000041}\u{0}')",
       {S(bytes({'A', 0xDF, 0xBF, 0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF, 0xFD, 0xBF, 0xBF, 0xBF, 0xBF,
                 0xBF, 'A', 0}))}},
      {"'a\\z   \n\t  b' x", {At(S("ab"), 2), At(N("x"), 2)}},
      {"'a\\z'", {S("a")}},
      {"'a\\\nb' '\\\r\nc' '\\\n\rd' '\\\re' x",
       {At(S("a\nb"), 2), At(S("\nc"), 3), At(S("\nd"), 4), At(S("\ne"), 5), At(N("x"), 5)}},
      {std::string("'a\0b'", 5), {S(std::string("a\0b", 3))}},
      // Long strings of any level.
      {"[[abc]] [==[a]]b]=]c]==] [[]] [=[]]]=]",
       {S("abc"), S("a]]b]=]c"), S(""), S("]]")}},
      {"[[\nabc]] [[\r\nabc]] [[\n\r\nx]] x",
       {At(S("abc"), 2), At(S("abc"), 3), At(S("\nx"), 5), At(N("x"), 5)}},
      {"[[a\r\nb\n\rc\r\rd\n\ne]]", {At(S("a\nb\nc\n\nd\n\ne"), 7)}},
      {"[[ 'x' \"y\" -- ]] [a [ =]", {S(" 'x' \"y\" -- "), C('['), N("a"), C('['), C('='), C(']')}},
      {"[==[ ]] ]=] ]===] ]==]", {S(" ]] ]=] ]===] ")}},
      // Comments.
      {"a -- comment\nb", {At(N("a"), 1), At(N("b"), 2)}},
      {"--[[ long\ncomment ]] x", {At(N("x"), 2)}},
      {"--[==[ ]] ]=] \n]==] y", {At(N("y"), 2)}},
      {"--[ x\ny --[=x\nz", {At(N("y"), 2), At(N("z"), 3)}},
      {"--\ny --", {At(N("y"), 2)}},
      {"--[[\n]]--[[]]-- x\n1", {At(I(1), 3)}},
      {"x-- comment\r\ny", {N("x"), At(N("y"), 2)}},
      // Line breaks: CR LF and LF CR are one break, LF LF and CR CR two.
      {"a\r\nb", {At(N("a"), 1), At(N("b"), 2)}},
      {"a\n\rb", {N("a"), At(N("b"), 2)}},
      {"a\n\nb", {N("a"), At(N("b"), 3)}},
      {"a\r\rb", {N("a"), At(N("b"), 3)}},
      {"a\rb\nc\r\n\r\nd", {N("a"), At(N("b"), 2), At(N("c"), 3), At(N("d"), 5)}},
      {"", {}},
      {"\n\n\n", {}},
  };
  return cases;
}

// Compares a whole scan with a case. The ASSERT lines leave just this helper, so the caller goes
// on with its next block size or source.
void expectTokens(const TokenCase &c, const ScanResult &r) {
  ASSERT_EQ(r.status, KIV_STATUS_OK) << r.error;
  std::vector<Tok> want = c.want;
  want.push_back(C(TOK_EOS));
  // Sizes must agree before the loop indexes both vectors. The lambda is evaluated when the check
  // fails and lists the tokens that were really scanned.
  ASSERT_EQ(r.toks.size(), want.size()) << [&] {
    std::string s;
    for (const Tok &t : r.toks) s += describe(t) + " ";
    return s;
  }();
  for (size_t k = 0; k < want.size(); k++)
    EXPECT_TRUE(sameToken(want[k], r.toks[k]))
        << "token " << k << ": want " << describe(want[k]) << " line " << want[k].line << ", got "
        << describe(r.toks[k]) << " line " << r.toks[k].line;
}

TEST_F(Lex, TokenSequences) {
  for (const TokenCase &c : tokenCases()) {
    for (size_t block : kBlocks) {
      // Failures are reported from inside expectTokens, so the trace is what tells which source
      // and block size were being scanned.
      SCOPED_TRACE(::testing::PrintToString(c.src) + " block " + std::to_string(block));
      expectTokens(c, scan(c.src, block));
    }
  }
}

TEST_F(Lex, ReservedWordsAreFixedAndNumbered) {
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObj *ts = kivS_newlstr(L, kivX_tokens[i], strlen(kivX_tokens[i]));
    // The mark is the word's index plus one, which leaves zero to mean "not reserved", as "_ENV"
    // shows below.
    EXPECT_EQ(ts->extra, i + 1) << kivX_tokens[i];
    EXPECT_TRUE(isreserved(ts));
  }
  EXPECT_STREQ(kivX_tokens[0], "and");
  EXPECT_STREQ(kivX_tokens[NUM_RESERVED - 1], "while");
  // The display table is indexed by token code minus FIRST_RESERVED, so its order has to follow
  // the order of the token codes.
  EXPECT_STREQ(kivX_tokens[TOK_EOS - FIRST_RESERVED], "<eof>");
  EXPECT_STREQ(kivX_tokens[TOK_STRING - FIRST_RESERVED], "<string>");
  EXPECT_EQ(TOK_STRING, 292);
  EXPECT_EQ(kivS_newliteral(L, "and")->extra, 1);
  EXPECT_EQ(kivS_newliteral(L, "_ENV")->extra, 0);
  // Fixed strings are not on the list the collector sweeps.
  GCHeader *w = obj2gco(kivS_newliteral(L, "while"));
  // Walks the fixed list comparing addresses. This works because a short literal is interned, so
  // asking for "while" again returns the object that already exists.
  bool fixed = false;
  for (GCHeader *o = G(L)->fixedGc; o != nullptr; o = o->gcNext) fixed |= (o == w);
  EXPECT_TRUE(fixed);
}

TEST_F(Lex, EqualLiteralsShareOneAnchoredString) {
  // Sixty bytes is beyond the forty-byte limit of short strings, so equal addresses cannot come
  // from interning and must come from the lexer's anchor table.
  std::string lng(60, 'q');
  std::string src = "[[" + lng + "]] '" + lng + "' x 'x' " + lng;
  for (size_t block : kBlocks) {
    ScanResult r = scan(src, block);
    ASSERT_EQ(r.status, KIV_STATUS_OK) << r.error;
    // Five tokens and TOK_EOS: the bracketed string, the quoted one, the name x, the string 'x'
    // and the long name.
    ASSERT_EQ(r.toks.size(), 6u);
    EXPECT_EQ(r.toks[0].ts, r.toks[1].ts);  // long strings: the anchored copy
    EXPECT_EQ(r.toks[0].ts, r.toks[4].ts);
    EXPECT_EQ(r.toks[2].ts, r.toks[3].ts);  // short strings are interned
    EXPECT_EQ(r.toks[4].text, lng);
  }
}

// ------------------------------------------------------------------ errors

struct ErrorCase {
  std::string src;
  std::string message;
};

const std::vector<ErrorCase> &errorCases() {
  static const std::vector<ErrorCase> cases = {
      {"x = 3..2", "test:1: malformed number near '3..2'"},
      {"0x", "test:1: malformed number near '0x'"},
      {"1e+", "test:1: malformed number near '1e+'"},
      {"1e", "test:1: malformed number near '1e'"},
      {"12xyz", "test:1: malformed number near '12x'"},
      {"0xep", "test:1: malformed number near '0xep'"},
      {"3.4.5", "test:1: malformed number near '3.4.5'"},
      {"0x1p", "test:1: malformed number near '0x1p'"},
      {"1.5e+5e", "test:1: malformed number near '1.5e+5e'"},
      {".5.", "test:1: malformed number near '.5.'"},
      {"0x.p1", "test:1: malformed number near '0x.p1'"},
      {"\n\n  99_", "test:3: malformed number near '99_'"},
      {"'abc", "test:1: unfinished string near <eof>"},
      {"'abc\ndef'", "test:1: unfinished string near ''abc'"},
      {"'abc\rdef'", "test:1: unfinished string near ''abc'"},
      {"\"abc\\\"", "test:1: unfinished string near <eof>"},
      {"'\\", "test:1: unfinished string near <eof>"},
      {"'a\\z  \n\n  ", "test:3: unfinished string near <eof>"},
      {"'\\q'", "test:1: invalid escape sequence near ''\\q'"},
      {"'ab\\ c'", "test:1: invalid escape sequence near ''ab\\ '"},
      {"'\\256'", "test:1: decimal escape too large near ''\\256''"},
      {"'\\999", "test:1: decimal escape too large near ''\\999'"},
      {"'\\xg'", "test:1: hexadecimal digit expected near ''\\xg'"},
      {"'\\x5'", "test:1: hexadecimal digit expected near ''\\x5''"},
      {"'\\x", "test:1: hexadecimal digit expected near ''\\x'"},
      {"'\\u{}'", "test:1: hexadecimal digit expected near ''\\u{}'"},
      {"'\\u41'", "test:1: missing '{' near ''\\u4'"},
      {"'\\u{41'", "test:1: missing '}' near ''\\u{41''"},
      {"'\\u{41", "test:1: missing '}' near ''\\u{41'"},
      {"'\\u{80000000}'", "test:1: UTF-8 value too large near ''\\u{80000000'"},
      {"'\\u{FFFFFFFFF}'", "test:1: UTF-8 value too large near ''\\u{FFFFFFFF'"},
      {"[==[ abc", "test:1: unfinished long string (starting at line 1) near <eof>"},
      {"x\n[[ abc\n\n", "test:4: unfinished long string (starting at line 2) near <eof>"},
      {"x\n--[[ abc\n\n", "test:4: unfinished long comment (starting at line 2) near <eof>"},
      {"[==[ ]=] ]] ", "test:1: unfinished long string (starting at line 1) near <eof>"},
      {"[=", "test:1: invalid long string delimiter near '[='"},
      {"x [==x", "test:1: invalid long string delimiter near '[=='"},
  };
  return cases;
}

TEST_F(Lex, MalformedInputsGiveExactMessages) {
  for (const ErrorCase &c : errorCases()) {
    for (size_t block : kBlocks) {
      SCOPED_TRACE(::testing::PrintToString(c.src) + " block " + std::to_string(block));
      // The message must be identical for every block size, since the quoted text comes from the
      // lexer's buffer and not from the reader's block.
      ScanResult r = scan(c.src, block);
      EXPECT_EQ(r.status, KIV_STATUS_ERRSYNTAX);
      EXPECT_EQ(r.error, c.message);
    }
  }
}

TEST_F(Lex, ChunkNameInMessages) {
  ScanJob job;
  std::string src = "'x";
  job.src = src.data();
  job.len = src.size();
  // A leading '@' marks a file name and is dropped from the message. Without a mark, as in the
  // second run, the name is taken as source text and shown as [string "..."].
  job.chunkname = "@dir/file.kiv";
  EXPECT_EQ(run(scanAll, job).error, "dir/file.kiv:1: unfinished string near <eof>");
  job.chunkname = "return 'x";
  EXPECT_EQ(run(scanAll, job).error, "[string \"return 'x\"]:1: unfinished string near <eof>");
}

TEST_F(Lex, TooManyLines) {
  ScanJob job;
  std::string src = "a\nb";
  job.src = src.data();
  job.len = src.size();
  // The single line break takes the counter to INT_MAX - 1, the highest line accepted. Starting
  // one line later, the same break reaches INT_MAX and is refused.
  job.startLine = INT_MAX - 2;
  ScanResult r = run(scanAll, job);
  EXPECT_EQ(r.status, KIV_STATUS_OK) << r.error;
  job.startLine = INT_MAX - 1;
  r = run(scanAll, job);
  EXPECT_EQ(r.status, KIV_STATUS_ERRSYNTAX);
  EXPECT_EQ(r.error, "test:2147483647: chunk has too many lines");
}

// ------------------------------------------------- token display, look-ahead

void displayTokens(kiv_Thread *L, void *ud) {
  auto *job = static_cast<ScanJob *>(ud);
  Lexer ls;
  InputStream z;
  startLexer(L, job, &ls, &z);
  // Plain character codes, including unprintable ones that are shown by number, then reserved
  // words and operators, then the token kinds with a descriptive name. The order must match want
  // in the test below.
  const int codes[] = {'a', '+', 0x80, 1, 0xff, TOK_AND, TOK_WHILE, TOK_DBCOLON, TOK_CONCAT,
                       TOK_EOS, TOK_FLT, TOK_INT, TOK_NAME, TOK_STRING};
  for (int code : codes) {
    Tok t;
    t.text = kivX_token2str(&ls, code);
    job->out->push_back(t);
  }
}

TEST_F(Lex, TokenDisplayTexts) {
  ScanJob job;
  // len stays zero, so the reader reports the end at once; the display codes do not depend on any
  // input.
  job.src = "";
  ScanResult r = run(displayTokens, job);
  ASSERT_EQ(r.status, KIV_STATUS_OK) << r.error;
  const char *want[] = {"'a'", "'+'", "'<\\128>'", "'<\\1>'", "'<\\255>'", "'and'", "'while'", "'::'",
                        "'..'", "<eof>", "<number>", "<integer>", "<name>", "<string>"};
  ASSERT_EQ(r.toks.size(), sizeof want / sizeof want[0]);
  for (size_t k = 0; k < r.toks.size(); k++) EXPECT_EQ(r.toks[k].text, want[k]);
}

// Scans tokens and raises a syntax error at the token number given by
// job->startLine (reused as a count).
void errorAtToken(kiv_Thread *L, void *ud) {
  auto *job = static_cast<ScanJob *>(ud);
  // The count is saved and startLine set back to 1 before startLexer copies it into lineNumber;
  // otherwise the count would appear as the line in the message.
  int n = job->startLine;
  job->startLine = 1;
  Lexer ls;
  InputStream z;
  startLexer(L, job, &ls, &z);
  for (int k = 0; k < n; k++) kivX_next(&ls);
  kivX_syntaxerror(&ls, "oops");
}

TEST_F(Lex, SyntaxErrorQuotesTheCurrentToken) {
  struct Case {
    std::string src;
    // How many times kivX_next is called before the error. One more than the number of real tokens
    // lands on the end of the input, as the case "a" with 2 does.
    int ntokens;
    std::string message;
  } cases[] = {
      {"foo", 1, "test:1: oops near 'foo'"},
      {"x 'str\\n' y", 2, "test:1: oops near ''str\n''"},  // escapes already replaced
      {"12.5e1", 1, "test:1: oops near '12.5e1'"},
      {"0x1F", 1, "test:1: oops near '0x1F'"},
      {"[==[long]==]", 1, "test:1: oops near '[==[long]==]'"},
      {"a\n+", 2, "test:2: oops near '+'"},
      {"a", 2, "test:1: oops near <eof>"},
      {"local", 1, "test:1: oops near 'local'"},
      {"\x80", 1, "test:1: oops near '<\\128>'"},
      {"...", 1, "test:1: oops near '...'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    ScanJob job;
    job.src = c.src.data();
    job.len = c.src.size();
    job.startLine = c.ntokens;
    ScanResult r = run(errorAtToken, job);
    EXPECT_EQ(r.status, KIV_STATUS_ERRSYNTAX);
    EXPECT_EQ(r.error, c.message);
  }
}

// Records six tokens around one look-ahead. Entries 0, 1, 2 and 5 carry the current line number,
// while entries 3 and 4 have it replaced by lastLine.
void lookaheadScan(kiv_Thread *L, void *ud) {
  auto *job = static_cast<ScanJob *>(ud);
  Lexer ls;
  InputStream z;
  startLexer(L, job, &ls, &z);
  kivX_next(&ls);                   // a (line 1)
  job->out->push_back(current(&ls));
  Tok la;
  // Scanning ahead moves lineNumber to 2 although a remains the current token. That is why the
  // test checks the repeated a without a line.
  la.id = kivX_lookahead(&ls);      // b, on line 2
  la.text = getstr(ls.lookahead.tokValue.ts);
  la.line = ls.lineNumber;
  job->out->push_back(la);
  job->out->push_back(current(&ls));  // still a
  kivX_next(&ls);                     // b from the look-ahead
  Tok t = current(&ls);
  t.line = ls.lastLine;
  job->out->push_back(t);
  kivX_next(&ls);  // c, scanned afresh
  t = current(&ls);
  t.line = ls.lastLine;
  job->out->push_back(t);
  kivX_next(&ls);
  job->out->push_back(current(&ls));
}

TEST_F(Lex, OneTokenOfLookahead) {
  ScanJob job;
  std::string src = "a\nb\n\nc";
  job.src = src.data();
  job.len = src.size();
  ScanResult r = run(lookaheadScan, job);
  ASSERT_EQ(r.status, KIV_STATUS_OK) << r.error;
  ASSERT_EQ(r.toks.size(), 6u);
  EXPECT_TRUE(sameToken(At(N("a"), 1), r.toks[0]));
  EXPECT_TRUE(sameToken(At(N("b"), 2), r.toks[1]));
  EXPECT_TRUE(sameToken(N("a"), r.toks[2]));
  // lastLine is the line reached before the token was taken.
  EXPECT_TRUE(sameToken(At(N("b"), 2), r.toks[3]));
  EXPECT_TRUE(sameToken(At(N("c"), 2), r.toks[4]));
  EXPECT_EQ(r.toks[5].id, TOK_EOS);
}

// Fails every request for more memory once `budget` requests were granted
// (a single failure would be absorbed by the emergency collection's retry).
struct BudgetAlloc {
  // Does the real allocation and keeps the counts that the leak check reads at the end.
  TestAlloc inner;
  bool limited = false;
  size_t budget = 0;
};

// Charges one unit for each request that grows or creates a block. With a budget of 2, two such
// requests pass and all later ones fail until the budget is set again; frees and shrinking
// requests pass uncharged, so cleanup after a failure still works.
void *budgetAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *a = static_cast<BudgetAlloc *>(ud);
  // For a new block osize is not the size of any existing memory, so it must not be used in the
  // comparison with nsize.
  size_t old = (ptr == nullptr) ? 0 : osize;
  if (a->limited && nsize > old) {
    if (a->budget == 0) return nullptr;
    a->budget--;
  }
  return testAlloc(&a->inner, ptr, osize, nsize);
}

TEST_F(Lex, MemoryErrorsWhileScanningAreRecoverable) {
  // Run out of memory after k more allocations, for growing k: the scan
  // reports a memory error until it has enough, and nothing leaks.
  BudgetAlloc ba;
  // scan() and run() work on the member L, so the test swaps in its own state and puts the
  // fixture's back before the fixture is torn down.
  kiv_Thread *saved = L;
  // limited is still false here, so creating the state is not charged to a budget.
  L = kiv_newstate(budgetAlloc, &ba);
  ASSERT_NE(L, nullptr);
  std::string src = "local s = [==[" + std::string(300, 'z') + "]==] .. 'abc\\u{7FF}' + " +
                    std::string(50, 'n') + " 0x1p4 " + std::string(45, 'm');
  int failures = 0;
  ScanResult r;
  // Each round grants one more allocation than the last, moving the failure to a later point of
  // the same scan. The loop ends at the first success; 500 is just an upper bound, and reaching it
  // fails the status check below.
  for (size_t k = 0; k < 500; k++) {
    ba.limited = true;
    ba.budget = k;
    r = scan(src, 5);
    ba.limited = false;
    if (r.status == KIV_STATUS_OK) break;
    failures++;
    EXPECT_EQ(r.status, KIV_STATUS_ERRMEM);
    EXPECT_EQ(r.error, "not enough memory");
  }
  // Guards against a test that proves nothing: the limit must really have stopped the scan at
  // several different points.
  EXPECT_GT(failures, 3);
  ASSERT_EQ(r.status, KIV_STATUS_OK) << r.error;
  // Ten tokens (local, s, =, the long string, .., the short string, +, a name, the float, a name)
  // and TOK_EOS.
  EXPECT_EQ(r.toks.size(), 11u);
  kiv_close(L);
  L = saved;
  // Checked after kiv_close, when the state has returned all its memory; anything still counted
  // was lost in one of the failed scans.
  EXPECT_EQ(ba.inner.live, 0u);
  EXPECT_EQ(ba.inner.blocks, 0u);
}

// The same scanner behind kiv_load: the protected parser hands it the first
// byte of the stream.
TEST_F(Lex, ErrorsThroughLoad) {
  struct Case {
    std::string src;
    std::string message;
  } cases[] = {
      {"x = 3..2", "src:1: malformed number near '3..2'"},
      {"\r\n\r\nx = 'abc", "src:3: unfinished string near <eof>"},
      {"'", "src:1: unfinished string near <eof>"},
      {"x = [==[\n\n", "src:3: unfinished long string (starting at line 1) near <eof>"},
      {"--[[", "src:1: unfinished long comment (starting at line 1) near <eof>"},
      {"s = '\\u{110000000}'", "src:1: UTF-8 value too large near ''\\u{110000000'"},
  };
  // All cases run on one state, so each load also shows that the error before it left the state
  // usable.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src);
    std::string err;
    EXPECT_EQ(compile::load(L, c.src, &err), nullptr);
    EXPECT_EQ(err, c.message);
  }
  std::string err;
  // A valid chunk after the failures, combining leading line breaks, a hexadecimal numeral, a \z
  // escape across a line and a long string that begins with a break.
  FunctionProto *p = compile::load(L, "\n\nreturn 0x10, 'a\\z\n  b', [[\nc]]", &err);
  ASSERT_NE(p, nullptr) << err;
  kiv_settop(L, 0);
}

}  // namespace
