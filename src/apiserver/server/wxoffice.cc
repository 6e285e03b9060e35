#include "apiserver/server/wxoffice.h"

namespace apiserver::server {
namespace {

// Registered routes whose handlers are still to come.
void notImplemented(platform::web::Context& c) { c.Text(501, "not implemented"); }

}  // namespace

void tokenAuth(platform::web::Context& c) { notImplemented(c); }

void wxMessage(platform::web::Context& c) { notImplemented(c); }

void getCode(platform::web::Context& c) { notImplemented(c); }

}  // namespace apiserver::server
