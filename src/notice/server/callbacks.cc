#include "notice/server/callbacks.h"

#include <optional>
#include <string>

#include "base/format/format.h"
#include "base/metrics/metrics.h"
#include "base/output.h"
#include "notice/callbacks/callbacks.h"
#include "notice/qrcodes/qrcodes.h"
#include "wx/account.h"
#include "wx/crypto.h"

namespace notice::server {
namespace {

// The scene id's parameter, spelled as the clients that ask for QR codes send it.
constexpr std::string_view kSceneIDParam = "scenne_id";

// Whether the query's signature is the account token's over the query's timestamp and nonce:
// the request comes from the platform.
bool verified(const State& s, const web::Context& c) {
  std::string sig =
      wx::Signature({s.token, c.Query("timestamp").value_or(""), c.Query("nonce").value_or("")});
  return wx::SignatureEqual(sig, c.Query("signature").value_or(""));
}

}  // namespace

void verifyURL(const State& s, web::Context& c) {
  if (!verified(s, c)) return;  // nothing written: 200, empty body
  c.Text(200, c.Query("echostr").value_or(""));
}

void postCallback(const State& s, web::Context& c) {
  // A callback that is not the platform's gets 200 with an empty body and is not looked at.
  // The plain signature does not cover the body, so an encrypted one must carry its own.
  if (!verified(s, c) || !s.parts.account.CallbackSigned(c.RawQuery(), c.Body())) {
    if (s.unsignedCallbacks) s.unsignedCallbacks->Inc();
    return;
  }
  // The server reads each request body in full before the handler runs; a body cut short
  // never reaches here.
  callbacks::Received received = s.parts.callbacks.ReceiveMessage(c.Body());
  if (received.Acknowledged) return;  // nothing written: 200, empty body
  if (!received.Reply && !received.InProgress) {
    c.Text(400, "error");
    return;
  }
  // The passive reply goes out as text; a repeated delivery whose first one is still being
  // handled gets "success", which ends the platform's retries. A reply that cannot be
  // encrypted is not written: the answer stays 200 with an empty body.
  s.parts.account
      .WriteReply(
          [&c](std::string_view bytes) {
            c.Text(200, bytes);
            return base::Status();
          },
          c.RawQuery(), received.Reply ? &*received.Reply : nullptr)
      .IgnoreError();
}

void getQRCode(const State& s, web::Context& c) {
  // The query first, so that plain GET requests work; then the body's form fields.
  std::optional<std::string> sceneID = c.Query(kSceneIDParam);
  if (!sceneID) sceneID = c.PostForm(kSceneIDParam);
  std::string id = sceneID.value_or("");
  base::WriteStdout(base::format::Sprintf("scenne_id=======%+v\n", id));

  // Scene ids that are not decimal 1 to 4294967295 are refused before any platform request.
  base::StatusOr<std::string> image = s.parts.qrcodes.CreateQRCode(id);
  if (!image.ok()) {
    c.Text(500, "error");
    return;
  }
  c.Data(200, "image/jpg", *image);
}

}  // namespace notice::server
