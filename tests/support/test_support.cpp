/*
 * Gives a test a private directory tree and maps logical paths into it by prefixing. The root
 * travels through the process environment, so it is shared by all threads. Nested roots must
 * therefore end in reverse order of creation.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/tqpath.h"

namespace dfwtest {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  const char* prev = std::getenv("DEVICEFW_ROOT");
  hadPrevious_ = prev != nullptr;
  // Copied because the setenv below may invalidate the pointer from getenv.
  if (prev) previous_ = prev;
  std::string tmpl = (fs::temp_directory_path() / "dfwtest-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so tmpl must be writable.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  setenv("DEVICEFW_ROOT", path_.c_str(), 1);
  if (tqpath_prepare_root() != 0) throw std::runtime_error("cannot prepare data root");
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would terminate the program.
  fs::remove_all(path_, ec);
  if (hadPrevious_)
    setenv("DEVICEFW_ROOT", previous_.c_str(), 1);
  else
    unsetenv("DEVICEFW_ROOT");
}

// Joined as strings because fs::path's operator/ would drop the root before an absolute path such
// as "/etc/x".
std::string TempRoot::host(std::string_view logical) const { return path_ + std::string(logical); }

bool TempRoot::exists(std::string_view logical) const { return fs::exists(host(logical)); }

std::string TempRoot::read(std::string_view logical) const {
  std::ifstream in(host(logical), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void TempRoot::write(std::string_view logical, std::string_view content) const {
  fs::path p = host(logical);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void TempRoot::remove(std::string_view logical) const {
  std::error_code ec;
  fs::remove(host(logical), ec);
}

std::string TempRoot::commands() const { return read("/var/log/commands"); }

}  // namespace dfwtest
