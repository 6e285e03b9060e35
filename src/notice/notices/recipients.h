// A notice's stored recipients. A list that fits a row stays in message.target as the JSON
// array of OpenIDs it always was; a longer one (see Intake) goes to the table
// message_recipient in chunks, each the JSON array of its part in order, and the target
// holds {"recipients":N,"chunks":C} instead. Readers go through one array text at a time, so
// that no list is held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace notice::notices {

// What the target of a notice stored in chunks says of them.
struct Chunked {
  int64_t recipients = 0;
  int64_t chunks = 0;
};

// The target of a notice stored in chunks, as the row holds it.
std::string ChunkedTarget(const Chunked& c);
// The chunks a target names; none for a target that is a list (or anything else).
std::optional<Chunked> ChunkedOf(std::string_view target);

// Calls each with every string element of a JSON array text, decoded, in order (elements that
// are not strings are passed over, as a send without a recipient could only be refused).
// False when the text is not a JSON array (null included); each is not called then.
bool ForEachRecipient(std::string_view array, const std::function<void(std::string&&)>& each);

// The recipients of a target as the runs count them: the strings of the list, or the number a
// chunked target (or the target of an audience whose list was taken) gives.
int64_t RecipientCount(std::string_view target);

}  // namespace notice::notices
