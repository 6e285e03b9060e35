// The audience of a notice as a request writes it and as its target stores it.
#include "notice/notices/audience.h"

#include <gtest/gtest.h>

#include "notice/notices/recipients.h"

namespace {

using notice::notices::Audience;

TEST(Audience, ReadsWhatARequestWrites) {
  struct Case {
    const char* text;
    // A tag of 0 stands for every follower, so {"all":true} reads as 0 and a request naming tag 0
    // itself is refused.
    int64_t tag;  // -1: refused
  };
  // Tags run from 1 to 4294967295, the largest unsigned 32-bit value; one more is refused. The
  // member all counts only when it is true, and giving both members is refused as well.
  const Case cases[] = {
      {R"({"all":true})", 0},
      {R"({"tag":134})", 134},
      {R"( { "tag" : 1 } )", 1},
      {R"({"tag":4294967295})", 4294967295},
      {R"({"all":false})", -1},
      {R"({"all":1})", -1},
      {R"({"tag":0})", -1},
      {R"({"tag":-3})", -1},
      {R"({"tag":4294967296})", -1},
      {R"({"tag":"134"})", -1},
      {R"({"tag":1.5})", -1},
      {R"({"all":true,"tag":2})", -1},
      {R"({})", -1},
      {R"(["all"])", -1},
      {R"(true)", -1},
      {R"({"all":true)", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::StatusOr<Audience> a = notice::notices::ReadAudience(c.text);
    if (c.tag < 0) {
      ASSERT_FALSE(a.ok());
      // Each refusal carries this same text, whether the JSON is malformed or only the value is
      // out of range.
      EXPECT_EQ(a.status().message(),
                "audience: {\"all\":true} for every follower, or {\"tag\":ID} for the followers "
                "of a tag, in place of target");
    } else {
      ASSERT_TRUE(a.ok()) << a.status().message();
      EXPECT_EQ(a->tag, c.tag);
    }
  }
}

TEST(Audience, TargetsRoundTripAndCount) {
  for (const Audience& a : {Audience{}, Audience{7}}) {
    // The count is optional: without one, AudienceOf must give back no value, while RecipientCount
    // reads the same target as 0.
    for (std::optional<int64_t> n : {std::optional<int64_t>(), std::optional<int64_t>(25000)}) {
      const std::string target = notice::notices::TargetOf(a, n);
      SCOPED_TRACE(target);
      auto read = notice::notices::AudienceOf(target);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->audience, a);
      EXPECT_EQ(read->recipients, n);
      EXPECT_EQ(notice::notices::RecipientCount(target), n.value_or(0));
      // No list, and no chunks.
      EXPECT_FALSE(notice::notices::ChunkedOf(target));
    }
  }
  // The exact text is pinned too, since a round trip would still pass if writer and reader changed
  // together.
  EXPECT_EQ(notice::notices::TargetOf(Audience{}, 9),
            R"({"audience":{"all":true},"recipients":9})");
  EXPECT_EQ(notice::notices::TargetOf(Audience{134}), R"({"audience":{"tag":134}})");
  // Plain lists, null and chunked targets are no audience, nor is one with tag 0 or a count
  // written as a string.
  for (const char* other :
       {R"(["a","b"])", "null", R"({"recipients":3,"chunks":1})", R"({"audience":{"tag":0}})",
        R"({"audience":{"all":true},"recipients":"9"})"}) {
    EXPECT_FALSE(notice::notices::AudienceOf(other)) << other;
  }
}

}  // namespace
