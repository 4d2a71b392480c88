/*
 * Table-driven checks of the two log-masking functions: each MaskCase pairs an input with the
 * exact text that must come back.
 */
#include "common/http/KeyMask.h"

#include <gtest/gtest.h>

namespace {

using plexon::http::MaskSessionKey;
using plexon::http::MaskUrlCredentials;

struct MaskCase {
    const char* text;
    const char* masked;
};

// Cases print as their input, so test names stay readable and the same from run to run.
void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class MaskSessionKeyTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSessionKeyTest, HidesEveryKeyValue) {
    EXPECT_EQ(MaskSessionKey(GetParam().text), GetParam().masked);
}

// A key's value runs up to the next &, # or *, every key= is masked, even one with an empty value,
// and text without key= comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, MaskSessionKeyTest,
    ::testing::Values(MaskCase{"/dataserver/ds.dll?sid=1&key=secret&ac=wd&qid=3",
                               "/dataserver/ds.dll?sid=1&key=***&ac=wd&qid=3"},
                      MaskCase{"ac=pd&sid=1&key=secret", "ac=pd&sid=1&key=***"},
                      MaskCase{"key=a#c&key=d", "key=***#c&key=***"},
                      MaskCase{"Ack*key=x*pkt=1",
                               "Ack*key=***"
                               "*pkt=1"},
                      MaskCase{"key=", "key=***"}, MaskCase{"no session here", "no session here"}));

class MaskUrlCredentialsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskUrlCredentialsTest, HidesUserAndPassword) {
    EXPECT_EQ(MaskUrlCredentials(GetParam().text), GetParam().masked);
}

// The user and password before the @ are masked with or without a scheme, while an @ in the path
// after the host is left alone.
INSTANTIATE_TEST_SUITE_P(
    Urls, MaskUrlCredentialsTest,
    ::testing::Values(MaskCase{"http://user:pw@proxy:3128", "http://***@proxy:3128"},
                      MaskCase{"user:pw@proxy:3128", "***@proxy:3128"},
                      MaskCase{"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
                      MaskCase{"http://proxy:3128", "http://proxy:3128"}));

}  // namespace
