/* Module search paths and modules from the kiv program, run as child
** processes with controlled environments: KIV_PATH and KIV_CPATH with their
** versioned forms and ";;", -E, and -l in both forms.  Also, in this
** process, a host that sets the registry's "KIV_NOENV" before opening the
** libraries.
**
** usage: env_test path/to/kiv path/to/module/tree
** (the tree is tests/scripts/package/tree, which holds cli.kiv). */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../capi/capi_util.h"
#include "kivconf.h"
#include "kivlibs.h"

extern char **environ;

static const char *kiv;
static const char *tree;

#define D KIV_PATH_DEFAULT
#define CD KIV_CPATH_DEFAULT

/* What a child wrote and how it ended. */
struct Run {
  int status; /* exit status, or -1 when it did not exit normally */
  char out[8192];
  char err[8192];
};

static void readall(const char *path, char *buf, size_t size) {
  size_t n = 0;
  FILE *f = fopen(path, "rb");
  if (f != NULL) {
    n = fread(buf, 1, size - 1, f);
    fclose(f);
  }
  buf[n] = '\0';
  remove(path);
}

/* Runs kiv with the arguments args (NULL-terminated) in the directory cwd
** (NULL: this one), with this process's environment minus every KIV_
** variable, plus the NAME=value strings of env (NULL-terminated). */
static void runkiv(struct Run *r, const char *const *env, const char *const *args,
                const char *cwd) {
  char outpath[] = "/tmp/kivenvoutXXXXXX", errpath[] = "/tmp/kivenverrXXXXXX";
  int outfd = mkstemp(outpath), errfd = mkstemp(errpath);
  CHECK(outfd >= 0 && errfd >= 0);
  const char *childenv[512];
  int n = 0;
  for (char **e = environ; *e != NULL && n < 400; e++)
    if (strncmp(*e, "KIV_", 4) != 0) childenv[n++] = *e;
  for (; *env != NULL; env++) childenv[n++] = *env;
  childenv[n] = NULL;
  const char *argv[32];
  int a = 0;
  argv[a++] = kiv;
  for (; *args != NULL; args++) argv[a++] = *args;
  argv[a] = NULL;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outfd, 1);
    dup2(errfd, 2);
    if (cwd != NULL && chdir(cwd) != 0) _exit(98);
    execve(kiv, (char *const *)argv, (char *const *)childenv);
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(outfd);
  close(errfd);
  r->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  readall(outpath, r->out, sizeof r->out);
  readall(errpath, r->err, sizeof r->err);
}

#define ENV(...) ((const char *const[]){__VA_ARGS__, NULL})
#define NOENV ((const char *const[]){NULL})

/* The path variables: {what, environment, -E?, package.path, package.cpath}. */
struct PathCase {
  const char *what;
  const char *env[4];
  int ignoreenv;
  const char *path;
  const char *cpath;
};

static const struct PathCase pathcases[] = {
    {"no variables", {NULL}, 0, D, CD},
    {"KIV_PATH", {"KIV_PATH=x/?.kiv", NULL}, 0, "x/?.kiv", CD},
    {"the versioned form first", {"KIV_PATH_5_4=v/?.kiv", "KIV_PATH=x/?.kiv", NULL}, 0,
     "v/?.kiv", CD},
    {"the versioned form alone", {"KIV_PATH_5_4=v/?.kiv", NULL}, 0, "v/?.kiv", CD},
    {"an empty versioned form is set", {"KIV_PATH_5_4=", "KIV_PATH=x/?.kiv", NULL}, 0, "", CD},
    {"other versions are not read", {"KIV_PATH_5_3=w/?.kiv", NULL}, 0, D, CD},
    {"';;' at the end", {"KIV_PATH=a/?.kiv;;", NULL}, 0, "a/?.kiv;" D, CD},
    {"';;' alone", {"KIV_PATH=;;", NULL}, 0, D, CD},
    {"';;' at the start", {"KIV_PATH=;;b", NULL}, 0, D ";b", CD},
    {"';;' in the middle", {"KIV_PATH=a;;b", NULL}, 0, "a;" D ";b", CD},
    {"only the first ';;'", {"KIV_PATH=a;;b;;c", NULL}, 0, "a;" D ";b;;c", CD},
    {"';;;'", {"KIV_PATH=;;;", NULL}, 0, D ";;", CD},
    {"';;' in the versioned form", {"KIV_PATH_5_4=;;v", "KIV_PATH=x", NULL}, 0, D ";v", CD},
    {"a single ';' is kept", {"KIV_PATH=a;b", NULL}, 0, "a;b", CD},
    {"-E ignores KIV_PATH", {"KIV_PATH=x/?.kiv", "KIV_CPATH=y/?.so", NULL}, 1, D, CD},
    {"-E ignores the versioned forms", {"KIV_PATH_5_4=x", "KIV_CPATH_5_4=y", NULL}, 1, D, CD},
    {"KIV_CPATH", {"KIV_CPATH=c/?.so", NULL}, 0, D, "c/?.so"},
    {"KIV_CPATH_5_4 first", {"KIV_CPATH_5_4=v/?.so", "KIV_CPATH=c/?.so", NULL}, 0, D, "v/?.so"},
    {"';;' in KIV_CPATH", {"KIV_CPATH=c/?.so;;", NULL}, 0, D, "c/?.so;" CD},
    {"both paths", {"KIV_PATH=p;;", "KIV_CPATH=;;c", NULL}, 0, "p;" D, CD ";c"},
};

