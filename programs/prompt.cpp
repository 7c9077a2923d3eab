// The conveniences of the kiv program's interactive prompt: the history
// file, tab completion (both through GNU readline, when the program is
// built with it) and the display of results, which shows a table as its
// contents ({1, 2, x = "y"}) instead of its address.
//
// Completion and display look into the script's values, so they keep to
// what cannot surprise the script: completion reads tables raw and runs no
// code at all (no metamethod, and the collector is stopped so that no
// finalizer runs either); the display runs only "__tostring", as print
// would, and its work is bounded however large or deep the table is.
#include "prompt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "kivaux.h"
}

#if defined(KIV_USE_READLINE)
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace {

/* The reserved words, for the display of keys and for completion. */
const char *const KEYWORDS[] = {"and",   "break", "do",     "else", "elseif", "end",
                                "false", "for",   "function", "goto", "if",  "in",
                                "local", "nil",   "not",    "or",   "repeat", "return",
                                "then",  "true",  "until",  "while", nullptr};

bool is_keyword(const char *s, size_t n) {
  for (int i = 0; KEYWORDS[i] != nullptr; i++)
    if (strlen(KEYWORDS[i]) == n && memcmp(KEYWORDS[i], s, n) == 0) return true;
  return false;
}

bool is_namechar(unsigned char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (!first && c >= '0' && c <= '9');
}

/* Whether the n bytes at s are a name of the language (so that a key can
** be written name = ... and a field reached as a.name). */
bool is_name(const char *s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++)
    if (!is_namechar((unsigned char)s[i], i == 0)) return false;
  return !is_keyword(s, n);
}

}  // namespace

/* ---------------------------------------------------------------------- */
/* The display of results. */

