// The levelled log: ERROR lines to standard output and to a file that rolls over daily.
//
//   base::log::Logger& log = ...;  // built once by Init, owned by main
//   log.Error("QueryMsgType=============enter");
//   log.Errorf("QueryMsgType========params:%v", id);
//
// Each line reads "YYYY/MM/DD HH:MM:SS FILE:LINE: [ERROR] MESSAGE", where FILE:LINE is the
// place of the Error/Errorf call.
#pragma once

#include <array>
#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "base/format/format.h"
#include "base/fwd.h"
#include "base/log/config.h"
#include "base/log/handler.h"
#include "base/status.h"

namespace base::log {

// Registers the options level, file and stdout, writing into options; call before the command
// line is read.
void RegisterFlags(base::flag::FlagSet& flags, Options& options);

// The first value of an Error call; it remembers where the call was written.
struct First {
  template <class T>
  First(const T& value, std::source_location where = std::source_location::current())
      : arg(base::format::MakeArg(value)), where(where) {}
  base::format::Arg arg;
  std::source_location where;
};

// A format text that remembers where it was written.
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  // A log without outputs, which drops every line.
  Logger();
  // threshold: the level number a line must reach to be written.
  Logger(int threshold, std::unique_ptr<Handlers> outputs);

  // The outputs, standard output first, then the file.
  Handlers& Outputs() { return *h_; }

  // One line at level ERROR whose message is the values in their default form, with a space
  // between two neighbours when neither is text.
  template <class... A>
  void Error(First first, const A&... rest) {
    if (!Enabled("ERROR")) return;
    std::array<base::format::Arg, 1 + sizeof...(A)> args{first.arg, base::format::MakeArg(rest)...};
    Log("ERROR", first.where, base::format::Concat(args.data(), args.size()));
  }

  // One line at level ERROR: the format filled printf-style with the values; with no values
  // the format itself, any % included.
  template <class... A>
  void Errorf(Format format, const A&... values) {
    if (!Enabled("ERROR")) return;
    if constexpr (sizeof...(A) == 0) {
      Log("ERROR", format.where, format.text);
    } else {
      Log("ERROR", format.where, base::format::Sprintf(format.text, values...));
    }
  }

  // Writes message at the given level when the level passes the threshold.
  void Log(std::string_view level, const std::source_location& where, std::string_view message);
  bool Enabled(std::string_view level) const;

 private:
  int defaultLevel_;
  std::unique_ptr<Handlers> h_;
};

// Builds the log from the table (none: the defaults) and the options: the threshold and the
// outputs (standard output first, then the file). Fails when the log file cannot be used.
base::StatusOr<Logger> Init(const Config* config, const Options& options);

}  // namespace base::log
