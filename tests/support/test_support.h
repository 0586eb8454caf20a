// Shared helpers of the unit tests.
#pragma once

#include <string>
#include <string_view>

namespace dfwtest {

// A fresh data root for one test: created and prepared (directory tree and
// stand-in scripts) in the constructor, DEVICEFW_ROOT pointed at it, and
// removed with everything below it in the destructor. The previous root is
// restored afterwards.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a logical path ("/tolvane/dev/sn").
  std::string host(std::string_view logical) const;
  bool exists(std::string_view logical) const;
  // Whole content of a file; empty when missing.
  std::string read(std::string_view logical) const;
  // Writes a file directly (bypassing the read-only switches), creating
  // missing directories.
  void write(std::string_view logical, std::string_view content) const;
  void remove(std::string_view logical) const;
  // Calls recorded by the stand-in scripts, one per line ("write_tq", ...).
  std::string commands() const;

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_;
};

}  // namespace dfwtest
