/*
 * Converts an audience between the caller's JSON, the text stored as a notice's target, and words
 * for people. AudienceOf passes the stored part back through ReadAudience, so both ways in keep
 * the same rules.
 */
#include "notice/notices/audience.h"

#include <nlohmann/json.hpp>

namespace notice::notices {

base::StatusOr<Audience> ReadAudience(std::string_view text) {
  const auto refused = [] {
    return base::InvalidArgumentError(
        "audience: {\"all\":true} for every follower, or {\"tag\":ID} for the followers of a "
        "tag, in place of target");
  };
  // Short by nature: anything long is no audience, and is not read.
  if (text.size() > 256) return refused();
  // Malformed text gives a discarded value instead of an exception, and fails the object test
  // below.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Exactly one member, so "all" and "tag" together are refused.
  if (!v.is_object() || v.size() != 1) return refused();
  if (auto all = v.find("all"); all != v.end()) {
    if (!all->is_boolean() || !all->get<bool>()) return refused();
    return Audience{};
  }
  auto tag = v.find("tag");
  if (tag == v.end() || !tag->is_number_integer()) return refused();
  const int64_t id = tag->get<int64_t>();
  // An unsigned number too large for int64_t turns negative in get, so the lower bound refuses it
  // as well.
  if (id < 1 || id > 4294967295) return refused();
  return Audience{id};
}

std::string TargetOf(const Audience& a, std::optional<int64_t> recipients) {
  // Left open for the count: tag 7 with 120 recipients ends as
  // {"audience":{"tag":7},"recipients":120}.
  std::string out = a.All() ? "{\"audience\":{\"all\":true}"
                            : "{\"audience\":{\"tag\":" + std::to_string(a.tag) + "}";
  if (recipients) out += ",\"recipients\":" + std::to_string(*recipients);
  out += "}";
  return out;
}

std::optional<AudienceTarget> AudienceOf(std::string_view target) {
  // Short and of one form: written by TargetOf only.
  if (target.size() > 128 || !target.starts_with("{\"audience\":")) return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(target, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object() || !v.contains("audience")) return std::nullopt;
  base::StatusOr<Audience> a = ReadAudience(v["audience"].dump());
  if (!a.ok()) return std::nullopt;
  AudienceTarget out{*a, std::nullopt};
  if (auto n = v.find("recipients"); n != v.end()) {
    if (!n->is_number_integer()) return std::nullopt;
    out.recipients = n->get<int64_t>();
  }
  return out;
}

std::string Describe(const Audience& a) {
  return a.All() ? "all followers" : "tag " + std::to_string(a.tag);
}

}  // namespace notice::notices
