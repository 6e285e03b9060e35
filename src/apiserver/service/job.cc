#include "apiserver/service/job.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/base/output.h"
#include "platform/base/time.h"
#include "platform/format/format.h"
#include "platform/format/json_value.h"
#include "platform/json/value.h"

namespace apiserver::service {

namespace {

using platform::WriteStderrStamped;
using platform::WriteStdout;
using platform::format::Sprintf;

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

// Records an accepted send in the message row. A failed update is left alone: the message
// stays due as it was (the database layer reports it).
void recordSend(Service& svc, PushJob job, const model::Message& m) {
  std::map<std::string, Service::Value> values;
  switch (job) {
    case PushJob::kInstant:
      values["update_at"] = platform::Time::Now();
      break;
    case PushJob::kDelay:
      values["update_at"] = platform::Time::Now();
      values["push_count"] = m.PushCount + 1;
      if (m.PushLimit == m.PushCount + 1) values["status"] = int64_t{1};
      break;
    case PushJob::kPeriod:
      return;
  }
  // A failed update is reported by the database layer and leaves the message due as before.
  svc.UpdateMessage(m.RemindTypeID, m.ID, values).IgnoreError();
}

platform::Status run(Service& svc, PushJob job, const char* firstLine, RunTime now,
                     const RunControl& ctl) {
  WriteStdout(firstLine);
  return PushMessages(svc, job, svc.getMsgByType(static_cast<int64_t>(job), now), ctl);
}

}  // namespace

platform::Status PushMessages(Service& svc, PushJob job, const Selection& selected,
                              const RunControl& run) {
  const bool traced = job != PushJob::kDelay;  // the delay job does not trace its payloads
  for (const model::Message& m : selected.Messages) {
    WriteStdout(Sprintf("message++++++++%#v\n", m));
    nlohmann::json payload = readPayload(m.MsgContent);
    std::optional<std::vector<std::string>> targets = readTargets(m.Target);
    WriteStderrStamped(Sprintf("%#v\n", targets));
    if (!selected.Err.ok()) return selected.Err;
    if (!targets) continue;
    for (const std::string& to : *targets) {
      if (run.stop.stop_requested()) {
        WriteStderrStamped(
            "push: stop requested: the run ends before its next send; the rest waits for the next "
            "run");
        return {};
      }
      payload["touser"] = to;
      if (traced) WriteStderrStamped(Sprintf("data2++++++++++%v\n", payload));
      std::string text = platform::json::MarshalValue(payload);
      if (traced) WriteStderrStamped(Sprintf("jsonstr++++++++\n%v", text));
      middleware::notice::Answer answer = svc.ServerAcc.MsgTemplate(text);
      std::string line = Sprintf("wxresp=========%#v\n", answer.Body);
      WriteStderrStamped(line);
      if (!answer.Err.ok()) {
        if (run.sentFailed) run.sentFailed->Inc();
        if (job == PushJob::kPeriod) WriteStderrStamped(line);
        continue;
      }
      recordSend(svc, job, m);
      if (run.sentOK) run.sentOK->Inc();
    }
  }
  return {};
}

platform::Status SendInstantMsg(Service& svc, RunTime now, const RunControl& ctl) {
  return run(svc, PushJob::kInstant, "send instant msg\n", now, ctl);
}
platform::Status SendDelayMsg(Service& svc, RunTime now, const RunControl& ctl) {
  return run(svc, PushJob::kDelay, "send delay msg\n", now, ctl);
}
platform::Status SendPeriodMsg(Service& svc, RunTime now, const RunControl& ctl) {
  return run(svc, PushJob::kPeriod, "send period msg\n", now, ctl);
}

platform::Status JobInit(platform::cron::Scheduler& scheduler, Service& svc,
                         platform::metrics::Registry* metrics) {
  struct Job {
    const char* name;
    const char* spec;
    platform::Status (*run)(Service&, RunTime, const RunControl&);
    const char* label;  // the job's label in the metrics
  };
  const Job jobs[] = {
      {"SendInstantMsg", "30 * * * * *", SendInstantMsg, "instant"},
      {"SendDelayMsg", "00 30 09 * * *", SendDelayMsg, "delay"},
      {"SendPeriodMsg", "00 30 09 * * *", SendPeriodMsg, "period"},
  };
  platform::cron::Clock& clock = scheduler.GetClock();
  for (const Job& job : jobs) {
    // Every label of the job is registered now, so that each series exists from the start.
    RunControl counts;
    platform::metrics::Histogram* took = nullptr;
    platform::metrics::Counter* skippedRunning = nullptr;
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
      skippedRunning = &metrics->AddCounter(
          "notice_push_runs_skipped_total",
          "Activations of a push job that started no run; reason running: the previous run "
          "was still going.",
          {{"job", job.label}, {"reason", "running"}});
    }
    auto run = job.run;
    platform::Status s = scheduler.Add(
        job.name, job.spec,
        [&svc, &clock, run, counts, took](std::stop_token stop) {
          RunControl ctl = counts;
          ctl.stop = stop;
          auto start = std::chrono::steady_clock::now();
          platform::Status s = run(svc, clock.Now(), ctl);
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

}  // namespace apiserver::service
