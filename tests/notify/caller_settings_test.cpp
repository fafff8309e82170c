// What ends a backoff of the delivery worker: a caller's change of the
// settings, never the worker's own renewal of an OAuth token.
#include "worker/caller_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kv_file.h"
#include "nivo/oauth_keys.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

class CallerSettingsTest : public testing::TempRootTest {};

TEST_F(CallerSettingsTest, OnlyACallersChangeChangesThePrint) {
  struct Case {
    char const* name;
    char const* file;
    char const* key;
    bool caller;
  };
  std::vector<Case> const cases = {
      {"renewed access token", NIVO_OAUTH_CONF, "smtp_access_token", false},
      {"renewed expiry", NIVO_OAUTH_CONF, "smtp_access_expires_at", false},
      {"rotated refresh token", NIVO_SMTP_CONF, "smtp_refresh_token", false},
      {"sign-in-again mark", NIVO_SMTP_CONF, "oauth_state", false},
      {"its reason", NIVO_SMTP_CONF, "oauth_state_reason", false},
      {"the refused token", NIVO_SMTP_CONF, "oauth_refused_token", false},
      {"Auth/set password", "/etc/nivoinfo.conf", "eventpasscrypted", true},
      {"Conf/set port", "/etc/nivoinfo.conf", "smtp_port", true},
      {"Conf/set OAuth off", "/etc/nivoinfo.conf", "smtp_oauth", true},
      {"Transport/set retry", NIVO_SMTP_CONF, "notify_retry_first", true},
      {"sign-in provider", NIVO_SMTP_CONF, "oauth_provider", true},
  };
  int round = 0;
  for (Case const& c : cases) {
    std::string const before = mailqueue::CallerSettingsPrint();
    ASSERT_TRUE(
        WriteKeys(c.file, {{c.key, "value " + std::to_string(++round)}}).ok())
        << c.name;
    EXPECT_EQ(mailqueue::CallerSettingsPrint() != before, c.caller) << c.name;
  }
  // A file that cannot be read is a print of its own.
  std::string const readable = mailqueue::CallerSettingsPrint();
  std::string const smtp_conf = HostPath("usr/nivo/etc/nivosmtp.conf");
  ASSERT_EQ(unlink(smtp_conf.c_str()), 0);
  ASSERT_EQ(mkdir(smtp_conf.c_str(), 0700), 0);
  EXPECT_NE(mailqueue::CallerSettingsPrint(), readable);
}

}  // namespace
}  // namespace nivo::syslib
