// A notice to an audience of the account's followers ([followers]): POST /notice/message with
// "audience" in place of "target" stores the audience in the notice's target,
// {"audience":{"all":true}} or {"audience":{"tag":ID}}. The run that sends it first takes the
// audience from the mirror of the followers into a list of its own (followers/audience.h) and
// then marks the target with the list's size, {"audience":{...},"recipients":N}: from then on
// every cycle and every resumed run sends to that list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace notice::notices {

// Everyone who follows the account (tag 0), or the followers of one tag.
struct Audience {
  int64_t tag = 0;

  bool All() const { return tag == 0; }
  bool operator==(const Audience&) const = default;
};

// A target that names an audience, and the size of its list once taken (none before).
struct AudienceTarget {
  Audience audience;
  std::optional<int64_t> recipients;
};

// The audience of a request's "audience" member as written: {"all":true} or {"tag":ID} with
// ID a positive integer; anything else is refused with the reason.
base::StatusOr<Audience> ReadAudience(std::string_view text);

// The target that stores a, with the size of its list when taken.
std::string TargetOf(const Audience& a, std::optional<int64_t> recipients = std::nullopt);
// The audience a target names; none for a list (or anything else).
std::optional<AudienceTarget> AudienceOf(std::string_view target);

// The audience as the console shows it: "all followers" or "tag ID".
std::string Describe(const Audience& a);

}  // namespace notice::notices
