/*
 * Stands in for what a push run talks to: a store that keeps notices and ledger rows in maps, a
 * template sender that answers from a script, and a trace that keeps lines. A test fills them
 * through the setters, the run calls the overridden methods, and the test reads copies back. In
 * the store, RecordPending puts rows in as pending, Commit gives them the state of their marks,
 * and PendingOf and PendingRows find what is still pending. Store, sender and trace each guard
 * their state with one mutex that is not recursive, so a method holding it must not call another
 * that locks.
 */
#include "support/push.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

namespace support {

using namespace std::chrono_literals;

// The zero time gets the smallest key, so rows without a cycle sort ahead of those with one.
int64_t MemoryStore::cycleKey(const base::Time& cycle) {
  return cycle.IsZero() ? std::numeric_limits<int64_t>::min()
                        : cycle.Point().time_since_epoch().count();
}

// The order notice, cycle, position keeps the rows of one cycle side by side in rows_, sorted by
// position; PendingRows depends on that.
MemoryStore::RowKey MemoryStore::keyOf(const notice::ledger::Key& key) {
  return {key.MessageID, cycleKey(key.Cycle), key.Position};
}

void MemoryStore::SetDue(notice::notices::Selection selection) {
  std::lock_guard lock(mu_);
  // Targets are copied out before the move empties selection. Target reads them from here, since
  // Due may hand out the messages without them.
  for (const auto& m : selection.Messages) targets_[m.ID] = m.Target;
  due_ = std::move(selection);
}

void MemoryStore::SetPending(base::StatusOr<Pending> pending) {
  std::lock_guard lock(mu_);
  if (!pending.ok()) {
    // An error leaves the messages and rows of an earlier call in place; PendingOf gives the error
    // until a later call succeeds.
    pendingErr_ = pending.status();
    return;
  }
  pendingErr_ = {};
  // The messages replace the earlier ones, while the rows below are added to the ledger and
  // overwrite only those with the same key.
  pendingMessages_ = pending->Messages;
  for (const auto& m : pending->Messages) targets_[m.ID] = m.Target;
  for (const PendingRecipient& r : pending->Rows) {
    rows_[keyOf(r.key)] = {r.OpenID, notice::ledger::kPending, r.key.Cycle};
    if (r.Counted) counted_.insert({r.key.MessageID, cycleKey(r.key.Cycle)});
  }
}

void MemoryStore::SetChunks(int64_t messageID, std::vector<std::string> chunks) {
  std::lock_guard lock(mu_);
  chunks_[messageID] = std::move(chunks);
}

void MemoryStore::FailWrites(base::Status err, int times, int skip) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
  failsLeft_ = times;
  skipLeft_ = skip;
}

base::Status MemoryStore::failingLocked() {
  // With FailWrites(err, 2, 1) the first write goes through, the second and third fail, and the
  // fourth goes through again. When times is 0 or less the count is never touched and the error
  // stays until the next FailWrites.
  if (skipLeft_ > 0) {
    --skipLeft_;
    return {};
  }
  base::Status err = writeErr_;
  if (!err.ok() && failsLeft_ > 0 && --failsLeft_ == 0) writeErr_ = {};
  return err;
}

void MemoryStore::SetMarksDelay(std::chrono::milliseconds delay, std::chrono::milliseconds uneven) {
  std::lock_guard lock(mu_);
  marksDelay_ = delay;
  marksUneven_ = uneven;
}

std::vector<MemoryStore::Stamped> MemoryStore::Stamps() const {
  std::lock_guard lock(mu_);
  return stamps_;
}

std::vector<notice::ledger::PendingRow> MemoryStore::Recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::vector<std::pair<int64_t, base::Time>> MemoryStore::Superseded() const {
  std::lock_guard lock(mu_);
  return superseded_;
}

std::vector<notice::ledger::Mark> MemoryStore::Marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

std::vector<size_t> MemoryStore::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void MemoryStore::SetRow(const notice::ledger::Key& key, const std::string& openid,
                         const std::string& state) {
  std::lock_guard lock(mu_);
  rows_[keyOf(key)] = {openid, state, key.Cycle};
}

std::vector<size_t> MemoryStore::Commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

