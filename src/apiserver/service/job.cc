#include "apiserver/service/job.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "apiserver/service/service.h"
#include "middleware/notice/notice.h"
#include "platform/base/output.h"
#include "platform/base/time.h"
#include "platform/cron/scheduler.h"
#include "platform/format/format.h"
#include "platform/json/writer.h"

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
// stays due as it was.
void recordSend(PushJob job, const model::Message& m) {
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
  svc->UpdateMessage(m.RemindTypeID, m.ID, values);
}

void run(PushJob job, const char* firstLine) {
  WriteStdout(firstLine);
  if (svc == nullptr) throw std::runtime_error("no service object: the database is not open");
  PushMessages(job, svc->getMsgByType(static_cast<int64_t>(job)));
}

}  // namespace

void PushMessages(PushJob job, const platform::Result<std::vector<model::Message>>& selected) {
  const bool traced = job != PushJob::kDelay;  // the delay job does not trace its payloads
  for (const model::Message& m : selected.value) {
    WriteStdout(Sprintf("message++++++++%#v\n", m));
    nlohmann::json payload = readPayload(m.MsgContent);
    std::optional<std::vector<std::string>> targets = readTargets(m.Target);
    WriteStderrStamped(Sprintf("%#v\n", targets));
    if (selected.err) throw std::runtime_error(selected.err.Text());
    if (!targets) continue;
    for (const std::string& to : *targets) {
      payload["touser"] = to;
      if (traced) WriteStderrStamped(Sprintf("data2++++++++++%v\n", payload));
      std::string text = platform::json::Marshal(payload);
      if (traced) WriteStderrStamped(Sprintf("jsonstr++++++++\n%v", text));
      auto [body, err] = middleware::notice::MsgTemplate(text);
      std::string answer = Sprintf("wxresp=========%#v\n", body);
      WriteStderrStamped(answer);
      if (err) {
        if (job == PushJob::kPeriod) WriteStderrStamped(answer);
        continue;
      }
      recordSend(job, m);
    }
  }
}

void SendInstantMsg() { run(PushJob::kInstant, "send instant msg\n"); }
void SendDelayMsg() { run(PushJob::kDelay, "send delay msg\n"); }
void SendPeriodMsg() { run(PushJob::kPeriod, "send period msg\n"); }

void JobInit() {
  // Lives as long as the process; it has no stop.
  static auto* scheduler = new platform::cron::Scheduler();
  scheduler->Add("SendInstantMsg", "30 * * * * *", SendInstantMsg);
  scheduler->Add("SendDelayMsg", "00 30 09 * * *", SendDelayMsg);
  scheduler->Add("SendPeriodMsg", "00 30 09 * * *", SendPeriodMsg);
  scheduler->Start();
}

}  // namespace apiserver::service
