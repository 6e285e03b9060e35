// The notice API's answers and requests: the JSON envelope of every answer, and the decoding of
// JSON request bodies.
#pragma once

#include <string>

#include "base/fwd.h"
#include "base/json/raw.h"
#include "base/json/writer.h"
#include "base/status.h"
#include "notice/model/api.h"
#include "web/context.h"

namespace notice::server {

// The envelope as an answer's status and JSON text: with err, false, errorCode (400 unless
// said), err's text and null; otherwise true, 200, "ok" and data (JSON text already written;
// empty means null).
struct EnvelopeText {
  int status = 200;
  std::string body;
};
EnvelopeText EnvelopeOf(base::json::Raw data, const base::Status& err, int errorCode = 400);
// Answers with the envelope's text.
void Write(web::Context& c, const EnvelopeText& envelope);

// Answers with the envelope (EnvelopeOf).
void Envelope(web::Context& c, base::json::Raw data, const base::Status& err);

template <class T>
void Envelope(web::Context& c, const T& data, const base::Status& err) {
  Envelope(c, err.ok() ? base::json::Raw{base::json::Marshal(data)} : base::json::Raw{}, err);
}

// The envelope of an operation's result or failure.
template <class T>
void Envelope(web::Context& c, const base::StatusOr<T>& result) {
  if (!result.ok()) return Envelope(c, base::json::Raw{}, result.status());
  Envelope(c, *result, base::Status());
}

// Decodes the request body into record, after logging the two lines that describe the body
// and the record; the error is the JSON reader's. The members of a notice's body that its
// record does not hold (and its log line does not show) go to extras.
base::Status Bind(base::log::Logger& log, web::Context& c, model::MessageReq& record,
                  model::MessageExtras& extras);
base::Status Bind(base::log::Logger& log, web::Context& c, model::MessageTypeReq& record);

}  // namespace notice::server
