// The mail settings store through NIVOMailGet / NIVOMailSet / NIVOMailFree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "error_codes.h"
#include "kv_format.h"
#include "last_error.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/mail.h"
#include "nivo/oauth_keys.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

constexpr char kInfo[] = "etc/nivoinfo.conf";

// A record that frees itself.
struct Mail {
  // The braces set every field to zero, so the destructor meets null pointers, not stray ones, in
  // a record that was never filled.
  _tag_NIVO_MAIL_ record{};
  ~Mail() { NIVOMailFree(&record); }
};

// Every text is allocated with strdup because NIVOMailFree releases it later. Old pointers are
// overwritten without being freed, so the record has to be empty or already freed. Quotes, a
// dollar, backquotes and non-ASCII bytes are included to take the texts through the escaping of
// the file.
void Fill(_tag_NIVO_MAIL_* mail, int auth_type, char const* pass) {
  mail->server = strdup("smtp.example.org");
  mail->port = 587;
  mail->auth_type = auth_type;
  mail->user = strdup("admin@example.org");
  mail->pass = strdup(pass);
  mail->ssl = 1;
  mail->mail1 = strdup("one@example.org");
  mail->mail2 = strdup("");
  mail->subject_prefix = strdup("[NAS \"$HOME\"] \xC3\xA9");
  mail->sender_name = strdup("Storage `box`");
  mail->sender_mail = strdup("nas@example.org");
}

class MailStoreTest : public testing::TempRootTest {};

