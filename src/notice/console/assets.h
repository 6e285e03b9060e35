// The console's style sheet and script, compiled in: the pages fetch nothing from elsewhere.
#pragma once

#include <string_view>

namespace notice::console {

extern const std::string_view kStyle;   // /console/console.css
extern const std::string_view kScript;  // /console/console.js
extern const std::string_view kIcon;    // /console/icon.svg

}  // namespace notice::console
