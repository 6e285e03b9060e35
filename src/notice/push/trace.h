// Every line a push run writes, in one place. Lines to standard output go as they are; lines
// to standard error are stamped with the local date and time. The levelled log is not used.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notice/ledger/ledger.h"
#include "notice/model/model.h"
#include "notice/notices/pushes.h"
#include "notice/push/controls.h"
#include "notice/push/job.h"

namespace notice::push {

// Where the lines go: the process's streams (StdTrace), or a record of them in tests.
class Trace {
 public:
  virtual ~Trace() = default;

  // The job's first line, on standard output.
  void FirstLine(const JobSpec& job) { Out(job.firstLine); }
  // A notice, then its recipients' line (see RecipientsLine).
  void Notice(const model::Message& m, std::string_view recipients);
  // A type whose notices stay unsent for its push_date.
  void Unsendable(const notices::UnsendableType& type);
  // Before a send (jobs that trace payloads): the payload with its recipient in its default
  // printed form (SendTexts::Shown), and its text.
  void Payload(std::string_view shown, std::string_view text);
  // After a send: the platform's answer body.
  void Answer(const std::string& body);

  // The same lines of one send kept, to be written together (Write) with one write, so that
  // they stay side by side whatever other threads write meanwhile.
  class Lines {
   public:
    void Payload(std::string_view shown, std::string_view text);
    void Answer(const std::string& body);

   private:
    friend class Trace;
    std::vector<std::string> err_;
  };
  void Write(const Lines& lines) { ErrTogether(lines.err_); }
  // The run sends nothing: another instance holds the job's lease, or it cannot be taken.
  void LeaseHeld(const JobSpec& job, const std::string& holder);
  void LeaseUnavailable(const JobSpec& job, const std::string& reason);
  // The run sends nothing: the database server is a cluster node that is not synced.
  void NotSynced(const JobSpec& job, const std::string& state);
  // Why the sending stopped before its end.
  void StopRequested();
  void LeaseLost(const JobSpec& job);
  // The run cannot record what it sends (the ledger, a stamp, the lease), and why.
  void CannotRecord(const JobSpec& job, const std::string& why);
  void Quota(const JobSpec& job, int64_t errcode);
  // The platform's limits ([push] refusals, quota): the quota used up, with every instance's
  // sends paused until the quota day's end (local time); a run skipped for the pause, or
  // sending again after it; a notice the platform refused itself; a run that narrowed its sends
  // in flight.
  void QuotaPaused(const JobSpec& job, std::chrono::system_clock::time_point until);
  void QuotaSkipped(const JobSpec& job, std::chrono::system_clock::time_point since,
                    std::chrono::system_clock::time_point until);
  void QuotaBack(const JobSpec& job, const std::optional<int64_t>& remain);
  void NoticeRefused(const JobSpec& job, int64_t messageID, const ledger::SendResult& refusal);
  void Narrowed(const JobSpec& job, int64_t throttled, int64_t began, int64_t narrowest,
                int64_t ended);
  // The run stops: so many recipients in a row were throttled at every try.
  void ThrottledOut(const JobSpec& job, int64_t recipients);
  // Quiet hours: the run sends nothing, or they began while it was sending.
  void QuietHours(const JobSpec& job, const std::string& window);
  void QuietHoursBegan(const JobSpec& job, const std::string& window);
  // The sends the sending controls held back in a run; nothing when there were none.
  void HeldBack(const JobSpec& job, const Controls::Held& held);
  // At start-up: sending is limited to the followers of [push] allow_only.
  void AllowOnly(size_t followers);

 protected:
  // Standard output, as is.
  virtual void Out(std::string_view text) = 0;
  // Standard error, stamped.
  virtual void Err(std::string_view text) = 0;
  // Standard error, each text a stamped line, together.
  virtual void ErrTogether(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) Err(text);
  }
};

// The line of a notice's recipients as read, "[]string{\"a\", \"b\"}" (the %#v of the list),
// made one recipient at a time.
class RecipientsLine {
 public:
  void Add(std::string_view openid);
  // The line: of the recipients added, or "[]string(nil)" when the target was no list.
  std::string Text(bool list) const;

 private:
  std::string items_;
  bool first_ = true;
};

// The lines on the process's standard output and standard error.
class StdTrace final : public Trace {
 protected:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  void ErrTogether(const std::vector<std::string>& texts) override;
};

}  // namespace notice::push
