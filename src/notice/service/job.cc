#include "notice/service/job.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format/format.h"
#include "base/format/json_value.h"
#include "base/json/value.h"
#include "base/output.h"
#include "base/time.h"
#include "notice/service/lease.h"

namespace notice::service {

namespace {

using base::WriteStderrStamped;
using base::WriteStdout;
using base::format::Sprintf;

// The platform's answer when the account's daily quota of template messages is used up.
constexpr int64_t kQuotaErrcode = 45009;

// The ledger's marks of a run are written together when this many have come, or this long
// after the first.
constexpr size_t kMarksBatch = 200;
constexpr std::chrono::milliseconds kMarksGather{5};

// The names of the jobs, as the scheduler and the lease know them.
const char* jobName(PushJob job) {
  switch (job) {
    case PushJob::kInstant:
      return "SendInstantMsg";
    case PushJob::kDelay:
      return "SendDelayMsg";
    case PushJob::kPeriod:
      return "SendPeriodMsg";
  }
  return "";
}

// The stored template payload as a generic object; empty when the text is not a JSON object.
nlohmann::json readPayload(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : nlohmann::json::object();
}

// The recipients: the strings of the stored JSON array, in order. Null, or a text that is not a
// JSON array, gives none; elements that are not strings are passed over, since a send without a
// recipient can only be refused.
std::optional<std::vector<std::string>> readTargets(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The cycle of a delay or period run: local midnight of its date.
base::Time runDate(RunTime now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return base::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(mktime(&tm))));
}

// The due cycle of a selected message.
base::Time cycleOf(PushJob job, const model::Message& m, RunTime now) {
  return job == PushJob::kInstant ? m.UpdateAt : runDate(now);
}

// The columns an accepted send sets in the message row, from the push count the run read.
std::map<std::string, Service::Value> sendValues(PushJob job, int64_t countRead,
                                                 int64_t pushLimit) {
  std::map<std::string, Service::Value> values;
  switch (job) {
    case PushJob::kInstant:
      values["update_at"] = base::Time::Now();
      break;
    case PushJob::kDelay:
      values["update_at"] = base::Time::Now();
      values["push_count"] = countRead + 1;
      if (pushLimit == countRead + 1) values["status"] = int64_t{1};
      break;
    case PushJob::kPeriod:
      break;
  }
  return values;
}

// What an answer says, as the ledger keeps it: its errcode, errmsg and msgid, or the failure
// when no answer says why.
SendResult readAnswer(const wx::Answer& a) {
  SendResult r;
  nlohmann::json v = nlohmann::json::parse(a.Body, nullptr, /*allow_exceptions=*/false);
  if (v.is_object()) {
    if (auto it = v.find("errcode"); it != v.end() && it->is_number_integer()) {
      r.Errcode = it->get<int64_t>();
    }
    if (auto it = v.find("errmsg"); it != v.end() && it->is_string()) {
      r.Errmsg = it->get<std::string>();
    }
    if (auto it = v.find("msgid"); it != v.end() && it->is_number_integer()) {
      r.MsgID = it->get<int64_t>();
    }
  }
  if (!a.Err.ok() && !r.Errcode) r.Errmsg = a.Err.message();
  return r;
}

// One recipient's send.
struct Task {
  const model::Message* m = nullptr;
  const nlohmann::json* payload = nullptr;  // the message's, without the recipient
  DeliveryKey key;
  std::string to;
  int64_t countRead = 0;  // the push count that an accepted delay send adds one to
};

// The sending of one run. At concurrency 1 each send is made on the caller's thread, in order,
// with its lines written as it goes. Above 1 the sends are made by as many threads of the
// run's own, and each recipient's lines are written together when its answer has come, so
// that they stay side by side. The sending stops for good at the platform's quota, or when
// the run's lease was lost; the recipients not sent then stay pending in the ledger.
class Sender {
 public:
  Sender(Service& svc, PushJob job, const Lease* lease, const RunControl& ctl)
      : svc_(svc),
        job_(job),
        traced_(job != PushJob::kDelay),  // the delay job does not trace its payloads
        concurrency_(std::max<int64_t>(1, svc.Push().Concurrency)),
        lease_(lease),
        ctl_(ctl) {}
  ~Sender() { Finish(); }

