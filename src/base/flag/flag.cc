#include "base/flag/flag.h"

#include "base/ascii.h"
#include "base/format/format.h"

namespace base::flag {

void FlagSet::String(std::string* target, std::string_view name, std::string_view value,
                     std::string_view usage) {
  *target = value;
  Option o;
  o.text = target;
  if (!value.empty()) o.defaultText = format::Sprintf("%q", value);
  o.usage = usage;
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

void FlagSet::Hide(std::string_view name) {
  if (auto o = options_.find(name); o != options_.end()) o->second.hidden = true;
}

Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  size_t i = 0;
  bool done = false;
  while (!done && i < args.size()) {
    out.err = parseOne(args, i, done, out.help);
    if (!out.err.ok() || out.help) break;
  }
  return out;
}

// Reads the option at args[i] and moves i past it (and past its value, if it took the next
// argument). Sets done at the end of the options.
Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done, bool& help) {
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
    return InvalidArgumentError(format::Sprintf("bad flag syntax: %s", s));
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
    return InvalidArgumentError(format::Sprintf("flag provided but not defined: -%s", name));
  }
  Option& o = it->second;
  if (o.boolean) {
    if (!hasValue) {
      *o.boolean = true;
    } else if (std::optional<bool> b = ParseBool(value)) {
      *o.boolean = *b;
    } else {
      return InvalidArgumentError(
          format::Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
    }
    return {};
  }
  if (!hasValue) {
    if (i == args.size())
      return InvalidArgumentError(format::Sprintf("flag needs an argument: -%s", name));
    value = args[i++];
  }
  *o.text = value;
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, o] : options_) {
    if (o.hidden) continue;
    out += "  -" + name;
    if (o.text) out += " string";
    out += "\n    \t" + o.usage;
    if (!o.defaultText.empty()) out += " (default " + o.defaultText + ")";
    out += '\n';
  }
  return out;
}

}  // namespace base::flag
