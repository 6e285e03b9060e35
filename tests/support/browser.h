// Headless Chromium driven through the DevTools protocol (tests/support/browser.py), for the
// tests of pages: a program of steps in, what the page showed and asked for out.
//
//   nlohmann::json out = support::Browse({{"login", "u:p"}, {"steps", {{{"go", url}}}}});
//   EXPECT_EQ(out["results"][0], 200);
//   for (const auto& url : out["requests"]) ...
//
// The browser resolves no host but 127.0.0.1 and uses no proxy. browser.py's docstring lists
// the steps and the output.
#pragma once

#include <nlohmann/json.hpp>

namespace support {

// Runs program in a fresh browser (a profile of its own, ended afterwards); throws
// std::runtime_error with the reason when the browser or a step fails.
nlohmann::json Browse(const nlohmann::json& program);

}  // namespace support