  // Sends t, at once or on one of the run's threads; false when the sending has stopped (t
  // was not sent).
  bool Send(Task t) {
    if (stopping()) return false;
    if (concurrency_ == 1) {
      send(t);
      return true;
    }
    std::unique_lock lock(mu_);
    if (workers_.empty()) {
      for (int64_t i = 0; i < concurrency_; ++i) workers_.emplace_back([this] { work(); });
    }
    // The queue holds no more than the threads can take, so that a stop leaves little behind.
    space_.wait(lock, [&] { return queue_.size() < static_cast<size_t>(concurrency_); });
    queue_.push_back(std::move(t));
    ready_.notify_one();
    return true;
  }

  // Writes a line of the run to standard error (stamped), or to standard output, between two
  // recipients' groups of lines.
  void Err(const std::string& text) {
    std::lock_guard lock(out_);
    WriteStderrStamped(text);
  }
  void Out(const std::string& text) {
    std::lock_guard lock(out_);
    WriteStdout(text);
  }

  // Waits for the sends handed over so far (after a stop, for those in flight only: the others
  // stay pending). Sending may go on afterwards.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    flushMarks();
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  // Calls Finish when it goes out of scope: the tasks handed over point into the caller's lists.
  struct Finishing {
    Sender& s;
    ~Finishing() { s.Finish(); }
  };

 private:
  void work() {
    for (;;) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task t = std::move(queue_.front());
      queue_.pop_front();
      space_.notify_one();
      lock.unlock();
      if (!stopping()) send(t);
    }
  }

  // Whether the sending has stopped, saying why once when it is for a lost lease or a
  // requested stop.
  bool stopping() {
    if (stopped_.load()) return true;
    if (ctl_.stop.stop_requested() && !stopped_.exchange(true)) {
      Err("push: stop requested: the run ends before its next send; the rest waits for the next "
          "run");
      return true;
    }
    if (lease_ && lease_->Lost() && !stopped_.exchange(true)) {
      Err(
          Sprintf("%s: the lease of the job ran out and another instance took it: the run stops "
                  "sending, and its recipients not sent yet stay pending",
                  jobName(job_)));
      return true;
    }
    return false;
  }

  void send(const Task& t) {
    nlohmann::json payload = *t.payload;
    payload["touser"] = t.to;
    const bool grouped = concurrency_ > 1;
    std::string data2, jsonstr;
    if (traced_) data2 = Sprintf("data2++++++++++%v\n", payload);
    std::string text = base::json::MarshalValue(payload);
    if (traced_) jsonstr = Sprintf("jsonstr++++++++\n%v", text);
    if (traced_ && !grouped) {
      WriteStderrStamped(data2);
      WriteStderrStamped(jsonstr);
    }
    wx::Answer answer = svc_.ServerAcc.MsgTemplate(text);
    const bool accepted = answer.Err.ok();
    SendResult result = readAnswer(answer);
    const bool quota = !accepted && result.Errcode == kQuotaErrcode;
    {
      std::lock_guard lock(out_);
      if (traced_ && grouped) {
        WriteStderrStamped(data2);
        WriteStderrStamped(jsonstr);
      }
      std::string line = Sprintf("wxresp=========%#v\n", answer.Body);
      WriteStderrStamped(line);
      if (!accepted && job_ == PushJob::kPeriod) WriteStderrStamped(line);
      if (quota && !stopped_.exchange(true)) {
        WriteStderrStamped(
            Sprintf("%s: errcode %d: the platform's quota of template messages is used up: the run "
                    "stops sending, and its recipients not sent yet stay pending for a later run",
                    jobName(job_), kQuotaErrcode));
      }
    }
    // The notice is stamped as it always was, at once; a failed update is reported by the
    // database layer, and the notice stays due as before. The ledger's mark follows.
    if (accepted) {
      if (ctl_.sentOK) ctl_.sentOK->Inc();
      svc_.UpdateMessage(t.m->RemindTypeID, t.m->ID, sendValues(job_, t.countRead, t.m->PushLimit))
          .IgnoreError();
    } else if (ctl_.sentFailed) {
      ctl_.sentFailed->Inc();
    }
    // The recipient of a send refused for the quota was not refused itself: it waits with the
    // others.
    mark({t.key, t.to,
          accepted ? "sent"
          : quota  ? "pending"
                   : "failed",
          std::move(result), quota ? std::nullopt : std::optional(base::Time::Now())});
  }

