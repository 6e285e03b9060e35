// A list of texts kept in one buffer: a million OpenIDs take their bytes and four more each,
// not a string object and an allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class PackedStrings {
 public:
  PackedStrings() = default;
  PackedStrings(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) push_back(t);
  }
  // From a list of texts, as a std::vector<std::string> field took it.
  PackedStrings(const std::vector<std::string>& texts) {  // NOLINT: a list is a list
    for (const std::string& t : texts) push_back(t);
  }

  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }
  // The bytes of every text together.
  size_t Bytes() const { return bytes_.size(); }

  bool operator==(const PackedStrings& o) const = default;

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;  // where each text ends in bytes_
};

}  // namespace base
