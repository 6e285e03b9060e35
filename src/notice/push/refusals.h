// What the platform's answers to template sends mean for a run ([push] refusals =
// "classified"), and the repeat guard that each send can carry ([push] client_msg_id).
//
// Each errcode belongs to one class (the README's table lists them with their action):
//   throttled  the platform is busy or the account sends too fast: the run narrows its sends in
//              flight, waits, and tries the recipient again later in the run;
//   recipient  the recipient cannot get the account's messages: rejected, and not sent to again
//              for the notice, in this cycle or any later one;
//   notice     the notice itself does not fit (its template, its data): the notice stops, its
//              recipients not sent yet rejected;
//   quota      the account's day's quota of template sends is used up;
//   other      tried again at the next run, as every refusal is without the classes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "notice/ledger/ledger.h"
#include "wx/account.h"

namespace notice::push {

enum class Refusal { kNone, kThrottled, kRecipient, kNotice, kQuota, kOther };

// The errcodes of the classes. Besides these, a send that met a status 5xx or no answer at all
// (the call failed or timed out) is throttled.
inline constexpr int64_t kThrottledCodes[] = {-1, 45011, 45047};
inline constexpr int64_t kRecipientCodes[] = {40003, 43004, 43019};
inline constexpr int64_t kNoticeCodes[] = {40036, 40037, 41028, 41029, 41030, 47001, 47003};
inline constexpr int64_t kQuotaCode = 45009;

// The class of a send's answer, result being what the ledger keeps of it (kNone: accepted).
Refusal ClassOf(const wx::Answer& answer, const ledger::SendResult& result);
// The class of an errcode alone (kOther for one of no class).
Refusal ClassOfErrcode(int64_t errcode);

// The repeat guard of the send of a ledger row: the notice, its cycle and the recipient's
// position, the same on every instance and after a restart, at most 64 bytes.
std::string ClientMsgID(const ledger::Key& key);
// A send's JSON text (the system's form of an object) and its printed form (data2) with the
// member "client_msg_id" added in its place among the members of payload; as they are when
// payload holds one already.
std::string WithClientMsgID(std::string_view json, const nlohmann::json& payload,
                            std::string_view id);
std::string ShownWithClientMsgID(std::string_view shown, const nlohmann::json& payload,
                                 std::string_view id);
// The template id of a notice's payload; empty when it has none.
std::string TemplateOf(const nlohmann::json& payload);
// Whether a refusal says that its client_msg_id was used already: the platform dropped the send
// as a repeat of one it accepted before.
bool RepeatOfAccepted(const ledger::SendResult& result);

}  // namespace notice::push
