// The Queue API's list answer: the JSON text writer against JsonCpp's, and
// the answer kept on a thread's connection following every change of the
// database, whoever made it.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "api/json_text.h"
#include "nivo/mail.h"
#include "nivo/notify.h"
#include "temp_root.h"

namespace nivo::notify {
namespace {

std::string JsonCppText(Json::Value const& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// Strict mode takes only an array or an object as the root, so a caller with a bare string has to
// wrap it first. A parse error fails the test but still returns a value.
Json::Value Parsed(std::string const& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << " in " << text;
  return value;
}

TEST(JsonTextTest, WritesWhatJsonCppWritesOfValidText) {
  // The text is a std::string, not a char pointer, so that the case with a NUL inside keeps its
  // three bytes.
  struct Case {
    char const* name;
    std::string text;
  } const cases[] = {
      {"empty", ""},
      {"plain", "plain ascii / slash ~"},
      {"delete", "DEL \x7f"},
      {"escapes", "quote \" backslash \\ \b\f\n\r\t"},
      {"controls", "\x01\x1f"},
      {"nul", std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7"},
      {"highest code point", "\xF4\x8F\xBF\xBF"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(c.text, &out);
    EXPECT_EQ(out, JsonCppText(Json::Value(c.text)));
  }

  // JsonCpp writes an object's members sorted by key, so the calls on JsonText below have to give
  // the keys in that same order, a to d. An absent optional must come out as null, while an
  // optional holding 0 must still come out as 0.
  Json::Value tree(Json::objectValue);
  tree["a"] = Json::Value(Json::arrayValue);
  tree["a"].append(Json::Int64{INT64_MIN});
  tree["a"].append(Json::Value(Json::objectValue));
  tree["a"].append(Json::Value(Json::arrayValue));
  tree["b"] = true;
  tree["c"] = Json::Value();
  tree["d"]["x"] = "y";
  tree["d"]["z"] = 0;
  JsonText out;
  out.BeginObject();
  out.Key("a").BeginArray().Int(INT64_MIN).BeginObject().EndObject();
  out.BeginArray().EndArray().EndArray();
  out.Key("b").Bool(true);
  out.Key("c").OptionalString(std::nullopt);
  out.Key("d").BeginObject().Key("x").String("y").Key("z").OptionalInt(0);
  out.EndObject().EndObject();
  EXPECT_EQ(out.text(), JsonCppText(tree));
}

TEST(JsonTextTest, BytesOutsideUtf8BecomeReplacementCharacters) {
  // Bytes are replaced one by one, not once per broken sequence: the three bytes of the surrogate
  // give three replacements, and after the lone lead byte the "(" is kept. The replacement is
  // written as an ASCII escape.
  struct Case {
    char const* name;
    std::string text;
    std::string written;
  } const cases[] = {
      {"lone continuation", "a\x80z", "\"a\\ufffdz\""},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"cut short at the end", "\xE2\x82", "\"\\ufffd\\ufffd\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"lead byte before ASCII", "\xC3(", "\"\\ufffd(\""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(c.text, &out);
    EXPECT_EQ(out, c.written);
    // The brackets give the string the array root that strict mode asks for.
    Parsed("[" + out + "]");  // strict JSON
  }
}

class QueueListAnswerTest : public syslib::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    WriteAll(HostPath("etc/nivoinfo.conf"), "smtp_mail_enabled=\"yes\"\n");
  }
  // The answer is allocated by the library and goes back through NIVONotifyFree once it is parsed;
  // the returned value holds copies. A null answer fails the test and gives a null value.
  static Json::Value List(int limit, char const* status = nullptr) {
    char* text = NIVONotifyListFiltered(limit, status, nullptr, nullptr);
    EXPECT_NE(text, nullptr) << NIVONotifyLastReason();
    if (text == nullptr) return Json::Value();
    Json::Value value = Parsed(text);
    NIVONotifyFree(text);
    return value;
  }
  static int64_t Queue(char const* subject) {
    // The list of recipients ends at the null pointer.
    char const* to[] = {"ops@example.com", nullptr};
    return NIVOMailQueueMessage("DiskFailed", subject, "body", to);
  }
  // A change made outside the service's connections, as another program's.
  void Sql(std::string const& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HostPath("var/lib/nivo/mailqueue.db").c_str(), &db),
              SQLITE_OK);
    // Outside an explicit transaction SQLite commits the statement before this returns, so the
    // next List must already show it.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
};

TEST_F(QueueListAnswerTest, FollowsEveryCommitLimitAndFilter) {
  ASSERT_GT(Queue("first"), 0);
  EXPECT_EQ(List(50)["items"].size(), 1u);
  EXPECT_EQ(List(50)["items"].size(), 1u);  // answered from what was kept

  ASSERT_GT(Queue("second"), 0);
  Json::Value listed = List(50);
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["subject"], "second");
  // The same database with another limit or status must not get the answer kept for 50 items
  // without a filter.
  EXPECT_EQ(List(1)["items"].size(), 1u);
  EXPECT_EQ(List(50, "sent")["items"].size(), 0u);

  // The number of rows stays at two, so only the changed content can tell a kept answer from a new
  // one.
  Sql("UPDATE notifications SET subject = 'changed', status = 'sent'");
  listed = List(50);
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][1]["subject"], "changed");
  EXPECT_EQ(List(50, "sent")["items"].size(), 2u);

  // This touches no notification: a change in another table has to renew the answer as well.
  Sql("INSERT INTO delivery_health(destination, failing_since, failed_at,"
      " last_failure) VALUES('', 1700000000, 1700000000, '421 try later')");
  EXPECT_EQ(List(50)["delivery"]["last_failure"], "421 try later");

  // Another thread has a connection of its own and sees the same.
  Json::Value other;
  // The join comes before the comparison, so the thread has finished writing the value.
  std::thread([&] { other = List(50); }).join();
  EXPECT_EQ(other, List(50));
}

TEST_F(QueueListAnswerTest, ADatabaseFileReplacedIsReadAnew) {
  ASSERT_GT(Queue("in the old file"), 0);
  // Gets an answer from the old file first, so that there is one that could wrongly be kept.
  ASSERT_EQ(List(50)["items"].size(), 1u);
  std::string const path = HostPath("var/lib/nivo/mailqueue.db");
  // Unlinking takes away the names only; a connection still open would go on reading the old file.
  // The journal files go too, so that none of them is taken for the new database's.
  for (char const* suffix : {"", "-wal", "-shm"})
    unlink((path + suffix).c_str());

  ASSERT_GT(Queue("in the new file"), 0);
  Json::Value listed = List(50);
  // Both files hold one item, so the count alone does not prove a new read; the subject does.
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["subject"], "in the new file");
}

}  // namespace
}  // namespace nivo::notify
