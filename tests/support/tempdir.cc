/*
 * Makes uniquely named folders and ties their removal to an object's lifetime; TmpdirScope also
 * redirects TMPDIR, which is shared by the whole process, so nested scopes must end in reverse
 * order.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace support {

std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;  // a test that failed half-way may have left it unreadable
  std::filesystem::remove_all(path_, ignored);
}

namespace {
const char* tmpdir() { return getenv("TMPDIR"); }
}  // namespace

// The old value is read and dir_ is created before setenv, so the new folder lies under the
// previous TMPDIR. wasSet_ tells an unset variable from an empty one, which saved_ alone cannot.
TmpdirScope::TmpdirScope(std::string_view prefix)
    : saved_(tmpdir() ? tmpdir() : ""), wasSet_(tmpdir() != nullptr), dir_(prefix) {
  setenv("TMPDIR", dir_.Path().c_str(), 1);
}

TmpdirScope::~TmpdirScope() {
  if (wasSet_) {
    setenv("TMPDIR", saved_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace support
