/*
 * Turns the events of a push run into text and hands it to three output hooks, which a subclass
 * directs to real streams or to a record. Nearly everything goes to the stamped error hook; a
 * notice's message goes to the plain one. The payload and answer of a send either go out at once
 * or are collected in Lines and passed on as a group, with the same helpers building the text on
 * both paths. The standard subclass stamps such a group with a single clock reading.
 */
#include "notice/push/trace.h"

#include <time.h>

#include <ctime>

#include "base/format/format.h"
#include "base/format/json_value.h"
#include "base/output.h"

namespace notice::push {

using base::format::Sprintf;

void Trace::Notice(const model::Message& m, std::string_view recipients) {
  Out(Sprintf("message++++++++%#v\n", m));
  Err(recipients);
}

// The separator goes in front of every item but the first, so items_ is well formed after each
// call and Text can be asked for at any point.
void RecipientsLine::Add(std::string_view openid) {
  if (!first_) items_ += ", ";
  first_ = false;
  base::format::PrintQuoted(items_, openid);
}

// A list that was read but held nobody gives "[]string{}", which stays distinct from the nil form.
// The 11 reserved beyond the items is the 9 characters of the opening plus the closing brace and
// newline.
std::string RecipientsLine::Text(bool list) const {
  if (!list) return "[]string(nil)\n";
  std::string line;
  line.reserve(items_.size() + 11);
  line += "[]string{";
  line += items_;
  line += "}\n";
  return line;
}

void Trace::Unsendable(const notices::UnsendableType& type) {
  Err(
      Sprintf("notice type %d: push_date %q is not a date written YYYY-MM-DD, so its notices are "
              "not sent",
              type.TypeID, type.PushDate));
}

namespace {

// The 16 is the 15-character label plus the newline at the end.
std::string data2Line(std::string_view shown) {
  std::string line;
  line.reserve(16 + shown.size());
  line += "data2++++++++++";
  line += shown;
  line += '\n';
  return line;
}

// Here the newline follows the label, so the payload starts on a line of its own, and none is
// added after it.
std::string jsonLine(std::string_view text) {
  std::string line;
  line.reserve(16 + text.size());
  line += "jsonstr++++++++\n";
  line += text;
  return line;
}

std::string answerLine(const std::string& body) { return Sprintf("wxresp=========%#v\n", body); }

}  // namespace

// Two separate Err calls, so a line from another thread may land between them; Lines::Payload
// keeps the same pair for a joint write.
void Trace::Payload(std::string_view shown, std::string_view text) {
  Err(data2Line(shown));
  Err(jsonLine(text));
}

void Trace::Answer(const std::string& body) { Err(answerLine(body)); }

// Texts are kept in call order, so Payload has to come before Answer for the output to read as the
// send went. Nothing empties err_, not even Write: an object reused for a second send would write
// the first one again.
void Trace::Lines::Payload(std::string_view shown, std::string_view text) {
  err_.push_back(data2Line(shown));
  err_.push_back(jsonLine(text));
}

void Trace::Lines::Answer(const std::string& body) { err_.push_back(answerLine(body)); }

void Trace::LeaseHeld(const JobSpec& job, const std::string& holder) {
  Err(Sprintf("%s skipped: another instance is running it (lease held by %s)", job.name, holder));
}

void Trace::LeaseUnavailable(const JobSpec& job, const std::string& reason) {
  Err(Sprintf("%s skipped: its lease cannot be taken: %s", job.name, reason));
}

void Trace::NotSynced(const JobSpec& job, const std::string& state) {
  Err(Sprintf("%s skipped: its database node is not synced with the cluster (%s)", job.name,
              state));
}

void Trace::CannotRecord(const JobSpec& job, const std::string& why) {
  Err(
      Sprintf("%s: %s: the run stops sending, and its recipients not sent yet stay pending for a "
              "later run",
              job.name, why));
}

void Trace::StopRequested() {
  Err("push: stop requested: the run ends before its next send; the rest waits for the next run");
}

void Trace::LeaseLost(const JobSpec& job) {
  Err(
      Sprintf("%s: the lease of the job ran out and another instance took it: the run stops "
              "sending, and its recipients not sent yet stay pending",
              job.name));
}

void Trace::Quota(const JobSpec& job, int64_t errcode) {
  Err(
      Sprintf("%s: errcode %d: the platform's quota of template messages is used up: the run "
              "stops sending, and its recipients not sent yet stay pending for a later run",
              job.name, errcode));
}

namespace {

// A local time to the minute, "2026-12-17 00:00".
std::string minuteText(std::chrono::system_clock::time_point t) {
  // The conversion to time_t gives whole seconds, enough for text to the minute.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r fills the caller's struct, where localtime would share one buffer between threads.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The same to the second.
std::string secondText(std::chrono::system_clock::time_point t) {
  // Same steps as minuteText; the longer text takes 19 characters and a terminator, well within
  // the 32 bytes.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// The code is fixed in the text here, whereas Quota prints the one it is given.
void Trace::QuotaPaused(const JobSpec& job, std::chrono::system_clock::time_point until) {
  Err(
      Sprintf("%s: errcode 45009: the platform's quota of template messages is used up: template "
              "sends pause on every instance until the quota day ends (%s) or the platform shows "
              "quota again; the recipients not sent yet stay pending",
              job.name, minuteText(until)));
}

// The start is shown to the second and the end to the minute; both are local times.
void Trace::QuotaSkipped(const JobSpec& job, std::chrono::system_clock::time_point since,
                         std::chrono::system_clock::time_point until) {
  Err(
      Sprintf("%s skipped: the platform's quota of template messages is used up (since %s): "
              "nothing is sent until the quota day ends (%s) or the platform shows quota again; "
              "what is due stays due",
              job.name, secondText(since), minuteText(until)));
}

void Trace::QuotaBack(const JobSpec& job, const std::optional<int64_t>& remain) {
  // Tests whether a count is present, not its value: a reported 0 still takes this branch, and
  // only a missing count is told as the end of the quota day.
  if (remain) {
    Err(
        Sprintf("%s: the platform shows quota again (%d template sends left today): sending "
                "resumes",
                job.name, *remain));
  } else {
    Err(Sprintf("%s: the quota day ended: sending resumes", job.name));
  }
}

// A refusal that carries no code is printed as errcode 0.
void Trace::NoticeRefused(const JobSpec& job, int64_t messageID,
                          const ledger::SendResult& refusal) {
  Err(
      Sprintf("%s: notice %d: the platform refuses the notice itself (errcode %d, %s): it is not "
              "sent to its other recipients in this cycle (rejected); the run goes on with the "
              "other notices",
              job.name, messageID, refusal.Errcode.value_or(0), refusal.Errmsg));
}

// Written even when throttled is 0, so the caller decides whether there is anything to tell. The
// four counts share one type, so the compiler does not catch two of them swapped.
void Trace::Narrowed(const JobSpec& job, int64_t throttled, int64_t began, int64_t narrowest,
                     int64_t ended) {
  Err(
      Sprintf("%s: the platform throttled %d sends: the run narrowed its sends in flight from %d "
              "to %d at the narrowest and ended at %d; recipients still throttled stay pending "
              "for a later run",
              job.name, throttled, began, narrowest, ended));
}

void Trace::ThrottledOut(const JobSpec& job, int64_t recipients) {
  Err(
      Sprintf("%s: the platform throttled %d recipients in a row at every try: the run stops "
              "sending, and its recipients not sent yet stay pending for a later run",
              job.name, recipients));
}

void Trace::QuietHours(const JobSpec& job, const std::string& window) {
  Err(
      Sprintf("%s skipped: quiet hours (%s): nothing is sent; what is due stays due, and the job "
              "runs when they end",
              job.name, window));
}

void Trace::QuietHoursBegan(const JobSpec& job, const std::string& window) {
  Err(
      Sprintf("%s: quiet hours (%s) began: the run stops sending, and its recipients not sent yet "
              "stay pending until they end",
              job.name, window));
}

// The total is the sum of the three reasons: 3 capped, 1 duplicate and 0 suppressed read as 4
// sends held back.
void Trace::HeldBack(const JobSpec& job, const Controls::Held& held) {
  if (held.capped == 0 && held.duplicate == 0 && held.suppressed == 0) return;
  Err(
      Sprintf("%s: the sending controls held back %d sends: %d capped, %d duplicate, %d "
              "suppressed",
              job.name, held.capped + held.duplicate + held.suppressed, held.capped, held.duplicate,
              held.suppressed));
}

void Trace::AllowOnly(size_t followers) {
  Err(Sprintf("push: sending is limited to %d followers ([push] allow_only)",
              static_cast<int64_t>(followers)));
}

void StdTrace::Out(std::string_view text) { base::WriteStdout(text); }
void StdTrace::Err(std::string_view text) { base::WriteStderrStamped(text); }

// Takes the time once, so all texts of a group carry the same stamp, and joins them before a
// single WriteAll to descriptor 2, standard error. Calling Err per text would let other threads'
// lines in between.
void StdTrace::ErrTogether(const std::vector<std::string>& texts) {
  const auto now = std::chrono::system_clock::now();
  std::string all;
  for (const std::string& text : texts) all += base::StampedLine(now, "", text);
  base::WriteAll(2, all);
}

}  // namespace notice::push
