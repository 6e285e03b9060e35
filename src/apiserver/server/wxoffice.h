// The handlers of the platform's callbacks and of the scene QR-code images.
#pragma once

#include "apiserver/server/server.h"
#include "platform/web/context.h"

namespace apiserver::server {

// GET /wx: the platform's URL verification.
void tokenAuth(const State& s, platform::web::Context& c);
// POST /wx: messages and events that the platform posts for followers.
void wxMessage(const State& s, platform::web::Context& c);
// GET /wx/code: the image of a scene QR code.
void getCode(const State& s, platform::web::Context& c);

}  // namespace apiserver::server
