#include "web/authorization.h"

#include "base/ascii.h"

namespace web {

std::optional<std::string_view> Credentials(std::string_view authorization,
                                            std::string_view scheme) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  };
  trim(authorization);
  if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ' ||
      !base::EqualFold(authorization.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  authorization.remove_prefix(scheme.size());
  trim(authorization);
  if (authorization.empty()) return std::nullopt;
  return authorization;
}

}  // namespace web