std::string MemoryStore::StateOf(const notice::ledger::Key& key) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(keyOf(key));
  return it == rows_.end() ? "" : it->second.state;
}

notice::notices::Selection MemoryStore::Due(notice::model::RemindType type,
                                            std::chrono::system_clock::time_point) {
  std::lock_guard lock(mu_);
  // A copy, so clearing the targets below leaves due_ whole for the next call. The time passed in
  // plays no part.
  notice::notices::Selection s = due_;
  // The instant selection reads the targets; the others leave them to the run.
  s.WithTargets = type == notice::model::RemindType::kInstant;
  if (!s.WithTargets) {
    for (auto& m : s.Messages) m.Target.clear();
  }
  return s;
}

base::StatusOr<std::vector<notice::push::Resumed>> MemoryStore::PendingOf(
    notice::model::RemindType) {
  std::lock_guard lock(mu_);
  if (!pendingErr_.ok()) return pendingErr_;
  std::vector<notice::push::Resumed> out;
  for (const auto& m : pendingMessages_) {
    // Gathers the pending rows into one entry per cycle: positions 1, 2 and 3 pending in the same
    // cycle give one Resumed, not three. Only notices given to SetPending are looked at, so rows
    // that a run recorded for other notices do not show here.
    std::map<int64_t, base::Time> cycles;
    for (const auto& [key, row] : rows_) {
      if (std::get<0>(key) == m.ID && row.state == notice::ledger::kPending) {
        cycles.emplace(std::get<1>(key), row.cycle);
      }
    }
    for (const auto& [c, cycle] : cycles) {
      notice::model::Message read = m;
      read.Target.clear();
      out.push_back({read, cycle, counted_.contains({m.ID, c})});
    }
  }
  return out;
}

base::StatusOr<std::string> MemoryStore::Target(int64_t messageID) {
  std::lock_guard lock(mu_);
  auto it = targets_.find(messageID);
  // A notice without a known target gives the text null, not an error.
  return it == targets_.end() ? std::string("null") : it->second;
}

base::StatusOr<std::optional<std::string>> MemoryStore::RecipientChunk(int64_t messageID,
                                                                       int64_t chunk) {
  std::lock_guard lock(mu_);
  auto it = chunks_.find(messageID);
  // Chunks count from 0: of two chunks, 0 and 1 give their text and 2 gives an empty optional,
  // which tells the caller that there are no more.
  if (it == chunks_.end() || chunk >= static_cast<int64_t>(it->second.size())) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(it->second[chunk]);
}

void MemoryStore::SetRecipientData(int64_t messageID, std::map<int64_t, std::string> data) {
  std::lock_guard lock(mu_);
  data_[messageID] = std::move(data);
}

void MemoryStore::FailRecipientData(base::Status err) {
  std::lock_guard lock(mu_);
  dataErr_ = std::move(err);
}

std::vector<size_t> MemoryStore::RecipientDataReads() const {
  std::lock_guard lock(mu_);
  return dataReads_;
}

base::StatusOr<bool> MemoryStore::HasRecipientData(int64_t messageID) {
  std::lock_guard lock(mu_);
  if (!dataErr_.ok()) return dataErr_;
  auto it = data_.find(messageID);
  // A notice set with an empty map counts as having no data.
  return it != data_.end() && !it->second.empty();
}

base::StatusOr<std::vector<notice::notices::RecipientDataRow>> MemoryStore::RecipientData(
    int64_t messageID, const std::vector<int64_t>& positions) {
  std::lock_guard lock(mu_);
  if (!dataErr_.ok()) return dataErr_;
  // Noted before the lookup, so a read for a notice without data counts too, while a read that
  // gets the set error does not.
  dataReads_.push_back(positions.size());
  std::vector<notice::notices::RecipientDataRow> out;
  auto it = data_.find(messageID);
  if (it == data_.end()) return out;
  // The rows come back in order of position, once each, even if positions is unsorted or repeats
  // itself.
  std::set<int64_t> wanted(positions.begin(), positions.end());
  for (const auto& [position, data] : it->second) {
    if (wanted.contains(position)) out.push_back({position, data});
  }
  return out;
}

base::StatusOr<bool> MemoryStore::HasRows(int64_t messageID, const base::Time& cycle) {
  std::lock_guard lock(mu_);
  const int64_t c = cycleKey(cycle);
  for (const auto& [key, row] : rows_) {
    if (std::get<0>(key) == messageID && std::get<1>(key) == c) return true;
  }
  return false;
}

