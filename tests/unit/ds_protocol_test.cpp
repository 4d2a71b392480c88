/*
 * Checks that query values round-trip through EncodeQueryValue and DecodeQueryValue. Space, &, #,
 * ?, %, + and control or high bytes become uppercase %XX, while letters, digits and * = / : pass
 * through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/protocol/DsProtocol.h"

using namespace plexon::protocol;

TEST(DsProtocol, QueryValuesEscapeOnlyWhatWouldChangeTheRequest) {
    struct Case {
        std::string value, encoded;
    };
    const Case cases[] = {
        {"agent", "agent"},
        {"Ann Lee", "Ann%20Lee"},
        {"x&ac=leave", "x%26ac=leave"},
        {"a#b?c%d+e", "a%23b%3Fc%25d%2Be"},
        {"k3y*=/:", "k3y*=/:"},
        {std::string("\x01\x7f\xe9", 3), "%01%7F%E9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeQueryValue(c.value), c.encoded) << c.value;
        EXPECT_EQ(DecodeQueryValue(c.encoded), c.value) << c.encoded;
    }
    // Malformed escapes stay as they are.
    EXPECT_EQ(DecodeQueryValue("100%"), "100%");
    // A single hex digit after % is too short to be an escape.
    EXPECT_EQ(DecodeQueryValue("%4"), "%4");
    // A bad escape does not keep the valid one after it from decoding.
    EXPECT_EQ(DecodeQueryValue("%zz%41"), "%zzA");
}
