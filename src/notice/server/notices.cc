#include "notice/server/notices.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "notice/followers/mirror.h"
#include "notice/idempotency/keys.h"
#include "notice/ledger/deliveries.h"
#include "notice/ledger/reports.h"
#include "notice/notices/audience.h"
#include "notice/notices/cancel.h"
#include "notice/notices/intake.h"
#include "notice/notices/pushes.h"
#include "notice/notices/types.h"
#include "notice/server/server.h"

namespace notice::server {
namespace {

// The rows of a page of the delivery route: without limit, and at most.
constexpr int64_t kDefaultPage = 100;
constexpr int64_t kMaxPage = 1000;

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

// A parameter of the URL's query first, so that plain GET requests work; then of the body's
// form fields.
std::optional<std::string> param(web::Context& c, std::string_view key) {
  std::optional<std::string> v = c.Query(key);
  return v ? v : c.PostForm(key);
}

int64_t idOf(web::Context& c) { return parseID(param(c, "id").value_or("")); }

// Writes an answer, with its Notice-Id and Warning.
void writeAnswer(web::Context& c, const idempotency::Answer& a) {
  if (a.noticeID) c.SetHeader("Notice-Id", std::to_string(*a.noticeID));
  if (a.recipients) c.SetHeader("Notice-Recipients", std::to_string(*a.recipients));
  if (!a.warning.empty()) c.SetHeader("Warning", a.warning);
  Write(c, {a.status, a.body});
}

// The Warning header's value for reasons: one warning 199 each (RFC 7234), "-" for the agent.
std::string warningOf(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out += ", ";
    out += "199 - \"no push job will send this notice as stored: " + r + "\"";
  }
  return out;
}

template <class T>
idempotency::Answer answerOf(const base::StatusOr<T>& result) {
  EnvelopeText e = result.ok() ? EnvelopeOf(base::json::Raw{base::json::Marshal(*result)}, {})
                               : EnvelopeOf(base::json::Raw{}, result.status());
  return {e.status, std::move(e.body), std::nullopt};
}

// Gives a route's answer: handle calls answered once, before it returns or later from any
// thread.
using Answered = std::function<void(idempotency::Answer)>;
using Handle = std::function<void(const Answered&)>;

// Runs handle and, once it answers, finish with the answer, on the connection's own turn: a
// request that waits (for the database) holds no thread.
void answerWith(web::Context& c, const Handle& handle,
                std::function<void(web::Context&, const idempotency::Answer&)> finish) {
  auto later = std::make_shared<web::Later>(c.Defer());
  handle([later, finish = std::move(finish)](idempotency::Answer a) {
    later->Resume([finish, a = std::move(a)](web::Context& c) { finish(c, a); });
  });
}

// A POST route's answer (made by handle), given once per Idempotency-Key: without the header
// as always; with it, the first request is handled and its answer kept, and a later one with
// the same key, route and body gets that answer again without being handled (no row, no log
// line), marked Idempotent-Replayed. The same key with another request is 422; a request
// while the first with its key is handled is 409, at once.
void oncePerKey(const State& s, web::Context& c, std::string_view route, const std::string& apiKey,
                const Handle& handle) {
  if (!c.HasHeader("Idempotency-Key")) return answerWith(c, handle, writeAnswer);
  const std::string_view key = c.Header("Idempotency-Key");
  if (!idempotency::Valid(key)) {
    return Envelope(c, base::json::Raw{},
                    base::InvalidArgumentError("Idempotency-Key: 1 to 255 visible ASCII "
                                               "characters (0x21 to 0x7E), without spaces"));
  }
  auto claim = s.parts.keys.Take(key, route, c.Body(), apiKey);
  if (!claim.ok()) return Envelope(c, base::json::Raw{}, claim.status());
  using Turn = idempotency::Keys::Turn;
  switch (claim->turn) {
    case Turn::kReplay:
      c.SetHeader("Idempotent-Replayed", "true");
      return writeAnswer(c, claim->answer);
    case Turn::kInFlight:
      return Write(c, EnvelopeOf(base::json::Raw{},
                                 base::UnavailableError(
                                     "Idempotency-Key: a request with this key is still being "
                                     "handled; retry later"),
                                 409));
    case Turn::kMismatch:
      return Write(c, EnvelopeOf(base::json::Raw{},
                                 base::InvalidArgumentError(
                                     "Idempotency-Key: this key was used with another request; "
                                     "send a new request with a new key"),
                                 422));
    case Turn::kHandle:
      break;
  }
  std::string owned(key);
  auto finish = [&s, key = owned, token = claim->token](web::Context& c,
                                                        const idempotency::Answer& answer) {
    // A refused request stored nothing, and its refusal may have been the database's passing
    // trouble: a retry is handled afresh rather than refused again for a day.
    base::Status kept = answer.status == 200 ? s.parts.keys.Keep(key, token, answer)
                                             : s.parts.keys.Release(key, token);
    if (!kept.ok()) {
      // The answer goes out all the same; a retry meets the claim until it is taken as
      // abandoned.
      s.parts.log.Errorf("Idempotency-Key: the claim of the key cannot be recorded: %v", kept);
    }
    writeAnswer(c, answer);
  };
  try {
    answerWith(c, handle, finish);
  } catch (...) {
    // Not answered: a retry is handled afresh.
    s.parts.keys.Release(key, claim->token).IgnoreError();
    throw;
  }
}

}  // namespace

