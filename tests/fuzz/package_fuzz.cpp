// The package library's text handling against a second, plain
// implementation: package.searchpath over arbitrary names, templates and
// separators (the walk cuts the template list in place and puts the
// separators back), and the path set-up from KIV_PATH with its ";;" rule.
// The input holds up to five zero-separated parts: name, path, sep, rep and
// the value of KIV_PATH.  Files are only opened for reading, and only names
// made of the input; a name that happens to exist must be one of the
// templates.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace {

std::string replaceAll(const std::string &s, const std::string &from, const std::string &to) {
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::vector<std::string> splitAt(const std::string &s, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(sep, pos);
    if (hit == std::string::npos) break;
    parts.push_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
  parts.push_back(s.substr(pos));
  return parts;
}

const char DEFAULT_PATH[] = KIV_PATH_DEFAULT;

// What package.path must be when KIV_PATH is v (and KIV_PATH_5_4 unset).
std::string expectedPath(const std::string &v) {
  size_t mark = v.find(";;");
  if (mark == std::string::npos) return v;
  std::string prefix = v.substr(0, mark), suffix = v.substr(mark + 2);
  std::string out;
  if (!prefix.empty()) out = prefix + ";";
  out += DEFAULT_PATH;
  if (!suffix.empty()) out += ";" + suffix;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = splitAt(std::string(reinterpret_cast<const char *>(data), size), '\0');
  parts.resize(5);
  const std::string &name = parts[0], &path = parts[1], &sep = parts[2], &rep = parts[3];
  const std::string &envpath = parts[4];

  unsetenv("KIV_PATH_5_4");
  if (envpath.empty()) {
    unsetenv("KIV_PATH");
  } else {
    setenv("KIV_PATH", envpath.c_str(), 1);
  }
  kiv_Thread *L = kivL_newstate();
  if (L == nullptr) return 0;
  kivL_requiref(L, "_G", kivopen_base, 1);
  kivL_requiref(L, "package", kivopen_package, 1);
  kiv_getfield(L, -1, "path");
  std::string want = envpath.empty() ? std::string(DEFAULT_PATH) : expectedPath(envpath);
  if (want != kiv_tostring(L, -1)) abort();
  kiv_pop(L, 1);

  kiv_getfield(L, -1, "searchpath");
  kiv_pushstring(L, name.c_str());
  kiv_pushstring(L, path.c_str());
  kiv_pushstring(L, sep.c_str());
  kiv_pushstring(L, rep.c_str());
  if (kiv_pcall(L, 4, 2, 0) != KIV_STATUS_OK) abort();
  std::string n = (!sep.empty() && name.find(sep[0]) != std::string::npos)
                      ? replaceAll(name, sep, rep) : name;
  std::vector<std::string> files = splitAt(replaceAll(path, "?", n), ';');
  if (kiv_isnil(L, -2)) { /* not found: one line per template */
    std::string msg;
    for (size_t i = 0; i < files.size(); i++) {
      if (i > 0) msg += "\n\t";
      msg += "no file '" + files[i] + "'";
    }
    if (msg != kiv_tostring(L, -1)) abort();
  } else { /* found: one of the templates */
    std::string got = kiv_tostring(L, -2);
    bool known = false;
    for (const std::string &f : files) known = known || f == got;
    if (!known) abort();
  }
  kiv_close(L);
  return 0;
}
