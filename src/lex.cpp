/*
** The scanner.  Turns the bytes of an input stream into tokens for the
** one-pass parser, one token (plus at most one token of look-ahead) at a
** time.
**
** The text of the token being scanned is collected in the shared character
** buffer: it is the material of names, strings and numerals, and it is also
** what syntax errors quote after "near".  Runs of ordinary bytes (name
** characters, string contents, comment text) are taken straight from the
** reader's current block instead of byte by byte.
**
** Every name and string literal becomes a string object anchored in the
** compilation's anchor table, so the collector keeps it alive until the
** compilation ends.  Reserved words are fixed strings whose extra field holds
** their number, so recognising one costs nothing beyond interning the name.
*/
#include "lex.h"

#include "ctype.h"
#include "debug.h"
#include "do.h"
#include "gc.h"
#include "mem.h"
#include "parser.h"
#include "state.h"
#include "string.h"
#include "table.h"

/* Texts of the tokens from FIRST_RESERVED on, in token-code order. */
KIVI_DDEF const char *const kivX_tokens[NUM_TOKEN_TEXTS] = {
    "and",    "break", "do",    "else",     "elseif",   "end",    "false",    "for",
    "function", "goto", "if",   "in",       "local",    "nil",    "not",      "or",
    "repeat", "return", "then", "true",     "until",    "while",  "//",       "..",
    "...",    "==",    ">=",    "<=",       "~=",       "<<",     ">>",       "::",
    "<eof>",  "<number>", "<integer>", "<name>", "<string>"};
static_assert(TOK_STRING - FIRST_RESERVED + 1 == NUM_TOKEN_TEXTS);

/* ---------------------------------------------------------------------- */
/* Errors.                                                                */

static const char *txtToken(Lexer *ls, int token);

/* Raises a syntax error: "chunk:line: msg", plus " near <token>" when token
** is not 0.  The message is built on the stack, so room is made first. */
[[noreturn]] static KIV_NOINLINE void lexerror(Lexer *ls, const char *msg, int token) {
  kiv_Thread *L = ls->thread;
  kivD_checkstack(L, 6);
  msg = kivG_addinfo(L, msg, ls->sourceName, ls->lineNumber);
  if (token) kivO_pushfstring(L, "%s near %s", msg, txtToken(ls, token));
  kivD_throw(L, KIV_STATUS_ERRSYNTAX);
}

void kivX_syntaxerror(Lexer *ls, const char *msg) { lexerror(ls, msg, ls->token.id); }

const char *kivX_token2str(Lexer *ls, int token) {
  kiv_Thread *L = ls->thread;
  if (token < FIRST_RESERVED) {
    if (lisprint(token)) return kivO_pushfstring(L, "'%c'", token);
    return kivO_pushfstring(L, "'<\\%d>'", token);
  }
  const char *s = kivX_tokens[token - FIRST_RESERVED];
  if (token < TOK_EOS) return kivO_pushfstring(L, "'%s'", s);
  return kivO_pushfstring(L, "%s", s);
}

/* ---------------------------------------------------------------------- */
/* The character buffer.                                                  */

/* Doubles the buffer until n more bytes fit.  The limit keeps the doubled
** size representable. */
static KIV_NOINLINE void growbuffer(Lexer *ls, size_t n) {
  CharBuffer *b = ls->buffer;
  size_t newsize = b->size;
  do {
    if (newsize >= MAX_SIZE / 2) lexerror(ls, "lexical element too long", 0);
    newsize = (newsize == 0) ? 32 : newsize * 2;
  } while (b->used + n > newsize);
  kivZ_resizebuffer(ls->thread, b, newsize);
}

KIV_INLINE void save(Lexer *ls, int c) {
  CharBuffer *b = ls->buffer;
  if (kiv_unlikely(b->used + 1 > b->size)) growbuffer(ls, 1);
  b->chars[b->used++] = (char)c;
}

KIV_INLINE void savebytes(Lexer *ls, const char *s, size_t n) {
  CharBuffer *b = ls->buffer;
  if (kiv_unlikely(b->used + n > b->size)) growbuffer(ls, n);
  memcpy(b->chars + b->used, s, n);
  b->used += n;
}