TEST_F(MailStoreTest, AFreshRootReadsAsAValidEmptyRecord) {
  Mail mail;
  ASSERT_EQ(NIVOMailGet(&mail.record), 0);
  _tag_NIVO_MAIL_ const& r = mail.record;
  for (char const* text : {r.server, r.user, r.pass, r.mail1, r.mail2,
                           r.subject_prefix, r.sender_name, r.sender_mail}) {
    // Unset texts come back as empty strings and not as null, so callers can use them without a
    // check.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(r.port, 25);
  EXPECT_EQ(r.auth_type, 0);
  EXPECT_EQ(r.ssl, 0);
  // Reading alone must not create the settings file.
  EXPECT_FALSE(std::filesystem::exists(HostPath(kInfo)));
}

TEST_F(MailStoreTest, SetThenGetGivesTheSameRecord) {
  // The three modes run on the same root, so each record also has to replace the one before it
  // completely. User and password are kept in mode 0 as well, where no login is used.
  for (int auth_type : {0, 1, 2}) {
    Mail stored;
    Fill(&stored.record, auth_type, "pa$$ \"word\" \xC3\xBC");
    ASSERT_EQ(NIVOMailSet(&stored.record), 0) << auth_type;
    Mail read;
    ASSERT_EQ(NIVOMailGet(&read.record), 0) << auth_type;
    _tag_NIVO_MAIL_ const& a = stored.record;
    _tag_NIVO_MAIL_ const& b = read.record;
    EXPECT_STREQ(b.server, a.server);
    EXPECT_EQ(b.port, a.port);
    EXPECT_EQ(b.auth_type, a.auth_type);
    EXPECT_STREQ(b.user, a.user);
    EXPECT_STREQ(b.pass, a.pass);
    EXPECT_EQ(b.ssl, a.ssl);
    EXPECT_STREQ(b.mail1, a.mail1);
    EXPECT_STREQ(b.mail2, a.mail2);
    EXPECT_STREQ(b.subject_prefix, a.subject_prefix);
    EXPECT_STREQ(b.sender_name, a.sender_name);
    EXPECT_STREQ(b.sender_mail, a.sender_mail);
  }
  EXPECT_EQ(ModeOf(HostPath(kInfo)), 0600);
}

TEST_F(MailStoreTest, ThePasswordIsInClearInNoFile) {
  std::string const password = "Very-Secret-Pass-4711";
  Mail stored;
  Fill(&stored.record, 1, password.c_str());
  ASSERT_EQ(NIVOMailSet(&stored.record), 0);
  Mail read;
  ASSERT_EQ(NIVOMailGet(&read.record), 0);
  // Makes sure the password was really stored and can be recovered. Without this, the search below
  // would also pass if it had simply been dropped.
  ASSERT_STREQ(read.record.pass, password.c_str());
  int files = 0;
  // Walks the whole root and not just the settings file, so a copy in a leftover or helper file
  // would be found too.
  for (auto const& entry :
       std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(ReadAll(entry.path().string()).find(password), std::string::npos)
        << entry.path();
  }
  EXPECT_GE(files, 2);  // the settings file and the key file
  std::optional<std::string> const crypted =
      KvDocument::Parse(ReadAll(HostPath(kInfo))).Get("eventpasscrypted");
  ASSERT_TRUE(crypted.has_value());
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(crypted->rfind("v1:", 0), 0u);
}

TEST_F(MailStoreTest, SharesTheAuthenticationKeysWithAuthSet) {
  // What Auth/set writes, NIVOMailGet reads.
  char crypted[1024];
  // NLIBCryptSzEncrypt reports success with a nonzero value, the reverse of the
  // NLIBCINFOSetKeyValue calls that follow.
  ASSERT_NE(NLIBCryptSzEncrypt("from-auth-set", crypted, sizeof crypted), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventauth", "yes"), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventuser", "bob"), 0);
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventpasscrypted", crypted), 0);
  {
    Mail read;
    ASSERT_EQ(NIVOMailGet(&read.record), 0);
    // eventauth="yes" without smtp_oauth reads as mode 1, an ordinary password login.
    EXPECT_EQ(read.record.auth_type, 1);
    EXPECT_STREQ(read.record.user, "bob");
    EXPECT_STREQ(read.record.pass, "from-auth-set");
  }
  // And what NIVOMailSet writes, Auth/get finds under the same keys.
  Mail stored;
  // Mode 2 is spread over two keys: eventauth and smtp_oauth are both "yes". The token travels in
  // the password field.
  Fill(&stored.record, 2, "token");
  ASSERT_EQ(NIVOMailSet(&stored.record), 0);
  KvDocument const file = KvDocument::Parse(ReadAll(HostPath(kInfo)));
  EXPECT_EQ(file.Get("eventauth"), "yes");
  EXPECT_EQ(file.Get("smtp_oauth"), "yes");
  EXPECT_EQ(file.Get("eventuser"), "admin@example.org");
  EXPECT_EQ(file.Get("smtp_port"), "587");
  EXPECT_EQ(file.Get("smtp_ssl"), "1");
  // Auth/set switching authentication off does not end the OAuth mode:
  // only a store of the record does, and that is where the token is revoked.
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventauth", "no"), 0);
  {
    Mail read;
    ASSERT_EQ(NIVOMailGet(&read.record), 0);
    // smtp_oauth is still "yes" and outranks eventauth="no", so the mode stays 2.
    EXPECT_EQ(read.record.auth_type, 2);
  }
  // Fill does not release what it overwrites, so the record is freed before it is filled again.
  NIVOMailFree(&stored.record);
  Fill(&stored.record, 0, "");
  ASSERT_EQ(NIVOMailSet(&stored.record), 0);
  // Storing mode 0 has ended the OAuth mode, so switching eventauth back on now leads to mode 1
  // and not to 2.
  ASSERT_EQ(NLIBCINFOSetKeyValue("eventauth", "yes"), 0);
  Mail read;
  ASSERT_EQ(NIVOMailGet(&read.record), 0);
  EXPECT_EQ(read.record.auth_type, 1);
}

