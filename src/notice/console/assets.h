// The console's style sheet and script, compiled in: the pages fetch nothing from elsewhere.
#pragma once

#include <string_view>

namespace notice::console {

std::string_view Style();   // /console/console.css
std::string_view Script();  // /console/console.js
std::string_view Icon();    // /console/icon.svg

}  // namespace notice::console
