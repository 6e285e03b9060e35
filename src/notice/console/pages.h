// The console's pages as HTML, from what the store and the push jobs' history hold: pure
// functions of their data. Every stored value is escaped (web::EscapeHTML).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notice/console/store.h"
#include "notice/followers/sync.h"
#include "notice/model/model.h"
#include "notice/push/history.h"
#include "notice/push/quota.h"
#include "notice/webhooks/outbox.h"

namespace notice::console {

// The ledger's states in the order the pages show them.
const std::vector<std::string>& States();

// The mirror of the followers ([followers]) as the overview shows it.
struct FollowersPanel {
  int64_t followed = 0, left = 0;
  std::vector<std::pair<int64_t, int64_t>> tags;  // each tracked tag and its followers
  followers::LastSync sync;
  std::string error;  // why the mirror cannot be read; empty: it was
};

struct Overview {
  std::vector<std::string> days;         // YYYY-MM-DD, oldest first
  std::vector<StateCounts> byDay;        // the ledger rows recorded on each day
  std::vector<std::string> chartStates;  // the states that get a bar on every day
  std::vector<push::RunRecord> runs;     // newest first
  std::vector<NoticeSummary> pending;    // the notices with pending recipients
  // With webhooks: the events waiting for the receiver; none: webhooks are off.
  std::optional<webhooks::Backlog> webhooks{};
  // With the quota watch: the day's quota, or why it cannot be read.
  std::optional<push::QuotaWatch::State> quota{};
  std::string quotaError{};
  bool watchesQuota = false;
  std::optional<FollowersPanel> followers{};  // none: [followers] is off
};
std::string OverviewPage(const Overview& o);

struct NoticeList {
  std::vector<NoticeSummary> notices;
  std::vector<model::MessageType> types;  // for the filter
  std::optional<int64_t> type;            // the filter's, none: every type
  std::string state;                      // the filter's, empty: any
  int64_t limit = 0;
  std::vector<std::string> states = States();  // the states the filter offers
};
std::string NoticesPage(const NoticeList& l);

struct NoticeView {
  NoticeDetail notice;
  size_t cycle = 0;  // the shown cycle's place in notice.cycles
  int64_t page = 0;  // from 0
  int64_t pageSize = 0;
  std::vector<Recipient> rows;
  bool more = false;                 // a next page
  std::optional<int64_t> cancelled;  // just cancelled: the recipients spared
};
std::string NoticePage(const NoticeView& v);

std::string TypesPage(const std::vector<model::MessageType>& types);

// A page that says what went wrong (status 400, 404, 500).
std::string ErrorPage(std::string_view title, std::string_view message);

}  // namespace notice::console