base::StatusOr<bool> MemoryStore::HasHandled(int64_t messageID, const base::Time& cycle) {
  std::lock_guard lock(mu_);
  const int64_t c = cycleKey(cycle);
  for (const auto& [key, row] : rows_) {
    // kHandledStates is searched as text; the quotes around the state keep it from matching inside
    // a longer one.
    if (std::get<0>(key) == messageID && std::get<1>(key) == c &&
        std::string_view(notice::ledger::kHandledStates).find("'" + row.state + "'") !=
            std::string_view::npos) {
      return true;
    }
  }
  return false;
}

base::Status MemoryStore::SupersedePending(int64_t messageID, const base::Time& cycle) {
  std::lock_guard lock(mu_);
  // Asked before anything changes, so a failed write leaves neither a record nor a changed row.
  if (base::Status err = failingLocked(); !err.ok()) return err;
  superseded_.emplace_back(messageID, cycle);
  const int64_t c = cycleKey(cycle);
  for (auto& [key, row] : rows_) {
    // Takes the pending rows of the notice's other cycles, later ones as well as earlier ones.
    if (std::get<0>(key) == messageID && std::get<1>(key) != c &&
        row.state == notice::ledger::kPending) {
      row.state = notice::ledger::kFailed;
    }
  }
  return {};
}

base::Status MemoryStore::RecordPending(std::vector<notice::ledger::PendingRow>& rows,
                                        notice::ledger::Recording how) {
  std::lock_guard lock(mu_);
  if (base::Status err = failingLocked(); !err.ok()) return err;
  // Kept before the duplicate check below, so Recorded and Records also show a call that ends in
  // that error.
  recorded_.insert(recorded_.end(), rows.begin(), rows.end());
  records_.push_back(rows.size());
  const bool keepHandled = how == notice::ledger::Recording::kKeepHandled;
  for (const auto& r : rows) {
    // A new recording refuses a key that is already there, whatever its state, and also one that
    // comes twice within rows. The text is that of MySQL's duplicate-key error.
    if (how == notice::ledger::Recording::kNew && rows_.contains(keyOf(r.key))) {
      return base::InvalidArgumentError("Error 1062 (23000): Duplicate entry");
    }
    // The lookup creates a missing row with an empty state, which is why handled tests for an
    // empty state first.
    Row& row = rows_[keyOf(r.key)];
    const bool handled =
        !row.state.empty() &&
        std::string_view(notice::ledger::kHandledStates).find("'" + row.state + "'") !=
            std::string_view::npos;
    // Under kKeepHandled a handled row keeps its state and openid; otherwise the row goes back to
    // pending.
    if (keepHandled && handled) continue;
    row = {r.OpenID, notice::ledger::kPending, r.key.Cycle};
  }
  return {};
}

base::StatusOr<std::vector<notice::ledger::PendingRow>> MemoryStore::PendingRows(
    int64_t messageID, const base::Time& cycle, int64_t after, int64_t limit) {
  std::lock_guard lock(mu_);
  std::vector<notice::ledger::PendingRow> out;
  const int64_t c = cycleKey(cycle);
  // Starts behind after, so a caller pages by passing the last position it got: with 1 to 4
  // pending and a limit of 2, after 0 gives 1 and 2, and after 2 gives 3 and 4. Rows in other
  // states are passed over and do not count towards the limit.
  for (auto it = rows_.upper_bound({messageID, c, after});
       it != rows_.end() && static_cast<int64_t>(out.size()) < limit; ++it) {
    const auto& [key, row] = *it;
    if (std::get<0>(key) != messageID || std::get<1>(key) != c) break;
    if (row.state == notice::ledger::kPending) {
      out.push_back({{messageID, cycle, std::get<2>(key)}, row.openid});
    }
  }
  return out;
}

base::Status MemoryStore::CancelPending(int64_t messageID) {
  std::lock_guard lock(mu_);
  // Noted even if the notice has no pending row. This set is separate from cancelled_, which
  // Cancel fills and which Hold and Renew look at.
  cancelledRows_.insert(messageID);
  for (auto& [key, row] : rows_) {
    if (std::get<0>(key) == messageID && row.state == notice::ledger::kPending) {
      row.state = notice::ledger::kCancelled;
    }
  }
  return {};
}

