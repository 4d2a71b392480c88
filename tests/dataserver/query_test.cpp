/*
 * Tests how CDsQuery::Parse splits request text into name and value pairs, and the helpers
 * DecodeQueryValue, RedactKey and KeysEqual. Parse splits on "&" and on the first "=" of each
 * pair, and percent-decodes the values of a plain query. When its second argument is true, the
 * "data" value runs to the end of the body without decoding, and DataOffset gives where it starts.
 * Get returns an optional value that is empty for an absent name. GetAll returns every value of a
 * repeated name in the order sent. GetNumber accepts only whole decimals in range.
 */
#include <gtest/gtest.h>

#include "common/protocol/DsProtocol.h"
#include "dataserver/DsQuery.h"

namespace plexon::ds {
namespace {

TEST(DsQuery, ReadsPairsAndDecodesWhatAUrlCannotCarry) {
    // "x*y=z" keeps its own "=" because only the first one splits. "trg" appears twice and both
    // values are kept.
    const auto q = CDsQuery::Parse("sid=12&key=a%20b&ac=sd&data=x*y=z&trg=5&trg=5&qid=77", false);
    EXPECT_EQ(q.Get("sid"), "12");
    EXPECT_EQ(q.Get("key"), "a b");
    EXPECT_EQ(q.Get("data"), "x*y=z");
    EXPECT_EQ(q.GetNumber("trg"), 5);
    EXPECT_EQ(q.GetAll("trg").size(), 2u);
    EXPECT_EQ(q.GetNumber("qid"), 77);
    // An absent name gives an empty optional, not an empty string.
    EXPECT_FALSE(q.Get("role"));
}

TEST(DsQuery, PercentDecodingLeavesAnythingElseAlone) {
    struct Case {
        const char* text;
        const char* decoded;
    } cases[] = {
        {"Ann%20Lee", "Ann Lee"}, {"100%", "100%"},     {"%4", "%4"},
        {"%zz1", "%zz1"},         {"a%2a%2Ab", "a**b"}, {"plain*text=1", "plain*text=1"},
    };
    // Malformed escapes stay literal: a lone "%", a single digit, or non-hex digits. Hex digits
    // may be of either case.
    for (const auto& c : cases)
        EXPECT_EQ(protocol::DecodeQueryValue(c.text), c.decoded) << c.text;
    // A moved query keeps its decoded values.
    CDsQuery moved = CDsQuery::Parse("role=Ann%20Lee", false);
    // The values must still read correctly after the query is moved.
    const CDsQuery q = std::move(moved);
    EXPECT_EQ(q.Get("role"), "Ann Lee");
}

TEST(DsQuery, NumbersMustBeWholeDecimals) {
    struct Case {
        const char* text;
        std::optional<long> expected;
    } cases[] = {
        {"n=0", 0},
        {"n=-3", -3},
        {"n=+4", 4},
        {"n=", std::nullopt},
        {"n=12x", std::nullopt},
        {"n=x", std::nullopt},
        {"n=99999999999", std::nullopt},
        {"m=1", std::nullopt},
    };
    // Rows cover an optional sign, an empty value, trailing text, a value too large to accept, and
    // an absent name.
    for (const auto& c : cases)
        EXPECT_EQ(CDsQuery::Parse(c.text, false).GetNumber("n"), c.expected) << c.text;
}

TEST(DsQuery, PostedDataRunsToTheEnd) {
    // The explicit length 47 keeps the embedded zero byte. The data value starts at offset 35:
    // "ac=pd&", "sid=1&", "key=k&", "trg=3&" and "qid=9&" take 6 bytes each (30), plus "data="
    // (5). The remaining 12 bytes are the data.
    const std::string body("ac=pd&sid=1&key=k&trg=3&qid=9&data=a&b\0c&d=e%41", 47);
    const auto q = CDsQuery::Parse(body, true);
    EXPECT_EQ(q.Get("ac"), "pd");
    EXPECT_EQ(q.GetNumber("trg"), 3);
    ASSERT_TRUE(q.Get("data"));
    EXPECT_EQ(*q.Get("data"), std::string_view("a&b\0c&d=e%41", 12));  // binary: not decoded
    EXPECT_EQ(q.DataOffset(), 35u);
    // "d=e%41" lies inside the data value, so it is not a pair of its own.
    EXPECT_FALSE(q.Get("d"));
    // In a query the same text stops at the next "&".
    EXPECT_EQ(CDsQuery::Parse(body, false).Get("data"), "a");
}

TEST(DsQuery, PollWithAcknowledgementKeepsBothDataValues) {
    const auto q =
        CDsQuery::Parse("sid=1&key=k&ac=wd&qid=5&data=Ack*qid=5*pkt=7&trg=3&data=nowait", false);
    const auto data = q.GetAll("data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], "Ack*qid=5*pkt=7");
    EXPECT_EQ(data[1], "nowait");
}

TEST(DsQuery, RedactsKeys) {
    // The key's value becomes "***" wherever the key sits, even when it is empty; "monkey" is left
    // alone because the name must be exactly "key".
    EXPECT_EQ(RedactKey("/dataserver/ds.dll?sid=1&key=secret&ac=wd&qid=5"),
              "/dataserver/ds.dll?sid=1&key=***&ac=wd&qid=5");
    EXPECT_EQ(RedactKey("/dataserver/ds.dll?key=secret&sid=1"), "/dataserver/ds.dll?key=***&sid=1");
    EXPECT_EQ(RedactKey("ac=pd&sid=1&key=&qid=5"), "ac=pd&sid=1&key=***&qid=5");
    EXPECT_EQ(RedactKey("ac=ping&monkey=1"), "ac=ping&monkey=1");
}

TEST(DsQuery, KeysEqualOnlyWhenIdentical) {
    // Keys match only when their lengths and contents are equal; an empty key equals only another
    // empty key.
    EXPECT_TRUE(KeysEqual("abc", "abc"));
    EXPECT_TRUE(KeysEqual("", ""));
    EXPECT_FALSE(KeysEqual("abc", "abd"));
    EXPECT_FALSE(KeysEqual("abc", "ab"));
    EXPECT_FALSE(KeysEqual("", "a"));
}

}  // namespace
}  // namespace plexon::ds
