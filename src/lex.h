/*
** The scanner: turns source text into tokens for the one-pass parser.
*/
#ifndef KIV_LEX_H
#define KIV_LEX_H

#include <climits>

#include "object.h"
#include "zio.h"

constexpr int FIRST_RESERVED = UCHAR_MAX + 1; /* 256 */

/* Token codes; single-byte tokens stand for themselves.  The reserved words
** come first, in alphabetical order (their extra field is code - 255). */
enum RESERVED {
  TOK_AND = FIRST_RESERVED, TOK_BREAK, TOK_DO, TOK_ELSE, TOK_ELSEIF, TOK_END,
  TOK_FALSE, TOK_FOR, TOK_FUNCTION, TOK_GOTO, TOK_IF, TOK_IN, TOK_LOCAL,
  TOK_NIL, TOK_NOT, TOK_OR, TOK_REPEAT, TOK_RETURN, TOK_THEN, TOK_TRUE,
  TOK_UNTIL, TOK_WHILE,
  /* other terminal symbols */
  TOK_IDIV, TOK_CONCAT, TOK_DOTS, TOK_EQ, TOK_GE, TOK_LE, TOK_NE, TOK_SHL,
  TOK_SHR, TOK_DBCOLON, TOK_EOS, TOK_FLT, TOK_INT, TOK_NAME, TOK_STRING
};
constexpr int NUM_RESERVED = TOK_WHILE - FIRST_RESERVED + 1; /* 22 */
constexpr int NUM_TOKEN_TEXTS = TOK_STRING - FIRST_RESERVED + 1; /* 37 */

/* Reserved words are short strings with a reserved-word number. */
KIV_INLINE bool isreserved(const StringObj *s) { return s->tag == TAG_SHORT_STR && s->extra > 0; }

/* Display texts of the token codes from FIRST_RESERVED on. */
KIVI_DDEC(const char *const kivX_tokens[NUM_TOKEN_TEXTS]);

union TokenValue {
  kiv_Number r;
  kiv_Integer i;
  StringObj *ts;
};

struct Token {
  int id;
  TokenValue tokValue;
};

struct FuncBuilder;
struct ParseScratch;

struct Lexer {
  int current;  /* current byte, or END_OF_STREAM */
  int lineNumber;
  int lastLine; /* line of the last token consumed */
  Token token;
  Token lookahead; /* id TOK_EOS when there is none */
  FuncBuilder *fb;
  kiv_Thread *thread;
  InputStream *input;
  CharBuffer *buffer;
  TableObj *anchors; /* strings of the compilation; constant cache */
  ParseScratch *scratch;
  StringObj *sourceName;
  StringObj *envName; /* "_ENV" */
};

KIVI_FUNC void kivX_init(kiv_Thread *L);
KIVI_FUNC void kivX_setinput(kiv_Thread *L, Lexer *ls, InputStream *z, StringObj *source,
                             int firstchar);
KIVI_FUNC StringObj *kivX_newstring(Lexer *ls, const char *str, size_t l);
KIVI_FUNC void kivX_next(Lexer *ls);
KIVI_FUNC int kivX_lookahead(Lexer *ls);
[[noreturn]] KIVI_FUNC void kivX_syntaxerror(Lexer *ls, const char *s);
KIVI_FUNC const char *kivX_token2str(Lexer *ls, int token);

#endif
