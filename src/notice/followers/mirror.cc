/*
 * Maintains the follower and follower_tag tables from single changes and from whole syncs, and
 * answers counts over them. A sync passes one and the same time to Seen and SeenUnderTag for what
 * it lists, then to LeftUnseen and DropUnseenUnderTag, which act on rows whose seen_at is older.
 * The second pair must therefore run after the complete listing, or followers not yet listed are
 * treated as gone. Writes to follower move since only when followed changes, so repeating one
 * keeps the time of the first change.
 */
#include "notice/followers/mirror.h"

#include "mysql/multirow.h"
#include "mysql/mysql.h"

namespace notice::followers {
namespace {

// A missing row, a missing column and NULL each read as 0, so the counting methods need no checks
// of their own.
int64_t numberOf(const mysql::Rows& rows, size_t row = 0, size_t column = 0) {
  if (rows.Data.size() <= row || rows.Data[row].size() <= column || !rows.Data[row][column]) {
    return 0;
  }
  return std::stoll(*rows.Data[row][column]);
}

}  // namespace

// seen_at takes the current time, not at. If a sync began at 10:00 and a follow of 9:59 is handled
// at 10:01, the row carries 10:01 and LeftUnseen for that sync passes over it; storing 9:59 would
// mark the new follower as left.
base::Status Mirror::Followed(std::string_view openid, const base::Time& at) {
  // A follower met before keeps the time it began to follow; one who left follows from at.
  // Assignments take effect left to right: since is read before followed changes.
  return mysql::RepeatOnLostRace([&] {
           return db_.Exec(
               "INSERT INTO follower (openid, followed, since, seen_at) VALUES (?, 1, ?, ?) "
               "ON DUPLICATE KEY UPDATE since = IF(followed = 1, since, VALUES(since)), "
               "followed = 1, seen_at = VALUES(seen_at)",
               {std::string(openid), at, base::Time::Now()});
         })
      .Err;
}

// An OpenID not met before is inserted as already gone, with no seen_at. For a known one seen_at
// is not in the update list, so it still tells when the OpenID was last seen following.
base::Status Mirror::Unfollowed(std::string_view openid, const base::Time& at) {
  return mysql::RepeatOnLostRace([&] {
           return db_.Exec(
               "INSERT INTO follower (openid, followed, since, seen_at) VALUES (?, 0, ?, NULL) "
               "ON DUPLICATE KEY UPDATE since = IF(followed = 0, since, VALUES(since)), "
               "followed = 0",
               {std::string(openid), at});
         })
      .Err;
}

base::Status Mirror::Left(const std::vector<std::string>& openids) {
  if (openids.empty()) return {};
  // Read once, so that the whole list gets the same time however many statements it takes.
  const base::Time now = base::Time::Now();
  std::vector<mysql::Value> args;
  args.reserve(openids.size() * 2);
  for (const std::string& o : openids) args.insert(args.end(), {o, now});
  // The last number is the count of arguments per row and must match both the question marks in
  // the row text and the values pushed above; the literal 0 and NULL take none.
  static const mysql::MultiRow upsert{
      "INSERT INTO follower (openid, followed, since, seen_at) VALUES ", "(?,0,?,NULL)",
      " ON DUPLICATE KEY UPDATE since = IF(followed = 0, since, VALUES(since)), followed = 0", 2};
  return upsert
      .Run(args, kRowsPerStatement,
           [&](std::string_view sql, const std::vector<mysql::Value>& part) {
             // The retry wraps a single part, so a lost race does not send the whole list again.
             // Repeating a part is harmless, because the upsert keeps since once followed is 0.
             return mysql::RepeatOnLostRace([&] { return db_.Exec(sql, part); });
           })
      .Err;
}

// An OpenID absent from the result either follows or has no row in the table; the two are not told
// apart. Duplicates in the input collapse in the set.
base::StatusOr<std::set<std::string>> Mirror::WhoLeft(const std::vector<std::string>& openids) {
  std::set<std::string> out;
  for (size_t at = 0; at < openids.size(); at += kRowsPerStatement) {
    // The last part takes what remains: if kRowsPerStatement were 1000, 2500 OpenIDs would go as
    // 1000, 1000 and 500. n is at least 1 here, so the IN list is not empty.
    const size_t n = std::min(kRowsPerStatement, openids.size() - at);
    std::string sql = "SELECT openid FROM follower WHERE followed = 0 AND openid IN (";
    std::vector<mysql::Value> args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ",?";
      args.emplace_back(openids[at + i]);
    }
    sql += ")";
    mysql::Rows rows;
    if (auto o = db_.Query(rows, sql, args); !o.Err.ok()) return o.Err;
    for (const auto& r : rows.Data) {
      if (!r.empty() && r[0]) out.insert(*r[0]);
    }
  }
  return out;
}

// sync is bound twice, as since and as seen_at. In a sync of 10:00, someone marked as left at 8:00
// follows again since 10:00, while someone following since 8:00 keeps 8:00 and only has seen_at
// renewed.
base::Status Mirror::Seen(const std::vector<std::string>& openids, const base::Time& sync) {
  if (openids.empty()) return {};
  std::vector<mysql::Value> args;
  args.reserve(openids.size() * 3);
  for (const std::string& o : openids) args.insert(args.end(), {o, sync, sync});
  static const mysql::MultiRow upsert{
      "INSERT INTO follower (openid, followed, since, seen_at) VALUES ", "(?,1,?,?)",
      " ON DUPLICATE KEY UPDATE since = IF(followed = 1, since, VALUES(since)), followed = 1, "
      "seen_at = VALUES(seen_at)",
      3};
  return upsert
      .Run(args, kRowsPerStatement,
           [&](std::string_view sql, const std::vector<mysql::Value>& part) {
             return mysql::RepeatOnLostRace([&] { return db_.Exec(sql, part); });
           })
      .Err;
}