base::Status MemoryStore::Commit(const notice::push::Batch& batch) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    // Chosen under the lock but slept without it, so commits can overlap. With a delay of 10 ms
    // and 30 ms uneven, the first commit waits 40 ms and the second 10 ms, so the second can land
    // first.
    delay = marksDelay_ + (commitsBegun_++ % 2 == 0 ? marksUneven_ : std::chrono::milliseconds(0));
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  // The error is taken after the delay, so skips and failures are counted in the order in which
  // commits land, not in which they began.
  if (base::Status err = failingLocked(); !err.ok()) return err;
  marks_.insert(marks_.end(), batch.marks.begin(), batch.marks.end());
  commits_.push_back(batch.marks.size());
  for (const auto& m : batch.marks) {
    Row& row = rows_[keyOf(m.key)];
    // A mark that puts a row back to pending must not revive one cancelled in the meantime; a mark
    // with another state does overwrite it. The mark is in marks_ either way.
    if (row.state == notice::ledger::kCancelled && m.State == notice::ledger::kPending) continue;
    row = {m.OpenID, m.State, m.key.Cycle};
  }
  // emplace keeps the first rejection of a place, while SetRejections replaces it.
  for (const auto& r : batch.rejections) rejections_.emplace(std::pair(r.MessageID, r.Position), r);
  // The number of rows recorded so far lets a test check that recording came before the stamp.
  for (const auto& s : batch.stamps) stamps_.push_back({s.ID, s.values, recorded_.size()});
  // Counted ahead of the releases below, so a notice released in this batch includes the batch's
  // own marks: 3 from before and 2 here give 5.
  for (const auto& m : batch.marks) ++markedOf_[m.key.MessageID];
  for (const auto& r : batch.released) {
    released_.push_back(r.messageID);
    markedWhenReleased_[r.messageID] = markedOf_[r.messageID];
  }
  return {};
}

base::StatusOr<std::vector<notice::ledger::AcceptedSend>> MemoryStore::AcceptedSince(
    const std::vector<std::string>& openids, const base::Time& since) {
  std::lock_guard lock(mu_);
  if (!history_.ok()) return history_.status();
  std::vector<notice::ledger::AcceptedSend> out;
  for (const auto& a : *history_) {
    // A send exactly at since is included.
    if (a.SentAt.Point() >= since.Point() &&
        std::find(openids.begin(), openids.end(), a.OpenID) != openids.end()) {
      out.push_back(a);
    }
  }
  return out;
}

base::StatusOr<bool> MemoryStore::Hold(int64_t messageID, const std::string&,
                                       std::shared_ptr<std::atomic<bool>> stopped) {
  std::lock_guard lock(mu_);
  // A refused hold is not entered in held_.
  if (cancelled_.contains(messageID)) return false;
  held_.push_back(messageID);
  // Several runs may hold the same notice, hence a multimap. The weak pointer lets a run's flag
  // die with the run, and Release leaves the entry here.
  stops_.emplace(messageID, stopped);
  return true;
}

base::StatusOr<bool> MemoryStore::Renew(int64_t messageID, const std::string&) {
  std::lock_guard lock(mu_);
  return !cancelled_.contains(messageID);
}

base::Status MemoryStore::Release(const notice::push::Released& notice, const std::string&) {
  std::lock_guard lock(mu_);
  released_.push_back(notice.messageID);
  markedWhenReleased_[notice.messageID] = markedOf_[notice.messageID];
  return {};
}

std::vector<int64_t> MemoryStore::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::vector<int64_t> MemoryStore::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::map<int64_t, size_t> MemoryStore::MarkedWhenReleased() const {
  std::lock_guard lock(mu_);
  return markedWhenReleased_;
}

std::set<int64_t> MemoryStore::CancelledRows() const {
  std::lock_guard lock(mu_);
  return cancelledRows_;
}

