/*
 * Builds the console's HTML as strings from view structs that are already filled; no function here
 * queries the database. The page functions at the end put a body together from the helpers above
 * them, and page() wraps it in the shared head and navigation. Helpers such as badge and
 * noticeTable return finished markup, which is joined as it stands and must not be escaped again,
 * whereas localText and skippedText return plain text. States() gives the order in which states
 * appear in badges.
 */
#include "notice/console/pages.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "notice/notices/audience.h"
#include "web/html.h"

namespace notice::console {
namespace {

std::string num(int64_t n) { return std::to_string(n); }

// A stored time in local time, "2027-01-02 09:30:30"; "-" for none.
std::string localText(const base::Time& t) {
  if (t.IsZero()) return "-";
  base::LocalTime local = base::ToLocal(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.fields);
  return buf;
}
std::string localText(const std::optional<base::Time>& t) { return t ? localText(*t) : "-"; }
std::string localText(std::chrono::system_clock::time_point at) {
  // The clock may tick finer than the microseconds base::Time is built from here; the cast cuts
  // the rest off, which the text, in whole seconds, does not show.
  return localText(base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(at)));
}

// A cycle as the ledger names it: the zero time is a notice's first cycle.
std::string cycleText(const base::Time& cycle) {
  return cycle.IsZero() ? "first send" : localText(cycle);
}

std::string remindName(int64_t id) {
  switch (id) {
    case 1:
      return "instant";
    case 2:
      return "delay";
    case 3:
      return "period";
  }
  // An id outside the three known ones is still shown with its number, so that a wrong row can be
  // recognised on the page.
  return "unknown (" + num(id) + ")";
}

// The state serves twice, as the class that picks the colour and as the label: "sent" with 12
// gives a badge of class "badge sent" that reads "sent 12". It is escaped in both places, since a
// state can come from the ledger and not only from States().
std::string badge(const std::string& state, int64_t count) {
  return "<span class=\"badge " + web::EscapeHTML(state) + "\">" + web::EscapeHTML(state) + " " +
         num(count) + "</span>";
}

std::string stateBadge(const std::string& state) {
  return "<span class=\"badge " + web::EscapeHTML(state) + "\">" + web::EscapeHTML(state) +
         "</span>";
}

// The counts in the pages' order of states, then any other state.
std::string countBadges(const StateCounts& counts) {
  std::string out;
  for (const std::string& s : States()) {
    auto c = counts.find(s);
    if (c != counts.end() && c->second > 0) out += badge(s, c->second);
  }
  // A state outside the fixed list, such as rejected, would otherwise be missing from the badges
  // though total counts its rows. These follow in the map's own order.
  for (const auto& [s, n] : counts) {
    if (std::find(States().begin(), States().end(), s) == States().end()) out += badge(s, n);
  }
  return out.empty() ? "<span class=\"muted\">no ledger rows yet</span>" : out;
}

// Sums each state in the map, listed in States() or not, so the figure agrees with the badges
// beside it.
int64_t total(const StateCounts& counts) {
  int64_t n = 0;
  for (const auto& [s, c] : counts) n += c;
  return n;
}

// An absent state means no rows, so it reads as 0; find is used because a const map has no
// operator[].
int64_t countOf(const StateCounts& counts, const std::string& state) {
  auto c = counts.find(state);
  return c == counts.end() ? 0 : c->second;
}

std::string statusText(int64_t status) {
  // Only 0 means cancelled; any other value shows as active. NoticePage makes the same distinction
  // when it decides on the cancel button.
  return status == 0 ? "<span class=\"badge cancelled\">cancelled</span>"
                     : "<span class=\"badge delivered\">active</span>";
}

// The mark of a notice that no push job will send as stored, its reasons as its title.
std::string neverSentBadge(const NoticeSummary& n) {
  if (n.NeverSent.empty()) return "";
  std::string why;
  // The separator goes before each reason but the first, so two reasons read "a; b". They are
  // joined as plain text and escaped once below, as a whole, for the title attribute.
  for (const std::string& r : n.NeverSent) why += (why.empty() ? "" : "; ") + r;
  return " <span class=\"badge never-sent\" title=\"" + web::EscapeHTML(why) +
         "\">never sent</span>";
}

// Who posted it, when it came with an API key.
std::string postedBy(const NoticeSummary& n) {
  if (n.APIKey.empty()) return "";
  return " <span class=\"muted\">by " + web::EscapeHTML(n.APIKey) + "</span>";
}

std::string noticeLink(int64_t id) {
  return "<a href=\"/console/notice?id=" + num(id) + "\">" + num(id) + "</a>";
}

std::string typeText(const NoticeSummary& n) {
  // Without a name the number alone identifies the type, muted so that it is not taken for a name.
  if (n.TypeName.empty()) return "<span class=\"muted\">type " + num(n.MsgTypeID) + "</span>";
  return web::EscapeHTML(n.TypeName) + " <span class=\"muted\">(" + num(n.MsgTypeID) + ")</span>";
}

// The table of notices that the overview and the list share.
std::string noticeTable(const std::vector<NoticeSummary>& notices, std::string_view empty) {
  // The empty text is inserted without escaping, so callers must pass fixed wording, as both do.
  // No table head is written in this case.
  if (notices.empty()) return "<p class=\"muted\">" + std::string(empty) + "</p>";
  std::string out =
      "<table class=\"notices\"><thead><tr><th class=\"num\">Notice</th><th>Type</th>"
      "<th>Posted</th><th>Status</th><th>Recipients by state</th><th class=\"num\">Rows</th>"
      "</tr></thead><tbody>";
  for (const NoticeSummary& n : notices) {
    // data-notice-id gives the row's id in a form that does not depend on the visible text or the
    // order of the columns.
    out += "<tr data-notice-id=\"" + num(n.ID) + "\"><td class=\"num\">" + noticeLink(n.ID) +
           "</td><td>" + typeText(n) + "</td><td>" + localText(n.CreatedAt) + postedBy(n) +
           "</td><td>" + statusText(n.Status) + neverSentBadge(n) + "</td><td>" +
           countBadges(n.counts) + "</td><td class=\"num\">" + num(total(n.counts)) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

std::string skippedText(const std::string& reason) {
  if (reason == "running") return "skipped: the previous run was still going";
  if (reason == "lease") return "skipped: another instance is running it";
  if (reason == "not_synced") return "skipped: its database node is not synced";
  if (reason == "quiet_hours") return "skipped: quiet hours";
  if (reason == "quota") return "skipped: the day's quota is used up";
  // A reason without wording of its own is shown as it came; the result is plain text, which
  // runsTable escapes.
  return "skipped: " + reason;
}

std::string runsTable(const std::vector<push::RunRecord>& runs) {
  if (runs.empty()) {
    return "<p class=\"muted\">No run yet since this instance started.</p>";
  }
  std::string out =
      "<table class=\"runs\"><thead><tr><th>Job</th><th>When</th><th class=\"num\">Took</th>"
      "<th class=\"num\">Sent</th><th class=\"num\">Failed</th><th class=\"num\">Held back</th>"
      "<th>Outcome</th></tr></thead><tbody>";
  for (const push::RunRecord& r : runs) {
    std::string outcome = r.skipped.empty() ? "ran" : skippedText(r.skipped);
    // An error takes the place of the outcome set above, but the numbers depend on skipped alone.
    // A run that failed partway therefore still shows its time and counts, while a skipped run
    // shows dashes, which keeps "did not run" apart from "ran and sent 0".
    if (!r.error.empty()) outcome = "failed: " + r.error;
    const bool ran = r.skipped.empty();
    out += "<tr data-job=\"" + web::EscapeHTML(r.job) + "\"><td>" + web::EscapeHTML(r.job) +
           "</td><td>" + localText(r.at) + "</td><td class=\"num\">" +
           (ran ? num(r.took.count()) + " ms" : "-") + "</td><td class=\"num\">" +
           (ran ? num(r.sent) : "-") + "</td><td class=\"num\">" + (ran ? num(r.failed) : "-") +
           "</td><td class=\"num\">" + (ran ? num(r.heldBack) : "-") + "</td><td>" +
           web::EscapeHTML(outcome) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

// Stacked bars, one column per day, one bar per state (zero rows: no height).
std::string chart(const Overview& o) {
  // Starting from 1 rather than 0 keeps the division below defined when no day has any rows; the
  // bars then all get height 0.
  int64_t most = 1;
  for (const StateCounts& day : o.byDay) most = std::max(most, total(day));
  // The chart's states, then any other state on a day it has rows.
  std::vector<std::string> legend = o.chartStates;
  std::string out = "<div class=\"chart\" role=\"img\" aria-label=\"ledger rows per day\">";
  for (size_t i = 0; i < o.days.size(); ++i) {
    // byDay is indexed by the position in days, so it must hold an entry for each day, in the same
    // order.
    const StateCounts& day = o.byDay[i];
    // Each day starts from a fresh copy, so an extra state adds a bar only to the days that have
    // rows in it. The legend is shared by all days and gains such a state once, at its first
    // appearance.
    std::vector<std::string> states = o.chartStates;
    for (const auto& [s, n] : day) {
      if (n > 0 && std::find(states.begin(), states.end(), s) == states.end()) {
        states.push_back(s);
        if (std::find(legend.begin(), legend.end(), s) == legend.end()) legend.push_back(s);
      }
    }
    out += "<div class=\"day\"><div class=\"total\">" + num(total(day)) +
           "</div><div class=\"stack\">";
    for (const std::string& s : states) {
      const int64_t n = countOf(day, s);
      // The busiest day fills 190px and the others are scaled to it: with 200 rows at the most, 50
      // rows give 47.5px. The style sheet's chart is 220px high, which leaves room for the total
      // above the stack.
      const double height = 190.0 * static_cast<double>(n) / static_cast<double>(most);
      char px[32];
      std::snprintf(px, sizeof px, "%.1f", height);
      // Zero counts get a bar too, of height 0, so that the listed states are present on each day
      // with their data attributes.
      out += "<div class=\"bar " + web::EscapeHTML(s) + "\" data-day=\"" + o.days[i] +
             "\" data-state=\"" + web::EscapeHTML(s) + "\" data-count=\"" + num(n) +
             "\" style=\"height:" + px + "px\" title=\"" + o.days[i] + ": " + num(n) + " " +
             web::EscapeHTML(s) + "\"></div>";
    }
    out += "</div></div>";
  }
  out += "</div><div class=\"days\">";
  // Drops the year and its dash: "2027-01-02" becomes "01-02".
  for (const std::string& d : o.days) out += "<span>" + d.substr(5) + "</span>";
  out += "</div><div class=\"legend\">";
  for (const std::string& s : legend) out += stateBadge(s);
  return out + "</div>";
}

// The day's quota of template sends: the last reading of the platform's quota, and the pause
// of every instance's sends after errcode 45009.
std::string quotaPanel(const Overview& o) {
  std::string out =
      "<section class=\"panel\" id=\"quota\"><h2>The day's quota of template "
      "sends</h2>";
  // An error leaves no reading to show, so the panel ends here with its section closed.
  if (!o.quotaError.empty()) {
    return out + "<p class=\"note error\">" + web::EscapeHTML(o.quotaError) + "</p></section>";
  }
  out += "<dl class=\"facts\">";
  const auto& q = o.quota;
  // Reading and pause are tested apart, since either can be there without the other: a pause is
  // shown even when the quota has not been read yet, and a reading does not mean that sending goes
  // on.
  if (q && q->reading) {
    const wx::Quota& r = *q->reading;
    out += "<dt>Used</dt><dd data-quota-used=\"" + num(r.Used) + "\">" + num(r.Used) + " of " +
           num(r.DailyLimit) + "</dd><dt>Remaining</dt><dd data-quota-remaining=\"" +
           num(r.Remain) + "\" data-quota-limit=\"" + num(r.DailyLimit) + "\">" + num(r.Remain) +
           "</dd><dt>Read</dt><dd>" + localText(q->readAt) + "</dd>";
  } else {
    out += "<dt>Used</dt><dd class=\"muted\">not read yet</dd>";
  }
  if (q && q->pause) {
    out += "<dt>Paused since</dt><dd class=\"paused\" data-paused-since=\"" +
           localText(q->pause->since) + "\">" + localText(q->pause->since) +
           ": the platform answered 45009; no template message is sent on any instance until " +
           localText(q->pause->until) + " or the platform shows quota again</dd>";
  } else {
    out += "<dt>Sending</dt><dd>not paused</dd>";
  }
  return out + "</dl></section>";
}

// The mirror of the followers: how many follow and left, the tags tracked, the last sync.
std::string followersPanel(const FollowersPanel& f) {
  std::string out = "<section class=\"panel\" id=\"followers\"><h2>Followers</h2>";
  // As in quotaPanel, the error stands in place of the figures, which would otherwise show as
  // zeros and pass for real counts.
  if (!f.error.empty()) {
    return out + "<p class=\"note error\">" + web::EscapeHTML(f.error) + "</p></section>";
  }
  out += "<dl class=\"facts\"><dt>Following</dt><dd data-followers=\"" + num(f.followed) + "\">" +
         num(f.followed) + "</dd><dt>Left</dt><dd data-left=\"" + num(f.left) + "\">" +
         num(f.left) + "</dd><dt>Tags tracked</dt><dd data-tags>";
  if (f.tags.empty()) out += "<span class=\"muted\">none</span>";
  for (size_t i = 0; i < f.tags.size(); ++i) {
    // The std::string in the middle is needed: without it two character pointers would be added,
    // which does not compile. Tags 100 and 101 read "tag 100: 7 following, tag 101: 0 following".
    out += (i ? ", " : "") + std::string("tag ") + num(f.tags[i].first) + ": " +
           num(f.tags[i].second) + " following";
  }
  out += "</dd><dt>Last sync</dt>";
  if (!f.sync.any) {
    out += "<dd class=\"muted\" data-sync>none yet</dd>";
  } else {
    // An empty finishedAt means the sync has not ended. The last complete sync is a separate line,
    // because the latest one may be unfinished while an earlier one went through.
    out += "<dd data-sync>began " + web::EscapeHTML(f.sync.startedAt) +
           (f.sync.finishedAt.empty() ? std::string(", still going")
                                      : ", ended " + web::EscapeHTML(f.sync.finishedAt)) +
           ": " + web::EscapeHTML(f.sync.outcome) + "</dd>";
    out +=
        "<dt>Last complete sync</dt><dd data-complete>" +
        (f.sync.completeAt.empty() ? std::string("none yet") : web::EscapeHTML(f.sync.completeAt)) +
        "</dd>";
  }
  return out + "</dl></section>";
}

// The title is escaped here, but body is taken as finished HTML, so its builder must have escaped
// the values in it. active is compared with the key of each link to highlight one; ErrorPage
// passes an empty key, which matches none. The script is loaded with defer, so it runs once the
// document has been parsed.
std::string page(std::string_view title, std::string_view active, const std::string& body) {
  auto link = [&](std::string_view href, std::string_view name, std::string_view key) {
    return "<a href=\"" + std::string(href) + "\"" + (key == active ? " class=\"on\"" : "") + ">" +
           std::string(name) + "</a>";
  };
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         web::EscapeHTML(title) +
         " - notice console</title><link rel=\"icon\" href=\"/console/icon.svg\">"
         "<link rel=\"stylesheet\" href=\"/console/console.css\">"
         "<script src=\"/console/console.js\" defer></script></head><body><header>"
         "<strong>notice console</strong><nav>" +
         link("/console/", "Overview", "overview") +
         link("/console/notices", "Notices", "notices") +
         link("/console/types", "Notice types", "types") + "</nav></header><main>" + body +
         "</main></body></html>\n";
}

}  // namespace

// Built once, on first use, and returned by reference, so the iterators that countBadges takes
// from separate calls belong to the same vector. The console copies this list before adding the
// states that depend on its configuration, so those do not appear here.
const std::vector<std::string>& States() {
  static const std::vector<std::string> states = {
      "pending",       "sent",   "delivered", "failed",     "blocked",
      "system_failed", "capped", "duplicate", "suppressed", "cancelled"};
  return states;
}

std::string OverviewPage(const Overview& o) {
  std::string body = "<h1>Overview</h1>";
  body += "<section class=\"panel\"><h2>Ledger rows per day, last " + num(o.days.size()) +
          " days</h2><p class=\"muted\">Each recipient's row counts once, in its state now, on "
          "the local day its run recorded it.</p>" +
          chart(o) + "</section>";
  body +=
      "<section class=\"panel\"><h2>Push jobs' last runs</h2><p class=\"muted\">This "
      "instance's runs since it started, newest first.</p>" +
      runsTable(o.runs) + "</section>";
  body += "<section class=\"panel\"><h2>Notices with pending recipients</h2>" +
          noticeTable(o.pending, "No notice has pending recipients.") + "</section>";
  // The panel depends on whether a backlog was passed, not on its size: an empty one still gets
  // its section, with a sentence saying that nothing waits.
  if (o.webhooks) {
    const webhooks::Backlog& b = *o.webhooks;
    body += "<section class=\"panel\"><h2>Webhook events waiting</h2><p data-webhook-waiting=\"" +
            num(b.waiting) + "\">";
    // b.oldest is used only when something waits. One event reads "1 event waits", two read "2
    // events wait".
    body += b.waiting == 0 ? std::string("No event waits for the receiver.")
                           : num(b.waiting) + (b.waiting == 1 ? " event waits" : " events wait") +
                                 " for the receiver; the oldest is of " + localText(b.oldest) + ".";
    body += "</p></section>";
  }
  if (o.watchesQuota) body += quotaPanel(o);
  if (o.followers) body += followersPanel(*o.followers);
  return page("Overview", "overview", body);
}

std::string NoticesPage(const NoticeList& l) {
  std::string body =
      "<h1>Notices</h1><form class=\"filters\" method=\"get\" "
      "action=\"/console/notices\"><label>Notice type<select name=\"type\">"
      "<option value=\"\">every type</option>";
  for (const model::MessageType& t : l.types) {
    // l.type is optional, and an empty one equals no id, so without a filter no option here is
    // selected and the browser shows the first, "every type".
    body += "<option value=\"" + num(t.ID) + "\"" + (l.type == t.ID ? " selected" : "") + ">" +
            web::EscapeHTML(t.TypeName) + " (" + num(t.ID) + ")</option>";
  }
  body +=
      "</select></label><label>With a recipient in state<select name=\"state\">"
      "<option value=\"\">any state</option>";
  for (const std::string& s : l.states) {
    // The names go in unescaped because l.states comes from the console's fixed lists and not from
    // the request.
    body +=
        "<option value=\"" + s + "\"" + (l.state == s ? " selected" : "") + ">" + s + "</option>";
  }
  body += "</select></label><button type=\"submit\">Filter</button></form>";
  // "that match" is added when either filter is on: the limit then applies to the matching
  // notices, not to the latest ones of all.
  body += "<p class=\"muted\">The latest " + num(l.limit) + " notices" +
          (l.type || !l.state.empty() ? " that match" : "") + ", newest first.</p>";
  body += noticeTable(l.notices, "No notice matches.");
  return page("Notices", "notices", body);
}

std::string NoticePage(const NoticeView& v) {
  const NoticeDetail& d = v.notice;
  const NoticeSummary& n = d.summary;
  std::string body;
  // Set from the "cancelled" parameter that the redirect after a cancel adds, so the note also
  // stays when that address is reloaded. A count of 0 is still a value and shows the note.
  if (v.cancelled) {
    body += "<div class=\"note\" id=\"cancelled\">Notice " + num(n.ID) +
            " is cancelled: " + num(*v.cancelled) +
            " recipients of its current cycle will not get it.</div>";
  }
  body += "<h1>Notice " + num(n.ID) + "</h1><section class=\"panel\"><dl class=\"facts\">";
  int64_t recipients = 0;
  // With exceptions off, text that is not JSON gives a discarded value, which is no array, so the
  // count stays 0 instead of the page failing.
  nlohmann::json target = nlohmann::json::parse(d.Target, nullptr, false);
  if (target.is_array()) {
    // Only string entries count as recipients: ["a", 5, "b"] gives 2.
    for (const auto& e : target) recipients += e.is_string() ? 1 : 0;
  }
  body += "<dt>Type</dt><dd>" + typeText(n) + "</dd>";
  body += "<dt>Remind type</dt><dd>" + remindName(d.RemindTypeID) + "</dd>";
  body += "<dt>Status</dt><dd>" + statusText(n.Status) + neverSentBadge(n) + "</dd>";
  if (!n.NeverSent.empty()) {
    body += "<dt>Never sent</dt><dd class=\"never-sent\">";
    for (const std::string& r : n.NeverSent) body += web::EscapeHTML(r) + "<br>";
    body += "</dd>";
  }
  body += "<dt>Posted</dt><dd>" + localText(n.CreatedAt) + "</dd>";
  if (!n.APIKey.empty()) body += "<dt>API key</dt><dd>" + web::EscapeHTML(n.APIKey) + "</dd>";
  body += "<dt>Last accepted send</dt><dd>" + localText(d.UpdateAt) + "</dd>";
  // A target that names an audience replaces the count above. Until its list has been taken
  // recipients is empty, so the page shows 0 and says why.
  if (std::optional<notices::AudienceTarget> a = notices::AudienceOf(d.Target)) {
    body += "<dt>Audience</dt><dd id=\"audience\">" + notices::Describe(a->audience) +
            (a->recipients ? std::string() : ", its list not taken yet") + "</dd>";
    recipients = a->recipients.value_or(0);
  }
  body += "<dt>Recipients</dt><dd>" + num(recipients) + "</dd>";
  body += "<dt>Ledger rows</dt><dd>" + countBadges(n.counts) + "</dd></dl>";
  // Pretty when it is JSON, as stored when not.
  nlohmann::json payload = nlohmann::json::parse(d.MsgContent, nullptr, false);
  const std::string shown =
      payload.is_discarded()
          ? d.MsgContent
          : payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  body += "<h2>Template payload</h2><pre class=\"payload\">" + web::EscapeHTML(shown) + "</pre>";
  // A notice already marked cancelled keeps the button while rows of it are pending, so that the
  // cancel can be sent again. Once its status is 0 and nothing is pending, the form goes away.
  if (n.Status != 0 || countOf(n.counts, "pending") > 0) {
    body +=
        "<form class=\"cancel\" method=\"post\" action=\"/console/notice/cancel\" "
        "data-confirm=\"Cancel notice " +
        num(n.ID) +
        "? Its recipients not sent yet will not get it, and no push job sends it again.\">"
        "<input type=\"hidden\" name=\"id\" value=\"" +
        num(n.ID) +
        "\"><button type=\"submit\" class=\"danger\" id=\"cancel\">Cancel this notice"
        "</button></form>";
  }
  body += "</section>";

  body += "<section class=\"panel\"><h2>Recipients</h2>";
  // No cycle means no rows to page through, so the page ends here and must close the section
  // itself.
  if (d.cycles.empty()) {
    body += "<p class=\"muted\">No run has recorded this notice yet.</p></section>";
    return page("Notice " + num(n.ID), "notices", body);
  }
  const std::string self = "/console/notice?id=" + num(n.ID);
  if (d.cycles.size() > 1) {
    body += "<p class=\"cycles\">Cycle: ";
    for (size_t i = 0; i < d.cycles.size(); ++i) {
      const std::string text = cycleText(d.cycles[i]);
      // The index in the link is the position in d.cycles, which the handler uses to pick the
      // cycle again. The ampersand is written as &amp; because the address stands inside an HTML
      // attribute. The link names no page, so changing the cycle starts at its first rows.
      body += i == v.cycle ? "<strong>" + text + "</strong>"
                           : "<a href=\"" + self + "&amp;cycle=" + num(i) + "\">" + text + "</a>";
    }
    body += "</p>";
  } else {
    body += "<p class=\"muted\">Cycle: " + cycleText(d.cycles.front()) + "</p>";
  }
  body +=
      "<table class=\"recipients\"><thead><tr><th class=\"num\">#</th><th>OpenID</th>"
      "<th>State</th><th class=\"num\">errcode</th><th>errmsg</th><th class=\"num\">msgid</th>"
      "<th>Sent</th><th>Finished</th></tr></thead><tbody>";
  for (const Recipient& r : v.rows) {
    const model::Delivery& row = r.row;
    // Position counts from 0, so the first recipient is shown as 1.
    body += "<tr data-openid=\"" + web::EscapeHTML(row.OpenID) + "\" data-state=\"" +
            web::EscapeHTML(row.State) + "\"><td class=\"num\">" + num(r.Position + 1) +
            "</td><td class=\"mono\">" + web::EscapeHTML(row.OpenID) + "</td><td>" +
            stateBadge(row.State) + "</td><td class=\"num\">" +
            (row.Errcode ? num(*row.Errcode) : "-") + "</td><td>" + web::EscapeHTML(row.Errmsg) +
            "</td><td class=\"num mono\">" + (row.MsgID ? num(*row.MsgID) : "-") + "</td><td>" +
            localText(row.SentAt) + "</td><td>" + localText(row.FinishedAt) + "</td></tr>";
  }
  body += "</tbody></table>";
  // Left out when everything fits on one page. On page 2, counted from 0, with 200 rows a page and
  // 37 rows present, it reads "rows 401 to 437". The links carry the cycle, or they would lead
  // back to the first one.
  if (v.page > 0 || v.more) {
    const std::string base = self + "&amp;cycle=" + num(v.cycle) + "&amp;page=";
    body += "<p class=\"pages\">";
    if (v.page > 0) body += "<a href=\"" + base + num(v.page - 1) + "\">previous</a>";
    body += "<span>rows " + num(v.page * v.pageSize + 1) + " to " +
            num(v.page * v.pageSize + static_cast<int64_t>(v.rows.size())) + "</span>";
    if (v.more) body += "<a href=\"" + base + num(v.page + 1) + "\">next</a>";
    body += "</p>";
  }
  body += "</section>";
  return page("Notice " + num(n.ID), "notices", body);
}

std::string TypesPage(const std::vector<model::MessageType>& types) {
  std::string body = "<h1>Notice types</h1>";
  // Returns before the table, so an empty list shows a sentence instead of a bare head.
  if (types.empty()) {
    body += "<p class=\"muted\">No notice type is registered.</p>";
    return page("Notice types", "types", body);
  }
  body +=
      "<table class=\"types\"><thead><tr><th class=\"num\">Type</th><th>Name</th><th>System</th>"
      "<th>Remind type</th><th>push_date</th><th>push_time</th><th class=\"num\">interval_time"
      "</th><th class=\"num\">push_limit</th><th>Template</th><th></th></tr></thead><tbody>";
  for (const model::MessageType& t : types) {
    body += "<tr data-type-id=\"" + num(t.ID) + "\"><td class=\"num\">" + num(t.ID) + "</td><td>" +
            web::EscapeHTML(t.TypeName) + "</td><td>" + web::EscapeHTML(t.SysName) + "</td><td>" +
            num(t.RemindTypeID) + " " + web::EscapeHTML(t.RemindType) + "</td><td>" +
            web::EscapeHTML(t.PushDate) + "</td><td>" + web::EscapeHTML(t.PushTime) +
            "</td><td class=\"num\">" + num(t.IntervalTime) + "</td><td class=\"num\">" +
            num(t.PushLimit) + "</td><td class=\"mono\">" + web::EscapeHTML(t.TemplateID) +
            "</td><td><a href=\"/console/notices?type=" + num(t.ID) + "\">notices</a></td></tr>";
  }
  body += "</tbody></table>";
  return page("Notice types", "types", body);
}

// Both texts are escaped here, so callers pass them plain, a database's error message included.
// page() escapes the title by itself for the title element, so it must be given the plain text
// too. The HTTP status is the caller's to set.
std::string ErrorPage(std::string_view title, std::string_view message) {
  return page(title, "",
              "<h1>" + web::EscapeHTML(title) + "</h1><div class=\"note error\">" +
                  web::EscapeHTML(message) + "</div>");
}

}  // namespace notice::console
