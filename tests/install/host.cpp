// The C++ form of host.c: built with the installed kiv.hpp over the
// installed library, it prints the same two results.
#include <cstdio>
#include <string>
#include <tuple>

#include "kiv.hpp"

int main() {
  try {
    kiv::State kiv;
    auto [n, version] = kiv.run<std::tuple<long long, std::string>>(
        "local t = {} for i = 1, 6 do t[i] = i * 7 end return t[6], _VERSION");
    std::printf("%lld %s\n", n, version.c_str());
  } catch (const kiv::Error &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
