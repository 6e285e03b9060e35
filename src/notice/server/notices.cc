#include "notice/server/notices.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "notice/ledger/deliveries.h"
#include "notice/notices/notices.h"
#include "notice/server/server.h"

namespace notice::server {
namespace {

// A decimal integer with an optional sign: 0 for text that is not one, the nearest 64-bit
// limit for one beyond the range.
int64_t parseID(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of the smallest value
  uint64_t magnitude = 0;
  for (char ch : s) {
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      magnitude = kMaxMagnitude;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::max()
                                    : static_cast<int64_t>(magnitude);
}

// The "id" of the URL's query first, so that plain GET requests work; then the body's form
// fields.
int64_t idOf(web::Context& c) {
  std::optional<std::string> id = c.Query("id");
  if (!id) id = c.PostForm("id");
  return parseID(id.value_or(""));
}

}  // namespace

void postMessage(const State& s, web::Context& c) {
  model::MessageReq req;
  if (base::Status err = Bind(s, c, req); !err.ok()) return Envelope(c, base::json::Raw{}, err);
  base::StatusOr<model::MessageResp> added = s.parts.notices.InsertMessage(req);
  // The body stays {"rows":1}; the id is what the delivery and cancel routes take.
  if (added.ok()) c.SetHeader("Notice-Id", std::to_string(added->ID));
  Envelope(c, added);
}

void cancelMessage(const State& s, web::Context& c) {
  int64_t id = idOf(c);
  if (id == 0) {
    // A JSON body {"id":N} too.
    nlohmann::json body = nlohmann::json::parse(c.Body(), nullptr, /*allow_exceptions=*/false);
    if (body.is_object() && body.contains("id") && body["id"].is_number_integer()) {
      id = body["id"].get<int64_t>();
    }
  }
  if (id <= 0) {
    return Envelope(c, base::json::Raw{},
                    base::InvalidArgumentError("id: the notice's id, a positive integer"));
  }
  base::StatusOr<notices::Notices::Cancelled> was = s.parts.notices.Cancel(id);
  if (!was.ok()) return Envelope(c, base::json::Raw{}, was.status());
  base::StatusOr<ledger::Deliveries::Cancelled> rows = s.parts.deliveries.CancelPending(id);
  if (!rows.ok()) return Envelope(c, base::json::Raw{}, rows.status());
  // Before any run, every recipient is spared; after one, those still pending.
  const int64_t spared = rows->started ? rows->rows : (was->wasActive ? was->recipients : 0);
  Envelope(c, model::CancelResp{id, spared}, base::Status());
}

void postMsgType(const State& s, web::Context& c) {
  model::MessageTypeReq req;
  if (base::Status err = Bind(s, c, req); !err.ok()) return Envelope(c, base::json::Raw{}, err);
  Envelope(c, s.parts.notices.InsertMessageType(req));
}

void getMsgType(const State& s, web::Context& c) {
  Envelope(c, s.parts.notices.QueryMsgType(idOf(c)), base::Status());
}

void getDelivery(const State& s, web::Context& c) {
  // Unlike the type lookup, which answers an unreadable id as id 0, the ledger says what is
  // wrong: a caller that sent "id=abc" would otherwise read "[]" as "nothing sent yet".
  int64_t id = idOf(c);
  if (id <= 0) {
    return Envelope(c, base::json::Raw{},
                    base::InvalidArgumentError("id: the notice's id, a positive integer"));
  }
  Envelope(c, s.parts.deliveries.Query(id));
}

}  // namespace notice::server
