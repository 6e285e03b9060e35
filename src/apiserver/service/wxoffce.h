// The follower-facing flows of the account: callbacks (phone binding, subscription binding)
// and scene QR-code images.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "middleware/notice/notice.h"

namespace apiserver::service {

// Reads a callback body and decides the passive reply; none for a body that cannot be parsed,
// for a message or event the account does not handle, or when the flow gives no reply.
std::optional<middleware::notice::TextReply> ReceiveMessage(std::string_view body);

// Stores the text a follower sent as the follower's phone number and says whether it worked.
middleware::notice::TextReply ReceiveText(const middleware::notice::TextMessage& msg);

// Reports a subscription made by scanning a scene QR code to the user service; none for any
// event other than subscribe.
std::optional<middleware::notice::TextReply> ReceiveEvent(
    const middleware::notice::SubscribeEvent& msg);

// A text reply to the follower from (the OpenID), sent from the account to, stamped now; the
// caller fills Content.
middleware::notice::TextReply WxResponse(std::string_view from, std::string_view to);

// The image of a temporary QR code for the scene; none when the code could not be created or
// its image could not be fetched.
std::optional<std::string> CreateQRCode(std::string_view sceneID);

}  // namespace apiserver::service
