/*
 * Brings the mirror in line with the platform by stamping and sweeping: each follower listed is
 * written with the time the sync began, and whoever lacks that stamp once the lists are read whole
 * is no longer there. Run takes the lease, records the start in follower_sync, then drives the
 * follower list and each tag's list through one paging loop. Errors travel in Listed, so that a
 * failure can tell how far the list got. The sweep for those who left comes last, since it is
 * right only after a whole listing.
 */
#include "notice/followers/sync.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/metrics/metrics.h"
#include "base/output.h"
#include "base/time.h"
#include "mysql/mysql.h"
#include "notice/followers/mirror.h"
#include "notice/push/lease.h"
#include "wx/account.h"

namespace notice::followers {
namespace {

// The pages a list may have at most: a platform that keeps answering with a next page ends the
// sync rather than holding it for ever (a billion followers).
constexpr int64_t kMostPages = 100000;

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// What a list's pages gave: the followers listed and the pages read, or why it stopped.
struct Listed {
  // Counts entries as they are listed, so an OpenID that comes on two pages counts twice.
  int64_t followers = 0;
  // Pages both read and written; one whose write failed is not among them.
  int64_t pages = 0;
  // Ok means that the list was read to its last page. With an error the two counts still hold what
  // was done before it.
  base::Status err;
};

}  // namespace

SyncMetrics RegisterSyncMetrics(base::metrics::Registry& metrics) {
  // Both gauges share one name and differ only in their state label.
  auto followers = [&](const char* state) {
    return &metrics.AddGauge("notice_followers",
                             "The account's followers as the mirror holds them, by state "
                             "(followed, left), after the last sync.",
                             {{"state", state}});
  };
  SyncMetrics m;
  m.followed = followers("followed");
  m.left = followers("left");
  m.lastComplete = &metrics.AddGauge(
      "notice_follower_sync_last_complete_timestamp_seconds",
      "Unix time of the end of this instance's last complete sync of the followers; 0: none.");
  m.failures = &metrics.AddCounter("notice_follower_sync_failures_total",
                                   "Syncs of the followers that failed midway.");
  return m;
}

base::StatusOr<LastSync> ReadLastSync(mysql::DB& db) {
  mysql::Rows rows;
  auto o = db.Query(rows,
                    "SELECT DATE_FORMAT(started_at, '%Y-%m-%d %H:%i:%s'), DATE_FORMAT(finished_at, "
                    "'%Y-%m-%d %H:%i:%s'), DATE_FORMAT(complete_at, '%Y-%m-%d %H:%i:%s'), outcome "
                    "FROM follower_sync WHERE name = 'followers'");
  if (!o.Err.ok()) return o.Err;
  LastSync out;
  // No row: no sync has recorded a start yet, and any stays false.
  if (rows.Data.empty()) return out;
  const auto& r = rows.Data[0];
  out.any = true;
  // A NULL column reads as empty: finished_at while a sync is under way, complete_at until one has
  // completed.
  out.startedAt = r[0].value_or("");
  out.finishedAt = r[1].value_or("");
  out.completeAt = r[2].value_or("");
  out.outcome = r[3].value_or("");
  return out;
}

Sync::Sync(mysql::DB& db, Mirror& mirror, wx::FollowerSource& source, std::vector<int64_t> tags,
           SyncMetrics metrics)
    : db_(db), mirror_(mirror), source_(source), tags_(std::move(tags)), metrics_(metrics) {}

void Sync::Count() {
  if (!metrics_.followed && !metrics_.left) return;
  base::StatusOr<Counts> c = mirror_.Count();
  if (!c.ok()) return;  // kept as they were; the database layer's trace shows why
  if (metrics_.followed) metrics_.followed->Set(static_cast<double>(c->followed));
  if (metrics_.left) metrics_.left->Set(static_cast<double>(c->left));
}

base::Status Sync::Run(std::stop_token stop) {
  auto taken = push::Lease::Take(db_, std::string(kLease));
  if (!taken.ok()) {
    base::WriteStderrStamped("followers: sync not run: its lease cannot be taken: " +
                             taken.status().message());
    if (metrics_.failures) metrics_.failures->Inc();
    return taken.status();
  }
  // Ok without a lease is no failure: the counter and follower_sync are left alone, as the row
  // belongs to the instance that is syncing.
  if (!taken->lease) {
    base::WriteStderrStamped(
        "followers: sync skipped: another instance is syncing (lease held by " + taken->holder +
        ")");
    return {};
  }
  // Held until Run returns, so the lease object outlives the lambdas that ask it and covers the
  // closing record too.
  const std::unique_ptr<push::Lease> lease = std::move(taken->lease);
  // The steady clock gives the duration, which a change of the system's time must not distort; the
  // stamp below needs the calendar time.
  const auto began = std::chrono::steady_clock::now();
  // Whole seconds, as a follower's seen time is compared with it on every server.
  const base::Time sync(std::chrono::floor<std::chrono::seconds>(base::Time::Now().Point()));
  // On an existing row complete_at is not among the columns updated, so the time of the last
  // complete sync survives a new start and a later failure.
  mysql::RepeatOnLostRace([&] {
    return db_.Exec(
        "INSERT INTO follower_sync (name, started_at, finished_at, complete_at, outcome) VALUES "
        "('followers', ?, NULL, NULL, 'syncing') ON DUPLICATE KEY UPDATE started_at = "
        "VALUES(started_at), finished_at = NULL, outcome = VALUES(outcome)",
        {sync});
  }).Err.IgnoreError();  // the sync goes on without its record; the database layer says why
  base::WriteStderrStamped("followers: sync began");

  // Why the sync must stop before its next page; empty: it goes on.
  auto halted = [&]() -> std::string {
    // Asked before each page, so a request or write under way is finished first. The first reason
    // that holds is the one reported.
    if (stop.stop_requested()) return "the service is stopping";
    if (lease->Lost()) return "its lease was taken by another instance";
    if (std::string why = lease->Unrenewable(); !why.empty()) {
      return "its lease cannot be renewed: " + why;
    }
    return {};
  };
  // Reads a list's pages with page, writing each with write.
  auto list = [&](const std::function<base::StatusOr<wx::FollowerPage>(const std::string&)>& page,
                  const std::function<base::Status(const std::vector<std::string>&)>& write) {
    Listed out;
    // Empty asks for the first page. If the answers name A, then B, then B again, the pages are
    // asked for with empty, A and B, and the third is the last.
    std::string next;
    for (;;) {
      if (std::string why = halted(); !why.empty()) {
        out.err = base::UnavailableError(why);
        return out;
      }
      // Also ends a cycle of several cursors, which the last-page test cannot see, as it compares
      // only with the cursor just used.
      if (out.pages >= kMostPages) {
        out.err = base::UnavailableError("the platform listed more than " +
                                         std::to_string(kMostPages) + " pages");
        return out;
      }
      base::StatusOr<wx::FollowerPage> p = page(next);
      if (!p.ok()) {
        out.err = p.status();
        return out;
      }
      // Each page is written before the next is asked for, so memory holds one page however long
      // the list is.
      if (base::Status err = write(p->OpenIDs); !err.ok()) {
        out.err = base::UnavailableError("the mirror cannot be written: " + err.message());
        return out;
      }
      ++out.pages;
      out.followers += static_cast<int64_t>(p->OpenIDs.size());
      // The last page: no next one, or one that starts where this one did.
      if (p->OpenIDs.empty() || p->NextOpenID.empty() || p->NextOpenID == next) return out;
      next = std::move(p->NextOpenID);
    }
  };

  // Only updates the row written at the start. The values must match the placeholders of the
  // statement chosen: three when complete, two otherwise.
  auto finish = [&](const std::string& outcome, bool complete) {
    const base::Time now = base::Time::Now();
    mysql::RepeatOnLostRace([&] {
      return db_.Exec(
          complete ? "UPDATE follower_sync SET finished_at = ?, complete_at = ?, outcome = ? "
                     "WHERE name = 'followers'"
                   : "UPDATE follower_sync SET finished_at = ?, complete_at = complete_at, "
                     "outcome = ? WHERE name = 'followers'",
          complete ? std::vector<mysql::Value>{now, now, outcome}
                   : std::vector<mysql::Value>{now, outcome});
    }).Err.IgnoreError();
    // After a failure too, since the pages already written may have changed the counts.
    Count();
  };
  // With three pages and 25000 followers read of tag 7, the outcome begins "failed after 3 pages
  // of tag 7 (25000 followers listed): ".
  auto failed = [&](const std::string& where, const Listed& l) {
    const std::string outcome = "failed after " + plural(l.pages, "page", "pages") + " of " +
                                where + " (" + plural(l.followers, "follower", "followers") +
                                " listed): " + l.err.message() +
                                "; no follower was marked left, and the next sync starts afresh";
    base::WriteStderrStamped("followers: sync " + outcome);
    if (metrics_.failures) metrics_.failures->Inc();
    finish(outcome, false);
    // The caller gets an Unavailable error whatever the cause's own code was; the cause remains in
    // the text.
    return base::UnavailableError("followers: sync " + outcome);
  };

  Listed all = list([&](const std::string& next) { return source_.Followers(next); },
                    [&](const std::vector<std::string>& o) { return mirror_.Seen(o, sync); });
  // Going on with a partial list would make every follower on the unread pages look as if they had
  // left.
  if (!all.err.ok()) return failed("the follower list", all);
  base::WriteStderrStamped("followers: sync: " + plural(all.followers, "follower", "followers") +
                           " listed in " + plural(all.pages, "page", "pages"));
  std::string tagsDone;
  for (int64_t tag : tags_) {
    Listed t =
        list([&](const std::string& next) { return source_.TagFollowers(tag, next); },
             [&](const std::vector<std::string>& o) { return mirror_.SeenUnderTag(tag, o, sync); });
    if (!t.err.ok()) return failed("tag " + std::to_string(tag), t);
    // Done per tag, right after its own listing, so tags finished before a later failure stay up
    // to date. A tag listed as empty passes here too and is dropped from all who had it.
    if (base::Status err = mirror_.DropUnseenUnderTag(tag, sync); !err.ok()) {
      t.err = base::UnavailableError("the mirror cannot be written: " + err.message());
      return failed("tag " + std::to_string(tag), t);
    }
    tagsDone +=
        ", tag " + std::to_string(tag) + ": " + plural(t.followers, "follower", "followers");
  }
  base::StatusOr<int64_t> left = mirror_.LeftUnseen(sync);
  if (!left.ok()) {
    // The error is put into the follower list's result so that the failure line carries its
    // counts.
    all.err = base::UnavailableError("the mirror cannot be written: " + left.status().message());
    return failed("the follower list", all);
  }
  // Only for the text: when this count fails, the outcome leaves the totals out and the sync is
  // still complete.
  base::StatusOr<Counts> counts = mirror_.Count();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " (%.1f s)", took.count());
  const std::string outcome =
      "complete: " + plural(all.followers, "follower", "followers") + " listed, " +
      plural(*left, "follower", "followers") + " newly left" +
      (counts.ok() ? "; the mirror holds " + std::to_string(counts->followed) + " followed, " +
                         std::to_string(counts->left) + " left"
                   : std::string()) +
      tagsDone + seconds;
  base::WriteStderrStamped("followers: sync " + outcome);
  finish(outcome, true);
  if (metrics_.lastComplete) {
    metrics_.lastComplete->Set(static_cast<double>(base::UnixNow()));
  }
  return {};
}

}  // namespace notice::followers