namespace {

/* Bounds of the display, so that a result shows in a few lines and at
** once, however large, deep or self-referring the table. */
constexpr int SHOW_DEPTH = 3;       /* levels of nested tables shown; deeper: {...} */
constexpr int SHOW_ITEMS = 25;      /* entries shown of one table, then ... */
constexpr int SHOW_TOTAL = 200;     /* entries shown in all, then ... in every table */
constexpr size_t SHOW_TEXT = 80;    /* bytes shown of a string or other text */
constexpr size_t SHOW_INITIAL = 256; /* first size of the text being built */

/* The text being built lives in a userdata in a fixed stack slot, so that
** an error (from a "__tostring", or memory) loses nothing: the stack owns
** it.  Growing replaces the userdata by a larger one. */
struct Display {
  kiv_Thread *L;
  int textslot; /* the userdata holding data */
  int seenslot; /* a table of the tables being shown, to mark cycles */
  char *data;
  size_t len, cap;
  int total; /* entries shown so far */
};

void add(Display *d, const char *s, size_t n) {
  if (d->len + n > d->cap) {
    size_t cap = d->cap * 2;
    while (cap < d->len + n) cap *= 2;
    char *data = (char *)kiv_newuserdatauv(d->L, cap, 0);
    memcpy(data, d->data, d->len);
    kiv_replace(d->L, d->textslot);
    d->data = data;
    d->cap = cap;
  }
  memcpy(d->data + d->len, s, n);
  d->len += n;
}

void add(Display *d, const char *s) { add(d, s, strlen(s)); }

/* How many of the n bytes at s to show: at most SHOW_TEXT, not cutting a
** UTF-8 sequence in two. */
size_t shown_length(const char *s, size_t n) {
  if (n <= SHOW_TEXT) return n;
  size_t k = SHOW_TEXT;
  while (k > 0 && ((unsigned char)s[k] & 0xC0) == 0x80) k--;
  return k;
}

/* A string as a literal that reads back as the same bytes (when not cut). */
void add_quoted(Display *d, const char *s, size_t n) {
  size_t shown = shown_length(s, n);
  add(d, "\"", 1);
  for (size_t i = 0; i < shown; i++) {
    unsigned char c = (unsigned char)s[i];
    char esc[8];
    switch (c) {
      case '"': add(d, "\\\""); break;
      case '\\': add(d, "\\\\"); break;
      case '\n': add(d, "\\n"); break;
      case '\r': add(d, "\\r"); break;
      case '\t': add(d, "\\t"); break;
      default:
        if (c < 32 || c == 127) {
          bool digit_next = i + 1 < shown && s[i + 1] >= '0' && s[i + 1] <= '9';
          snprintf(esc, sizeof esc, digit_next ? "\\%03d" : "\\%d", c);
          add(d, esc);
        } else {
          add(d, (const char *)&c, 1);
        }
    }
  }
  add(d, "\"", 1);
  if (shown < n) add(d, "...");
}

/* The value at idx as tostring gives it ("__tostring" and "__name"
** honoured), cut to SHOW_TEXT bytes. */
void add_text(Display *d, int idx) {
  size_t n;
  const char *s = kivL_tolstring(d->L, idx, &n);
  size_t shown = shown_length(s, n);
  add(d, s, shown);
  if (shown < n) add(d, "...");
  kiv_pop(d->L, 1);
}

/* Whether the display shows the value at idx through tostring: it has a
** "__tostring", or a "__name" that tostring uses. */
bool shown_by_tostring(kiv_Thread *L, int idx) {
  if (kivL_getmetafield(L, idx, "__tostring") != KIV_TYPE_NIL) {
    kiv_pop(L, 1);
    return true;
  }
  int tt = kivL_getmetafield(L, idx, "__name");
  if (tt != KIV_TYPE_NIL) kiv_pop(L, 1);
  return tt == KIV_TYPE_STRING;
}

/* Order of the keys shown after the sequence: numbers, strings, booleans
** (each in their order), then the others as the traversal gave them. */
int key_rank(kiv_Thread *L, int idx) {
  switch (kiv_type(L, idx)) {
    case KIV_TYPE_NUMBER: return 0;
    case KIV_TYPE_STRING: return 1;
    case KIV_TYPE_BOOLEAN: return 2;
    default: return 3;
  }
}

bool key_less(kiv_Thread *L, int a, int b) {
  int ra = key_rank(L, a), rb = key_rank(L, b);
  if (ra != rb) return ra < rb;
  if (ra <= 1) return kiv_compare(L, a, b, KIV_CMP_LT); /* two numbers or two strings */
  if (ra == 2) return !kiv_toboolean(L, a) && kiv_toboolean(L, b);
  return false;
}

void swap_slots(kiv_Thread *L, int a, int b) {
  kiv_pushvalue(L, a);
  kiv_pushvalue(L, b);
  kiv_replace(L, a);
  kiv_replace(L, b);
}

/* Insertion sort of the n keys above base (n <= SHOW_ITEMS). */
void sort_keys(kiv_Thread *L, int base, int n) {
  for (int i = 2; i <= n; i++)
    for (int j = i; j > 1 && key_less(L, base + j, base + j - 1); j--)
      swap_slots(L, base + j, base + j - 1);
}

void add_value(Display *d, int idx, int depth);

void add_key(Display *d, int idx) {
  kiv_Thread *L = d->L;
  size_t n;
  if (kiv_type(L, idx) == KIV_TYPE_STRING) {
    const char *s = kiv_tolstring(L, idx, &n);
    if (is_name(s, n)) {
      add(d, s, n);
      add(d, " = ");
      return;
    }
    add(d, "[");
    add_quoted(d, s, n);
  } else {
    add(d, "[");
    add_text(d, idx);
  }
  add(d, "] = ");
}

bool is_empty(kiv_Thread *L, int idx) {
  kiv_pushnil(L);
  if (kiv_next(L, idx) == 0) return true;
  kiv_pop(L, 2);
  return false;
}

/* A table as {v1, v2, ..., k = v, [k] = v}: the sequence 1..n first, then
** the other keys sorted; at most SHOW_ITEMS entries (then ...), nested
** tables to SHOW_DEPTH levels (then {...}), a table inside itself as
** <cycle>.  Only raw accesses: no "__index" or "__pairs" runs. */
void add_table(Display *d, int idx, int depth) {
  kiv_Thread *L = d->L;
  idx = kiv_absindex(L, idx);
  if (is_empty(L, idx)) {
    add(d, "{}");
    return;
  }
  if (depth > SHOW_DEPTH || d->total >= SHOW_TOTAL) {
    add(d, "{...}");
    return;
  }
  kivL_checkstack(L, SHOW_ITEMS + 8, "too deep to show");
  kiv_pushvalue(L, idx);
  if (kiv_rawget(L, d->seenslot) != KIV_TYPE_NIL) {
    kiv_pop(L, 1);
    add(d, "<cycle>");
    return;
  }
  kiv_pop(L, 1);
  kiv_pushvalue(L, idx);
  kiv_pushboolean(L, 1);
  kiv_rawset(L, d->seenslot);

  add(d, "{");
  int shown = 0;
  bool cut = false;
  kiv_Integer seq = 0; /* the sequence 1..seq shown */
  for (;;) {
    if (kiv_rawgeti(L, idx, seq + 1) == KIV_TYPE_NIL) {
      kiv_pop(L, 1);
      break;
    }
    if (shown == SHOW_ITEMS || d->total >= SHOW_TOTAL) {
      kiv_pop(L, 1);
      cut = true;
      break;
    }
    if (shown > 0) add(d, ", ");
    add_value(d, -1, depth + 1);
    kiv_pop(L, 1);
    seq++;
    shown++;
    d->total++;
  }
  if (!cut) { /* the other keys: gather as many as may be shown, and see if more are left */
    int base = kiv_gettop(L);
    int room = SHOW_ITEMS - shown;
    if (room > SHOW_TOTAL - d->total) room = SHOW_TOTAL - d->total;
    int nkeys = 0;
    kiv_pushnil(L);
    while (kiv_next(L, idx)) {
      kiv_pop(L, 1); /* the value */
      kiv_Integer k;
      if (kiv_isinteger(L, -1) && (k = kiv_tointeger(L, -1)) >= 1 && k <= seq) continue;
      if (nkeys == room) {
        cut = true;
        break;
      }
      kiv_pushvalue(L, -1);
      kiv_insert(L, -2); /* the copy below the traversal's key */
      nkeys++;
    }
    kiv_settop(L, base + nkeys);
    sort_keys(L, base, nkeys);
    for (int i = 1; i <= nkeys; i++) {
      if (shown > 0) add(d, ", ");
      add_key(d, base + i);
      kiv_pushvalue(L, base + i);
      kiv_rawget(L, idx);
      add_value(d, -1, depth + 1);
      kiv_pop(L, 1);
      shown++;
      d->total++;
    }
    kiv_settop(L, base);
  }
  if (cut) add(d, shown > 0 ? ", ..." : "...");
  add(d, "}");
  kiv_pushvalue(L, idx);
  kiv_pushnil(L);
  kiv_rawset(L, d->seenslot);
}

void add_value(Display *d, int idx, int depth) {
  kiv_Thread *L = d->L;
  switch (kiv_type(L, idx)) {
    case KIV_TYPE_STRING: {
      size_t n;
      const char *s = kiv_tolstring(L, idx, &n);
      add_quoted(d, s, n);
      break;
    }
    case KIV_TYPE_TABLE:
      if (!shown_by_tostring(L, idx)) {
        add_table(d, idx, depth);
        break;
      }
      [[fallthrough]];
    default:
      add_text(d, idx);
  }
}

/* Replaces the table at idx by its displayed text. */
void display_table(kiv_Thread *L, int idx) {
  kivL_checkstack(L, 4, "too many results to show");
  kiv_newtable(L);
  Display d;
  d.L = L;
  d.seenslot = kiv_gettop(L);
  d.data = (char *)kiv_newuserdatauv(L, SHOW_INITIAL, 0);
  d.textslot = kiv_gettop(L);
  d.len = 0;
  d.cap = SHOW_INITIAL;
  d.total = 0;
  add_table(&d, idx, 1);
  kiv_pushlstring(L, d.data, d.len);
  kiv_replace(L, idx);
  kiv_settop(L, d.seenslot - 1);
}

}  // namespace

