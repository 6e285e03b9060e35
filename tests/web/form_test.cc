/*
 * Checks path escaping, media type parsing and the lookup of one field in a multipart body,
 * packing several edge cases into each input.
 */
#include "web/internal/form.h"

#include <gtest/gtest.h>

namespace web::internal {
namespace {

TEST(FormTest, EscapePath) {
  EXPECT_EQ(EscapePath("/a b/ü?#%/x-_.~!$&'()*+,;=:@"),
            "/a%20b/%C3%BC%3F%23%25/x-_.~!$&'()*+,;=:@");
}

TEST(FormTest, ParseMediaType) {
  MediaType mt = ParseMediaType(" Multipart/Form-Data ; BOUNDARY=\"a;\\\"b\" ; charset=utf-8;x");
  EXPECT_EQ(mt.type, "multipart/form-data");
  EXPECT_EQ(mt.params["boundary"], "a;\"b");
  EXPECT_EQ(mt.params["charset"], "utf-8");
  EXPECT_TRUE(mt.params.contains("x"));
}

TEST(FormTest, MultipartValue) {
  // The delimiter before id has trailing spaces, and its header name is lower case and its value
  // unquoted; the lookup must still match.
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nfile"
      "\r\n--b  \r\ncontent-disposition: form-data; name=id\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n--b\r\n\r\nno headers\r\n--b--\r\n";
  EXPECT_EQ(MultipartValue(body, "b", "id"), "line1\r\nline2");
  EXPECT_EQ(MultipartValue(body, "b", "f"), std::nullopt);  // a file, not a field
  EXPECT_EQ(MultipartValue(body, "b", "none"), std::nullopt);
  EXPECT_EQ(MultipartValue(body, "", "id"), std::nullopt);
  // The name matches, but no delimiter ends the part, so a cut-off value is not returned.
  EXPECT_EQ(
      MultipartValue("--b\r\nContent-Disposition: form-data; name=id\r\n\r\nunfinished", "b", "id"),
      std::nullopt);
}

}  // namespace
}  // namespace web::internal
