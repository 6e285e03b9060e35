#include "notice/push/notice_run.h"

namespace notice::push {
namespace {

// The stored template payload as an object; empty when the text is not a JSON object.
nlohmann::json payloadOf(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : nlohmann::json::object();
}

}  // namespace

NoticeRun::NoticeRun(model::Message m, base::Time cycle, int64_t countRead)
    : message(std::move(m)),
      payload(payloadOf(message.MsgContent)),
      cycle(cycle),
      countRead(countRead) {}

}  // namespace notice::push
