// Notice types (table message_type): their registration through the API, and their lookup,
// answered from memory for a second (types are only ever added).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/fwd.h"
#include "base/status.h"
#include "mysql/fwd.h"
#include "notice/model/api.h"
#include "notice/model/model.h"

namespace notice::notices {

// The answer to a notice (or a lookup) whose type does not exist.
inline constexpr const char* kNoTemplate = "没有匹配的模板";

class Types {
 public:
  // db and log must outlive the types.
  Types(mysql::DB& db, base::log::Logger& log) : db_(db), log_(log) {}

  // Types read from the table are answered from memory for this long: types are only ever
  // added, and a type registered here is listed at once; one registered through another
  // instance is listed within this time (a lookup by id that finds no type is not kept).
  static constexpr std::chrono::seconds kTypesKeptFor{1};

  // Registration, and the lookup of types (which logs its traces).
  base::StatusOr<model::MessageType> InsertMessageType(const model::MessageTypeReq& req);
  // One type by id, or every type for id 0; every failure to read looks like a type that does
  // not exist: none.
  std::optional<std::vector<model::MessageType>> QueryMsgType(int64_t id);

 private:
  using Steady = std::chrono::steady_clock;
  struct KeptType {
    model::MessageType type;
    Steady::time_point readAt;
  };
  // The types read or registered in the last kTypesKeptFor.
  std::optional<model::MessageType> keptType(int64_t id);
  std::optional<std::vector<model::MessageType>> keptListing();
  void keep(const model::MessageType& t);
  // A listing read after listingEpoch gave epoch; kept unless a type was registered since.
  void keepListing(const std::vector<model::MessageType>& types, uint64_t epoch);
  uint64_t listingEpoch();
  void forgetListing();

  mysql::DB& db_;
  base::log::Logger& log_;

  std::mutex typesMu_;
  std::unordered_map<int64_t, KeptType> types_;  // by id: as many as the table holds
  std::vector<model::MessageType> listing_;      // every type, when listedAt_ is set
  uint64_t listingEpoch_ = 0;                    // types registered here so far
  std::optional<Steady::time_point> listedAt_;
};

}  // namespace notice::notices
