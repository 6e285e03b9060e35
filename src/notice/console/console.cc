/*
 * Answers the console's HTTP requests: a handler reads its parameters, fetches from the store or
 * from the parts, fills a view struct and sends the HTML that a page function makes of it. Route
 * wraps each handler and asset in admitted, which sets the common headers and checks the login
 * before anything else runs. The lists of states are settled in the constructor from the
 * configuration, and the handlers only read them. Cancel, the one POST, ends in a redirect instead
 * of a page.
 */
#include "notice/console/console.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <string>

#include "base/status.h"
#include "notice/console/assets.h"
#include "notice/console/pages.h"
#include "notice/followers/mirror.h"
#include "notice/followers/sync.h"
#include "notice/notices/cancel.h"
#include "notice/push/history.h"
#include "notice/push/quota.h"
#include "web/context.h"

namespace notice::console {
namespace {

constexpr int kDays = 14;
constexpr int64_t kNotices = 100;
constexpr int64_t kPageRows = 200;
constexpr const char* kHTML = "text/html; charset=utf-8";

// A decimal number from 0 up; none for anything else.
std::optional<int64_t> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars takes no leading space or plus sign and reports overflow as an error. The end check
  // refuses trailing text such as "12abc", and the last test refuses negatives, so callers may
  // cast the result to an unsigned type.
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (err != std::errc() || end != text->data() + text->size() || v < 0) return std::nullopt;
  return v;
}

// Local midnight of the day offset days from today's.
base::Time localMidnight(int offset) {
  time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  // mktime normalises a day outside the month: on the 5th, an offset of -13 gives day -8, which
  // becomes a date in the month before. Setting tm_isdst to -1 makes it work out daylight saving
  // for that date rather than keep today's.
  t.tm_mday += offset;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return base::Time(base::Micros(std::chrono::seconds(std::mktime(&t))));
}

std::string dayText(const base::Time& midnight) {
  time_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(midnight.Point().time_since_epoch()).count();
  struct tm t {};
  localtime_r(&secs, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// What every answer of the console carries: nothing cached, nothing framed, no script or style
// but its own (a stored value that escaped would still not run).
void secure(web::Context& c) {
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("X-Frame-Options", "DENY");
  // Not no-referrer: under it a form's POST carries "Origin: null", which the cancel refuses.
  c.SetHeader("Referrer-Policy", "same-origin");
  // 'unsafe-inline' is granted to styles alone, because the chart writes each bar's height in a
  // style attribute. Scripts get no such leave, so behaviour belongs in console.js and not in the
  // markup.
  c.SetHeader("Content-Security-Policy",
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
}

void failed(web::Context& c, const base::Status& err) {
  c.Data(500, kHTML, ErrorPage("The database did not answer", err.message()));
}

}  // namespace

Console::Console(const Parts& parts, const config::OpsConfig& ops, const config::PushConfig& push)
    : parts_(parts), login_(ops.ConsoleUser, ops.ConsolePassword), store_(parts.db) {
  // These are the states the chart shows even on days when they have no rows. The optional ones
  // join only when the setting that goes with them is on.
  chartStates_ = {"sent", "delivered", "failed", "blocked", "system_failed"};
  if (push.FollowerDailyCap > 0) chartStates_.push_back("capped");
  if (push.DedupeWindow > 0) chartStates_.push_back("duplicate");
  if (push.AllowOnly) chartStates_.push_back("suppressed");
  states_ = States();
  if (push.ClassifiedRefusals) {
    // Unlike capped, duplicate and suppressed, the states rejected and unfollowed are not in
    // States(), so they must be added to the filter's list too, or noticeList would answer 400 for
    // them.
    chartStates_.push_back("rejected");
    states_.push_back("rejected");
  }
  if (parts.followers) {
    chartStates_.push_back("unfollowed");
    states_.push_back("unfollowed");
  }
}

bool Console::admitted(web::Context& c) const {
  // Set before the login is checked, so that the 401 carries these headers as well.
  secure(c);
  if (login_.Admits(c.Header("Authorization"))) return true;
  c.SetHeader("WWW-Authenticate", kChallenge);
  c.Text(401, "401 Unauthorized: the console asks for its user and password\n");
  return false;
}

void Console::Route(web::Engine& engine) {
  // Every path asks for the login first.
  auto guarded = [this](void (Console::*handler)(web::Context&)) {
    return [this, handler](web::Context& c) {
      if (admitted(c)) (this->*handler)(c);
    };
  };
  auto asset = [this](std::string_view type, std::string_view body) {
    // The lambda keeps only a view of body, so the bytes must live as long as the route; the asset
    // functions return views of literals, which do.
    return [this, type, body](web::Context& c) {
      if (admitted(c)) c.Data(200, type, body);
    };
  };
  engine.GET("/console/", guarded(&Console::overview));
  engine.GET("/console/notices", guarded(&Console::noticeList));
  engine.GET("/console/notice", guarded(&Console::notice));
  engine.POST("/console/notice/cancel", guarded(&Console::cancel));
  engine.GET("/console/types", guarded(&Console::types));
  engine.GET("/console/console.css", asset("text/css; charset=utf-8", Style()));
  engine.GET("/console/console.js", asset("text/javascript; charset=utf-8", Script()));
  engine.GET("/console/icon.svg", asset("image/svg+xml", Icon()));
}

void Console::overview(web::Context& c) {
  Overview o;
  std::vector<base::Time> starts;
  // Oldest day first, from 13 days back to today. starts and o.days are filled together, so an
  // index means the same day in both, and the chart reads byDay by that index.
  for (int i = kDays - 1; i >= 0; --i) {
    starts.push_back(localMidnight(-i));
    o.days.push_back(dayText(starts.back()));
  }
  auto byDay = store_.RowsByDay(starts, localMidnight(1));
  if (!byDay.ok()) return failed(c, byDay.status());
  o.byDay = std::move(*byDay);
  o.chartStates = chartStates_;
  o.runs = parts_.runs.Last(15);
  auto pending = store_.PendingNotices(kNotices);
  if (!pending.ok()) return failed(c, pending.status());
  o.pending = std::move(*pending);
  if (parts_.webhooks) {
    auto backlog = webhooks::Outbox(parts_.db).Waiting();
    if (!backlog.ok()) return failed(c, backlog.status());
    o.webhooks = *backlog;
  }
  if (parts_.quota) {
    o.watchesQuota = true;
    auto quota = parts_.quota->Read();
    // A quota that cannot be read costs only its own panel, not the whole page; the reads above
    // answer 500 instead.
    if (quota.ok()) {
      o.quota = std::move(*quota);
    } else {
      o.quotaError = "The quota's row cannot be read: " + quota.status().message();
    }
  }
  if (parts_.followers) {
    FollowersPanel f;
    auto counts = parts_.followers->Count();
    auto tags = parts_.followers->Tags();
    auto sync = followers::ReadLastSync(parts_.db);
    if (!counts.ok() || !tags.ok() || !sync.ok()) {
      // The three reads make one panel, so one failure replaces it all; the message is that of the
      // first to fail, in the order counts, tags, sync.
      f.error = "The mirror of the followers cannot be read: " + (!counts.ok() ? counts.status()
                                                                  : !tags.ok() ? tags.status()
                                                                               : sync.status())
                                                                     .message();
    } else {
      f.followed = counts->followed;
      f.left = counts->left;
      // Every tag tracked, those without a follower too.
      for (int64_t t : parts_.tags) {
        // With tags 100 and 101 tracked and only 100 counted, at 7, the panel gets (100, 7) and
        // (101, 0), in the configured order.
        int64_t n = 0;
        for (const auto& [tag, count] : *tags) {
          if (tag == t) n = count;
        }
        f.tags.emplace_back(t, n);
      }
      f.sync = std::move(*sync);
    }
    o.followers = std::move(f);
  }
  c.Data(200, kHTML, OverviewPage(o));
}

void Console::noticeList(web::Context& c) {
  NoticeList l;
  l.limit = kNotices;
  // A type that is no number counts as no filter, as does the empty value the form sends for
  // "every type". An unknown state is refused below.
  l.type = number(c.Query("type"));
  l.state = c.Query("state").value_or("");
  l.states = states_;
  const auto& states = states_;
  if (!l.state.empty() && std::find(states.begin(), states.end(), l.state) == states.end()) {
    return c.Data(400, kHTML, ErrorPage("No such state", "state: one of the ledger's states"));
  }
  auto types = store_.Types();
  if (!types.ok()) return failed(c, types.status());
  l.types = std::move(*types);
  auto notices = store_.Notices(l.type, l.state, kNotices);
  if (!notices.ok()) return failed(c, notices.status());
  l.notices = std::move(*notices);
  c.Data(200, kHTML, NoticesPage(l));
}

void Console::notice(web::Context& c) {
  std::optional<int64_t> id = number(c.Query("id"));
  if (!id || *id == 0) {
    return c.Data(400, kHTML, ErrorPage("No notice", "id: the notice's id, a positive integer"));
  }
  auto found = store_.Notice(*id);
  if (!found.ok()) return failed(c, found.status());
  if (!*found) {
    return c.Data(404, kHTML,
                  ErrorPage("No notice", "id: no notice has the id " + std::to_string(*id)));
  }
  NoticeView v;
  v.notice = std::move(**found);
  v.pageSize = kPageRows;
  v.cycle = static_cast<size_t>(number(c.Query("cycle")).value_or(0));
  // A cycle beyond the list falls back to the first entry, so the index used below is valid
  // whenever cycles is not empty.
  if (v.cycle >= v.notice.cycles.size()) v.cycle = 0;
  // The cap keeps page * kPageRows at 200 million at the most, so a huge number in the address
  // cannot overflow the product.
  v.page = std::min<int64_t>(number(c.Query("page")).value_or(0), 1'000'000);
  v.cancelled = number(c.Query("cancelled"));
  if (!v.notice.cycles.empty()) {
    // One row more than shown tells whether a next page exists.
    auto rows = store_.Recipients(*id, v.notice.cycles[v.cycle], v.page * kPageRows, kPageRows + 1);
    if (!rows.ok()) return failed(c, rows.status());
    v.rows = std::move(*rows);
    // 201 rows back mean a next page: the extra one is dropped and 200 are shown. Exactly 200 mean
    // that this page is the last.
    v.more = static_cast<int64_t>(v.rows.size()) > kPageRows;
    if (v.more) v.rows.pop_back();
  }
  c.Data(200, kHTML, NoticePage(v));
}

void Console::cancel(web::Context& c) {
  // A page of another site could make the browser post here with the login it holds: only the
  // console's own pages may (browsers name the origin of every POST).
  // Behind a TLS proxy the browser's origin is https: either scheme, with the same host.
  const std::string_view origin = c.Header("Origin");
  const std::string_view site = c.Header("Sec-Fetch-Site");
  const std::string host(c.Header("Host"));
  // The origin must equal the Host header after its scheme, port included. For Sec-Fetch-Site,
  // "none" marks a request the user started directly, while "same-site", a sibling host, is
  // refused.
  if ((!origin.empty() && origin != "http://" + host && origin != "https://" + host) ||
      (!site.empty() && site != "same-origin" && site != "none")) {
    return c.Data(403, kHTML,
                  ErrorPage("Not cancelled", "only the console's own page can cancel a notice"));
  }
  std::optional<int64_t> id = number(c.PostForm("id"));
  if (!id || *id == 0) {
    return c.Data(400, kHTML,
                  ErrorPage("Not cancelled", "id: the notice's id, a positive integer"));
  }
  auto done = notices::CancelNotice(parts_.notices, parts_.deliveries, parts_.sending, *id);
  if (!done.ok()) {
    const bool unknown = base::IsNotFound(done.status());
    return c.Data(unknown ? 404 : 500, kHTML, ErrorPage("Not cancelled", done.status().message()));
  }
  // After a POST, the notice's page by GET, so that reloading it cancels nothing.
  c.SetHeader("Location", "/console/notice?id=" + std::to_string(*id) +
                              "&cancelled=" + std::to_string(done->Cancelled));
  // 303 tells the browser to follow with a GET; the count in the address becomes the note at the
  // top of the notice's page.
  c.Text(303, "cancelled; see the notice's page\n");
}

void Console::types(web::Context& c) {
  auto types = store_.Types();
  if (!types.ok()) return failed(c, types.status());
  c.Data(200, kHTML, TypesPage(*types));
}

}  // namespace notice::console