void MemoryStore::Cancel(int64_t messageID) {
  std::lock_guard lock(mu_);
  // Marking the notice and setting the flags happen under one lock, so a hold either came earlier
  // and has its flag set, or comes later and is refused.
  cancelled_.insert(messageID);
  auto [from, to] = stops_.equal_range(messageID);
  for (auto it = from; it != to; ++it) {
    // A flag whose owners are gone gives null here and is passed over.
    if (auto stopped = it->second.lock()) stopped->store(true);
  }
}

void MemoryStore::SetHistory(base::StatusOr<std::vector<notice::ledger::AcceptedSend>> history) {
  std::lock_guard lock(mu_);
  history_ = std::move(history);
}

void MemoryStore::SetRejections(std::vector<notice::ledger::Rejection> rejections) {
  std::lock_guard lock(mu_);
  for (auto& r : rejections) rejections_[{r.MessageID, r.Position}] = std::move(r);
}

std::vector<notice::ledger::Rejection> MemoryStore::Rejections() const {
  std::lock_guard lock(mu_);
  std::vector<notice::ledger::Rejection> out;
  for (const auto& [key, r] : rejections_) out.push_back(r);
  return out;
}

base::StatusOr<bool> MemoryStore::HasRejected(int64_t messageID) {
  std::lock_guard lock(mu_);
  // The smallest possible position leads to the notice's first rejection, or to a later notice if
  // it has none.
  auto it = rejections_.lower_bound({messageID, std::numeric_limits<int64_t>::min()});
  return it != rejections_.end() && it->first.first == messageID;
}

base::StatusOr<std::vector<notice::ledger::Rejection>> MemoryStore::Rejected(int64_t messageID,
                                                                             int64_t first,
                                                                             int64_t last) {
  std::lock_guard lock(mu_);
  std::vector<notice::ledger::Rejection> out;
  // Both ends count: first 10 and last 20 include places 10 and 20.
  for (auto it = rejections_.lower_bound({messageID, first});
       it != rejections_.end() && it->first.first == messageID && it->first.second <= last; ++it) {
    out.push_back(it->second);
  }
  return out;
}

base::StatusOr<int64_t> MemoryStore::RejectPending(int64_t messageID, const base::Time& cycle,
                                                   const notice::ledger::SendResult&) {
  std::lock_guard lock(mu_);
  if (base::Status err = failingLocked(); !err.ok()) return err;
  // Counts only the rows that were pending, so a second call for the same cycle gives 0. The
  // rejections that HasRejected reads stay as they are.
  int64_t closed = 0;
  const int64_t c = cycleKey(cycle);
  for (auto& [key, row] : rows_) {
    if (std::get<0>(key) == messageID && std::get<1>(key) == c &&
        row.state == notice::ledger::kPending) {
      row.state = notice::ledger::kRejected;
      ++closed;
    }
  }
  return closed;
}

base::StatusOr<int64_t> MemoryStore::PendingCount(notice::model::RemindType) {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [key, row] : rows_) n += row.state == notice::ledger::kPending ? 1 : 0;
  return n;
}

SenderAnswer Accepted(std::chrono::milliseconds delay) { return {.delay = delay}; }

SenderAnswer Refused(std::string body) {
  // The error is made while body still holds its text; the next line moves it away.
  base::Status err = base::UnavailableError(body);
  return {.accepted = false, .body = std::move(body), .err = std::move(err)};
}

void ScriptedSender::Script(std::vector<SenderAnswer> queue, SenderAnswer dflt) {
  std::lock_guard lock(mu_);
  queue_ = std::move(queue);
  // A new script begins at its first answer. Answers set by AnswerFor and the busy limit stay in
  // force.
  next_ = 0;
  default_ = std::move(dflt);
}

void ScriptedSender::AnswerFor(std::string to, SenderAnswer answer) {
  std::lock_guard lock(mu_);
  byRecipient_[std::move(to)] = std::move(answer);
}

void ScriptedSender::BusyAbove(size_t n, std::string body) {
  std::lock_guard lock(mu_);
  busyAbove_ = n;
  busyBody_ = std::move(body);
}

void ScriptedSender::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  changed_.notify_all();
}

bool ScriptedSender::AwaitSends(size_t n) {
  std::unique_lock lock(mu_);
  // Counts the sends since the sender was made, so those that came before this call help to reach
  // n.
  return changed_.wait_for(lock, 10s, [&] { return payloads_.size() >= n; });
}