KIV_INLINE void next(Lexer *ls) { ls->current = zgetc(ls->input); }
KIV_INLINE void save_and_next(Lexer *ls) {
  save(ls, ls->current);
  next(ls);
}
KIV_INLINE bool currIsNewline(const Lexer *ls) { return ls->current == '\n' || ls->current == '\r'; }

/* Consumes the current byte and every following byte accepted by keep,
** saving them when Save is set; the first byte not accepted (or the end of
** the stream) becomes current.  The current byte must be accepted.  Bytes
** still in the reader's block are scanned in place. */
template <bool Save, typename Keep>
static inline void takerun(Lexer *ls, Keep keep) {
  InputStream *z = ls->input;
  if (Save) save(ls, ls->current);
  for (;;) {
    const char *start = z->pos;
    const char *p = start;
    const char *end = start + z->unread;
    while (p < end && keep((unsigned char)*p)) p++;
    size_t n = (size_t)(p - start);
    if (n > 0) {
      if (Save) savebytes(ls, start, n);
      z->unread -= n;
      z->pos = p;
    }
    int c = zgetc(z); /* the stopping byte, or the start of the next block */
    ls->current = c;
    if (c == END_OF_STREAM || !keep(c)) return;
    if (Save) save(ls, c);
  }
}

/* ---------------------------------------------------------------------- */
/* Strings of the compilation.                                            */

/* Returns the string of the compilation equal to ts, anchoring ts when there
** is none yet.  May run a collector step. */
static StringObj *anchorstring(Lexer *ls, StringObj *ts) {
  kiv_Thread *L = ls->thread;
  TaggedValue *o = kivH_strslot(ls->anchors, ts);
  if (o != nullptr && !isempty(o)) return keystrval(nodefromval(o)); /* the anchored copy */
  TaggedValue *stv = s2v(L->top.p++); /* keep the string alive meanwhile */
  setsvalue(L, stv, ts);
  kivH_finishset(L, ls->anchors, stv, o, stv); /* anchors[ts] = ts */
  kivC_barrierback(L, ls->anchors, stv);
  kivC_checkGC(L);
  L->top.p--;
  return ts;
}

StringObj *kivX_newstring(Lexer *ls, const char *str, size_t l) {
  return anchorstring(ls, kivS_newlstr(ls->thread, str, l));
}

/* ---------------------------------------------------------------------- */
/* State of the scanner.                                                  */

void kivX_init(kiv_Thread *L) {
  StringObj *e = kivS_newliteral(L, "_ENV");
  kivC_fix(L, obj2gco(e));
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObj *ts = kivS_newlstr(L, kivX_tokens[i], strlen(kivX_tokens[i]));
    kivC_fix(L, obj2gco(ts));
    ts->extra = (kiv_byte)(i + 1); /* never collected, so never reset */
  }
}

void kivX_setinput(kiv_Thread *L, Lexer *ls, InputStream *z, StringObj *source, int firstchar) {
  ls->token.id = 0;
  ls->thread = L;
  ls->current = firstchar;
  ls->lookahead.id = TOK_EOS;
  ls->input = z;
  ls->fb = nullptr;
  ls->lineNumber = 1;
  ls->lastLine = 1;
  ls->sourceName = source;
  ls->envName = kivS_newliteral(L, "_ENV");
  kivZ_resizebuffer(L, ls->buffer, 32);
}

/* ---------------------------------------------------------------------- */
/* Pieces of tokens.                                                      */

/* Skips a line break: CR LF and LF CR are one break, LF LF two. */
static void inclinenumber(Lexer *ls) {
  int old = ls->current;
  next(ls);
  if (currIsNewline(ls) && ls->current != old) next(ls);
  if (++ls->lineNumber >= MAX_INT) lexerror(ls, "chunk has too many lines", 0);
}

/* If the current byte is c, consumes it (without saving). */
KIV_INLINE bool check_next1(Lexer *ls, int c) {
  if (ls->current == c) {
    next(ls);
    return true;
  }
  return false;
}

