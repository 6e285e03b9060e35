// Decoding of URLs, query strings and form bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::web::internal {

// s with its %XX escapes decoded, and with "+" read as a space when plus is set; none when an
// escape is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus);

// s with every byte that may not stand in a URL path written as %XX.
std::string EscapePath(std::string_view s);

// The first value of key in a url-encoded text ("a=1&b=2"), decoded; pairs that do not decode
// are skipped.
std::optional<std::string> FirstValue(std::string_view encoded, std::string_view key);

// A header value such as "multipart/form-data; boundary=x": the lower-case media type and the
// parameters (lower-case names, unquoted values).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
MediaType ParseMediaType(std::string_view value);

// The first value of the field key in a multipart/form-data body (file parts are skipped).
std::optional<std::string> MultipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view key);

}  // namespace platform::web::internal
