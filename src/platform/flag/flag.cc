#include "platform/flag/flag.h"

#include <cstdlib>
#include <deque>

#include "platform/base/output.h"
#include "platform/format/format.h"

namespace platform::flag {
namespace {

// The boolean values an option accepts after "=".
bool parseBool(std::string_view s, bool& value) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return value = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return value = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string* target, std::string_view name, std::string_view value,
                     std::string_view usage) {
  *target = value;
  Option o;
  o.text = target;
  if (!value.empty()) o.defaultText = format::Sprintf("%q", value);
  o.usage = usage;
  // Registering a name again replaces the earlier option, whose target then keeps its default.
  options_[std::string(name)] = std::move(o);
}

void FlagSet::Bool(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  Option o;
  o.boolean = target;
  if (value) o.defaultText = "true";
  o.usage = usage;
  options_[std::string(name)] = std::move(o);
}

Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  size_t i = 0;
  bool done = false;
  while (!done && i < args.size()) {
    out.err = parseOne(args, i, done, out.help);
    if (out.err || out.help) break;
  }
  return out;
}

// Reads the option at args[i] and moves i past it (and past its value, if it took the next
// argument). Sets done at the end of the options.
Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done, bool& help) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error(format::Sprintf("bad flag syntax: %s", s));
  }
  ++i;
  std::string_view value;
  bool hasValue = false;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }

  auto it = options_.find(name);
  if (it == options_.end()) {
    if (name == "h" || name == "help") {
      help = true;
      return {};
    }
    return Error(format::Sprintf("flag provided but not defined: -%s", name));
  }
  Option& o = it->second;
  if (o.boolean) {
    if (!hasValue) {
      *o.boolean = true;
    } else if (!parseBool(value, *o.boolean)) {
      return Error(
          format::Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
    }
    return {};
  }
  if (!hasValue) {
    if (i == args.size()) return Error(format::Sprintf("flag needs an argument: -%s", name));
    value = args[i++];
  }
  *o.text = value;
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, o] : options_) {
    out += "  -" + name;
    if (o.text) out += " string";
    out += "\n    \t" + o.usage;
    if (!o.defaultText.empty()) out += " (default " + o.defaultText + ")";
    out += '\n';
  }
  return out;
}

FlagSet& CommandLine() {
  static FlagSet set;
  return set;
}

namespace {
// Storage of the process's option values; a deque never moves what it holds.
std::deque<std::string>& texts() {
  static std::deque<std::string> v;
  return v;
}
}  // namespace

std::string* String(std::string_view name, std::string_view value, std::string_view usage) {
  std::string* p = &texts().emplace_back();
  CommandLine().String(p, name, value, usage);
  return p;
}

void Parse(int argc, char** argv) {
  FlagSet& set = CommandLine();
  set.SetName(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Outcome out = set.Parse(args);
  if (out.help) {
    WriteAll(2, set.Usage());
    std::exit(0);
  }
  if (out.err) {
    WriteAll(2, out.err.Text() + "\n" + set.Usage());
    std::exit(2);
  }
}

}  // namespace platform::flag
