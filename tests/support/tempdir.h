// Temporary folders for tests, under the test's own temporary directory (TMPDIR, which
// tests/CMakeLists.txt gives each test program).
//
//   support::TempDir dir("log");           // removed with all it holds at the end of the scope
//   std::ofstream(dir.Path() + "/conf.toml") << text;
//
//   support::TmpdirScope cache("account");  // TMPDIR names a new folder until the scope ends
#pragma once

#include <string>
#include <string_view>

namespace support {

// Makes a new empty folder PREFIX.XXXXXX in the temporary directory and gives its path; throws
// std::runtime_error when it cannot.
std::string MakeTempDir(std::string_view prefix);

// A new empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test") : path_(MakeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// While it lives, TMPDIR names a new empty folder of its own, so that what the code under test
// keeps there (the access token's cache file) is shared with no other test; then TMPDIR is set
// back and the folder removed.
class TmpdirScope {
 public:
  explicit TmpdirScope(std::string_view prefix = "tmp");
  ~TmpdirScope();
  TmpdirScope(const TmpdirScope&) = delete;
  TmpdirScope& operator=(const TmpdirScope&) = delete;

  const std::string& Path() const { return dir_.Path(); }

 private:
  std::string saved_;  // TMPDIR before; empty when it was unset
  bool wasSet_;
  TempDir dir_;
};

}  // namespace support
