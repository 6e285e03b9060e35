// The console's HTTP Basic login, in memory.
#include "notice/console/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace notice::console {
namespace {

TEST(Login, AdmitsTheUserAndPasswordOnly) {
  const Login login("operator", "pa:ss word");
  // base64("operator:pa:ss word") = b3BlcmF0b3I6cGE6c3Mgd29yZA==
  struct Case {
    std::string header;
    bool admitted;
  };
  const Case cases[] = {
      {"Basic b3BlcmF0b3I6cGE6c3Mgd29yZA==", true},
      {"basic b3BlcmF0b3I6cGE6c3Mgd29yZA==", true},  // the scheme in any letter case
      {"  BASIC   b3BlcmF0b3I6cGE6c3Mgd29yZA==  ", true},
      {"", false},
      {"Basic", false},
      {"Basic ", false},
      {"Bearer b3BlcmF0b3I6cGE6c3Mgd29yZA==", false},
      {"Basic b3BlcmF0b3I6cGE6c3Mgd29yZA", false},    // padding missing
      {"Basic b3BlcmF0b3I6cGE6c3Mgd29yZA=!", false},  // not Base64
      {"Basic b3BlcmF0b3I6cGE6c3Mgd29yZQ==", false},  // "operator:pa:ss wore": another password
      {"Basic b3BlcmF0b3I6cGE6c3Mgd29y", false},      // operator:pa:ss wor, a prefix
      {"Basic b3BlcmF0b3I=", false},                  // "operator", no password
      {"Basic OnBhOnNzIHdvcmQ=", false},              // ":pa:ss word", no user
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login.Admits(c.header), c.admitted) << "[" << c.header << "]";
  }
}

}  // namespace
}  // namespace notice::console
