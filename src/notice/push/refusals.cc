/*
 * Sorts the platform's answers into refusal classes, by errcode or else by status, and builds the
 * guard id by which a repeated send is recognised. The two insertion functions splice that id into
 * text already rendered. They find the place by rendering the payload's earlier members again with
 * the same formatter, so they rely on the text listing its keys in sorted order.
 */
#include "notice/push/refusals.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format/format.h"
#include "base/format/json_value.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace notice::push {
namespace {

constexpr std::string_view kMember = "client_msg_id";

bool among(std::span<const int64_t> codes, int64_t errcode) {
  return std::find(codes.begin(), codes.end(), errcode) != codes.end();
}

// The members of payload whose keys sort before kMember, as an object.
nlohmann::json before(const nlohmann::json& payload) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : payload.items()) {
    if (k < kMember) out[k] = v;
  }
  return out;
}

}  // namespace

Refusal ClassOfErrcode(int64_t errcode) {
  if (errcode == 0) return Refusal::kNone;
  if (errcode == kQuotaCode) return Refusal::kQuota;
  if (among(kThrottledCodes, errcode)) return Refusal::kThrottled;
  if (among(kRecipientCodes, errcode)) return Refusal::kRecipient;
  if (among(kNoticeCodes, errcode)) return Refusal::kNotice;
  return Refusal::kOther;
}

Refusal ClassOf(const wx::Answer& answer, const ledger::SendResult& result) {
  if (answer.Err.ok()) return Refusal::kNone;
  // An errcode outranks the status: 40003 with a status of 503 is kRecipient, not kThrottled.
  if (result.Errcode) return ClassOfErrcode(*result.Errcode);
  // No errcode: no answer at all (a failed or timed-out call), or a status other than 200; or
  // no call (the access token could not be had), which waits like any other refusal.
  if (answer.Unanswered || answer.Status >= 500) return Refusal::kThrottled;
  return Refusal::kOther;
}

std::string ClientMsgID(const ledger::Key& key) {
  const std::string cycle =
      key.Cycle.IsZero() ? "z" : std::to_string(key.Cycle.Point().time_since_epoch().count());
  return "n" + std::to_string(key.MessageID) + "-c" + cycle + "-p" + std::to_string(key.Position);
}

std::string WithClientMsgID(std::string_view json, const nlohmann::json& payload,
                            std::string_view id) {
  if (payload.contains(kMember) || json.empty() || json.front() != '{') return std::string(json);
  std::string member;
  base::json::WriteString(member, kMember);
  member += ':';
  base::json::WriteString(member, id);
  const nlohmann::json first = before(payload);
  // After the opening brace, or after the members that sort before it.
  const size_t at = first.empty() ? 1 : base::json::MarshalValue(first).size() - 1;
  member = first.empty() ? member + "," : "," + member;
  std::string out(json);
  out.insert(at, member);
  return out;
}

std::string ShownWithClientMsgID(std::string_view shown, const nlohmann::json& payload,
                                 std::string_view id) {
  constexpr std::string_view kOpen = "map[";
  if (payload.contains(kMember) || !shown.starts_with(kOpen)) return std::string(shown);
  std::string member(kMember);
  member += ':';
  base::format::Print(member, id, base::format::Verb{'v'});
  const nlohmann::json first = before(payload);
  // For map[a:1 touser:x] the earlier part map[a:1] has 8 bytes, so the member goes in at 7,
  // before the space.
  const size_t at = first.empty() ? kOpen.size() : base::format::Sprintf("%v", first).size() - 1;
  member = first.empty() ? member + " " : " " + member;
  std::string out(shown);
  out.insert(at, member);
  return out;
}

std::string TemplateOf(const nlohmann::json& payload) {
  auto it = payload.find("template_id");
  // A template_id that is not a string counts as absent.
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool RepeatOfAccepted(const ledger::SendResult& result) {
  if (!result.Errcode || *result.Errcode == 0) return false;
  const std::string msg = base::AsciiLower(result.Errmsg);
  // The errcode does not tell a repeat, the message does: it must name the member and hold one of
  // the words, so "duplicate client_msg_id" counts and "invalid client_msg_id" does not.
  if (msg.find(kMember) == std::string::npos) return false;
  for (std::string_view word : {"repeat", "duplicate", "already", "used", "exist"}) {
    if (msg.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace notice::push