/* If the current byte is one of the two in set, saves and consumes it. */
KIV_INLINE bool check_next2(Lexer *ls, const char *set) {
  if (ls->current == set[0] || ls->current == set[1]) {
    save_and_next(ls);
    return true;
  }
  return false;
}

/* A numeral.  The scanner only collects the bytes that can belong to one;
** the conversion decides whether they form a numeral.  afterDot: a '.' was
** saved already and the current byte is the digit after it. */
static int read_numeral(Lexer *ls, TokenValue *sem, bool afterDot) {
  TaggedValue obj;
  const char *expo = "Ee";
  int first = ls->current;
  save_and_next(ls);
  if (!afterDot && first == '0' && check_next2(ls, "xX")) expo = "Pp";
  for (;;) {
    if (check_next2(ls, expo))
      check_next2(ls, "-+"); /* optional exponent sign */
    else if (lisxdigit(ls->current) || ls->current == '.')
      save_and_next(ls);
    else
      break;
  }
  if (lislalpha(ls->current)) save_and_next(ls); /* "12x" is malformed, whole */
  save(ls, '\0');
  if (kivO_str2num(kivZ_buffer(ls->buffer), &obj) == 0) lexerror(ls, "malformed number", TOK_FLT);
  if (ttisinteger(&obj)) {
    sem->i = ivalue(&obj);
    return TOK_INT;
  }
  sem->r = fltvalue(&obj);
  return TOK_FLT;
}

/* Reads '[' or ']' followed by '='s.  Returns the level + 2 when the same
** bracket follows, 1 for a lone bracket, 0 for a bracket and '='s without
** the second bracket.  The second bracket is not consumed. */
static size_t skip_sep(Lexer *ls) {
  size_t count = 0;
  int s = ls->current;
  save_and_next(ls);
  while (ls->current == '=') {
    save_and_next(ls);
    count++;
  }
  return (ls->current == s) ? count + 2 : (count == 0) ? 1 : 0;
}

/* A long string (sem not null) or long comment with separator sep. */
static void read_long_string(Lexer *ls, TokenValue *sem, size_t sep) {
  int line = ls->lineNumber;
  save_and_next(ls); /* second '[' */
  if (currIsNewline(ls)) inclinenumber(ls); /* a first line break is dropped */
  auto plain = [](int c) { return c != ']' && c != '\n' && c != '\r'; };
  for (;;) {
    switch (ls->current) {
      case END_OF_STREAM: {
        const char *what = sem ? "string" : "comment";
        const char *msg = kivO_pushfstring(ls->thread, "unfinished long %s (starting at line %d)",
                                           what, line);
        lexerror(ls, msg, TOK_EOS);
      }
      case ']': {
        if (skip_sep(ls) == sep) {
          save_and_next(ls); /* second ']' */
          goto done;
        }
        break;
      }
      case '\n':
      case '\r': {
        save(ls, '\n');
        inclinenumber(ls);
        if (!sem) kivZ_resetbuffer(ls->buffer); /* comment text is not kept */
        break;
      }
      default: {
        if (sem)
          takerun<true>(ls, plain);
        else
          takerun<false>(ls, plain);
      }
    }
  }
done:
  if (sem)
    sem->ts = kivX_newstring(ls, kivZ_buffer(ls->buffer) + sep, kivZ_bufflen(ls->buffer) - 2 * sep);
}

/* Raises msg unless c holds; the offending byte goes into the near-text. */
static void esccheck(Lexer *ls, bool c, const char *msg) {
  if (!c) {
    if (ls->current != END_OF_STREAM) save_and_next(ls);
    lexerror(ls, msg, TOK_STRING);
  }
}

/* Saves the byte before the digit and returns the value of the digit. */
static int gethexa(Lexer *ls) {
  save_and_next(ls);
  esccheck(ls, lisxdigit(ls->current), "hexadecimal digit expected");
  return kivO_hexavalue(ls->current);
}

static int readhexaesc(Lexer *ls) {
  int r = gethexa(ls);
  r = (r << 4) + gethexa(ls);
  kivZ_buffremove(ls->buffer, 2); /* 'x' and the first digit */
  return r;
}