  // Hands a send's mark to the run's ledger writer, which writes what has come within a few
  // milliseconds in one statement. The sends do not wait for the ledger, and a mark is at most
  // that and one statement behind its answer: a run that dies loses the marks of the sends
  // answered in that time, which stay pending and are sent again.
  void mark(DeliveryMark m) {
    std::lock_guard lock(marksMu_);
    if (!writer_.joinable()) writer_ = std::thread([this] { writeMarks(); });
    marks_.push_back(std::move(m));
    marked_.notify_one();
  }

  void writeMarks() {
    std::unique_lock lock(marksMu_);
    for (;;) {
      marked_.wait(lock, [&] { return marksClosed_ || !marks_.empty(); });
      if (marks_.empty()) return;
      // A few milliseconds' marks make one statement rather than one each.
      marked_.wait_for(lock, kMarksGather,
                       [&] { return marksClosed_ || marks_.size() >= kMarksBatch; });
      std::vector<DeliveryMark> batch;
      batch.swap(marks_);
      lock.unlock();
      // A failure is reported by the database layer; the rows stay pending.
      svc_.RecordMarks(batch).IgnoreError();
      lock.lock();
    }
  }

  // Writes the marks handed over so far and ends the writer.
  void flushMarks() {
    {
      std::lock_guard lock(marksMu_);
      marksClosed_ = true;
    }
    marked_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::lock_guard lock(marksMu_);
    marksClosed_ = false;
    writer_ = std::thread();
  }

  Service& svc_;
  const PushJob job_;
  const bool traced_;
  const int64_t concurrency_;
  const Lease* lease_;
  const RunControl& ctl_;
  std::atomic<bool> stopped_{false};

  std::mutex out_;  // one recipient's lines at a time
  std::mutex mu_;   // guards the queue
  std::condition_variable ready_, space_;
  std::deque<Task> queue_;
  bool closed_ = false;
  std::vector<std::thread> workers_;

  std::mutex marksMu_;  // guards the marks not written yet
  std::condition_variable marked_;
  std::vector<DeliveryMark> marks_;
  bool marksClosed_ = false;
  std::thread writer_;
};

// A message and what its sends are made from.
struct Planned {
  const model::Message* m;
  nlohmann::json payload;
  std::optional<std::vector<std::string>> targets;
  base::Time cycle;
  int64_t countRead;
};

