#include "notice/notices/recipients.h"

#include <nlohmann/json.hpp>

#include "notice/notices/audience.h"

namespace notice::notices {
namespace {

// The string elements of the outermost array, in order; nested values are passed over.
class elements final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit elements(const std::function<void(std::string&&)>& each) : each_(each) {}

  bool Array() const { return array_; }

  bool null() override { return top(); }
  bool boolean(bool) override { return top(); }
  bool number_integer(number_integer_t) override { return top(); }
  bool number_unsigned(number_unsigned_t) override { return top(); }
  bool number_float(number_float_t, const string_t&) override { return top(); }
  bool string(string_t& val) override {
    if (depth_ == 0) return false;  // a text that is a string is no list
    if (depth_ == 1) each_(std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return top(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    array_ = false;
    return false;
  }

 private:
  // A scalar as the whole text is no list.
  bool top() { return depth_ > 0; }
  bool open(bool array) {
    if (depth_ == 0) {
      if (!array) return false;
      array_ = true;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const std::function<void(std::string&&)>& each_;
  int depth_ = 0;
  bool array_ = false;
};

}  // namespace

std::string ChunkedTarget(const Chunked& c) {
  return "{\"recipients\":" + std::to_string(c.recipients) +
         ",\"chunks\":" + std::to_string(c.chunks) + "}";
}

std::optional<Chunked> ChunkedOf(std::string_view target) {
  // Short and of one form: written by ChunkedTarget only.
  if (target.size() > 64 || !target.starts_with("{\"recipients\":")) return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(target, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object() || v.size() != 2 || !v["recipients"].is_number_integer() ||
      !v["chunks"].is_number_integer()) {
    return std::nullopt;
  }
  return Chunked{v["recipients"].get<int64_t>(), v["chunks"].get<int64_t>()};
}

bool ForEachRecipient(std::string_view array, const std::function<void(std::string&&)>& each) {
  // Checked whole first: a text that is no JSON array hands on none of its strings.
  if (!nlohmann::json::accept(array)) return false;
  elements sax(each);
  nlohmann::json::sax_parse(array.begin(), array.end(), &sax);
  return sax.Array();
}

int64_t RecipientCount(std::string_view target) {
  if (std::optional<Chunked> c = ChunkedOf(target)) return c->recipients;
  if (std::optional<AudienceTarget> a = AudienceOf(target)) return a->recipients.value_or(0);
  int64_t n = 0;
  ForEachRecipient(target, [&](std::string&&) { ++n; });
  return n;
}

}  // namespace notice::notices