TEST_F(MailStoreTest, EndingAnOAuthLoginRemovesTokensNoEndpointTakesBack) {
  struct Case {
    char const* provider;  // "" for a token stored without the sign-in
    int from;
    int to;
    // True only if the stored mode was 2, the new one is not, and the provider is microsoft or
    // custom. Staying in mode 2, or starting from mode 1, leaves the tokens alone whatever the
    // provider.
    bool removed;
  } const cases[] = {
      {"microsoft", 2, 0, true},  {"custom", 2, 1, true},
      {"google", 2, 0, false},    {"", 2, 0, false},
      {"microsoft", 2, 2, false}, {"microsoft", 1, 0, false},
  };
  // The tokens lie in two files, and ending the login has to clear its keys in both.
  struct Key {
    char const* file;
    char const* name;
  } const tokens[] = {
      {NIVO_SMTP_CONF, "smtp_refresh_token"},
      {NIVO_SMTP_CONF, "oauth_refused_token"},
      {NIVO_SMTP_CONF, "oauth_state"},
      {NIVO_SMTP_CONF, "oauth_state_reason"},
      {NIVO_OAUTH_CONF, "smtp_access_token"},
      {NIVO_OAUTH_CONF, "smtp_expire_in"},
      {NIVO_OAUTH_CONF, "smtp_access_expires_at"},
  };
  // A removed key and an empty one both read as "" here, so the test accepts either way of
  // clearing. EXPECT is used because ASSERT cannot return from a function that has a result.
  auto stored = [](Key const& key) {
    char value[256] = {};
    EXPECT_GE(NLIBCFileGetKeyValue(key.file, key.name, value, sizeof value, 0),
              0);
    return std::string(value);
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.from) +
                 " -> " + std::to_string(c.to));
    // This first store has to come before the tokens are written, because it can end the previous
    // row's login. The last row starts from a stored mode 2 with microsoft, so storing mode 1 here
    // may itself clear the tokens; they are then set afresh below.
    Mail before;
    Fill(&before.record, c.from, "");
    ASSERT_EQ(NIVOMailSet(&before.record), 0);
    ASSERT_EQ(NLIBCFileSetKeyValue(NIVO_SMTP_CONF, "oauth_provider", c.provider,
                                   "%s=\"%s\"\n"),
              0);
    for (Key const& key : tokens) {
      ASSERT_EQ(
          NLIBCFileSetKeyValue(key.file, key.name, "v1:sealed", "%s=\"%s\"\n"),
          0);
    }
    Mail after;
    Fill(&after.record, c.to, "");
    ASSERT_EQ(NIVOMailSet(&after.record), 0);
    for (Key const& key : tokens) {
      EXPECT_EQ(stored(key), c.removed ? "" : "v1:sealed") << key.name;
    }
    // The provider's own settings stay for the next sign-in.
    EXPECT_EQ(stored({NIVO_SMTP_CONF, "oauth_provider"}), c.provider);
  }
}

TEST_F(MailStoreTest, AControlCharacterInAnyTextButThePasswordWritesNothing) {
  Mail first;
  Fill(&first.record, 1, "old");
  ASSERT_EQ(NIVOMailSet(&first.record), 0);
  std::string const before = ReadAll(HostPath(kInfo));
  // Counts through the seven texts in the array below, which leaves out just the password.
  for (int field = 0; field < 7; ++field) {
    Mail bad;
    Fill(&bad.record, 1, "new");
    // Holds the addresses of the record's own pointers, so the replacement text ends up in the
    // record and is released with it.
    char** texts[] = {&bad.record.server,         &bad.record.user,
                      &bad.record.mail1,          &bad.record.mail2,
                      &bad.record.subject_prefix, &bad.record.sender_name,
                      &bad.record.sender_mail};
    free(*texts[field]);
    *texts[field] = strdup("x\r\nRCPT TO:<evil@example.org>");
    ClearLastError();
    // A line break in one of these texts could end a line of the SMTP dialogue early and start
    // another command, so the whole record is refused, not just the one field.
    EXPECT_LT(NIVOMailSet(&bad.record), 0) << field;
    EXPECT_EQ(NLIBCErrGet(), kErrValueRefused) << field;
    EXPECT_EQ(ReadAll(HostPath(kInfo)), before) << field;
  }
}

TEST_F(MailStoreTest, APasswordMayHoldAnyByteSinceOnlyItsCipherIsStored) {
  std::string const password = "a\tb\x01c\x7F\r\nd";
  Mail stored;
  Fill(&stored.record, 1, password.c_str());
  ASSERT_EQ(NIVOMailSet(&stored.record), 0);
  // Read back and stored again unchanged, as Conf/set does when it keeps
  // the stored login.
  Mail read;
  ASSERT_EQ(NIVOMailGet(&read.record), 0);
  EXPECT_EQ(read.record.pass, password);
  ASSERT_EQ(NIVOMailSet(&read.record), 0);
  Mail again;
  ASSERT_EQ(NIVOMailGet(&again.record), 0);
  EXPECT_EQ(again.record.pass, password);
  std::string const file = ReadAll(HostPath(kInfo));
  // The password contains a tab, so finding one in the file would mean that it was written
  // unencrypted.
  EXPECT_EQ(file.find('\t'), std::string::npos);
  EXPECT_EQ(file.find('\x01'), std::string::npos);
}

