// The classes of the platform's answers, and the repeat guard each send can carry.
#include "notice/push/refusals.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace notice::push {
namespace {

// Checks, without a store, sender or run, how an answer is sorted into a class of refusal and how
// a send's repeat guard is built, placed and recognised. Answer and Result make the two views of
// one reply: the raw body with its HTTP status, and the errcode and errmsg read from it. They are
// built separately, so each case has to keep the two in agreement by hand. The tests share no
// state and need no order.
wx::Answer Answer(std::string body, int status = 200, bool unanswered = false) {
  // Exceptions are off, so an empty body or "<html>" gives a discarded value; is_object() must
  // come first below, because value() throws on anything but an object.
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  const bool ok = v.is_object() && v.value("errcode", 0) == 0 && status == 200;
  return {body, ok ? base::Status() : base::UnavailableError(body.empty() ? "x" : body), status,
          unanswered};
}

ledger::SendResult Result(std::optional<int64_t> errcode, std::string errmsg = "") {
  return {errcode, std::move(errmsg), std::nullopt};
}

TEST(Refusals, EachErrcodeHasOneClass) {
  const std::pair<int64_t, Refusal> cases[] = {
      {0, Refusal::kNone},          {-1, Refusal::kThrottled},    {45011, Refusal::kThrottled},
      {45047, Refusal::kThrottled}, {40003, Refusal::kRecipient}, {43004, Refusal::kRecipient},
      {43019, Refusal::kRecipient}, {40037, Refusal::kNotice},    {47003, Refusal::kNotice},
      {41028, Refusal::kNotice},    {45009, Refusal::kQuota},     {40001, Refusal::kOther},
      {48001, Refusal::kOther},
  };
  for (const auto& [errcode, want] : cases) {
    SCOPED_TRACE(errcode);
    EXPECT_EQ(ClassOfErrcode(errcode), want);
    // The code goes in through both views with status 200, so the class has to come from the
    // errcode and not from the HTTP status.
    const std::string body = R"({"errcode":)" + std::to_string(errcode) + R"(,"errmsg":"x"})";
    EXPECT_EQ(ClassOf(Answer(body), Result(errcode, "x")), want);
  }
  // Without an errcode: no answer at all or a status 5xx is throttled; another status, or no
  // call for want of a token, not.
  EXPECT_EQ(ClassOf(Answer("", 0, true), Result(std::nullopt, "Timeout was reached")),
            Refusal::kThrottled);
  // Body and status match the case above; with the unanswered flag unset, status 0 alone must not
  // count as throttling.
  EXPECT_EQ(ClassOf(Answer("", 0), Result(std::nullopt, "access token: no token in answer")),
            Refusal::kOther);
  EXPECT_EQ(ClassOf(Answer("", 502), Result(std::nullopt)), Refusal::kThrottled);
  EXPECT_EQ(ClassOf(Answer("", 404), Result(std::nullopt)), Refusal::kOther);
  EXPECT_EQ(ClassOf(Answer("<html>", 200), Result(std::nullopt)), Refusal::kOther);
}

TEST(Refusals, TheRepeatGuardIsTheSameForTheSameRowAndFitsIn64Bytes) {
  const ledger::Key key{42, base::Time(base::Micros(std::chrono::microseconds(1734312600123456))),
                        7};
  // The id comes from the row's key alone: message 42, the cycle in microseconds, position 7. A
  // later run that resumes the row therefore repeats the same id.
  EXPECT_EQ(ClientMsgID(key), "n42-c1734312600123456-p7");
  EXPECT_EQ(ClientMsgID(key), ClientMsgID(ledger::Key{key}));
  EXPECT_EQ(ClientMsgID({42, base::Time(), 7}), "n42-cz-p7");  // a notice's first cycle
  // Position and message must each change the id, or the platform could take a send to another
  // recipient for a repeat.
  EXPECT_NE(ClientMsgID({42, base::Time(), 8}), ClientMsgID({42, base::Time(), 7}));
  EXPECT_NE(ClientMsgID({43, base::Time(), 7}), ClientMsgID({42, base::Time(), 7}));
  const int64_t most = std::numeric_limits<int64_t>::max();
  const ledger::Key widest{most, base::Time(base::Micros(std::chrono::microseconds(most))),
                           std::numeric_limits<int32_t>::max()};
  // The widest key gives 1+19 characters for the message, 2+19 for the cycle and 2+10 for the
  // position: 53 in all.
  EXPECT_LE(ClientMsgID(widest).size(), 64u);
}

TEST(Refusals, TheRepeatGuardTakesItsPlaceAmongTheMembers) {
  struct Case {
    const char* name;
    std::string payload, json, shown, wantJson, wantShown;
  } cases[] = {
      {"first", R"({"data":{},"template_id":"T"})", R"({"data":{},"template_id":"T","touser":"o"})",
       "map[data:map[] template_id:T touser:o]",
       R"({"client_msg_id":"ID","data":{},"template_id":"T","touser":"o"})",
       "map[client_msg_id:ID data:map[] template_id:T touser:o]"},
      {"after a member before it", R"({"appid":"a","data":{}})",
       R"({"appid":"a","data":{},"touser":"o"})", "map[appid:a data:map[] touser:o]",
       R"({"appid":"a","client_msg_id":"ID","data":{},"touser":"o"})",
       "map[appid:a client_msg_id:ID data:map[] touser:o]"},
      {"a payload that has one keeps it", R"({"client_msg_id":"mine"})",
       R"({"client_msg_id":"mine","touser":"o"})", "map[client_msg_id:mine touser:o]",
       R"({"client_msg_id":"mine","touser":"o"})", "map[client_msg_id:mine touser:o]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json payload = nlohmann::json::parse(c.payload);
    // The payload lacks the touser that the finished text already has. The id goes in by key
    // order, so "appid" stays before it and "data" follows.
    EXPECT_EQ(WithClientMsgID(c.json, payload, "ID"), c.wantJson);
    EXPECT_EQ(ShownWithClientMsgID(c.shown, payload, "ID"), c.wantShown);
    EXPECT_TRUE(nlohmann::json::parse(WithClientMsgID(c.json, payload, "ID")).is_object());
  }
}

TEST(Refusals, ARefusalThatNamesTheIdAsUsedIsARepeatOfAnAcceptedSend) {
  EXPECT_TRUE(RepeatOfAccepted(Result(40000, "client_msg_id repeated")));
  // Another errcode and other letter case still match: the wording decides, not one fixed code.
  EXPECT_TRUE(RepeatOfAccepted(Result(45999, "Client_Msg_Id has been used already")));
  EXPECT_FALSE(RepeatOfAccepted(Result(40037, "invalid template_id")));
  // Naming the id is not enough: this send was refused for its length, and taking it for a repeat
  // would mark an undelivered message as sent.
  EXPECT_FALSE(RepeatOfAccepted(Result(47003, "client_msg_id too long")));
  EXPECT_FALSE(RepeatOfAccepted(Result(0, "client_msg_id repeated")));
  EXPECT_FALSE(RepeatOfAccepted(Result(std::nullopt, "client_msg_id repeated")));
}

}  // namespace
}  // namespace notice::push
