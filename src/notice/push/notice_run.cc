#include "notice/push/notice_run.h"

#include "base/format/format.h"
#include "base/format/json_value.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace notice::push {
namespace {

// The stored template payload as an object; empty when the text is not a JSON object.
nlohmann::json payloadOf(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_object() ? v : nlohmann::json::object();
}

// Stands for the recipient while a notice's texts are made: no stored payload holds it.
constexpr std::string_view kMark = "\x01\x02touser\x02\x01";

// The parts of text before and after the one place where mark stands; false when it stands
// anywhere else too, or nowhere.
bool splitAt(const std::string& text, const std::string& mark, std::string& before,
             std::string& after) {
  const size_t at = text.find(mark);
  if (at == std::string::npos || text.find(mark, at + 1) != std::string::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + mark.size());
  return true;
}

}  // namespace

SendTexts::SendTexts(const nlohmann::json& payload) : payload_(payload) {
  nlohmann::json marked = payload;
  marked["touser"] = std::string(kMark);
  std::string markJson, markShown;
  base::json::WriteString(markJson, kMark);
  base::format::Print(markShown, kMark, base::format::Verb{'v'});
  split_ = splitAt(base::json::MarshalValue(marked), markJson, jsonBefore_, jsonAfter_) &&
           splitAt(base::format::Sprintf("%v", marked), markShown, shownBefore_, shownAfter_);
}

namespace {

// A payload of its own with the recipient added.
nlohmann::json addressed(std::string_view own, std::string_view to) {
  nlohmann::json p = payloadOf(std::string(own));
  p["touser"] = std::string(to);
  return p;
}

}  // namespace

std::string SendTexts::Json(std::string_view to, std::string_view own) const {
  if (!own.empty()) return base::json::MarshalValue(addressed(own, to));
  if (!split_) {
    nlohmann::json p = payload_;
    p["touser"] = std::string(to);
    return base::json::MarshalValue(p);
  }
  std::string out;
  out.reserve(jsonBefore_.size() + to.size() + 2 + jsonAfter_.size());
  out += jsonBefore_;
  base::json::WriteString(out, to);
  out += jsonAfter_;
  return out;
}

std::string SendTexts::Shown(std::string_view to, std::string_view own) const {
  if (!own.empty()) return base::format::Sprintf("%v", addressed(own, to));
  if (!split_) {
    nlohmann::json p = payload_;
    p["touser"] = std::string(to);
    return base::format::Sprintf("%v", p);
  }
  std::string out;
  out.reserve(shownBefore_.size() + to.size() + shownAfter_.size());
  out += shownBefore_;
  base::format::Print(out, to, base::format::Verb{'v'});
  out += shownAfter_;
  return out;
}

NoticeRun::NoticeRun(model::Message m, base::Time cycle, int64_t countRead)
    : message(std::move(m)),
      payload(payloadOf(message.MsgContent)),
      texts(payload),
      cycle(cycle),
      countRead(countRead) {}

}  // namespace notice::push