int prompt_showresults(kiv_Thread *L) {
  int n = kiv_gettop(L);
  kivL_checkstack(L, 4, "too many results to show");
  bool pretty = !(kiv_getglobal(L, "_PRETTY") == KIV_TYPE_BOOLEAN && !kiv_toboolean(L, -1));
  kiv_pop(L, 1);
  if (pretty) {
    for (int i = 1; i <= n; i++)
      if (kiv_istable(L, i) && !shown_by_tostring(L, i)) display_table(L, i);
  }
  kiv_getglobal(L, "print");
  kiv_insert(L, 1);
  kiv_call(L, n, 0);
  return 0;
}

/* ---------------------------------------------------------------------- */
/* History and completion, through GNU readline. */

#if defined(KIV_USE_READLINE)

namespace {

/* Entries kept in the history, in memory and in the file. */
constexpr int HISTORY_SIZE = 1000;
constexpr const char *HISTORY_FILE = ".kiv_history"; /* in the home directory */

char *history_path = nullptr; /* malloc'ed; nullptr: no history file */
bool history_added = false;   /* whether this session added an entry */

/* Writes the history back (at exit), when this session added to it. */
void history_save() {
  if (history_path != nullptr && history_added)
    write_history(history_path); /* a failure loses only the history */
}

}  // namespace

