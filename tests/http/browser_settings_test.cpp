#include "common/http/BrowserSettings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/TestSupport.h"

namespace {

using plexon::test::DebugOutputCapture;
using plexon::test::MakeDebugLogger;
using plexon::test::ScopedEnv;

struct ProxyCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
};

// Cases print by name, so test names stay short and the same from run to run.
void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class BrowserSettingsTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(BrowserSettingsTest, ReportsWhatStandsInForTheBrowserSettings) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        env.push_back(std::make_unique<ScopedEnv>(name, ""));
    for (const auto& [name, value] : GetParam().env)
        env.push_back(std::make_unique<ScopedEnv>(name, value));

    auto log = MakeDebugLogger(2);
    DebugOutputCapture capture;
    plexon::http::LogBrowserSettings(log);
    const std::string text = capture.Text();

    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    EXPECT_NE(text.find("INTERNET_OPTION_VERSION: " + std::to_string(info->version_num >> 16) +
                        "." + std::to_string((info->version_num >> 8) & 0xFF) + "\n"),
              std::string::npos)
        << text;
    for (const std::string& line :
         {std::string("libcurl protocols: "), std::string("INTERNET_OPTION_HTTP_VERSION: 1.1\n"),
          std::string("INTERNET_PER_CONN_AUTODISCOVERY_FLAGS: 0x0\n"),
          std::string("INTERNET_PER_CONN_AUTOCONFIG_URL: []\n"),
          std::string("INTERNET_OPTION_RECEIVE_TIMEOUT : 60000\n"),
          std::string("INTERNET_OPTION_EXTENDED_ERROR : 0\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    for (const std::string& line : GetParam().lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    for (const std::string& piece : GetParam().absent)
        EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, BrowserSettingsTest,
    ::testing::Values(
        ProxyCase{"Direct",
                  {},
                  {"INTERNET_PER_CONN_FLAGS: PROXY_TYPE_DIRECT\n",
                   "INTERNET_PER_CONN_PROXY_SERVER: []\n", "INTERNET_PER_CONN_PROXY_BYPASS: []\n"},
                  {"PROXY_TYPE_PROXY"}},
        ProxyCase{"HttpProxyWithPassword",
                  {{"http_proxy", "http://user:hunter2@proxy:3128"}, {"no_proxy", "localhost"}},
                  {"INTERNET_PER_CONN_FLAGS: PROXY_TYPE_PROXY\n",
                   "INTERNET_PER_CONN_PROXY_SERVER: [http=http://***@proxy:3128]\n",
                   "INTERNET_PER_CONN_PROXY_BYPASS: [localhost]\n"},
                  {"hunter2", "PROXY_TYPE_DIRECT"}},
        ProxyCase{"AllProxyServesBoth",
                  {{"ALL_PROXY", "socks5://p:1080"}, {"HTTPS_PROXY", "http://s:8080"}},
                  {"INTERNET_PER_CONN_PROXY_SERVER: [http=socks5://p:1080;https=http://s:8080]\n"},
                  {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
