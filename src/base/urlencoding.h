// Percent-encoding of URL parts, query strings and form bodies ("a=1&b=%32").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// s with its %XX escapes decoded, and with "+" read as a space when plus is set; none when an
// escape is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus);

// The first value of key in a url-encoded text ("a=1&b=2"), decoded; pairs that do not decode
// are skipped.
std::optional<std::string> FirstValue(std::string_view encoded, std::string_view key);

// s with every byte other than ASCII letters, digits and "-._~" written as %XX (capitals).
std::string QueryEscape(std::string_view s);

// s with every byte other than ASCII letters, digits and those of unreserved written as %XX.
std::string Escape(std::string_view s, std::string_view unreserved);

}  // namespace base