// Sends the due messages of a selection; pending rows of other cycles of these messages (in
// pending, when given) are closed, since the new cycle goes to every recipient.
base::Status pushSelected(Service& svc, PushJob job, const Selection& selected, RunTime now,
                          const Pending* pending, Sender& sender) {
  if (!selected.Err.ok()) {
    if (!selected.Messages.empty()) {
      const model::Message& m = selected.Messages.front();
      sender.Out(Sprintf("message++++++++%#v\n", m));
      sender.Err(Sprintf("%#v\n", readTargets(m.Target)));
    }
    return selected.Err;
  }
  std::vector<Planned> plan;
  plan.reserve(selected.Messages.size());
  std::vector<PendingDelivery> rows;
  for (const model::Message& m : selected.Messages) {
    Planned p{&m, readPayload(m.MsgContent), readTargets(m.Target), cycleOf(job, m, now),
              m.PushCount};
    if (p.targets) {
      for (size_t i = 0; i < p.targets->size(); ++i) {
        rows.push_back({{m.ID, p.cycle, static_cast<int64_t>(i)}, (*p.targets)[i]});
      }
    }
    plan.push_back(std::move(p));
  }
  if (pending) {
    std::map<int64_t, const Planned*> byID;
    for (const Planned& p : plan) byID[p.m->ID] = &p;
    std::set<int64_t> superseded;
    for (const Pending::Row& r : pending->Rows) {
      auto it = byID.find(r.Key.MessageID);
      if (it != byID.end() && !(r.Key.Cycle == it->second->cycle) &&
          superseded.insert(r.Key.MessageID).second) {
        // A failure is reported by the database layer; the rows stay pending.
        svc.SupersedePending(r.Key.MessageID, it->second->cycle).IgnoreError();
      }
    }
  }
  // Without the rows the sends go out all the same, as they always have; the database layer
  // reports the failure.
  svc.RecordPending(rows).IgnoreError();

  Sender::Finishing finishing{sender};
  for (Planned& p : plan) {
    sender.Out(Sprintf("message++++++++%#v\n", *p.m));
    sender.Err(Sprintf("%#v\n", p.targets));
    if (!p.targets) continue;
    for (size_t i = 0; i < p.targets->size(); ++i) {
      Task t{p.m,
             &p.payload,
             {p.m->ID, p.cycle, static_cast<int64_t>(i)},
             (*p.targets)[i],
             p.countRead};
      if (!sender.Send(std::move(t))) return {};
    }
  }
  return {};
}

// Sends the pending recipients of messages that are not due in this run (due ones were handled
// with their selection), each message with its list of them, as a selection's message is sent.
// False when the sending stopped.
bool resumePending(const Pending& pending, const Selection& selected, Sender& sender) {
  std::set<int64_t> due;
  for (const model::Message& m : selected.Messages) due.insert(m.ID);
  std::map<int64_t, std::vector<const Pending::Row*>> byMessage;
  for (const Pending::Row& r : pending.Rows) byMessage[r.Key.MessageID].push_back(&r);
  std::vector<nlohmann::json> payloads;
  payloads.reserve(pending.Messages.size());  // never moved: the tasks point into it
  Sender::Finishing finishing{sender};
  for (const model::Message& m : pending.Messages) {
    if (due.contains(m.ID)) continue;
    auto it = byMessage.find(m.ID);
    if (it == byMessage.end()) continue;
    const std::vector<const Pending::Row*>& rows = it->second;
    std::vector<std::string> to;
    for (const Pending::Row* r : rows) to.push_back(r->OpenID);
    payloads.push_back(readPayload(m.MsgContent));
    sender.Out(Sprintf("message++++++++%#v\n", m));
    sender.Err(Sprintf("%#v\n", to));
    for (const Pending::Row* r : rows) {
      // A delay cycle is counted once: when one of its sends was accepted before, the count
      // read already holds it.
      Task t{&m, &payloads.back(), r->Key, r->OpenID, m.PushCount - (r->Counted ? 1 : 0)};
      if (!sender.Send(std::move(t))) return false;
    }
  }
  return true;
}

base::Status run(Service& svc, PushJob job, const char* firstLine, RunTime now,
                 const RunControl& ctl) {
  WriteStdout(firstLine);
  const char* name = jobName(job);
  auto taken = Lease::Take(*svc.DB, name);
  if (!taken.ok()) {
    // No lease without the database, and no selection either: the selection runs all the same,
    // so that the run fails with its error as it always has. Nothing is sent without the lease.
    Selection selected = svc.getMsgByType(static_cast<int64_t>(job), now);
    if (!selected.Err.ok()) {
      Sender sender(svc, job, nullptr, ctl);
      return pushSelected(svc, job, selected, now, nullptr, sender);
    }
    WriteStderrStamped(
        Sprintf("%s skipped: its lease cannot be taken: %s", name, taken.status().message()));
    return taken.status();
  }
  if (!taken->lease) {
    if (ctl.skippedLease) ctl.skippedLease->Inc();
    WriteStderrStamped(Sprintf("%s skipped: another instance is running it (lease held by %s)",
                               name, taken->holder));
    return {};
  }
  Selection selected = svc.getMsgByType(static_cast<int64_t>(job), now);
  Sender sender(svc, job, taken->lease.get(), ctl);
  if (!selected.Err.ok()) return pushSelected(svc, job, selected, now, nullptr, sender);
  // Rows that cannot be read leave the pending recipients for the next run.
  base::StatusOr<Pending> pending = svc.getPending(static_cast<int64_t>(job));
  const Pending none;
  const Pending& left = pending.ok() ? *pending : none;
  if (!resumePending(left, selected, sender)) return {};
  return pushSelected(svc, job, selected, now, &left, sender);
}

}  // namespace

