// SQL that the notices' statements (message.cc) and the ledger's (delivery.cc) share.
#pragma once

namespace notice::service::internal {

// A notice's send limit: its own when above 0, else its type's, else 1 (once). Over the
// notice m joined with its type mt.
inline constexpr const char* kPushLimit =
    "case when m.push_limit > 0 then m.push_limit when mt.push_limit > 0 then mt.push_limit "
    "else 1 end";

}  // namespace notice::service::internal
