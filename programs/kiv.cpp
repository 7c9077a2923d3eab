// The kiv program: runs scripts, runs code given on the command line, and
// offers an interactive prompt (with line editing and history when built
// with GNU readline).
//
//   kiv [options] [script [args...]]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

extern "C" {
#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"
}

#include "alloc.h"
#include "prompt.h"

#if defined(KIV_USE_READLINE)
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace {

constexpr const char *PROMPT = "> ";
constexpr const char *PROMPT2 = ">> ";
constexpr const char *PROGNAME = "kiv";
constexpr const char *EOFMARK = "<eof>"; /* a syntax error here: input incomplete */

kiv_Thread *globalL = nullptr;
const char *progname = PROGNAME;

/* ---------------------------------------------------------------------- */
/* Interrupting a running chunk with Ctrl-C: the signal handler only sets a
** hook, and the hook raises the error at the next safe point. */

void lstop(kiv_Thread *L, kiv_DebugInfo *) {
  kiv_sethook(L, nullptr, 0, 0);
  kivL_error(L, "interrupted!");
}

void laction(int sig) {
  int flag = KIV_MASK_CALL | KIV_MASK_RET | KIV_MASK_LINE | KIV_MASK_COUNT;
  std::signal(sig, SIG_DFL); /* a second Ctrl-C kills the program */
  kiv_sethook(globalL, lstop, flag, 1);
}

/* Scripts run with the generational collector: most objects die young
** and minor collections reclaim them cheaply, so major collections can
** come early (after the heap grows by 40 % instead of 100 %) and, while
** the live data keeps growing, full collections after a pause of 140 %
** instead of 200 %.  Allocation-heavy scripts thus reach a lower peak than
** with the library's defaults, and run no slower.  A script or KIV_INIT
** can choose otherwise with collectgarbage. */
constexpr int GC_PAUSE = 140;
constexpr int GC_MINOR_MUL = 20;
constexpr int GC_MAJOR_MUL = 40;

void setcollector(kiv_Thread *L) {
  kiv_gc(L, KIV_GC_SET_PAUSE, GC_PAUSE);
  kiv_gc(L, KIV_GC_GEN, GC_MINOR_MUL, GC_MAJOR_MUL);
}

/* The usage text: every option collectargs accepts. */
void print_usage(FILE *out) {
  fprintf(out,
          "usage: %s [options] [script [args]]\n"
          "Available options are:\n"
          "  -e stat        execute string 'stat'\n"
          "  -i             enter interactive mode after executing 'script'\n"
          "  -l mod         require library 'mod' into global 'mod'\n"
          "  -l g=mod       require library 'mod' into global 'g'\n"
          "  -v, --version  show version information\n"
          "  -E             ignore environment variables\n"
          "  -W             turn warnings on\n"
          "  -h, --help     show this help and exit\n"
          "  --max-memory SIZE\n"
          "                 limit the memory to SIZE bytes (suffix K, M or G)\n"
          "  --max-instructions N\n"
          "                 stop after N instructions\n"
          "  --timeout SECONDS\n"
          "                 stop after SECONDS of wall-clock time\n"
          "  --sandbox      run the script in the safe environment\n"
          "  --             stop handling options\n"
          "  -              stop handling options and execute stdin\n",
          PROGNAME);
  fflush(out);
}

/* ---------------------------------------------------------------------- */
/* Limits and the sandbox: --max-memory, --max-instructions, --timeout and
** --sandbox.  The limits hold for the whole run (KIV_INIT, -e, -l, the
** script and the prompt); the sandbox is for the script alone (a file or
** standard input): the other code comes from the command line or the
** environment of whoever runs the program. */

struct RunLimits {
  kiv_Integer memory;       /* bytes; 0: none */
  kiv_Integer instructions; /* 0: none */
  kiv_Integer timeout;      /* milliseconds; 0: none */
  bool sandbox;
};
RunLimits runlimits;
/* A limit option whose value is missing (badvalue null) or malformed. */
const char *badlimit = nullptr;
const char *badvalue = nullptr;

/* A count with an optional K, M or G suffix (times 1024, 1024^2, 1024^3)
** when suffixes is set; -1 when malformed or too large. */
kiv_Integer parsecount(const char *s, bool suffixes) {
  if (*s < '0' || *s > '9') return -1;
  char *end;
  errno = 0;
  unsigned long long n = strtoull(s, &end, 10);
  if (errno != 0) return -1;
  unsigned long long mul = 1;
  if (suffixes && *end != '\0' && end[1] == '\0') {
    switch (*end) {
      case 'K': case 'k': mul = 1ull << 10; end++; break;
      case 'M': case 'm': mul = 1ull << 20; end++; break;
      case 'G': case 'g': mul = 1ull << 30; end++; break;
    }
  }
  if (*end != '\0' || n > (unsigned long long)KIV_MAXINTEGER / mul) return -1;
  return (kiv_Integer)(n * mul);
}

/* Seconds (a decimal number) as milliseconds, at least 1 unless 0; -1 when
** malformed. */
kiv_Integer parseseconds(const char *s) {
  if ((*s < '0' || *s > '9') && *s != '.') return -1;
  char *end;
  double sec = strtod(s, &end);
  if (*end != '\0' || !(sec >= 0) || sec > 1e12) return -1;
  kiv_Integer ms = (kiv_Integer)(sec * 1000 + 0.5);
  return (ms == 0 && sec > 0) ? 1 : ms;
}

/* The long option at argv[*i], when it is one of these: takes its value
** (the next word, or after '=') and returns 1, or -1 when the value is
** missing or malformed; 0 for another option. */
int limitoption(char **argv, int *i) {
  static const struct {
    const char *name;
    kiv_Integer RunLimits::*field;
    int kind; /* 0 size, 1 count, 2 seconds */
  } opts[] = {{"--max-memory", &RunLimits::memory, 0},
              {"--max-instructions", &RunLimits::instructions, 1},
              {"--timeout", &RunLimits::timeout, 2}};
  const char *arg = argv[*i];
  if (strcmp(arg, "--sandbox") == 0) {
    runlimits.sandbox = true;
    return 1;
  }
  for (const auto &o : opts) {
    size_t len = strlen(o.name);
    if (strncmp(arg, o.name, len) != 0 || (arg[len] != '\0' && arg[len] != '=')) continue;
    const char *value = (arg[len] == '=') ? arg + len + 1 : argv[*i + 1];
    if (arg[len] != '=' && value != nullptr && value[0] == '-') value = nullptr; /* an option */
    kiv_Integer v = -1;
    if (value != nullptr)
      v = (o.kind == 2) ? parseseconds(value) : parsecount(value, o.kind == 0);
    if (v < 0) {
      badlimit = o.name;
      badvalue = value;
      return -1;
    }
    if (arg[len] != '=') ++*i; /* the value was the next word */
    runlimits.*o.field = v;
    return 1;
  }
  return 0;
}

void setlimits(kiv_Thread *L) {
  if (runlimits.memory != 0) kiv_setlimit(L, KIV_LIMIT_MEMORY, runlimits.memory);
  if (runlimits.instructions != 0)
    kiv_setlimit(L, KIV_LIMIT_INSTRUCTIONS, runlimits.instructions);
  if (runlimits.timeout != 0) kiv_setlimit(L, KIV_LIMIT_TIME, runlimits.timeout);
}

/* Loads the script (a file, or standard input for null); with --sandbox
** as text only, with a safe environment holding the global arg. */
int loadscript(kiv_Thread *L, const char *fname) {
  if (!runlimits.sandbox) return kivL_loadfile(L, fname);
  int status = kivL_loadfilex(L, fname, "t");
  if (status == KIV_STATUS_OK) {
    kivL_newsandbox(L);
    kiv_getglobal(L, "arg");
    kiv_setfield(L, -2, "arg");
    kiv_setupvalue(L, -2, 1); /* its _ENV */
  }
  return status;
}

void print_bad_option(const char *badoption) {
  fprintf(stderr, "%s: ", progname);
  if (badlimit != nullptr && badvalue == nullptr)
    fprintf(stderr, "'%s' needs argument\n", badlimit);
  else if (badlimit != nullptr)
    fprintf(stderr, "bad value '%s' for '%s'\n", badvalue, badlimit);
  else if (badoption[1] == 'e' || badoption[1] == 'l')
    fprintf(stderr, "'%s' needs argument\n", badoption);
  else
    fprintf(stderr, "unrecognized option '%s'\n", badoption);
  print_usage(stderr);
}

void l_message(const char *pname, const char *msg) {
  if (pname) fprintf(stderr, "%s: ", pname);
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

/* Reports a failed status: the message on top of the stack goes to
** standard error and is popped. */
int report(kiv_Thread *L, int status) {
  if (status != KIV_STATUS_OK) {
    const char *msg = kiv_tostring(L, -1);
    if (msg == nullptr) msg = "(error object is not a string)";
    l_message(progname, msg);
    kiv_pop(L, 1);
  }
  return status;
}

/* Message handler: the message (through __tostring when the error object
** has one) with a traceback. */
int msghandler(kiv_Thread *L) {
  const char *msg = kiv_tostring(L, 1);
  if (msg == nullptr) {
    if (kivL_callmeta(L, 1, "__tostring") && kiv_type(L, -1) == KIV_TYPE_STRING)
      return 1; /* that is the message */
    msg = kiv_pushfstring(L, "(error object is a %s value)", kivL_typename(L, 1));
  }
  kivL_traceback(L, L, msg, 1);
  return 1;
}

/* Calls the function below the narg arguments with the traceback handler
** and Ctrl-C interruption. */
int docall(kiv_Thread *L, int narg, int nres) {
  int base = kiv_gettop(L) - narg; /* function index */
  kiv_pushcfunction(L, msghandler);
  kiv_insert(L, base);
  globalL = L;
  std::signal(SIGINT, laction);
  int status = kiv_pcall(L, narg, nres, base);
  std::signal(SIGINT, SIG_DFL);
  kiv_remove(L, base); /* the handler */
  return status;
}

void print_version() {
  fwrite(kiv_ident, 1, strlen(kiv_ident), stdout);
  fwrite("\n", 1, 1, stdout);
  fflush(stdout);
}

/* arg: script name at 0, its arguments at 1.., the program and its options
** at negative indices. */
void createargtable(kiv_Thread *L, char **argv, int argc, int script) {
  if (script == argc) script = 0; /* no script name: everything is negative */
  int narg = argc - (script + 1);
  kiv_createtable(L, narg, script + 1);
  for (int i = 0; i < argc; i++) {
    kiv_pushstring(L, argv[i]);
    kiv_rawseti(L, -2, i - script);
  }
  kiv_setglobal(L, "arg");
}

int dochunk(kiv_Thread *L, int status) {
  if (status == KIV_STATUS_OK) status = docall(L, 0, 0);
  return report(L, status);
}

int dofile(kiv_Thread *L, const char *name) { return dochunk(L, kivL_loadfile(L, name)); }

int dostring(kiv_Thread *L, const char *s, const char *name) {
  return dochunk(L, kivL_loadbuffer(L, s, strlen(s), name));
}

/* -l [g=]mod: global g (or mod) = require(mod). */
int dolibrary(kiv_Thread *L, char *globname) {
  char *modname = strchr(globname, '=');
  if (modname == nullptr) {
    modname = globname;
  } else {
    *modname = '\0';
    modname++;
  }
  kiv_getglobal(L, "require");
  kiv_pushstring(L, modname);
  int status = docall(L, 1, 1);
  if (status == KIV_STATUS_OK) kiv_setglobal(L, globname);
  return report(L, status);
}

/* Pushes the script's arguments (arg[1..n]); returns n. */
int pushargs(kiv_Thread *L) {
  if (kiv_getglobal(L, "arg") != KIV_TYPE_TABLE) kivL_error(L, "'arg' is not a table");
  int n = (int)kivL_len(L, -1);
  kivL_checkstack(L, n + 3, "too many arguments to script");
  for (int i = 1; i <= n; i++) kiv_rawgeti(L, -i, i);
  kiv_remove(L, -(n + 1)); /* the table */
  return n;
}

int handle_script(kiv_Thread *L, char **argv) {
  const char *fname = argv[0];
  if (strcmp(fname, "-") == 0 && strcmp(argv[-1], "--") != 0) fname = nullptr; /* stdin */
  int status = loadscript(L, fname);
  if (status == KIV_STATUS_OK) {
    int n = pushargs(L);
    status = docall(L, n, KIV_MULTI_RESULTS);
  }
  return report(L, status);
}

/* Option bits found by collectargs. */
constexpr int has_error = 1;
constexpr int has_i = 2;
constexpr int has_v = 4;
constexpr int has_e = 8;
constexpr int has_E = 16;
constexpr int has_h = 32;

/* Scans the options; returns their bits and sets *first to the index of
** the script (argc when there is none), or of the bad option.  An option
** that runs something (-e, -l, -W) is run later by runargs, in order. */
int collectargs(char **argv, int *first) {
  int args = 0;
  int i;
  if (argv[0] != nullptr) {
    if (argv[0][0]) progname = argv[0];
  } else { /* no program name */
    *first = -1;
    return 0;
  }
  for (i = 1; argv[i] != nullptr; i++) {
    *first = i;
    if (argv[i][0] != '-') return args; /* the script */
    switch (argv[i][1]) {
      case '-': /* '--', or a long option */
        if (argv[i][2] == '\0') {
          *first = i + 1;
          return args;
        }
        if (strcmp(argv[i], "--help") == 0)
          args |= has_h;
        else if (strcmp(argv[i], "--version") == 0)
          args |= has_v;
        else if (limitoption(argv, &i) <= 0)
          return has_error;
        break;
      case '\0': /* '-' */
        return args;
      case 'E':
        if (argv[i][2] != '\0') return has_error;
        args |= has_E;
        break;
      case 'W':
        if (argv[i][2] != '\0') return has_error;
        break;
      case 'h':
        if (argv[i][2] != '\0') return has_error;
        args |= has_h;
        break;
      case 'i':
        args |= has_i; /* and -v */
        [[fallthrough]];
      case 'v':
        if (argv[i][2] != '\0') return has_error;
        args |= has_v;
        break;
      case 'e':
        args |= has_e;
        [[fallthrough]];
      case 'l':
        if (argv[i][2] == '\0') { /* the argument is the next word */
          i++;
          if (argv[i] == nullptr || argv[i][0] == '-') return has_error;
        }
        break;
      default:
        return has_error;
    }
  }
  *first = i;
  return args;
}

/* Runs -e, -l and -W in order; returns 0 when one of them failed. */
int runargs(kiv_Thread *L, char **argv, int n) {
  for (int i = 1; i < n; i++) {
    int option = argv[i][1];
    switch (option) {
      case 'e':
      case 'l': {
        char *extra = argv[i] + 2;
        if (*extra == '\0') extra = argv[++i];
        int status = (option == 'e') ? dostring(L, extra, "=(command line)")
                                     : dolibrary(L, extra);
        if (status != KIV_STATUS_OK) return 0;
        break;
      }
      case 'W':
        kiv_warning(L, "@on", 0);
        break;
    }
  }
  return 1;
}

int handle_kivinit(kiv_Thread *L) {
  const char *name = "=KIV_INIT_" KIV_VERSION_MAJOR "_" KIV_VERSION_MINOR;
  const char *init = getenv(name + 1);
  if (init == nullptr) {
    name = "=KIV_INIT";
    init = getenv(name + 1);
  }
  if (init == nullptr) return KIV_STATUS_OK;
  if (init[0] == '@') return dofile(L, init + 1);
  return dostring(L, init, name);
}

/* ---------------------------------------------------------------------- */
/* Interactive mode. */

const char *get_prompt(kiv_Thread *L, int firstline) {
  if (kiv_getglobal(L, firstline ? "_PROMPT" : "_PROMPT2") == KIV_TYPE_NIL)
    return firstline ? PROMPT : PROMPT2;
  return kivL_tolstring(L, -1, nullptr); /* left on the stack by the caller's pop */
}

/* What reading the prompt's input gave instead of a line: the end of the
** input (Ctrl-D), or nothing because Ctrl-C discarded the line.  Negative,
** so that loadline can return them beside the statuses of a chunk. */
constexpr int INPUT_END = -1;
constexpr int INPUT_DISCARDED = -2;

/* Ctrl-C while the prompt waits for input discards the line.  The handler
** only notes the key; the wait for input (waitinput) ends on it. */
volatile sig_atomic_t prompt_interrupted = 0;

void note_interrupt(int) { prompt_interrupted = 1; }

/* Waits until fd has input (returns 1) or Ctrl-C comes (0); -1 on an
** error.  SIGINT is blocked except inside pselect, so the key cannot slip
** in between the look at the note and the wait. */
int waitinput(int fd) {
  sigset_t intmask, oldmask;
  sigemptyset(&intmask);
  sigaddset(&intmask, SIGINT);
  sigprocmask(SIG_BLOCK, &intmask, &oldmask);
  sigset_t waitmask = oldmask;
  sigdelset(&waitmask, SIGINT);
  int ready;
  for (;;) {
    if (prompt_interrupted) {
      ready = 0;
      break;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    int n = pselect(fd + 1, &fds, nullptr, nullptr, nullptr, &waitmask);
    if (n > 0) {
      ready = 1;
      break;
    }
    if (n < 0 && errno != EINTR) {
      ready = -1;
      break;
    }
#if defined(KIV_USE_READLINE) && RL_READLINE_VERSION >= 0x0800
    rl_check_signals(); /* a resize readline caught while waiting */
#endif
  }
  sigprocmask(SIG_SETMASK, &oldmask, nullptr);
  return ready;
}

#if defined(KIV_USE_READLINE)
/* GNU readline through its callback interface, with its own handling of
** SIGINT off (rl_catch_signals) and this reader of keys, which gives EOF
** on Ctrl-C; readline then returns to waitline, which drops the line and
** readline's state (a search in progress, an unfinished key sequence). */
int interruptible_getc(FILE *stream) {
  int fd = fileno(stream);
  for (;;) {
    if (waitinput(fd) <= 0) return EOF;
    unsigned char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0) return EOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK) { /* left non-blocking by another program */
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return EOF;
    } else if (errno != EINTR) {
      return EOF;
    }
  }
}

char *rl_result;
bool rl_finished;

void rl_gotline(char *line) {
  rl_result = line;
  rl_finished = true;
  rl_callback_handler_remove();
}

int waitline(const char *prompt, char **line) {
  rl_result = nullptr;
  rl_finished = false;
  rl_callback_handler_install(prompt, rl_gotline);
  while (!rl_finished && !prompt_interrupted) rl_callback_read_char();
  if (prompt_interrupted) { /* the EOF may have ended the line: drop it */
    if (rl_finished) {
      free(rl_result);
    } else {
      rl_free_line_state();
#if RL_READLINE_VERSION >= 0x0700
      rl_callback_sigcleanup();
#endif
      /* A search that the EOF ended keeps the prompt it saved: put it back
      ** (with nothing saved this only clears the prompt, which the next
      ** rl_callback_handler_install sets again). */
      rl_restore_prompt();
      rl_cleanup_after_signal();
      rl_callback_handler_remove();
    }
    fputs("\n", stdout);
    fflush(stdout);
    *line = nullptr;
    return INPUT_DISCARDED;
  }
  *line = rl_result;
  return rl_result != nullptr ? KIV_STATUS_OK : INPUT_END;
}
#else
/* Plain line input.  A terminal in canonical mode becomes readable only
** with a whole line, and a read takes at most that line, so nothing waits
** in stdin's buffer and waitinput can watch the terminal.  Other input
** goes straight to getline, whose read Ctrl-C interrupts (no SA_RESTART). */
int waitline(const char *prompt, char **line) {
  fputs(prompt, stdout);
  fflush(stdout);
  *line = nullptr;
  ssize_t n = -1;
  if (!isatty(fileno(stdin)) || waitinput(fileno(stdin)) != 0) {
    size_t cap = 0;
    n = getline(line, &cap, stdin);
  }
  if (n < 0) {
    free(*line);
    *line = nullptr;
    if (!prompt_interrupted) return INPUT_END;
    clearerr(stdin); /* an interrupted read is no end of input */
    fputs("\n", stdout);
    fflush(stdout);
    return INPUT_DISCARDED;
  }
  if (n > 0 && (*line)[n - 1] == '\n') (*line)[n - 1] = '\0';
  return KIV_STATUS_OK;
}
#endif

/* Reads one line of input without its newline into *line (malloc'ed);
** returns KIV_STATUS_OK, INPUT_END or INPUT_DISCARDED.  Ctrl-C discards the
** line only while this runs; elsewhere it keeps its other meanings (it
** interrupts a running chunk in docall, and otherwise ends the program). */
int readinput(const char *prompt, char **line) {
  struct sigaction catcher, old;
  memset(&catcher, 0, sizeof catcher);
  catcher.sa_handler = note_interrupt;
  sigemptyset(&catcher.sa_mask);
  catcher.sa_flags = 0; /* no SA_RESTART: a read waiting for input must return */
  prompt_interrupted = 0;
  sigaction(SIGINT, &catcher, &old);
  int got = waitline(prompt, line);
  sigaction(SIGINT, &old, nullptr);
  return got;
}

void saveline(const char *line) { prompt_history_add(line); }

/* Reads a line and pushes it; returns KIV_STATUS_OK, or INPUT_END or
** INPUT_DISCARDED with nothing pushed. */
int pushline(kiv_Thread *L, int firstline) {
  int top = kiv_gettop(L);
  const char *prompt = get_prompt(L, firstline);
  char *b;
  int got = readinput(prompt, &b);
  kiv_settop(L, top); /* the prompt */
  if (got != KIV_STATUS_OK) return got;
  kiv_pushstring(L, b);
  free(b);
  return KIV_STATUS_OK;
}

/* Whether the status is a syntax error at the end of the input; then the
** message is popped. */
int incomplete(kiv_Thread *L, int status) {
  if (status == KIV_STATUS_ERRSYNTAX) {
    size_t lmsg;
    const char *msg = kiv_tolstring(L, -1, &lmsg);
    size_t lmark = strlen(EOFMARK);
    if (lmsg >= lmark && strcmp(msg + lmsg - lmark, EOFMARK) == 0) {
      kiv_pop(L, 1);
      return 1;
    }
  }
  return 0;
}

/* Tries the line as an expression: "return <line>;". */
int addreturn(kiv_Thread *L) {
  const char *line = kiv_tostring(L, -1);
  const char *retline = kiv_pushfstring(L, "return %s;", line);
  int status = kivL_loadbuffer(L, retline, strlen(retline), "=stdin");
  if (status == KIV_STATUS_OK) {
    kiv_remove(L, -2); /* the modified line */
    saveline(line);
  } else {
    kiv_pop(L, 2); /* the result and the modified line */
  }
  return status;
}

/* Reads more lines while the chunk is incomplete; returns the status of
** the chunk, or INPUT_END or INPUT_DISCARDED when the input ends or Ctrl-C
** comes before the chunk is complete: the lines read so far are dropped,
** and no message is left. */
int multiline(kiv_Thread *L) {
  for (;;) {
    size_t len;
    const char *line = kiv_tolstring(L, 1, &len);
    int status = kivL_loadbuffer(L, line, len, "=stdin");
    if (!incomplete(L, status)) {
      saveline(line);
      return status;
    }
    int more = pushline(L, 0);
    if (more != KIV_STATUS_OK) return more;
    kiv_pushliteral(L, "\n");
    kiv_insert(L, -2);
    kiv_concat(L, 3); /* join the lines */
  }
}

/* Reads and compiles one chunk; returns its status (the function or the
** message on the stack), or INPUT_END or INPUT_DISCARDED with an empty
** stack. */
int loadline(kiv_Thread *L) {
  kiv_settop(L, 0);
  int got = pushline(L, 1);
  if (got != KIV_STATUS_OK) return got;
  int status = addreturn(L);
  if (status != KIV_STATUS_OK) status = multiline(L);
  kiv_remove(L, 1); /* the line; the function or the message stays */
  return status;
}

/* Shows the values on the stack with the global print (tables as their
** contents, see prompt_showresults). */
void l_print(kiv_Thread *L) {
  int n = kiv_gettop(L);
  if (n > 0) {
    kivL_checkstack(L, KIV_MINSTACK, "too many results to print");
    kiv_pushcfunction(L, prompt_showresults);
    kiv_insert(L, 1);
    if (kiv_pcall(L, n, 0, 0) != KIV_STATUS_OK)
      l_message(progname, kiv_pushfstring(L, "error calling 'print' (%s)", kiv_tostring(L, -1)));
  }
}

void doREPL(kiv_Thread *L) {
  int status;
  const char *oldprogname = progname;
  progname = nullptr; /* messages at the prompt carry no program name */
#if defined(KIV_USE_READLINE)
  rl_readline_name = "kiv";
  rl_catch_signals = 0; /* SIGINT stays with note_interrupt (see waitline) */
  rl_getc_function = interruptible_getc;
#endif
  kiv_getfield(L, KIV_REGISTRY_INDEX, "KIV_NOENV"); /* set by -E */
  prompt_history_open(kiv_toboolean(L, -1));
  kiv_pop(L, 1);
  prompt_completion_init(L);
  while ((status = loadline(L)) != INPUT_END) {
    if (status == INPUT_DISCARDED) continue; /* Ctrl-C: a fresh prompt */
    if (status == KIV_STATUS_OK) status = docall(L, 0, KIV_MULTI_RESULTS);
    if (status == KIV_STATUS_OK)
      l_print(L);
    else
      report(L, status);
  }
  kiv_settop(L, 0);
  fwrite("\n", 1, 1, stdout);
  fflush(stdout);
  progname = oldprogname;
}

/* ---------------------------------------------------------------------- */

/* The main body, run in protected mode: argc and argv come as light
** userdata; pushes true on success. */
int pmain(kiv_Thread *L) {
  int argc = (int)kiv_tointeger(L, 1);
  char **argv = (char **)kiv_touserdata(L, 2);
  int script;
  int args = collectargs(argv, &script);
  kivL_checkversion(L);
  if (args == has_error) {
    print_bad_option(argv[script]);
    return 0;
  }
  if (args & has_h) { /* the usage, and nothing else */
    print_usage(stdout);
    kiv_pushboolean(L, 1);
    return 1;
  }
  if (args & has_v) print_version();
  if (args & has_E) { /* ignore environment variables */
    kiv_pushboolean(L, 1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, "KIV_NOENV");
  }
  setlimits(L);
  kivL_openlibs(L);
  createargtable(L, argv, argc, script);
  kiv_gc(L, KIV_GC_RESTART); /* collection was stopped while opening the libraries */
  setcollector(L);
  if (!(args & has_E)) {
    if (handle_kivinit(L) != KIV_STATUS_OK) return 0;
  }
  if (!runargs(L, argv, script)) return 0;
  if (script > 0 && script < argc) {
    if (handle_script(L, argv + script) != KIV_STATUS_OK) return 0;
  }
  if (args & has_i) {
    doREPL(L);
  } else if (script < 1 || script == argc) { /* no script */
    if (!(args & (has_e | has_v))) {
      if (isatty(0)) {
        print_version();
        doREPL(L);
      } else {
        if (dochunk(L, loadscript(L, nullptr)) != KIV_STATUS_OK) return 0; /* stdin as a script */
      }
    }
  }
  kiv_pushboolean(L, 1);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  /* The state runs on the size-class allocator (faster than the C heap for
  ** the many small blocks of objects; one pool for this one state, used only
  ** by this thread) with the default panic and warning functions of the
  ** auxiliary library.  The pool is static so that its chunks stay
  ** reachable until the process ends, however it ends. */
  static KivPool pool;
  kivpool_init(&pool);
  kiv_Thread *L = kiv_newstate(kivpool_alloc, &pool);
  if (L == nullptr) {
    kivpool_release(&pool);
    l_message(argv[0], "cannot create state: not enough memory");
    return EXIT_FAILURE;
  }
  kivL_setdefaults(L);
  kiv_gc(L, KIV_GC_STOP); /* no collection while the libraries open */
  kiv_pushcfunction(L, &pmain);
  kiv_pushinteger(L, argc);
  kiv_pushlightuserdata(L, argv);
  int status = kiv_pcall(L, 2, 1, 0);
  int result = kiv_toboolean(L, -1);
  report(L, status);
  kiv_close(L);
  kivpool_release(&pool);
  return (result && status == KIV_STATUS_OK) ? EXIT_SUCCESS : EXIT_FAILURE;
}
