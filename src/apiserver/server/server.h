// The HTTP server of the notice API: the chain (failure recovery, cross-origin headers), the
// route table, the response envelope and the decoding of JSON request bodies.
#pragma once

#include "apiserver/config/config.h"
#include "apiserver/model/http/http.h"
#include "apiserver/service/service.h"
#include "platform/base/error.h"
#include "platform/json/raw.h"
#include "platform/json/writer.h"
#include "platform/web/context.h"
#include "platform/web/engine.h"

namespace apiserver::server {

// The service object the handlers call; set once by Init.
extern service::Service* svc;

// Stores s in svc, builds the server and serves on conf.Listen. Returns only when serving
// fails (an address that cannot be bound included), with the failure.
platform::Error Init(service::Service* s, const config::Config& conf);

// Registers the routes of the notice API and of the platform's callbacks.
void route(platform::web::Engine& server);

// The cross-origin middleware: the cross-origin headers for every request that names its
// origin, and the answer to every OPTIONS request. It never stops the chain.
platform::web::Handler Cors();

// Answers with the envelope: with err, false, 400, err's text and null; otherwise true, 200,
// "ok" and data (JSON text already written; empty means null).
void eJSON(platform::web::Context& c, platform::json::Raw data, const platform::Error& err);

template <class T>
void eJSON(platform::web::Context& c, const T& data, const platform::Error& err) {
  eJSON(c, err ? platform::json::Raw{} : platform::json::Raw{platform::json::Marshal(data)}, err);
}

// Decodes the request body into record. false: a 400 envelope has been written and the
// handler stops.
bool Bind(platform::web::Context& c, model::http::MessageReq& record);
bool Bind(platform::web::Context& c, model::http::MessageTypeReq& record);

}  // namespace apiserver::server
