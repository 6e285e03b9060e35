/*
 * Plain substring searches over captured text; Sample parses the number that follows a series
 * name.
 */
#include "support/text.h"

namespace support {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::optional<double> Sample(const std::string& metrics, const std::string& series) {
  // The newline and the space demand a whole name at a line start, so "x_total" is not found
  // inside "my_x_total".
  const std::string name = "\n" + series + " ";
  const size_t at = metrics.find(name);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(metrics.substr(at + name.size()));
}

}  // namespace support
