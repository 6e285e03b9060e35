// The file log output: BASE.YYYY-MM-DD for each local date, moving to a new file with the
// first line after the date changes. Files of past days are kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/log/handler.h"

namespace base::log {

class FileHandler : public Handler {
 public:
  ~FileHandler() override;

  // Closes the open file, if any.
  base::Status Close() override;
  // Writes the line to the file of the current date. When that file cannot be opened the line
  // is lost and the next line tries again.
  void Log(std::string_view level, std::string_view message,
           const std::source_location& where) override;

  // The path of the current file; empty while none is open.
  std::string FilePath();

 private:
  friend base::StatusOr<std::unique_ptr<FileHandler>> NewFileHandler(std::string, Clock);
  FileHandler(std::string basePath, Clock clock);

  // Makes sure the file of the date of now is open. Caller holds mu_.
  base::Status roll(std::chrono::system_clock::time_point now);

  std::mutex mu_;  // the roll check and the write of a line happen under it together
  LineWriter l_;
  int f_ = -1;  // the file of fileFrag_; -1: none
  std::string basePath_;
  std::string filePath_;
  std::string fileFrag_;  // YYYY-MM-DD
  Clock clock_;
};

// A file output for basePath with today's file open. Fails with "invalid base path" when
// basePath ends with "/", or with the error of creating the directory or opening the file.
base::StatusOr<std::unique_ptr<FileHandler>> NewFileHandler(std::string basePath, Clock clock = {});

}  // namespace base::log
