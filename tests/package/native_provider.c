/* A native library for the package tests whose symbol native_needsym.c
** uses: loaded with global symbols (package.loadlib(path, "*")) it lets
** that library load. */
__attribute__((visibility("default"))) int kivtest_provided(void) { return 1234; }