base::Status PushMessages(Service& svc, PushJob job, const Selection& selected, RunTime now,
                          const RunControl& run) {
  Sender sender(svc, job, nullptr, run);
  return pushSelected(svc, job, selected, now, nullptr, sender);
}

base::Status SendInstantMsg(Service& svc, RunTime now, const RunControl& ctl) {
  return run(svc, PushJob::kInstant, "send instant msg\n", now, ctl);
}
base::Status SendDelayMsg(Service& svc, RunTime now, const RunControl& ctl) {
  return run(svc, PushJob::kDelay, "send delay msg\n", now, ctl);
}
base::Status SendPeriodMsg(Service& svc, RunTime now, const RunControl& ctl) {
  return run(svc, PushJob::kPeriod, "send period msg\n", now, ctl);
}

base::Status JobInit(base::cron::Scheduler& scheduler, Service& svc,
                     base::metrics::Registry* metrics) {
  struct Job {
    PushJob job;
    const char* spec;
    base::Status (*run)(Service&, RunTime, const RunControl&);
    const char* label;  // the job's label in the metrics
  };
  const Job jobs[] = {
      {PushJob::kInstant, "30 * * * * *", SendInstantMsg, "instant"},
      {PushJob::kDelay, "00 30 09 * * *", SendDelayMsg, "delay"},
      {PushJob::kPeriod, "00 30 09 * * *", SendPeriodMsg, "period"},
  };
  base::cron::Clock& clock = scheduler.GetClock();
  for (const Job& job : jobs) {
    // Every label of the job is registered now, so that each series exists from the start.
    RunControl counts;
    base::metrics::Histogram* took = nullptr;
    base::metrics::Counter* skippedRunning = nullptr;
    if (metrics) {
      auto sends = [&](const char* result) {
        return &metrics->AddCounter("notice_push_sends_total",
                                    "Template messages sent by the push jobs, by the platform's "
                                    "answer: ok (accepted) or failed (refused or not answered).",
                                    {{"job", job.label}, {"result", result}});
      };
      counts.sentOK = sends("ok");
      counts.sentFailed = sends("failed");
      took = &metrics->AddHistogram(
          "notice_push_run_duration_seconds", "Duration of the push jobs' runs in seconds.",
          {0.1, 0.5, 1, 5, 10, 30, 60, 120, 300, 600, 1800}, {{"job", job.label}});
      auto skipped = [&](const char* reason) {
        return &metrics->AddCounter(
            "notice_push_runs_skipped_total",
            "Activations of a push job that sent nothing; reason running: the previous run was "
            "still going; lease: another instance held the job's lease.",
            {{"job", job.label}, {"reason", reason}});
      };
      skippedRunning = skipped("running");
      counts.skippedLease = skipped("lease");
    }
    auto run = job.run;
    base::Status s = scheduler.Add(
        jobName(job.job), job.spec,
        [&svc, &clock, run, counts, took](std::stop_token stop) {
          RunControl ctl = counts;
          ctl.stop = stop;
          auto start = std::chrono::steady_clock::now();
          base::Status s = run(svc, clock.Now(), ctl);
          if (took) {
            took->Observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          }
          return s;
        },
        [skippedRunning](std::string_view reason) {
          if (skippedRunning && reason == "running") skippedRunning->Inc();
        });
    if (!s.ok()) return s;
  }
  scheduler.Start();
  return {};
}

}  // namespace notice::service
