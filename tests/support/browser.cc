/*
 * Passes the program to a Python script through a JSON file and reads the result from the script's
 * standard output.
 */
#include "support/browser.h"

#include <fstream>
#include <stdexcept>

#include "support/process.h"
#include "support/tempdir.h"

namespace support {

nlohmann::json Browse(const nlohmann::json& program) {
  TempDir dir("browser");
  const std::string path = dir.Path() + "/program.json";
  std::ofstream(path) << program.dump();
  auto r = RunProcess({"/usr/bin/env", "python3",
                       std::string(NOTICE_SOURCE_DIR) + "/tests/support/browser.py", path},
                      {.timeout = 120s});
  // Unparsable output becomes a discarded value, which is not an object, so it takes the same
  // error path as a failing exit code and its raw text reaches the message.
  nlohmann::json out = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  if (r.exitCode != 0 || !out.is_object() || out.contains("error")) {
    throw std::runtime_error("the browser failed (exit " + std::to_string(r.exitCode) +
                             "): " + r.out + r.err);
  }
  return out;
}

}  // namespace support
