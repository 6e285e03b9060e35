// The sending of a run: each Send becomes one template message, made at once (concurrency 1:
// in order, on the caller's thread, each recipient's lines written as it goes) or by one of up
// to concurrency threads that the dispatcher owns, its sending slots (each recipient's lines
// written together when its answer has come, so that they stay side by side). After each
// answer the dispatcher counts it and hands its mark to the run's committer, and the slot
// makes its next send once the mark is committed.
//
// The stop rules: a requested stop, a lease lost to another instance or that cannot be renewed,
// a ledger that cannot be written, quiet hours that began, the platform's daily quota (errcode
// 45009), or (with the classes of refusal) recipients throttled at every try, stop the sending
// for good, with one line saying why; the sends in flight
// finish and are recorded (as far as the ledger can), and the recipients not sent stay pending
// in the ledger. A cancelled notice's sends not made yet are not made (each marked cancelled);
// the sending goes on with the other notices.
//
// The platform's limits, when set (Limits): each send carries its repeat guard
// (client_msg_id); with the classes of refusal a slot passes the job's width before each send,
// tries a throttled recipient again a few times, rejects a recipient or a notice refused for
// good, and the first send of a notice goes alone (AwaitProof), so that a notice the platform
// refuses costs one call; the rate ceiling paces every send; the quota watch pauses every
// instance at 45009.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/fwd.h"
#include "notice/push/controls.h"
#include "notice/push/job.h"
#include "notice/push/notice_run.h"
#include "wx/fwd.h"

namespace notice::push {

class Committer;
class QuotaWatch;
class RateLimit;
class Trace;
class Width;

// The platform's answer when the account's daily quota of template messages is used up.
inline constexpr int64_t kQuotaErrcode = 45009;

// Tries of a throttled recipient within a run, in all; and the recipients throttled at every
// try in a row (without an accepted send between) after which the run stops sending: a
// platform that throttles everything waits for a later run, not a run that never ends.
inline constexpr int kThrottledTries = 4;
inline constexpr int kThrottledOut = 3;

// The platform's limits as a run meets them; each none (or false): off.
struct Limits {
  bool clientMsgID = false;     // [push] client_msg_id
  bool classified = false;      // [push] refusals = "classified"
  Width* width = nullptr;       // the job's width, with classified
  RateLimit* rate = nullptr;    // [push] max_rate
  QuotaWatch* quota = nullptr;  // [push] quota = "watch"
};

// notice_push_sends_total of a job, by result; none: not counted.
struct SendCounters {
  base::metrics::Counter* ok = nullptr;
  base::metrics::Counter* failed = nullptr;
  // Held back by the sending controls (registered only with the control).
  base::metrics::Counter* capped = nullptr;
  base::metrics::Counter* duplicate = nullptr;
  base::metrics::Counter* suppressed = nullptr;
  // With the classes of refusal: sends refused for good, and throttled (registered only then);
  // notice_deliveries_total{state="rejected"}, the recipients rejected however.
  base::metrics::Counter* rejected = nullptr;
  base::metrics::Counter* throttled = nullptr;
  base::metrics::Counter* deliveriesRejected = nullptr;
};

// What else stops the sending besides the platform's quota. A rule that stops the sending
// says why itself.
struct StopRules {
  std::stop_token stop;               // a stop of the service
  std::function<bool()> leaseLost{};  // none: the run holds no lease
  // Why the lease could not be renewed; empty while it holds. None: the run holds no lease.
  std::function<std::string()> leaseUnrenewable{};
  std::function<bool()> quietBegan{};       // none: no quiet hours
  std::function<void()> stoppedForQuiet{};  // says so, once, when quietBegan stopped the sending
};

class Dispatcher {
 public:
  // Every reference, and controls when given, must outlive the dispatcher. concurrency 0 or
  // less means 1. With controls, a send they hold back is not made: it writes no lines, counts
  // as handled for its notice (which is stamped as after an accepted send) and is marked with
  // the control's state.
  Dispatcher(const JobSpec& job, wx::TemplateSender& sender, Committer& committer, Trace& trace,
             int64_t concurrency, StopRules rules, SendCounters counts = {},
             Controls* controls = nullptr, Limits limits = {});
  // Drains, then ends the threads.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Writes a notice's lines (the notice, then its recipients' line as made by RecipientsLine),
  // between two recipients' groups of lines.
  void Begin(const model::Message& m, std::string_view recipients);
  // Hands a send over; false when the sending has stopped (it was not handed over).
  bool Dispatch(Send send);
  // Waits for the sends handed over (after a stop, for those in flight only) and for their
  // marks to be written; a write that failed for good then stops the sending with its line.
  void Drain();
  // Whether a stop rule has stopped the sending.
  bool Stopped() const { return stopped_.load(); }
  // With the classes of refusal, before handing over a send of n while n is not proven and an
  // earlier one is under way: waits until it is proven or refused, or every send of it handed
  // over is done with, or the sending stopped.
  void AwaitProof(NoticeRun& n);
  // Whether an answer to another notice of the run proved n's template.
  bool TemplateProven(const NoticeRun& n);
  const Limits& PlatformLimits() const { return limits_; }

 private:
  void work();
  bool stopping();
  // Whether the run cannot record what it sends (the ledger is broken, or the lease cannot be
  // renewed); the first time, stops the sending with its line.
  bool unrecorded();
  void send(const Send& s);
  // A send of a notice the platform refused: not made, rejected with the notice's refusal.
  void rejectRefused(const Send& s);
  void holdBack(const Send& s, Controls::Hold hold);
  // Done with a send of n: the wait for n's proof learns of it.
  void settled(NoticeRun& n, bool unproven);

  const JobSpec& job_;
  wx::TemplateSender& sender_;
  Committer& committer_;
  Trace& trace_;
  const int64_t concurrency_;
  const StopRules rules_;
  const SendCounters counts_;
  Controls* const controls_;
  const Limits limits_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> throttledOut_{0};  // recipients throttled at every try, in a row

  std::mutex out_;  // a notice's lines, and a stop's, one writer at a time
  std::mutex mu_;   // guards the queue and the proven templates
  std::condition_variable ready_, space_, idle_, proof_;
  std::deque<Send> queue_;
  std::set<std::string> provenTemplates_;  // with the classes of refusal
  int64_t busy_ = 0;                       // sends taken by a thread and not finished
  bool closing_ = false;
  std::vector<std::thread> workers_;  // started with the first send handed over
};

}  // namespace notice::push
