#include "notice/qrcodes/qrcodes.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format/format.h"
#include "base/log/log.h"
#include "base/output.h"
#include "web/client.h"
#include "wx/account.h"

namespace notice::qrcodes {
namespace {

// The "ticket" member of the creation answer. Members of other kinds are passed over, and an
// answer that is not a JSON object has no ticket.
std::string ticketOf(std::string_view answer) {
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_object()) return "";
  auto it = doc.find("ticket");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

base::StatusOr<std::string> QRCodes::CreateQRCode(std::string_view sceneID) {
  base::StatusOr<std::string> answer = account_.CreateQRCode(sceneID);
  if (!answer.ok()) return answer.status();
  base::WriteStdout(
      base::format::Sprintf("%#v\n", std::vector<uint8_t>(answer->begin(), answer->end())));

  auto resp = http_.HttpGet(imageURL_, {{"ticket", ticketOf(*answer)}});
  if (!resp.ok()) return resp.status();
  if (!resp->BodyErr.ok()) {  // the image was cut short
    log_.Errorf("ReadAll error: %+v", resp->BodyErr);
    return resp->BodyErr;
  }
  return std::move(resp->Body);
}

}  // namespace notice::qrcodes
