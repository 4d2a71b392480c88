/*
 * Checks the static CQV_HTTP::SplitURL on a table of URLs, comparing the host, port, secure flag
 * and path it writes out; every case expects a true result, even an empty URL.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/http/QV_HTTP.h"

namespace {

using plexon::http::CQV_HTTP;

struct SplitCase {
    const char* url;
    const char* host;
    WORD port;
    bool secure;
    const char* path;
};

// Cases print as their input, so test names stay readable and the same from run to run.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '"' << c.url << '"';
}

class SplitURLTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitURLTest, SplitsHostPortSchemeAndPath) {
    const SplitCase& c = GetParam();
    // Outputs start with values no case expects, so any part SplitURL left unwritten fails its
    // check.
    std::string host = "stale";
    std::string path = "stale";
    WORD port = 1;
    bool secure = true;
    EXPECT_TRUE(CQV_HTTP::SplitURL(c.url, host, port, secure, path));
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(secure, c.secure);
    EXPECT_EQ(path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SplitURLTest,
    ::testing::Values(SplitCase{"https://ds.example.com/dataserver/ds.dll?sid=12&key=k",
                                "ds.example.com", 443, true, "/dataserver/ds.dll?sid=12&key=k"},
                      SplitCase{"http://host:8080", "host", 8080, false, ""},
                      SplitCase{"host/x", "host", 80, false, "/x"},
                      SplitCase{"http://host:abc/x", "host", 0, false, "/x"},
                      SplitCase{"http://host:12ab/x", "host", 12, false, "/x"},
                      SplitCase{"https://127.0.0.1:8443/a/b:c", "127.0.0.1", 8443, true, "/a/b:c"},
                      SplitCase{"http://host:70000/", "host", 70000 - 65536, false, "/"},
                      SplitCase{"HTTP://host/x", "HTTP", 0, false, "//host/x"},
                      SplitCase{"http://", "", 80, false, ""}, SplitCase{"", "", 80, false, ""}));

}  // namespace
