#include "web/internal/form.h"

#include <cctype>

#include "base/ascii.h"

namespace web::internal {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  mt.type = base::AsciiLower(trim(value.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '=' && rest[end] != ';') ++end;
    std::string name = base::AsciiLower(trim(rest.substr(0, end)));
    std::string val;
    if (end < rest.size() && rest[end] == '=') {
      ++end;
      while (end < rest.size() && (rest[end] == ' ' || rest[end] == '\t')) ++end;
      if (end < rest.size() && rest[end] == '"') {
        for (++end; end < rest.size() && rest[end] != '"'; ++end) {
          if (rest[end] == '\\' && end + 1 < rest.size()) ++end;
          val += rest[end];
        }
        if (end < rest.size()) ++end;  // the closing quote
        while (end < rest.size() && rest[end] != ';') ++end;
      } else {
        size_t start = end;
        while (end < rest.size() && rest[end] != ';') ++end;
        val = trim(rest.substr(start, end - start));
      }
    }
    if (!name.empty() && !mt.params.contains(name)) mt.params.emplace(std::move(name), val);
    rest = end < rest.size() ? rest.substr(end + 1) : "";
  }
  return mt;
}

std::optional<std::string> MultipartValue(std::string_view body, std::string_view boundary,
                                          std::string_view key) {
  if (boundary.empty()) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  size_t p;
  if (body.substr(0, dash.size()) == dash) {
    p = 0;
  } else {
    p = body.find(delimiter);
    if (p == std::string_view::npos) return std::nullopt;
    p += 2;
  }
  for (;;) {
    size_t q = p + dash.size();
    if (body.substr(q, 2) == "--") return std::nullopt;  // the closing delimiter
    while (q < body.size() && (body[q] == ' ' || body[q] == '\t')) ++q;
    if (body.substr(q, 2) != "\r\n") return std::nullopt;
    size_t headers = q + 2, content;
    if (body.substr(headers, 2) == "\r\n") {
      content = headers + 2;
    } else {
      size_t end = body.find("\r\n\r\n", headers);
      if (end == std::string_view::npos) return std::nullopt;
      content = end + 4;
    }
    size_t next = body.find(delimiter, content);
    if (next == std::string_view::npos) return std::nullopt;

    std::string_view lines = body.substr(headers, content - headers);
    while (!lines.empty()) {
      size_t eol = lines.find("\r\n");
      std::string_view line = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? "" : lines.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !base::EqualFold(trim(line.substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      MediaType disposition = ParseMediaType(line.substr(colon + 1));
      auto name = disposition.params.find("name");
      if (disposition.type == "form-data" && !disposition.params.contains("filename") &&
          name != disposition.params.end() && name->second == key) {
        return std::string(body.substr(content, next - content));
      }
      break;
    }
    p = next + 2;
  }
}

}  // namespace web::internal
