/*
 * Copies the followers that match an audience into numbered rows of message_audience and reads
 * them back in pages. Take works inside the database, range by range, and its only bookmark is the
 * row with the highest position, so nothing held in memory is needed to go on after a partial run.
 * Writing the size into the message's target comes last, after the ranges. Members reads whatever
 * rows are there and does not check that target.
 */
#include "notice/followers/audience.h"

#include "mysql/mysql.h"

namespace notice::followers {

base::StatusOr<int64_t> AudienceLists::Take(int64_t messageID, const notices::Audience& a) {
  // Where an earlier run stopped: the size taken so far, and the last OpenID.
  int64_t taken = 0;
  std::string last;
  {
    mysql::Rows rows;
    auto o = db_.Query(rows,
                       "SELECT `position`, openid FROM message_audience WHERE message_id = ? "
                       "ORDER BY `position` DESC LIMIT 1",
                       {messageID});
    if (!o.Err.ok()) return o.Err;
    if (!rows.Data.empty() && rows.Data[0][0] && rows.Data[0][1]) {
      // Positions count from 0, so a highest position of 9999 means 10000 rows taken, and 10000 is
      // the next number to give.
      taken = std::stoll(*rows.Data[0][0]) + 1;
      last = *rows.Data[0][1];
    }
  }
  // Each range: the next followers after the last one taken, numbered on from taken. A range
  // written twice (a lost race repeated after its commit) finds its positions there.
  const std::string_view allSQL =
      "INSERT IGNORE INTO message_audience (message_id, `position`, openid) "
      "SELECT ?, ? + ROW_NUMBER() OVER (ORDER BY openid) - 1, openid FROM "
      "(SELECT openid FROM follower WHERE followed = 1 AND openid > ? ORDER BY openid LIMIT ?) r";
  // The join leaves out OpenIDs that still have a row under the tag but no longer follow.
  const std::string_view tagSQL =
      "INSERT IGNORE INTO message_audience (message_id, `position`, openid) "
      "SELECT ?, ? + ROW_NUMBER() OVER (ORDER BY openid) - 1, openid FROM "
      "(SELECT t.openid FROM follower_tag t JOIN follower f ON f.openid = t.openid AND "
      "f.followed = 1 WHERE t.tag_id = ? AND t.openid > ? ORDER BY t.openid LIMIT ?) r";
  for (;;) {
    auto o = mysql::RepeatOnLostRace([&] {
      return a.All() ? db_.Exec(allSQL, {messageID, taken, last, kRowsPerStatement})
                     : db_.Exec(tagSQL, {messageID, taken, a.tag, last, kRowsPerStatement});
    });
    if (!o.Err.ok()) return o.Err;
    if (o.RowsAffected == 0) break;
    mysql::Rows rows;
    // The server chose the OpenIDs of the range, so the new bookmark has to be read back; the
    // affected count alone would not give last.
    auto q = db_.Query(rows,
                       "SELECT `position`, openid FROM message_audience WHERE message_id = ? "
                       "ORDER BY `position` DESC LIMIT 1",
                       {messageID});
    if (!q.Err.ok()) return q.Err;
    if (rows.Data.empty() || !rows.Data[0][0] || !rows.Data[0][1]) break;
    taken = std::stoll(*rows.Data[0][0]) + 1;
    last = *rows.Data[0][1];
    // A short range is the end: 25000 followers go in as 10000, 10000 and 5000. With exactly
    // 20000, a third statement inserts nothing and the check above ends the loop.
    if (o.RowsAffected < kRowsPerStatement) break;
  }
  // Whole: the target says so, and no later run takes more.
  auto o = mysql::RepeatOnLostRace([&] {
    // The old target in the WHERE clause makes this a compare-and-set: a target that has changed
    // meanwhile is not overwritten, and matching no row is not an error.
    return db_.Exec("UPDATE message SET target = ? WHERE id = ? AND target = ?",
                    {notices::TargetOf(a, taken), messageID, notices::TargetOf(a)});
  });
  if (!o.Err.ok()) return o.Err;
  return taken;
}

// The caller passes the last position it received as the next after: with a limit of 2, after -1
// gives positions 0 and 1, and after 1 gives 2 and 3.
base::StatusOr<std::vector<Member>> AudienceLists::Members(int64_t messageID, int64_t after,
                                                           int64_t limit) {
  mysql::Rows rows;
  auto o = db_.Query(rows,
                     "SELECT `position`, openid FROM message_audience WHERE message_id = ? AND "
                     "`position` > ? ORDER BY `position` LIMIT ?",
                     {messageID, after, limit});
  if (!o.Err.ok()) return o.Err;
  std::vector<Member> out;
  out.reserve(rows.Data.size());
  for (auto& r : rows.Data) {
    // Rows without both values are skipped, so a page can hold fewer than limit members.
    if (r.size() < 2 || !r[0] || !r[1]) continue;
    out.push_back({std::stoll(*r[0]), std::move(*r[1])});
  }
  return out;
}

}  // namespace notice::followers
