// Declarations of the product's parts that other headers name only by reference.
#pragma once

namespace notice::callbacks {
class Callbacks;
class SeenCallbacks;
class Users;
}  // namespace notice::callbacks
namespace notice::idempotency {
class Keys;
}
namespace notice::ledger {
class Deliveries;
class Reports;
class Sending;
}  // namespace notice::ledger
namespace notice::notices {
class Intake;
class Pushes;
class Types;
}  // namespace notice::notices
namespace notice::push {
class Committer;
class Dispatcher;
class Store;
class Trace;
struct Parts;
}  // namespace notice::push
namespace notice::qrcodes {
class QRCodes;
}
