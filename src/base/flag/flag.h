// Command-line options. The code that owns an option registers it (text or boolean, with its
// default and help text) before the command line is read; the entry point then reads the
// command line once.
//
//   base::flag::FlagSet flags(argv[0]);
//   std::string path;
//   flags.String(&path, "conf", "conf.toml", "default config path");
//   base::flag::Outcome o = flags.Parse({argv + 1, argv + argc});
//   // o.help: show flags.Usage(); o.err: show it and the usage
//
// Syntax: one or two dashes, then the name; a value after "=", or for a text option the next
// argument. A boolean takes a value only after "=" (1, 0, t, f, T, F, true, false, TRUE, FALSE,
// True, False). "-" alone, an argument without a leading dash, or "--" (dropped) end the
// options; what follows is ignored. The last of repeated options wins.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace base::flag {

// What reading a command line came to.
struct Outcome {
  bool help = false;  // -h or -help: show the usage, exit 0
  Status err;         // a bad command line: show err, then the usage, exit 2
};

class FlagSet {
 public:
  // name: the program name as invoked, shown in the usage text.
  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}

  // Registers an option writing into *target, which takes the default at once.
  void String(std::string* target, std::string_view name, std::string_view value,
              std::string_view usage);
  void Bool(bool* target, std::string_view name, bool value, std::string_view usage);
  // Leaves a registered option out of the usage text, whose form may be fixed.
  void Hide(std::string_view name);

  // Reads args (the arguments after the program name) into the registered targets.
  Outcome Parse(const std::vector<std::string>& args);

  // The usage text: "Usage of NAME:" and two lines per option in order of their names.
  std::string Usage() const;

 private:
  struct Option {
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
    std::string defaultText;  // as the usage text shows it; empty: no default shown
    std::string usage;
    bool hidden = false;
  };

  Status parseOne(const std::vector<std::string>& args, size_t& i, bool& done, bool& help);

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;  // ordered by name for the usage text
};

}  // namespace base::flag