static void test_paths(void) {
  for (size_t i = 0; i < sizeof pathcases / sizeof pathcases[0]; i++) {
    const struct PathCase *c = &pathcases[i];
    struct Run r;
    const char *const plain[] = {"-e", "print(package.path) print(package.cpath)", NULL};
    const char *const noenv[] = {"-E", "-e", "print(package.path) print(package.cpath)", NULL};
    runkiv(&r, c->env, c->ignoreenv ? noenv : plain, NULL);
    char want[4096];
    snprintf(want, sizeof want, "%s\n%s\n", c->path, c->cpath);
    if (r.status != 0 || strcmp(r.out, want) != 0) {
      fprintf(stderr, "paths, %s: status %d, output\n%s\nwant\n%s\nerrors: %s\n", c->what,
              r.status, r.out, want, r.err);
      failures++;
    }
  }
}

/* -l: a module from the path, into its own global or another one. */
static void test_dash_l(void) {
  char treepath[1024], missing[1024];
  snprintf(treepath, sizeof treepath, "KIV_PATH=%s/?.kiv;%s/?/init.kiv", tree, tree);
  struct Run r;

  runkiv(&r, ENV(treepath), ENV("-l", "cli", "-e", "print(cli.value, cli.name)"), NULL);
  CHECK_INT(r.status, 0);
  CHECK_STR(r.out, "cli module\tcli\n");

  runkiv(&r, ENV(treepath), ENV("-l", "g=cli", "-e", "print(g.value, g.name, cli)"), NULL);
  CHECK_INT(r.status, 0);
  CHECK_STR(r.out, "cli module\tcli\tnil\n");

  runkiv(&r, ENV(treepath), ENV("-l", "a.b", "-e", "print(_G['a.b'].kind, a)"), NULL);
  CHECK_INT(r.status, 0);
  CHECK_STR(r.out, "a.b\tnil\n");

  runkiv(&r, ENV(treepath), ENV("-l", "ab=a.b", "-l", "a", "-e", "print(ab.kind, a.kind)"), NULL);
  CHECK_INT(r.status, 0);
  CHECK_STR(r.out, "a.b\ta\n");

  /* the module is required once: -l and require share package.loaded */
  runkiv(&r, ENV(treepath), ENV("-l", "cli", "-e", "print(require('cli') == cli)"), NULL);
  CHECK_STR(r.out, "true\n");

  /* failures stop the run with status 1 and the message on stderr */
  runkiv(&r, ENV(treepath), ENV("-l", "nosuch", "-e", "print('not reached')"), NULL);
  CHECK_INT(r.status, 1);
  CHECK_STR(r.out, "");
  CHECK(strstr(r.err, "module 'nosuch' not found:") != NULL);
  CHECK(strstr(r.err, "no field package.preload['nosuch']") != NULL);
  CHECK(strstr(r.err, "/nosuch/init.kiv'") != NULL);
  CHECK(strstr(r.err, "not available") == NULL);

  runkiv(&r, ENV(treepath), ENV("-l", "flaky", "-e", "print('not reached')"), NULL);
  CHECK_INT(r.status, 1);
  CHECK_STR(r.out, "");
  CHECK(strstr(r.err, "flaky fails once") != NULL);

  /* the default path has ./?.kiv: from the tree, cli is found without
  ** variables, and with -E whatever KIV_PATH says */
  snprintf(missing, sizeof missing, "KIV_PATH=/no/such/dir/?.kiv");
  runkiv(&r, NOENV, ENV("-l", "cli", "-e", "print(cli.value)"), tree);
  CHECK_INT(r.status, 0);
  CHECK_STR(r.out, "cli module\n");

  runkiv(&r, ENV(missing), ENV("-E", "-l", "cli", "-e", "print(cli.value)"), tree);
  CHECK_INT(r.status, 0);
  CHECK_STR(r.out, "cli module\n");

  runkiv(&r, ENV(missing), ENV("-l", "cli", "-e", "print(cli.value)"), tree);
  CHECK_INT(r.status, 1);
  CHECK(strstr(r.err, "no file '/no/such/dir/cli.kiv'") != NULL);
  CHECK(strstr(r.err, "./cli.kiv") == NULL);
}

/* A host that ignores the environment: "KIV_NOENV" in the registry before
** the package library opens. */
static void test_host_noenv(void) {
  setenv("KIV_PATH", "host/?.kiv", 1);
  setenv("KIV_CPATH", "host/?.so;;", 1);
  for (int ignore = 0; ignore <= 1; ignore++) {
    kiv_Thread *L = kivL_newstate();
    if (ignore) {
      kiv_pushboolean(L, 1);
      kiv_setfield(L, KIV_REGISTRY_INDEX, "KIV_NOENV");
    }
    kivL_openlibs(L);
    kiv_getglobal(L, "package");
    kiv_getfield(L, -1, "path");
    CHECK_STR(kiv_tostring(L, -1), ignore ? D : "host/?.kiv");
    kiv_getfield(L, -2, "cpath");
    CHECK_STR(kiv_tostring(L, -1), ignore ? CD : "host/?.so;" CD);
    kiv_close(L);
  }
  unsetenv("KIV_PATH");
  unsetenv("KIV_CPATH");
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: env_test path/to/kiv path/to/module/tree\n");
    return 2;
  }
  /* absolute, since some runs change directory */
  static char kivpath[4096], treepath[4096];
  if (realpath(argv[1], kivpath) == NULL || realpath(argv[2], treepath) == NULL) {
    perror("env_test");
    return 2;
  }
  kiv = kivpath;
  tree = treepath;
  test_paths();
  test_dash_l();
  test_host_noenv();
  if (failures != 0) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  return 0;
}
