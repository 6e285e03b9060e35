/*
 * Checks percent-decoding, where the flag decides whether a plus becomes a space and a malformed
 * escape gives nullopt, and the lookup of a query parameter's first value.
 */
#include "base/urlencoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UrlEncoding, Unescape) {
  EXPECT_EQ(Unescape("a%2Fb+c%e4%B8%ad", false), "a/b+c\xe4\xb8\xad");
  EXPECT_EQ(Unescape("a+b", true), "a b");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"})
    EXPECT_EQ(Unescape(bad, true), std::nullopt) << bad;
}

TEST(UrlEncoding, FirstValue) {
  EXPECT_EQ(FirstValue("id=1&id=2", "id"), "1");
  // A bare id counts as present with an empty value, so it wins over the later id=2.
  EXPECT_EQ(FirstValue("&&id&id=2", "id"), "");
  EXPECT_EQ(FirstValue("i%64=x", "id"), "x");
  EXPECT_EQ(FirstValue("idx=1", "id"), std::nullopt);
}

}  // namespace
}  // namespace base