void prompt_history_open(bool ignore_env) {
  if (history_path != nullptr) return; /* already open */
  stifle_history(HISTORY_SIZE);
  /* A statement of several lines is one entry: the file marks where each
  ** entry begins (a time stamp line), and readline reads the lines of an
  ** entry back together when the file begins with such a mark (a file of
  ** plain lines still gives one entry per line). */
  history_comment_char = '#';
  history_write_timestamps = 1;
  const char *env = ignore_env ? nullptr : getenv("KIV_HISTORY");
  if (env != nullptr) {
    if (env[0] == '\0') return; /* an empty KIV_HISTORY: no history file */
    history_path = strdup(env);
  } else {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return;
    size_t n = strlen(home) + 1 + strlen(HISTORY_FILE) + 1;
    history_path = (char *)malloc(n);
    if (history_path != nullptr) snprintf(history_path, n, "%s/%s", home, HISTORY_FILE);
  }
  if (history_path == nullptr) return;
  read_history(history_path); /* a missing file is an empty history */
  atexit(history_save);
}

void prompt_history_add(const char *line) {
  if (line[0] == '\0') return;
  HIST_ENTRY *last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
  if (last != nullptr && strcmp(last->line, line) == 0) return; /* the same line again */
  add_history(line);
  history_added = true;
}

