// Escaping of URL paths, and reading of header parameters and multipart form bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace web::internal {

// s with every byte that may not stand in a URL path written as %XX.
std::string EscapePath(std::string_view s);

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

}  // namespace web::internal
