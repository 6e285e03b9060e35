// Notices through the real binary's API, as the end-to-end tests post and read them.
//
//   int64_t type = support::PostType(api.Port());
//   support::HttpAnswer a = support::PostJSON(api.Port(), "/notice/message",
//                                             support::NoticeBody(type, {"openid-1"}));
//   std::vector<std::string> states = support::States(api.Port(), a.Header("Notice-Id"));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/apiserver.h"
#include "support/http_client.h"

namespace support {

// A POST of a JSON body (Content-Type: application/json), with more header lines.
HttpAnswer PostJSON(uint16_t port, std::string_view target, std::string_view body,
                    std::vector<std::string> headers = {});

// Registers a notice type of remindType with the template TPL-1 (more: further members,
// ",\"push_limit\":5"); its id. Throws std::runtime_error when it is refused.
int64_t PostType(uint16_t port, int remindType = 1, std::string_view more = "",
                 std::vector<std::string> headers = {});

// The body of a notice of type to the recipients: one value, text, in the field "first".
std::string NoticeBody(int64_t type, const std::vector<std::string>& to,
                       std::string_view text = "Hi");

// prefix0, prefix1, ... prefix(n-1).
std::vector<std::string> Recipients(std::string_view prefix, int n);

// The ledger rows of the notice id through the delivery route, in its order, each as its
// "state", or with openid "openid:state".
std::vector<std::string> States(uint16_t port, std::string_view id, bool openid = false);

// A TEMPLATESENDJOBFINISH event as the platform posts it: its report of the fate of the send
// msgID to openid (status "success", "failed:user block", ...).
std::string FinishEvent(const std::string& openid, int64_t msgID, const std::string& status);
// Posts it to the service on port as the platform does, plain and signed with token (the
// [wx] token); the answer.
HttpAnswer ReportFinished(uint16_t port, const std::string& token, const std::string& openid,
                          int64_t msgID, const std::string& status = "success");

// A [[api.keys]] table of the configuration: the key name, and the SHA-256 of token.
std::string APIKeyTable(std::string_view name, std::string_view token);

// The first activation after now of the quick instant schedule (kQuickInstantSchedule).
std::chrono::system_clock::time_point NextQuickActivation();

class FakePlatform;

// The real binary on the quick instant schedule ([push] instant_schedule, then the lines of
// push) against the stand-in, with a notice type of remind type 1 registered (id 1 after
// ResetTables).
class NoticeService {
 public:
  explicit NoticeService(const FakePlatform& fake, const std::string& push = "", bool ops = false);

  // A POST with the header lines, by default the JSON content type.
  HttpAnswer Post(std::string_view target, std::string_view body,
                  const std::vector<std::string>& headers = {"Content-Type: application/json"});
  // Posts a notice of the type to the recipients (NoticeBody); its Notice-Id.
  std::string Notice(const std::vector<std::string>& to, std::string_view text = "Hi");
  // As support::States.
  std::vector<std::string> States(std::string_view id, bool openid = false) {
    return support::States(api_->Port(), id, openid);
  }
  Apiserver& Api() { return *api_; }

 private:
  std::unique_ptr<Apiserver> api_;
  int64_t type_ = 0;
};

}  // namespace support