bool ScriptedSender::AwaitInFlight(size_t n) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 10s, [&] { return inFlight_ >= n; });
}

std::vector<std::string> ScriptedSender::Payloads() const {
  std::lock_guard lock(mu_);
  return payloads_;
}

std::vector<std::string> ScriptedSender::Recipients() const {
  std::vector<std::string> out;
  // Payloads takes the lock itself, so it must not be held here. A payload that is not a JSON
  // object gives "?", which keeps the list in step with Payloads.
  for (const std::string& p : Payloads()) {
    nlohmann::json v = nlohmann::json::parse(p, nullptr, /*allow_exceptions=*/false);
    out.push_back(v.is_object() ? v.value("touser", "?") : "?");
  }
  return out;
}

size_t ScriptedSender::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

size_t ScriptedSender::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

void ScriptedSender::OnSend(std::function<void()> seen) {
  std::lock_guard lock(mu_);
  seen_ = std::move(seen);
}

wx::Answer ScriptedSender::MsgTemplate(std::string_view payload) {
  std::function<void()> seen;
  {
    // Copied under the lock, so OnSend can replace the callback while an earlier one still runs.
    std::lock_guard lock(mu_);
    seen = seen_;
  }
  std::unique_lock lock(mu_);
  payloads_.emplace_back(payload);
  // The callback runs unlocked so that it may use the sender itself. At that moment the payload is
  // already listed, but the send does not yet count as in flight.
  if (seen) {
    lock.unlock();
    seen();
    lock.lock();
  }
  // The peak includes a send that is then turned away: with a limit of 2, a third send at once
  // makes it 3 and gets the busy answer. That send uses up nothing from the queue.
  maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
  if (busyAbove_ > 0 && inFlight_ > busyAbove_) {
    --inFlight_;
    changed_.notify_all();
    return {busyBody_, base::UnavailableError(busyBody_), 200};
  }
  std::optional<SenderAnswer> mine;
  if (!byRecipient_.empty()) {
    nlohmann::json v = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    auto it = byRecipient_.find(v.is_object() ? v.value("touser", "") : "");
    if (it != byRecipient_.end()) mine = it->second;
  }
  // An answer meant for the recipient leaves the queue where it was: with A and B queued and an
  // answer set for x, sends to y, x and z get A, x's own answer and B.
  SenderAnswer answer = mine ? *mine : next_ < queue_.size() ? queue_[next_++] : default_;
  // Wakes AwaitSends and AwaitInFlight before a held answer starts to wait; otherwise a test could
  // not learn that the send it wants to release has come.
  changed_.notify_all();
  if (answer.held) {
    // Bounded like a platform call: a test that forgets to release fails rather than hangs.
    if (!changed_.wait_for(lock, 30s, [&] { return released_; })) {
      answer = {.accepted = false, .err = base::UnavailableError("held answer never released")};
    }
  }
  lock.unlock();
  // Slept without the lock so that other sends can come meanwhile; this one still counts as in
  // flight.
  std::this_thread::sleep_for(answer.delay);
  lock.lock();
  wx::Answer out{answer.body, answer.err, answer.status, answer.unanswered};
  if (answer.accepted) {
    // Raised before use, so the first accepted send gets msgid 1001 and later ones count up from
    // there. The scripted body, error and status are dropped.
    out = {R"({"errcode":0,"errmsg":"ok","msgid":)" + std::to_string(++msgID_) + "}", {}, 200};
  }
  --inFlight_;
  changed_.notify_all();
  return out;
}

namespace {

// Takes off one line break at most, so text ending in two keeps one. The result points into text
// and must be copied before that goes away, as Out and Err do.
std::string_view withoutLineBreak(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> RecordedTrace::OutLines() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> RecordedTrace::ErrLines() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string RecordedTrace::ErrText() const {
  std::string text;
  // ErrLines locks and returns a copy, so the text is put together without the lock.
  for (const std::string& line : ErrLines()) text += line + "\n";
  return text;
}

void RecordedTrace::Out(std::string_view text) {
  std::lock_guard lock(mu_);
  out_.emplace_back(withoutLineBreak(text));
}

void RecordedTrace::Err(std::string_view text) {
  std::lock_guard lock(mu_);
  err_.emplace_back(withoutLineBreak(text));
}

}  // namespace support
