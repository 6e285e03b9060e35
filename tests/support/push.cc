#include "support/push.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

namespace support {

using namespace std::chrono_literals;

void MemoryStore::SetDue(notice::notices::Selection selection) {
  std::lock_guard lock(mu_);
  due_ = std::move(selection);
}

void MemoryStore::SetPending(base::StatusOr<notice::push::Pending> pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
}

void MemoryStore::FailWrites(base::Status err, int times) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
  failsLeft_ = times;
}

base::Status MemoryStore::failingLocked() {
  base::Status err = writeErr_;
  if (!err.ok() && failsLeft_ > 0 && --failsLeft_ == 0) writeErr_ = {};
  return err;
}

void MemoryStore::SetMarksDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  marksDelay_ = delay;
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

notice::notices::Selection MemoryStore::Due(notice::model::RemindType,
                                            std::chrono::system_clock::time_point) {
  std::lock_guard lock(mu_);
  return due_;
}

base::StatusOr<notice::push::Pending> MemoryStore::PendingOf(notice::model::RemindType) {
  std::lock_guard lock(mu_);
  return pending_;
}

base::Status MemoryStore::Stamp(const notice::model::Message& m,
                                const notice::notices::Values& values) {
  std::lock_guard lock(mu_);
  // A stamp of no column makes no statement in the database store, so it cannot fail.
  if (!values.empty()) {
    if (base::Status err = failingLocked(); !err.ok()) return err;
  }
  stamps_.push_back({m.ID, values});
  return {};
}

base::Status MemoryStore::RecordPending(const std::vector<notice::ledger::PendingRow>& rows) {
  std::lock_guard lock(mu_);
  if (base::Status err = failingLocked(); !err.ok()) return err;
  recorded_.insert(recorded_.end(), rows.begin(), rows.end());
  return {};
}

base::Status MemoryStore::SupersedePending(int64_t messageID, const base::Time& cycle) {
  std::lock_guard lock(mu_);
  if (base::Status err = failingLocked(); !err.ok()) return err;
  superseded_.emplace_back(messageID, cycle);
  return {};
}

base::Status MemoryStore::RecordMarks(const std::vector<notice::ledger::Mark>& marks) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = marksDelay_;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  if (base::Status err = failingLocked(); !err.ok()) return err;
  marks_.insert(marks_.end(), marks.begin(), marks.end());
  return {};
}

base::StatusOr<std::vector<notice::ledger::AcceptedSend>> MemoryStore::AcceptedSince(
    const std::vector<std::string>& openids, const base::Time& since) {
  std::lock_guard lock(mu_);
  if (!history_.ok()) return history_.status();
  std::vector<notice::ledger::AcceptedSend> out;
  for (const auto& a : *history_) {
    if (a.SentAt.Point() >= since.Point() &&
        std::find(openids.begin(), openids.end(), a.OpenID) != openids.end()) {
      out.push_back(a);
    }
  }
  return out;
}

base::StatusOr<bool> MemoryStore::IsCancelled(int64_t messageID) {
  std::lock_guard lock(mu_);
  return cancelled_.contains(messageID);
}

base::Status MemoryStore::CancelPending(int64_t messageID) {
  std::lock_guard lock(mu_);
  cancelledRows_.insert(messageID);
  return {};
}

std::set<int64_t> MemoryStore::CancelledRows() const {
  std::lock_guard lock(mu_);
  return cancelledRows_;
}

void MemoryStore::Cancel(int64_t messageID) {
  std::lock_guard lock(mu_);
  cancelled_.insert(messageID);
}

void MemoryStore::SetHistory(base::StatusOr<std::vector<notice::ledger::AcceptedSend>> history) {
  std::lock_guard lock(mu_);
  history_ = std::move(history);
}

SenderAnswer Accepted(std::chrono::milliseconds delay) { return {.delay = delay}; }

SenderAnswer Refused(std::string body) {
  base::Status err = base::UnavailableError(body);
  return {.accepted = false, .body = std::move(body), .err = std::move(err)};
}

void ScriptedSender::Script(std::vector<SenderAnswer> queue, SenderAnswer dflt) {
  std::lock_guard lock(mu_);
  queue_ = std::move(queue);
  next_ = 0;
  default_ = std::move(dflt);
}

void ScriptedSender::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  changed_.notify_all();
}

bool ScriptedSender::AwaitSends(size_t n) {
  std::unique_lock lock(mu_);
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

wx::Answer ScriptedSender::MsgTemplate(std::string_view payload) {
  std::unique_lock lock(mu_);
  payloads_.emplace_back(payload);
  SenderAnswer answer = next_ < queue_.size() ? queue_[next_++] : default_;
  maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
  changed_.notify_all();
  if (answer.held) {
    // Bounded like a platform call: a test that forgets to release fails rather than hangs.
    if (!changed_.wait_for(lock, 30s, [&] { return released_; })) {
      answer = {.accepted = false, .err = base::UnavailableError("held answer never released")};
    }
  }
  lock.unlock();
  std::this_thread::sleep_for(answer.delay);
  lock.lock();
  wx::Answer out{answer.body, answer.err};
  if (answer.accepted) {
    out = {R"({"errcode":0,"errmsg":"ok","msgid":)" + std::to_string(++msgID_) + "}", {}};
  }
  --inFlight_;
  changed_.notify_all();
  return out;
}

namespace {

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
