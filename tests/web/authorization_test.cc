// The credentials of an Authorization header, as the console's login and the API keys read it.
#include "web/authorization.h"

#include <gtest/gtest.h>

namespace {

TEST(Credentials, OfTheSchemeOnly) {
  struct Case {
    std::string value, scheme;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Bearer abc", "Bearer", "abc"},       {"  bEaReR   abc def  ", "Bearer", "abc def"},
      {"Bearer", "Bearer", std::nullopt},    {"Bearer    ", "Bearer", std::nullopt},
      {"Bearerabc", "Bearer", std::nullopt}, {"Basic abc", "Bearer", std::nullopt},
      {"", "Bearer", std::nullopt},          {"Basic dTpw", "Basic", "dTpw"},
      {"Bear abc", "Bearer", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<std::string_view> got = web::Credentials(c.value, c.scheme);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
}

}  // namespace
