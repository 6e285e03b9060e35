/*
 * Tracks which run is sending a notice, in the table for all instances and in local_ for the runs
 * of this one. A run calls Hold, then Renew while it sends, then Release and Forget. A cancel
 * calls MarkCancelled in its transaction and, once that is committed and so visible to the run,
 * StopLocal and AwaitReleased. mu_ guards local_ alone and is not held during a statement.
 */
#include "notice/ledger/sending.h"

#include <thread>

#include "mysql/mysql.h"

namespace notice::ledger {

base::StatusOr<bool> Sending::Hold(int64_t messageID, const std::string& owner,
                                   std::shared_ptr<std::atomic<bool>> stopped) {
  {
    std::lock_guard lock(mu_);
    // Registered before the row is taken, so a cancel made here in between already finds the flag.
    // Only a weak pointer is kept: the run owns it.
    local_.emplace(messageID, stopped);
  }
  // One statement: the row of an active notice is taken (from a run that died, too), a
  // cancelled one is left as it is, and nothing is taken for a notice whose status is 0.
  auto o = mysql::RepeatOnLostRace([&] {
    return db_.Exec(
        "INSERT INTO notice_sending (message_id, owner, cancelled, seen_at) SELECT id, ?, 0, "
        "UTC_TIMESTAMP(6) FROM message WHERE id = ? AND status <> 0 ON DUPLICATE KEY UPDATE "
        "owner = IF(cancelled = 1, owner, VALUES(owner)), "
        "seen_at = IF(cancelled = 1, seen_at, VALUES(seen_at))",
        {owner, messageID});
  });
  if (!o.Err.ok()) {
    Forget(messageID, stopped);
    return o.Err;
  }
  // MySQL counts 1 for a new row, 2 for one taken over, and 0 for a cancelled row set to its own
  // values or when no message was selected. This needs a connection that counts changed rows, not
  // matched ones. On false the flag stays registered until Forget.
  return o.RowsAffected > 0;
}

base::StatusOr<bool> Sending::Renew(int64_t messageID, const std::string& owner) {
  auto o = mysql::RepeatOnLostRace([&] {
    return db_.Exec(
        "UPDATE notice_sending s JOIN message m ON m.id = s.message_id SET s.seen_at = "
        "UTC_TIMESTAMP(6) WHERE s.message_id = ? AND s.owner = ? AND s.cancelled = 0 AND "
        "m.status <> 0",
        {messageID, owner});
  });
  if (!o.Err.ok()) return o.Err;
  return o.RowsAffected > 0;
}

namespace {

// Lets go of the row through exec (a DB or a Tx): a row of a notice sent to its end goes; a
// cancelled one stays, marked, with no owner.
template <class E>
base::Status release(E& exec, int64_t messageID, const std::string& owner) {
  // Delete first, then update: a cancel that lands between the two is still caught, as the update
  // does not ask for cancelled. When neither matches, the row is not this owner's and the result
  // is still OK.
  auto gone =
      exec.Exec("DELETE FROM notice_sending WHERE message_id = ? AND owner = ? AND cancelled = 0",
                {messageID, owner});
  if (!gone.Err.ok() || gone.RowsAffected > 0) return gone.Err;
  return exec
      .Exec("UPDATE notice_sending SET owner = '' WHERE message_id = ? AND owner = ?",
            {messageID, owner})
      .Err;
}

}  // namespace

base::Status Sending::Release(mysql::Tx& tx, int64_t messageID, const std::string& owner) {
  // Not repeated here: a deadlock rolls back the caller's whole transaction, which only the caller
  // can run again.
  return release(tx, messageID, owner);
}

base::Status Sending::Release(int64_t messageID, const std::string& owner) {
  base::Status err;
  // Up to three tries, on a lost race only; the last error is returned.
  for (int i = 0; i < 3; ++i) {
    err = release(db_, messageID, owner);
    if (!mysql::IsLostRace(err)) break;
  }
  return err;
}

void Sending::Forget(int64_t messageID, const std::shared_ptr<std::atomic<bool>>& stopped) {
  std::lock_guard lock(mu_);
  auto [from, to] = local_.equal_range(messageID);
  for (auto it = from; it != to;) {
    auto held = it->second.lock();
    // Drops this run's flag and any whose run is gone; live flags of other runs stay.
    it = !held || held == stopped ? local_.erase(it) : std::next(it);
  }
}

base::Status Sending::MarkCancelled(mysql::Tx& tx, int64_t messageID) {
  // An existing row keeps its owner and seen_at, which AwaitReleased needs to see who is still
  // sending.
  return tx
      .Exec(
          "INSERT INTO notice_sending (message_id, owner, cancelled, seen_at) VALUES (?, '', 1, "
          "UTC_TIMESTAMP(6)) ON DUPLICATE KEY UPDATE cancelled = 1",
          {messageID})
      .Err;
}

void Sending::StopLocal(int64_t messageID) {
  std::lock_guard lock(mu_);
  auto [from, to] = local_.equal_range(messageID);
  for (auto it = from; it != to; ++it) {
    if (auto held = it->second.lock()) held->store(true);
  }
}

base::Status Sending::AwaitReleased(int64_t messageID) {
  // With a sendLimit of 10 s this is 0.25 + 10 + 5 = 15.25 s from now.
  const auto until = std::chrono::steady_clock::now() + kRenewEvery + sendLimit_ + kStale;
  for (;;) {
    mysql::Rows rows;
    auto o = db_.Query(rows,
                       "SELECT owner, TIMESTAMPDIFF(MICROSECOND, seen_at, UTC_TIMESTAMP(6)) FROM "
                       "notice_sending WHERE message_id = ?",
                       {messageID});
    if (!o.Err.ok()) return o.Err;
    if (rows.Data.empty() || !rows.Data[0][0] || rows.Data[0][0]->empty()) return {};
    // The age is taken by the database's clock, which also wrote seen_at, so the instances' clocks
    // need not agree. A NULL counts as just renewed.
    const int64_t age = rows.Data[0][1] ? std::stoll(*rows.Data[0][1]) : 0;
    if (age > std::chrono::duration_cast<std::chrono::microseconds>(kStale).count()) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return base::UnavailableError("a run of instance " + *rows.Data[0][0] +
                                    " is still sending the notice");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace notice::ledger
