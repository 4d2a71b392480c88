// The remembered sign-in with a real Secret Service (run_secret_tests.sh starts gnome-keyring on
// a private session bus and sets PLEXON_SECRET_SERVICE=1), and without one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "companion/RememberedLogin.h"
#include "companion/UserData.h"
#include "platform/Registry.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion {
namespace {

class RememberedSignIn : public ::testing::Test {
protected:
    std::string SettingsText() const {
        return test::ReadFile(platform::HiveFile(platform::HKEY_CURRENT_USER));
    }
    test::ScopedTempDir m_folder;
    test::ScopedEnv m_settings{"PLEXON_SETTINGS_DIR", m_folder.Path().string()};
    test::DebugOutputCapture m_capture;
    CLogger m_log = test::MakeDebugLogger(1);
    CSecretServiceStore m_secrets{m_log};
    CRememberedLogin m_login{m_secrets, m_log};
};

TEST_F(RememberedSignIn, PasswordRoundTripsThroughTheSecretService) {
    if (!std::getenv("PLEXON_SECRET_SERVICE"))
        GTEST_SKIP() << "needs the keyring that run_secret_tests.sh starts";
    ASSERT_TRUE(m_login.Save("carol", "pa55 w0rd", true, false));
    const CRememberedSignIn remembered = m_login.Load();
    EXPECT_TRUE(remembered.rememberMe);
    EXPECT_FALSE(remembered.autoLogin);
    EXPECT_EQ(remembered.userName, "carol");
    EXPECT_EQ(remembered.password, "pa55 w0rd");
    // Never in the settings, shifted or not, and never in the log.
    const std::string settings = SettingsText();
    EXPECT_EQ(settings.find("qaParam"), std::string::npos);
    EXPECT_NE(settings.find("qaType"), std::string::npos);
    EXPECT_FALSE(m_capture.Contains("pa55"));

    // Auto-login turns "Remember me" on.
    ASSERT_TRUE(m_login.Save("carol", "pa55 w0rd", false, true));
    EXPECT_TRUE(m_login.Load().rememberMe);
    EXPECT_TRUE(m_login.Load().autoLogin);

    // "Remember me" off: only that value changes, and the keyring forgets the password.
    ASSERT_TRUE(m_login.Save("carol", "pa55 w0rd", false, false));
    EXPECT_FALSE(m_login.Load().rememberMe);
    EXPECT_EQ(m_secrets.Lookup("carol"), std::nullopt);
    EXPECT_NE(SettingsText().find("qaType"), std::string::npos);
}

TEST_F(RememberedSignIn, WithoutSecretServiceThePasswordIsNotRemembered) {
    // A session bus that is not there: libsecret fails at once.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                        "unix:path=" + (m_folder.Path() / "no-bus").string());
    test::ScopedEnv display("DISPLAY", "");
    ASSERT_TRUE(m_login.Save("dave", "s3cret-value", true, true));
    const std::string lines = m_capture.Text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("The password is not remembered"), std::string::npos);
    EXPECT_EQ(lines.find("s3cret"), std::string::npos);
    EXPECT_EQ(SettingsText().find("qaParam"), std::string::npos);
    const CRememberedSignIn remembered = m_login.Load();
    EXPECT_TRUE(remembered.rememberMe);
    EXPECT_EQ(remembered.userName, "dave");
    EXPECT_EQ(remembered.password, std::nullopt);
}

}  // namespace
}  // namespace plexon::companion
