// Recipients with data of their own: a notice posted with "recipients" in place of "target"
// gives each recipient template fields that replace the notice's fields of the same key, or
// add to them. The stored target stays the list of OpenIDs; each recipient's data is a row of
// message_recipient_data, keyed by the notice and the recipient's position in the list, written
// in the notice's transaction. A run reads the rows of the recipients it hands over, a chunk at
// a time, and sends each of them the notice's payload with its data merged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/packed_strings.h"
#include "base/status.h"

namespace notice::notices {

// The data of the recipients that have some: their positions in the list, ascending, and each
// one's data as stored (a JSON object of template fields, {"KEY":{"value":..,"color":..}}, in
// the system's form, as a notice's own data is stored).
struct RecipientData {
  std::vector<int64_t> positions;
  base::PackedStrings data;

  bool empty() const { return positions.empty(); }
  size_t size() const { return positions.size(); }
};

// One recipient's data as a run reads it: its position and its data as stored.
struct RecipientDataRow {
  int64_t Position = 0;
  std::string Data;
};

// The most bytes of one recipient's data as stored, and of every recipient's together.
inline constexpr size_t kMaxRecipientData = 8192;
inline constexpr size_t kMaxRecipientsData = 64 << 20;

// Reads a posted list of recipients (a JSON array of {"openid":..,"data":{..}}, as written in
// the body) one recipient at a time: their OpenIDs, in order, into target, and the data of
// those that have some (a data of {} or null is none) into data. A recipient without an
// OpenID, data that is no object of template fields, or data beyond the limits above is
// refused with a text that names the recipient.
base::Status ReadRecipients(std::string_view list, base::PackedStrings& target,
                            RecipientData& data);

// A recipient's template payload: payload (a notice's stored payload read as an object) with
// the members of data (as stored) in place of, or beside, the members of its "data", in the
// system's JSON form.
std::string WithData(const nlohmann::json& payload, std::string_view data);

}  // namespace notice::notices