void postMessage(const State& s, web::Context& c, const std::string& apiKey) {
  oncePerKey(s, c, "POST /notice/message", apiKey, [&](const Answered& answered) {
    model::MessageReq req;
    notices::Posted posted{.apiKey = apiKey};
    if (base::Status err = Bind(s.parts.log, c, req, posted.extras); !err.ok()) {
      return answered(answerOf(base::StatusOr<model::MessageResp>(err)));
    }
    // The size of a notice's audience as the mirror holds it now, for the answer; without
    // the count the notice is stored all the same, and the answer says nothing of its size.
    std::optional<int64_t> size;
    if (s.parts.followers && !posted.extras.Audience.text.empty()) {
      if (auto audience = notices::ReadAudience(posted.extras.Audience.text); audience.ok()) {
        if (auto n = s.parts.followers->Size(*audience); n.ok()) size = *n;
      }
    }
    s.parts.intake.InsertMessage(req, posted,
                                 [answered, size](base::StatusOr<model::MessageResp> added) {
                                   idempotency::Answer a = answerOf(added);
                                   // The body stays {"rows":1}; the id is what the delivery and
                                   // cancel routes take.
                                   if (added.ok()) {
                                     a.noticeID = added->ID;
                                     a.warning = warningOf(added->NeverSent);
                                     if (added->AudienceTag) a.recipients = size;
                                   }
                                   answered(std::move(a));
                                 });
  });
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
  Envelope(c, notices::CancelNotice(s.parts.pushes, s.parts.deliveries, s.parts.sending, id));
}

void postMsgType(const State& s, web::Context& c, const std::string& apiKey) {
  oncePerKey(s, c, "POST /notice/msgtype", apiKey, [&](const Answered& answered) {
    model::MessageTypeReq req;
    if (base::Status err = Bind(s.parts.log, c, req); !err.ok()) {
      return answered(answerOf(base::StatusOr<model::MessageType>(err)));
    }
    answered(answerOf(s.parts.types.InsertMessageType(req)));
  });
}

void getMsgType(const State& s, web::Context& c) {
  Envelope(c, s.parts.types.QueryMsgType(idOf(c)), base::Status());
}

void getDelivery(const State& s, web::Context& c) {
  // Unlike the type lookup, which answers an unreadable id as id 0, the ledger says what is
  // wrong: a caller that sent "id=abc" would otherwise read "[]" as "nothing sent yet".
  int64_t id = idOf(c);
  if (id <= 0) {
    return Envelope(c, base::json::Raw{},
                    base::InvalidArgumentError("id: the notice's id, a positive integer"));
  }
  // A notice to an audience: the size of the list its runs send to, once taken.
  if (s.parts.followers) {
    if (base::StatusOr<std::string> target = s.parts.pushes.Target(id); target.ok()) {
      if (auto a = notices::AudienceOf(*target); a && a->recipients) {
        c.SetHeader("Notice-Recipients", std::to_string(*a->recipients));
      }
    }
  }
  std::optional<std::string> limitText = param(c, "limit");
  std::optional<std::string> afterText = param(c, "after");
  // Without either, the whole ledger as always.
  if (!limitText && !afterText) return Envelope(c, s.parts.deliveries.Query(id));
  int64_t limit = kDefaultPage;
  if (limitText) {
    limit = parseID(*limitText);
    if (limit < 1 || limit > kMaxPage) {
      return Envelope(c, base::json::Raw{},
                      base::InvalidArgumentError("limit: the rows of a page, 1 to " +
                                                 std::to_string(kMaxPage)));
    }
  }
  std::optional<ledger::Cursor> after;
  if (afterText && !afterText->empty()) {
    after = ledger::ParseCursor(*afterText);
    if (!after) {
      return Envelope(
          c, base::json::Raw{},
          base::InvalidArgumentError("after: the next of the page before, as the route wrote it"));
    }
  }
  base::StatusOr<std::optional<ledger::Page>> page = s.parts.reports.Read(id, after, limit);
  if (!page.ok()) return Envelope(c, base::json::Raw{}, page.status());
  if (!*page) {
    return Envelope(c, base::json::Raw{},
                    base::NotFoundError("id: no notice has the id " + std::to_string(id)));
  }
  ledger::Page& p = **page;
  model::DeliveryPage out{p.cancelled ? "cancelled" : "active", std::move(p.counts),
                          std::move(p.rows), std::nullopt, base::json::Raw{std::move(p.metadata)}};
  if (p.next) out.Next = ledger::CursorText(*p.next);
  Envelope(c, out, base::Status());
}

}  // namespace notice::server
