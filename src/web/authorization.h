// The Authorization header of a request.
#pragma once

#include <optional>
#include <string_view>

namespace web {

// The credentials of an Authorization header's value in scheme ("Basic", "Bearer"; matched in
// any letter case), without the spaces around them; none for another scheme or none at all.
std::optional<std::string_view> Credentials(std::string_view authorization,
                                            std::string_view scheme);

}  // namespace web