static unsigned long readutf8esc(Lexer *ls) {
  int i = 4; /* bytes to drop: '\', 'u', '{' and the first digit */
  save_and_next(ls); /* 'u' */
  esccheck(ls, ls->current == '{', "missing '{'");
  unsigned long r = (unsigned long)gethexa(ls); /* at least one digit */
  for (;;) {
    save_and_next(ls);
    if (!lisxdigit(ls->current)) break;
    i++;
    esccheck(ls, r <= (0x7FFFFFFFu >> 4), "UTF-8 value too large");
    r = (r << 4) + (unsigned long)kivO_hexavalue(ls->current);
  }
  esccheck(ls, ls->current == '}', "missing '}'");
  next(ls); /* '}' */
  kivZ_buffremove(ls->buffer, (size_t)i);
  return r;
}

static void utf8esc(Lexer *ls) {
  char buff[UTF8BUFFSZ];
  int n = kivO_utf8esc(buff, readutf8esc(ls));
  savebytes(ls, buff + UTF8BUFFSZ - n, (size_t)n);
}

static int readdecesc(Lexer *ls) {
  int i;
  int r = 0;
  for (i = 0; i < 3 && lisdigit(ls->current); i++) {
    r = 10 * r + ls->current - '0';
    save_and_next(ls);
  }
  esccheck(ls, r <= UCHAR_MAX, "decimal escape too large");
  kivZ_buffremove(ls->buffer, (size_t)i);
  return r;
}

/* A short string delimited by del.  The delimiters and the escape text stay
** in the buffer while the string is read, for error messages; each escape is
** replaced by its bytes once it is complete. */
static void read_string(Lexer *ls, int del, TokenValue *sem) {
  save_and_next(ls); /* the opening delimiter */
  auto plain = [del](int c) { return c != del && c != '\\' && c != '\n' && c != '\r'; };
  while (ls->current != del) {
    switch (ls->current) {
      case END_OF_STREAM:
        lexerror(ls, "unfinished string", TOK_EOS);
      case '\n':
      case '\r':
        lexerror(ls, "unfinished string", TOK_STRING);
      case '\\': {
        int c;
        save_and_next(ls); /* keep the backslash for messages */
        switch (ls->current) {
          case 'a': c = '\a'; goto read_save;
          case 'b': c = '\b'; goto read_save;
          case 'f': c = '\f'; goto read_save;
          case 'n': c = '\n'; goto read_save;
          case 'r': c = '\r'; goto read_save;
          case 't': c = '\t'; goto read_save;
          case 'v': c = '\v'; goto read_save;
          case 'x': c = readhexaesc(ls); goto read_save;
          case 'u': utf8esc(ls); goto no_save;
          case '\n':
          case '\r':
            inclinenumber(ls);
            c = '\n';
            goto only_save;
          case '\\':
          case '\"':
          case '\'':
            c = ls->current;
            goto read_save;
          case END_OF_STREAM: goto no_save; /* the loop reports it */
          case 'z': {
            kivZ_buffremove(ls->buffer, 1); /* the backslash */
            next(ls);                       /* the 'z' */
            while (lisspace(ls->current)) {
              if (currIsNewline(ls))
                inclinenumber(ls);
              else
                next(ls);
            }
            goto no_save;
          }
          default: {
            esccheck(ls, lisdigit(ls->current), "invalid escape sequence");
            c = readdecesc(ls);
            goto only_save;
          }
        }
      read_save:
        next(ls);
      only_save:
        kivZ_buffremove(ls->buffer, 1); /* the backslash */
        save(ls, c);
      no_save:
        break;
      }
      default:
        takerun<true>(ls, plain);
    }
  }
  save_and_next(ls); /* the closing delimiter */
  sem->ts = kivX_newstring(ls, kivZ_buffer(ls->buffer) + 1, kivZ_bufflen(ls->buffer) - 2);
}

/* ---------------------------------------------------------------------- */
/* The token scanner.                                                     */