namespace {

kiv_Thread *completion_L = nullptr;

/* Tables followed through "__index" fields of metatables from one value:
** bounds a loop of metatables. */
constexpr int INDEX_HOPS = 16;
/* Candidates gathered for one completion; beyond, they are too many to list. */
constexpr int MAX_CANDIDATES = 2000;

/* The candidates of one completion (malloc'ed strings).  What follows a
** single candidate: "(" for a function, a blank for a keyword. */
struct Candidates {
  const char *text; /* the word being completed */
  char **items;
  int n, cap;
  char append;
};

void add_candidate(Candidates *c, const char *prefix, size_t lprefix, const char *name,
                   size_t lname, char append) {
  if (c->n == MAX_CANDIDATES) return;
  for (int i = 0; i < c->n; i++) /* the same name through two tables */
    if (strlen(c->items[i]) == lprefix + lname && memcmp(c->items[i] + lprefix, name, lname) == 0)
      return;
  if (c->n == c->cap) {
    int cap = c->cap ? c->cap * 2 : 32;
    char **items = (char **)realloc(c->items, cap * sizeof(char *));
    if (items == nullptr) return;
    c->items = items;
    c->cap = cap;
  }
  char *s = (char *)malloc(lprefix + lname + 1);
  if (s == nullptr) return;
  memcpy(s, prefix, lprefix);
  memcpy(s + lprefix, name, lname);
  s[lprefix + lname] = '\0';
  c->items[c->n++] = s;
  c->append = append;
}

/* Replaces the value on top by the table its metatable's "__index" leads
** to; returns false (the value popped) when there is none. */
bool next_index_table(kiv_Thread *L) {
  if (!kiv_getmetatable(L, -1)) {
    kiv_pop(L, 1);
    return false;
  }
  kiv_pushliteral(L, "__index");
  kiv_rawget(L, -2);
  kiv_remove(L, -2); /* the metatable */
  kiv_remove(L, -2); /* the value */
  if (kiv_istable(L, -1)) return true;
  kiv_pop(L, 1);
  return false;
}

/* Replaces the value on top by its field name, found with raw accesses:
** the table's own field, else the field of the tables that "__index"
** fields lead to.  Returns false (the value popped) when there is none. */
bool raw_field(kiv_Thread *L, const char *name, size_t len) {
  for (int hop = 0; hop < INDEX_HOPS; hop++) {
    if (kiv_istable(L, -1)) {
      kiv_pushlstring(L, name, len);
      if (kiv_rawget(L, -2) != KIV_TYPE_NIL) {
        kiv_remove(L, -2);
        return true;
      }
      kiv_pop(L, 1);
    }
    if (!next_index_table(L)) return false;
  }
  kiv_pop(L, 1);
  return false;
}

/* Adds prefix..key for every name key of the value on top (and of the
** tables its "__index" leads to) that begins with partial; only keys
** holding functions when methods.  Pops the value. */
void add_fields(Candidates *c, kiv_Thread *L, const char *prefix, size_t lprefix,
                const char *partial, bool methods) {
  size_t lpartial = strlen(partial);
  for (int hop = 0; hop < INDEX_HOPS; hop++) {
    if (kiv_istable(L, -1)) {
      kiv_pushnil(L);
      while (kiv_next(L, -2)) {
        bool isfunc = kiv_isfunction(L, -1);
        if (kiv_type(L, -2) == KIV_TYPE_STRING && (isfunc || !methods)) {
          size_t len;
          const char *key = kiv_tolstring(L, -2, &len);
          if (len >= lpartial && memcmp(key, partial, lpartial) == 0 && is_name(key, len))
            add_candidate(c, prefix, lprefix, key, len, isfunc ? '(' : '\0');
        }
        kiv_pop(L, 1);
      }
    }
    if (!next_index_table(L)) return;
  }
  kiv_pop(L, 1);
}

/* The protected part of a completion: gathers the candidates for the word
** (a light userdata, the Candidates) from the global table. */
int gather(kiv_Thread *L) {
  Candidates *c = (Candidates *)kiv_touserdata(L, 1);
  const char *text = c->text;
  const char *sep = strpbrk(text, ".:");
  const char *last = nullptr; /* the last separator */
  for (const char *p = sep; p != nullptr; p = strpbrk(p + 1, ".:")) last = p;
  kiv_pushglobaltable(L);
  if (last == nullptr) { /* a keyword or a global */
    size_t len = strlen(text);
    for (int i = 0; KEYWORDS[i] != nullptr; i++)
      if (strncmp(KEYWORDS[i], text, len) == 0)
        add_candidate(c, "", 0, KEYWORDS[i], strlen(KEYWORDS[i]), ' ');
    add_fields(c, L, "", 0, text, false);
    return 0;
  }
  /* a.b.c followed by '.' or ':': walk the names from the global table */
  for (const char *p = text; p < last;) {
    const char *end = p;
    while (end < last && *end != '.') end++;
    if (!is_name(p, (size_t)(end - p))) return 0; /* also a ':' before the last separator */
    if (!raw_field(L, p, (size_t)(end - p))) return 0;
    p = end + 1;
  }
  add_fields(c, L, text, (size_t)(last + 1 - text), last + 1, *last == ':');
  return 0;
}

Candidates *pending = nullptr; /* the candidates rl_completion_matches takes */
int pending_next = 0;

char *take_candidate(const char *, int) {
  if (pending == nullptr || pending_next >= pending->n) return nullptr;
  char *s = pending->items[pending_next];
  pending->items[pending_next++] = nullptr; /* readline frees it */
  return s;
}

/* Readline's completion: the word before the cursor, as far back as a
** blank or an operator, so that a.b.c and s:m come whole. */
char **complete(const char *text, int, int) {
  rl_attempted_completion_over = 1; /* no file names */
  bool blank = true;
  for (int i = 0; i < rl_point; i++)
    if (rl_line_buffer[i] != ' ' && rl_line_buffer[i] != '\t') blank = false;
  if (blank) { /* a Tab to indent (or in pasted code) stays a Tab */
    rl_insert_text("\t");
    return nullptr;
  }
  kiv_Thread *L = completion_L;
  Candidates c = {text, nullptr, 0, 0, '\0'};
  int top = kiv_gettop(L);
  if (kiv_checkstack(L, 2 * INDEX_HOPS + 8)) {
    int running = kiv_gc(L, KIV_GC_IS_RUNNING);
    kiv_gc(L, KIV_GC_STOP); /* no collection, so no finalizer, runs meanwhile */
    kiv_pushcfunction(L, gather);
    kiv_pushlightuserdata(L, &c);
    kiv_pcall(L, 1, 0, 0); /* on an error (memory) the candidates so far are offered */
    kiv_settop(L, top);
    if (running) kiv_gc(L, KIV_GC_RESTART);
  }
  char **matches = nullptr;
  if (c.n > 0) {
    rl_completion_append_character = c.n == 1 ? c.append : '\0';
    pending = &c;
    pending_next = 0;
    matches = rl_completion_matches(text, take_candidate);
    pending = nullptr;
  }
  for (int i = 0; i < c.n; i++) free(c.items[i]);
  free(c.items);
  return matches;
}

}  // namespace

void prompt_completion_init(kiv_Thread *L) {
  completion_L = L;
  rl_attempted_completion_function = complete;
  rl_basic_word_break_characters = " \t\n\"\\'`@$><=;|&{(}),[]+-*/%^~#";
}

#else

void prompt_history_open(bool) {}
void prompt_history_add(const char *) {}
void prompt_completion_init(kiv_Thread *) {}

#endif