// Each updated row stops matching followed = 1, so the next statement finds other rows and the
// loop comes to an end. Rows that Seen stamped with this same sync are kept because the comparison
// is strict.
base::StatusOr<int64_t> Mirror::LeftUnseen(const base::Time& sync) {
  int64_t changed = 0;
  for (;;) {
    auto o = mysql::RepeatOnLostRace([&] {
      // NULL needs its own test: in SQL, NULL < ? is not true, and such a row would stay a
      // follower for good.
      return db_.Exec(
          "UPDATE follower SET followed = 0, since = ? WHERE followed = 1 AND (seen_at IS NULL OR "
          "seen_at < ?) LIMIT ?",
          {sync, sync, static_cast<int64_t>(kRowsPerStatement)});
    });
    if (!o.Err.ok()) return o.Err;
    changed += o.RowsAffected;
    // Fewer rows than the limit means none are left; an exact multiple costs one more statement
    // that changes nothing.
    if (o.RowsAffected < static_cast<int64_t>(kRowsPerStatement)) return changed;
  }
}

// Writes follower_tag alone. An OpenID without a following row in follower is stored here but not
// counted by Size or Tags, which join the two tables.
base::Status Mirror::SeenUnderTag(int64_t tag, const std::vector<std::string>& openids,
                                  const base::Time& sync) {
  if (openids.empty()) return {};
  std::vector<mysql::Value> args;
  args.reserve(openids.size() * 3);
  for (const std::string& o : openids) args.insert(args.end(), {tag, o, sync});
  static const mysql::MultiRow upsert{"INSERT INTO follower_tag (tag_id, openid, seen_at) VALUES ",
                                      "(?,?,?)",
                                      " ON DUPLICATE KEY UPDATE seen_at = VALUES(seen_at)", 3};
  return upsert
      .Run(args, kRowsPerStatement,
           [&](std::string_view sql, const std::vector<mysql::Value>& part) {
             return mysql::RepeatOnLostRace([&] { return db_.Exec(sql, part); });
           })
      .Err;
}

// Rows of other tags are untouched, so each tag needs its own call. No NULL test is needed as in
// LeftUnseen, since this table declares seen_at NOT NULL.
base::Status Mirror::DropUnseenUnderTag(int64_t tag, const base::Time& sync) {
  for (;;) {
    auto o = mysql::RepeatOnLostRace([&] {
      return db_.Exec("DELETE FROM follower_tag WHERE tag_id = ? AND seen_at < ? LIMIT ?",
                      {tag, sync, static_cast<int64_t>(kRowsPerStatement)});
    });
    if (!o.Err.ok()) return o.Err;
    if (o.RowsAffected < static_cast<int64_t>(kRowsPerStatement)) return {};
  }
}

// Each comparison yields 1 or 0, so the sums count rows: three following and two gone give 3 and
// 2. SUM over an empty table is NULL, which COALESCE turns into 0. One statement gives both
// numbers from the same state of the table.
base::StatusOr<Counts> Mirror::Count() {
  mysql::Rows rows;
  auto o = db_.Query(rows,
                     "SELECT COALESCE(SUM(followed = 1), 0), COALESCE(SUM(followed = 0), 0) FROM "
                     "follower");
  if (!o.Err.ok()) return o.Err;
  return Counts{numberOf(rows, 0, 0), numberOf(rows, 0, 1)};
}

// Uses the same conditions as AudienceLists::Take, so the two must change together. The result is
// the audience as it stands now and can differ from a list taken earlier.
base::StatusOr<int64_t> Mirror::Size(const notices::Audience& a) {
  mysql::Rows rows;
  auto o = a.All() ? db_.Query(rows, "SELECT COUNT(*) FROM follower WHERE followed = 1")
                   : db_.Query(rows,
                               "SELECT COUNT(*) FROM follower_tag t JOIN follower f ON f.openid = "
                               "t.openid AND f.followed = 1 WHERE t.tag_id = ?",
                               {a.tag});
  if (!o.Err.ok()) return o.Err;
  return numberOf(rows);
}

// Pairs of tag id and follower count, in tag order. Because of the inner join, a tag whose
// followers have all left has no pair, rather than one with 0.
base::StatusOr<std::vector<std::pair<int64_t, int64_t>>> Mirror::Tags() {
  mysql::Rows rows;
  auto o = db_.Query(rows,
                     "SELECT t.tag_id, COUNT(*) FROM follower_tag t JOIN follower f ON f.openid = "
                     "t.openid AND f.followed = 1 GROUP BY t.tag_id ORDER BY t.tag_id");
  if (!o.Err.ok()) return o.Err;
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t i = 0; i < rows.Data.size(); ++i) {
    out.emplace_back(numberOf(rows, i, 0), numberOf(rows, i, 1));
  }
  return out;
}

}  // namespace notice::followers
