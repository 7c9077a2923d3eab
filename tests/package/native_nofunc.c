/* A native library for the package tests without any open function. */
__attribute__((visibility("default"))) int kivtest_nofunc_marker = 1;
