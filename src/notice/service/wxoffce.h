// The follower-facing flows of the account: callbacks (phone binding, subscription binding)
// and scene QR-code images. The flows are operations of the Service (service.h); this is the
// reply they build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wx/account.h"

namespace notice::service {

// A text reply to the follower from (the OpenID), sent from the account to, stamped now; the
// caller fills Content.
wx::TextReply WxResponse(std::string_view from, std::string_view to);

}  // namespace notice::service
