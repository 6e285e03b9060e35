// Reading what the service wrote: how often a line or a part of one stands in captured text, and
// a sample of the metrics text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace support {

// How often what stands in text (overlapping places counted).
size_t Count(const std::string& text, const std::string& what);

// The value of a series ("name{label=\"v\"}") in the metrics text; none when it is not there.
std::optional<double> Sample(const std::string& metrics, const std::string& series);

}  // namespace support
