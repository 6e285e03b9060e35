// The levelled log: ERROR lines to standard output and to a file that rolls over daily.
//
//   pkg::log::Error("QueryMsgType=============enter");
//   pkg::log::Errorf("QueryMsgType========params:%v", id);
//
// Each line reads "YYYY/MM/DD HH:MM:SS FILE:LINE: [ERROR] MESSAGE", where FILE:LINE is the
// place of the Error/Errorf call.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "pkg/log/handler.h"
#include "platform/base/error.h"
#include "platform/format/format.h"

namespace pkg::log {

// The log table of the configuration.
struct Config {
  std::string Level;
  std::string File;
  bool Stdout = false;
};

// The values of the options level, file and stdout, which the command line sets.
struct Options {
  std::string Level;
  std::string File;
  bool Stdout = true;
};
extern Options Flags;

// Registers the options level, file and stdout; call before the command line is read.
void RegisterFlags();

// Builds the outputs from the table (none: the defaults) and the options. Stops start-up
// (message on standard error, exit status 2) when the log file cannot be used.
void Init(const Config* config);

// Init's work, reporting a failure instead of stopping: the threshold and the outputs
// (standard output first, then the file) from the table and Flags.
platform::Error Setup(const Config* config);

// The outputs built by Init; none before.
Handlers* Output();

// Writes message at the given level when the level passes the threshold.
void logMessage(std::string_view level, const std::source_location& where,
                std::string_view message);
bool enabled(std::string_view level);

// One line at level ERROR whose message is the values in their default form, with a space
// between two neighbours when neither is text.
template <class... A>
struct Error {
  explicit Error(const A&... values, std::source_location where = std::source_location::current()) {
    if (enabled("ERROR")) logMessage("ERROR", where, platform::format::Sprint(values...));
  }
};
template <class... A>
Error(const A&...) -> Error<A...>;

// A format text that remembers where it was written.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// One line at level ERROR: the format filled printf-style with the values; with no values the
// format itself, any % included.
template <class... A>
void Errorf(Format format, const A&... values) {
  if (!enabled("ERROR")) return;
  if constexpr (sizeof...(A) == 0) {
    logMessage("ERROR", format.where, format.text);
  } else {
    logMessage("ERROR", format.where, platform::format::Sprintf(format.text, values...));
  }
}

}  // namespace pkg::log
