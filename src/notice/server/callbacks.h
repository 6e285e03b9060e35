// The handlers of the platform's callbacks and of the scene QR-code images.
#pragma once

#include "notice/server/server.h"
#include "web/context.h"

namespace notice::server {

// GET /wx: the platform's URL verification.
void verifyURL(const State& s, web::Context& c);
// POST /wx: messages and events that the platform posts for followers.
void postCallback(const State& s, web::Context& c);
// GET /wx/code: the image of a scene QR code.
void getQRCode(const State& s, web::Context& c);

}  // namespace notice::server
