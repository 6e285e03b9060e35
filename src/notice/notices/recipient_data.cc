#include "notice/notices/recipient_data.h"

#include "base/json/binder.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "notice/model/api.h"

namespace notice::notices {

base::Status ReadRecipients(std::string_view list, base::PackedStrings& target,
                            RecipientData& data) {
  model::RecipientReq r;
  size_t total = 0;
  std::string stored;
  base::Status err = base::json::BindEach(list, r, [&](size_t i) -> base::Status {
    const std::string at = "recipients[" + std::to_string(i) + "]: ";
    if (r.OpenID.empty()) {
      return base::InvalidArgumentError(at +
                                        "openid: each recipient needs its OpenID, a non-empty "
                                        "string");
    }
    target.push_back(r.OpenID);
    if (r.Data.empty()) return {};
    // In the form of a notice's own data: members in byte order, each {"value":..,"color":..}.
    stored = base::json::Marshal(r.Data);
    if (stored.size() > kMaxRecipientData) {
      return base::InvalidArgumentError(
          at + "data: " + std::to_string(stored.size()) + " bytes as stored, more than the " +
          std::to_string(kMaxRecipientData) + " a recipient's data may have");
    }
    total += stored.size();
    if (total > kMaxRecipientsData) {
      return base::InvalidArgumentError("recipients: their data come to more than " +
                                        std::to_string(kMaxRecipientsData) +
                                        " bytes as stored, more than a notice may have");
    }
    data.positions.push_back(static_cast<int64_t>(i));
    data.data.push_back(stored);
    return {};
  });
  if (err.ok()) return err;
  // The binder's own texts lead with the element ("[3]: ...") or with nothing.
  if (err.message().starts_with("recipients")) return err;
  return base::InvalidArgumentError(
      "recipients" + std::string(err.message().starts_with("[") ? "" : ": ") + err.message() +
      " (each recipient is {\"openid\":TEXT,\"data\":{FIELD:{\"value\":TEXT,\"color\":TEXT}}})");
}

std::string WithData(const nlohmann::json& payload, std::string_view data) {
  nlohmann::json out = payload;
  nlohmann::json own = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!own.is_object()) return base::json::MarshalValue(out);
  nlohmann::json& fields = out["data"];
  if (!fields.is_object()) fields = nlohmann::json::object();
  for (auto& member : own.items()) fields[member.key()] = std::move(member.value());
  return base::json::MarshalValue(out);
}

}  // namespace notice::notices