static int llex(Lexer *ls, TokenValue *sem) {
  kivZ_resetbuffer(ls->buffer);
  for (;;) {
    switch (ls->current) {
      case '\n':
      case '\r':
        inclinenumber(ls);
        break;
      case ' ':
      case '\f':
      case '\t':
      case '\v':
        next(ls);
        break;
      case '-': {
        next(ls);
        if (ls->current != '-') return '-';
        next(ls); /* a comment */
        if (ls->current == '[') {
          size_t sep = skip_sep(ls);
          kivZ_resetbuffer(ls->buffer);
          if (sep >= 2) {
            read_long_string(ls, nullptr, sep);
            kivZ_resetbuffer(ls->buffer);
            break;
          }
        }
        if (!currIsNewline(ls) && ls->current != END_OF_STREAM)
          takerun<false>(ls, [](int c) { return c != '\n' && c != '\r'; });
        break;
      }
      case '[': {
        size_t sep = skip_sep(ls);
        if (sep >= 2) {
          read_long_string(ls, sem, sep);
          return TOK_STRING;
        }
        if (sep == 0) lexerror(ls, "invalid long string delimiter", TOK_STRING);
        return '[';
      }
      case '=':
        next(ls);
        return check_next1(ls, '=') ? (int)TOK_EQ : '=';
      case '<':
        next(ls);
        if (check_next1(ls, '=')) return TOK_LE;
        if (check_next1(ls, '<')) return TOK_SHL;
        return '<';
      case '>':
        next(ls);
        if (check_next1(ls, '=')) return TOK_GE;
        if (check_next1(ls, '>')) return TOK_SHR;
        return '>';
      case '/':
        next(ls);
        return check_next1(ls, '/') ? (int)TOK_IDIV : '/';
      case '~':
        next(ls);
        return check_next1(ls, '=') ? (int)TOK_NE : '~';
      case ':':
        next(ls);
        return check_next1(ls, ':') ? (int)TOK_DBCOLON : ':';
      case '"':
      case '\'':
        read_string(ls, ls->current, sem);
        return TOK_STRING;
      case '.': {
        save_and_next(ls);
        if (check_next1(ls, '.')) return check_next1(ls, '.') ? (int)TOK_DOTS : (int)TOK_CONCAT;
        if (!lisdigit(ls->current)) return '.';
        return read_numeral(ls, sem, true);
      }
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return read_numeral(ls, sem, false);
      case END_OF_STREAM:
        return TOK_EOS;
      default: {
        if (lislalpha(ls->current)) { /* a name or a reserved word */
          takerun<true>(ls, [](int c) { return lislalnum(c); });
          CharBuffer *b = ls->buffer;
          StringObj *ts = kivS_newlstr(ls->thread, b->chars, b->used);
          /* Reserved words are fixed: they need no anchoring. */
          if (isreserved(ts)) return ts->extra - 1 + FIRST_RESERVED;
          sem->ts = anchorstring(ls, ts);
          return TOK_NAME;
        }
        int c = ls->current; /* a single-byte token */
        next(ls);
        return c;
      }
    }
  }
}

void kivX_next(Lexer *ls) {
  ls->lastLine = ls->lineNumber;
  if (ls->lookahead.id != TOK_EOS) {
    ls->token = ls->lookahead;
    ls->lookahead.id = TOK_EOS;
  } else {
    ls->token.id = llex(ls, &ls->token.tokValue);
  }
}

int kivX_lookahead(Lexer *ls) {
  kiv_assert(ls->lookahead.id == TOK_EOS);
  ls->lookahead.id = llex(ls, &ls->lookahead.tokValue);
  return ls->lookahead.id;
}

/* The text of a token for messages: the scanned text for tokens that have
** one, the token's display form otherwise. */
static const char *txtToken(Lexer *ls, int token) {
  switch (token) {
    case TOK_NAME:
    case TOK_STRING:
    case TOK_FLT:
    case TOK_INT:
      save(ls, '\0');
      return kivO_pushfstring(ls->thread, "'%s'", kivZ_buffer(ls->buffer));
    default:
      return kivX_token2str(ls, token);
  }
}
