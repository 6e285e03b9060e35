/*
 * Turns a handler's result or failure into the JSON envelope and decodes request bodies.
 * EnvelopeOf builds the status and text without touching the connection, so a caller can hold an
 * answer and send it later through Write; Envelope does both at once.
 */
#include "notice/server/envelope.h"

#include "base/json/binder.h"
#include "base/log/log.h"

namespace notice::server {

namespace {

// The body is described, never read, in the lines.
template <class R>
void logBody(base::log::Logger& log, web::Context& c, const R& record) {
  log.Errorf("cbody====&{Len:%d}", static_cast<int64_t>(c.Body().size()));
  log.Errorf("receivebody====%+v", &record);
}

}  // namespace

EnvelopeText EnvelopeOf(base::json::Raw data, const base::Status& err, int errorCode) {
  model::Response r;
  if (!err.ok()) {
    r = {false, errorCode, err.message(), {}};
  } else {
    r = {true, 200, "ok", std::move(data)};
  }
  // The envelope's code doubles as the HTTP status: errorCode 409 goes out as status 409.
  return {static_cast<int>(r.Code), base::json::Marshal(r)};
}

void Write(web::Context& c, const EnvelopeText& envelope) {
  c.Data(envelope.status, "application/json; charset=utf-8", envelope.body);
}

void Envelope(web::Context& c, base::json::Raw data, const base::Status& err) {
  Write(c, EnvelopeOf(std::move(data), err));
}

base::Status Bind(base::log::Logger& log, web::Context& c, model::MessageReq& record,
                  model::MessageExtras& extras) {
  // Logged before decoding, so the lines appear even for a body that fails to decode.
  logBody(log, c, record);
  return base::json::Bind(c.Body(), record, extras);
}

base::Status Bind(base::log::Logger& log, web::Context& c, model::MessageTypeReq& record) {
  logBody(log, c, record);
  return base::json::Bind(c.Body(), record);
}

}  // namespace notice::server
