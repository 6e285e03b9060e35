#include "apiserver/service/job.h"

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

platform::Status run(Service& svc, PushJob job, const char* firstLine, RunTime now) {
  WriteStdout(firstLine);
  return PushMessages(svc, job, svc.getMsgByType(static_cast<int64_t>(job), now));
}

}  // namespace

platform::Status PushMessages(Service& svc, PushJob job, const Selection& selected) {
  const bool traced = job != PushJob::kDelay;  // the delay job does not trace its payloads
  for (const model::Message& m : selected.Messages) {
    WriteStdout(Sprintf("message++++++++%#v\n", m));
    nlohmann::json payload = readPayload(m.MsgContent);
    std::optional<std::vector<std::string>> targets = readTargets(m.Target);
    WriteStderrStamped(Sprintf("%#v\n", targets));
    if (!selected.Err.ok()) return selected.Err;
    if (!targets) continue;
    for (const std::string& to : *targets) {
      payload["touser"] = to;
      if (traced) WriteStderrStamped(Sprintf("data2++++++++++%v\n", payload));
      std::string text = platform::json::MarshalValue(payload);
      if (traced) WriteStderrStamped(Sprintf("jsonstr++++++++\n%v", text));
      middleware::notice::Answer answer = svc.ServerAcc.MsgTemplate(text);
      std::string line = Sprintf("wxresp=========%#v\n", answer.Body);
      WriteStderrStamped(line);
      if (!answer.Err.ok()) {
        if (job == PushJob::kPeriod) WriteStderrStamped(line);
        continue;
      }
      recordSend(svc, job, m);
    }
  }
  return {};
}

platform::Status SendInstantMsg(Service& svc, RunTime now) {
  return run(svc, PushJob::kInstant, "send instant msg\n", now);
}
platform::Status SendDelayMsg(Service& svc, RunTime now) {
  return run(svc, PushJob::kDelay, "send delay msg\n", now);
}
platform::Status SendPeriodMsg(Service& svc, RunTime now) {
  return run(svc, PushJob::kPeriod, "send period msg\n", now);
}

platform::Status JobInit(platform::cron::Scheduler& scheduler, Service& svc) {
  struct Job {
    const char* name;
    const char* spec;
    platform::Status (*run)(Service&, RunTime);
  };
  const Job jobs[] = {
      {"SendInstantMsg", "30 * * * * *", SendInstantMsg},
      {"SendDelayMsg", "00 30 09 * * *", SendDelayMsg},
      {"SendPeriodMsg", "00 30 09 * * *", SendPeriodMsg},
  };
  platform::cron::Clock& clock = scheduler.GetClock();
  for (const Job& job : jobs) {
    auto run = job.run;
    platform::Status s =
        scheduler.Add(job.name, job.spec, [&svc, &clock, run] { return run(svc, clock.Now()); });
    if (!s.ok()) return s;
  }
  scheduler.Start();
  return {};
}

}  // namespace apiserver::service
