// The handlers of the notice API.
#pragma once

#include <string>

#include "notice/server/server.h"
#include "web/context.h"

namespace notice::server {

// POST /notice/message: registers a notice; data {"rows":1}, and the new notice's id in the
// header Notice-Id; a Warning header when no push job will send it as stored. apiKey: the
// name of the API key the request came with (empty without keys), stored with the notice.
void postMessage(const State& s, web::Context& c, const std::string& apiKey);
// POST /notice/message/cancel: cancels the notice "id" (the query's, then the form's or the
// JSON body's): no job selects it again, its pending ledger rows become cancelled, and a run
// sending it makes no more of its sends; data {"id":N,"cancelled":K}, K the recipients of its
// current cycle that will not get it.
void cancelMessage(const State& s, web::Context& c);
// POST /notice/msgtype: registers a notice type; data the stored type.
void postMsgType(const State& s, web::Context& c, const std::string& apiKey);
// GET /notice/msgtype: lists the notice types ("id" 0 or absent: all; otherwise that one).
void getMsgType(const State& s, web::Context& c);
// GET /notice/message/delivery: the delivery ledger's rows of the notice "id", newest cycle
// first; an empty list for an id of no notice. With "limit" or "after", a page of them
// (model::DeliveryPage).
void getDelivery(const State& s, web::Context& c);

}  // namespace notice::server