TEST_F(MailStoreTest, ReadersNeverSeeHalfARecord) {
  pid_t const writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0;; ++i) {
      Mail mail;
      // Even passes write mode 1, port 587 and "even"; odd passes write mode 2, port 465 and
      // "odd". Server, port, mode and password all differ, so any mixture of two records shows.
      Fill(&mail.record, i % 2 + 1, i % 2 ? "odd" : "even");
      free(mail.record.server);
      mail.record.server = strdup(i % 2 ? "odd.example" : "even.example");
      mail.record.port = i % 2 ? 465 : 587;
      if (NIVOMailSet(&mail.record) != 0) _exit(1);
    }
  }
  // Safety bound only: the writer's first record normally lands at once.
  for (int wait = 0; wait < 10000 && !std::filesystem::exists(HostPath(kInfo));
       ++wait) {
    usleep(1000);
  }
  int seen = 0;
  for (int i = 0; i < 400; ++i) {
    Mail read;
    ASSERT_EQ(NIVOMailGet(&read.record), 0);
    // An empty server is the default record, which is what a read gives before the first store.
    if (read.record.server[0] == '\0') continue;  // nothing stored yet
    bool const odd = std::string(read.record.server) == "odd.example";
    // The server name decides which record this is, and the other fields must then belong to the
    // same one.
    EXPECT_EQ(read.record.port, odd ? 465 : 587);
    EXPECT_EQ(read.record.auth_type, odd ? 2 : 1);
    EXPECT_STREQ(read.record.pass, odd ? "odd" : "even");
    ++seen;
  }
  kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  // Stopping by signal proves that the writer was still running; a failed store would have ended
  // it with an exit status.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed";
  // Without this the test could pass on default records alone, with nothing compared.
  EXPECT_GT(seen, 0);
}

TEST_F(MailStoreTest, OddStoredValuesReadAsDefaults) {
  // Carries the v1: mark of an encrypted value, but this root's key cannot decrypt it.
  std::string const foreign =
      "v1:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
  WriteAll(HostPath(kInfo),
           "smtp_port=\"abc\"\neventauth=\"yes\"\n"
           "eventpasscrypted=\"" +
               foreign +
               "\"\n"
               "smtp_ssl=\"yes\"\n");
  // The warning goes to the system log; LOG_PERROR copies it to stderr,
  // which is captured in a file.
  std::string const captured = HostPath("stderr.txt");
  // The real stderr is kept as a duplicate so that it can be put back after the capture.
  int const saved = dup(STDERR_FILENO);
  int const file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  openlog("mail_store_test", LOG_PERROR, LOG_USER);
  Mail read;
  int const result = NIVOMailGet(&read.record);
  closelog();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  // Checked only after stderr has been restored, because a failing ASSERT returns at once and
  // would leave the rest of the run writing to the capture file.
  ASSERT_EQ(result, 0);
  // Each odd value falls back separately: a port that is no number becomes 25 and an ssl value of
  // "yes" becomes 0, while the valid eventauth still counts.
  EXPECT_EQ(read.record.port, 25);
  EXPECT_EQ(read.record.auth_type, 1);
  EXPECT_STREQ(read.record.pass, "");  // undecryptable: empty, not a failure
  EXPECT_EQ(read.record.ssl, 0);
  std::string const log = ReadAll(captured);
  EXPECT_NE(log.find("cannot be decrypted"), std::string::npos) << log;
  // The warning must not quote the stored value. The search skips the v1: prefix and looks for the
  // 12 characters after it.
  EXPECT_EQ(log.find(foreign.substr(3, 12)), std::string::npos) << log;
}

TEST_F(MailStoreTest, AnUnreadableSettingsFileFails) {
  std::filesystem::create_directories(HostPath(kInfo));
  Mail read;
  // A missing file gives default settings, but one that cannot be read is an error. Otherwise a
  // caller might take the defaults for the real settings and store them.
  EXPECT_LT(NIVOMailGet(&read.record), 0);
  EXPECT_EQ(NLIBCErrGet(), kErrNotRegular);
  Mail stored;
  Fill(&stored.record, 0, "");
  EXPECT_LT(NIVOMailSet(&stored.record), 0);
  // Get and Set refuse a null record with a negative result, whereas NIVOMailFree accepts null and
  // does nothing, as free() does.
  EXPECT_LT(NIVOMailGet(nullptr), 0);
  EXPECT_LT(NIVOMailSet(nullptr), 0);
  NIVOMailFree(nullptr);
}

}  // namespace
}  // namespace nivo::syslib
