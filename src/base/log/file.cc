/*
 * Appends log lines to one file per local day, named by the base path, a dot and the date. Each
 * Log call goes through roll, which switches files when the date has changed. mu_ guards the
 * descriptor, path and date, and f_ is -1 while no file is open. Close leaves the handler usable:
 * a later Log opens the day's file again.
 */
#include "base/log/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/output.h"

namespace base::log {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and any missing parents (mode 0777 before the umask); an existing directory is
// fine.
base::Status mkdirAll(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || isDir(dir)) return {};
  // Makes each prefix that ends at a slash or at the end: /var/log/app tries /var, /var/log, then
  // the whole. Starting at 1 passes over a leading slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    // Saved at once, because the stat in isDir can overwrite errno.
    int err = errno;
    if (err == EEXIST && isDir(part)) continue;
    return base::PathError("mkdir", part, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace

FileHandler::FileHandler(std::string basePath, Clock clock)
    : basePath_(std::move(basePath)),
      clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)) {}

FileHandler::~FileHandler() {
  if (f_ >= 0) ::close(f_);
}

// The caller must hold mu_. If it fails, f_ stays -1, so the next call tries to open again.
base::Status FileHandler::roll(std::chrono::system_clock::time_point now) {
  std::string date = base::FormatLocal(now, "%Y-%m-%d");
  if (f_ >= 0 && date == fileFrag_) return {};
  if (f_ >= 0) {
    // Detached before the close, so that l_ never holds a descriptor number the system may hand
    // out again.
    l_.SetOutput(-1);
    ::close(f_);
    f_ = -1;
    filePath_.clear();
  }
  if (size_t slash = basePath_.rfind('/'); slash != std::string::npos) {
    if (base::Status err = mkdirAll(basePath_.substr(0, slash + 1)); !err.ok()) return err;
  }
  std::string path = basePath_ + "." + date;
  // O_APPEND keeps the lines already in the day's file after a restart.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::PathError("open", path, errno);
  f_ = fd;
  fileFrag_ = date;
  filePath_ = path;
  l_.SetOutput(fd);
  return {};
}

void FileHandler::Log(std::string_view level, std::string_view message,
                      const std::source_location& where) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  if (!roll(now).ok()) return;  // no file: the line is lost, the next one tries again
  std::string text = "[" + std::string(level) + "] ";
  text += message;
  l_.Output(now, where, text);
}

base::Status FileHandler::Close() {
  std::lock_guard lock(mu_);
  if (f_ < 0) return {};
  l_.SetOutput(-1);
  int rc = ::close(f_);
  int err = errno;
  // Reset even when close fails, so that the destructor doesn't close the number again.
  f_ = -1;
  std::string path = std::move(filePath_);
  filePath_.clear();
  if (rc != 0) return base::PathError("close", path, err);
  return {};
}

std::string FileHandler::FilePath() {
  std::lock_guard lock(mu_);
  return filePath_;
}

base::StatusOr<std::unique_ptr<FileHandler>> NewFileHandler(std::string basePath, Clock clock) {
  // Such a path names a directory and leaves no file name to put before the date.
  if (!basePath.empty() && basePath.back() == '/') {
    return base::InvalidArgumentError("invalid base path");
  }
  std::unique_ptr<FileHandler> h(new FileHandler(std::move(basePath), std::move(clock)));
  {
    // The inner scope releases the mutex before a failed return destroys h, which owns it.
    std::lock_guard lock(h->mu_);
    // Opening the file now lets the caller see the error, which Log would drop.
    if (base::Status err = h->roll(h->clock_()); !err.ok()) return err;
  }
  return h;
}

}  // namespace base::log
