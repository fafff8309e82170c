// What the system library's C functions do with good and bad input, as cases
// that only call those functions (include/nivo/). The same table runs in two
// binaries: syslib_contract_test.cpp links the scripted fake (tests/fakes),
// syslib_contract_real_test.cpp the real library on a temporary root. So the
// fake that the module's unit tests use cannot take what the real library
// refuses, or refuse with another code, without one of them failing.
//
// REQUIRES: each case runs on a fresh library (an empty fake, a new root).
#ifndef NIVO_TESTS_UNIT_SYSLIB_CONTRACT_CASES_H_
#define NIVO_TESTS_UNIT_SYSLIB_CONTRACT_CASES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "error_codes.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/mail.h"

namespace syslib_contract {

using nivo::syslib::kErrBadPath;
using nivo::syslib::kErrCipherTooLong;
using nivo::syslib::kErrDecrypt;
using nivo::syslib::kErrInvalidArgument;
using nivo::syslib::kErrNotFound;
using nivo::syslib::kErrValueRefused;
using nivo::syslib::kErrValueTooLong;

// What a case saw: the result of the call under test, the last error read
// right after it, and a text the case chooses (the buffer, or what a later
// read shows).
struct Observed {
  // Success reads differently per function: the setters, touch, remove and NIVOMailSet give 0 or
  // -1, a key read gives 1, 0 (absent) or -1, and the check, exist and crypt calls give 1 or 0.
  int result;
  // Must be read before another library call runs, since a read-back made in between could replace
  // the code.
  int error;
  std::string text;
};

// Marks a row whose error is not compared. A row whose call returns 0 without failing, such as a
// read of an absent key, uses it too.
constexpr int kUnchecked = -1;

// One row of the table: RunAll calls `run` and compares what it returns with the last three
// fields. `run` is a plain function pointer, so a case's lambda cannot capture anything and has to
// set up its own data.
struct Case {
  char const* name;
  Observed (*run)();
  int result;
  int error;         // kUnchecked for a call that succeeds
  // An empty string is not the same as nullptr here: "" demands that the observed text be empty,
  // nullptr skips the comparison.
  char const* text;  // nullptr: not checked
};

constexpr char kFile[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr char kInfo[] = "/etc/nivoinfo.conf";

// Puts a key in place before the call under test. ASSERT_EQ needs a function that returns void,
// and on failure it leaves just this helper: the case goes on, with the test already marked as
// failed.
inline void Given(char const* path, char const* key, char const* value) {
  ASSERT_EQ(NLIBCFileSetKeyValue(path, key, value, nullptr), 0) << key;
}

// Reads a key into a buffer that the library is told has `size` bytes. A size of 0 still gets one
// real byte, so the pointer is valid and the refusal can be put down to the size alone.
inline Observed Get(char const* path, char const* key, int size,
                    int flags = 0) {
  // The filler makes an untouched buffer visible: with size 8 it would come back as "xxxxxxxx" and
  // fail a row that expects "".
  std::string buffer(size > 0 ? size : 1, 'x');
  int const result =
      NLIBCFileGetKeyValue(path, key, buffer.data(), size, flags);
  int const error = NLIBCErrGet();
  // Converting from c_str() stops at the first NUL, so the filler behind the terminator is
  // dropped: "12345" plus NUL in a buffer of 6 gives "12345".
  return {result, error, buffer.c_str()};
}

// The value of `key`, "(absent)", or "(error)".
inline std::string ReadBack(char const* path, char const* key) {
  // The buffer bounds what can be read back: a value of 4096 bytes or more leaves no room for the
  // terminator and shows as "(error)".
  Observed const read = Get(path, key, 4096);
  // The result, not the text, tells the outcomes apart: an absent key and a stored empty value
  // both leave an empty buffer, but the first returns 0 and the second 1.
  if (read.result < 0) return "(error)";
  return read.result == 0 ? "(absent)" : read.text;
}

// A refused or accepted write, and what the file holds for the key after it.
inline Observed Set(char const* path, char const* key, char const* value,
                    char const* format = nullptr) {
  // This second key always goes into kFile, even when `path` names another file. A refused write
  // that damaged the rest of the file would show up as something other than "kept".
  Given(kFile, "old", "kept");
  int const result = NLIBCFileSetKeyValue(path, key, value, format);
  int const error = NLIBCErrGet();
  // The text has two halves, "old" and the key under test. The second is "-" when there is no key
  // or the path is not absolute, so "usr/x.conf" gives "kept|-". An absolute path through .. is
  // still read and gives "kept|(error)", because the read refuses it as well.
  return {result, error,
          ReadBack(kFile, "old") + "|" +
              (key != nullptr && path != nullptr && path[0] == '/'
                   ? ReadBack(path, key)
                   : "-")};
}

// Encrypts into a prefilled area, as Get does, so a refusal that leaves the area alone differs
// from one that empties it. The size goes to the library unchanged, even when it is 0 and the area
// has one byte.
inline Observed Encrypt(std::string const& plain, int size) {
  std::string out(size > 0 ? size : 1, 'x');
  int const result = NLIBCryptSzEncrypt(plain.c_str(), out.data(), size);
  int const error = NLIBCErrGet();
  return {result, error, out.c_str()};
}

// Gives the decrypt cases their input. The area is far larger than their short texts need, and a
// failed encryption is reported here instead of surfacing later as a puzzling decrypt error.
inline std::string CipherOf(std::string const& plain) {
  Observed const sealed = Encrypt(plain, 8192);
  EXPECT_NE(sealed.result, 0);
  return sealed.text;
}

// The refusals expect "" as text, so the library has to empty the area and must not leave part of
// a plain text in it.
inline Observed Decrypt(std::string const& text, int size) {
  std::string out(size > 0 ? size : 1, 'x');
  int const result = NLIBCryptSzDecrypt(text.c_str(), out.data(), size);
  int const error = NLIBCErrGet();
  return {result, error, out.c_str()};
}

// The base record that cases store, or spoil in a single field. Its texts are string literals
// behind const_cast: they must not be written to, and this record must not go to NIVOMailFree.
// Changing a value here means changing kGoodStored too.
inline _tag_NIVO_MAIL_ GoodRecord() {
  _tag_NIVO_MAIL_ mail{};
  mail.server = const_cast<char*>("smtp.example.com");
  mail.port = 587;
  mail.auth_type = 1;
  mail.user = const_cast<char*>("login");
  // Holds characters with a meaning inside shell quotes ($, backtick, double quote and backslash),
  // so storing the record also proves that they come back unchanged.
  mail.pass = const_cast<char*>("p$`\"\\w");
  mail.ssl = 1;
  mail.mail1 = const_cast<char*>("first@example.com");
  mail.mail2 = const_cast<char*>("");
  mail.subject_prefix = const_cast<char*>("[nas]");
  // Two bytes above 0x7F, one UTF-8 character, which the check for control characters has to let
  // through.
  mail.sender_name = const_cast<char*>("Name \xc3\xa9");
  mail.sender_mail = const_cast<char*>("sender@example.com");
  return mail;
}

// The stored record as one line of text.
inline std::string StoredRecord() {
  _tag_NIVO_MAIL_ mail{};
  // A failed read returns at once, without NIVOMailFree, as there is no filled record to release.
  if (NIVOMailGet(&mail) < 0) return "(error)";
  // Null and empty fields give different text, so a record that came back with null pointers would
  // not pass for one with empty strings.
  auto text = [](char const* field) {
    return field != nullptr ? std::string(field) : std::string("(null)");
  };
  std::string const line =
      text(mail.server) + "|" + std::to_string(mail.port) + "|" +
      std::to_string(mail.auth_type) + "|" + text(mail.user) + "|" +
      text(mail.pass) + "|" + std::to_string(mail.ssl) + "|" +
      text(mail.mail1) + "|" + text(mail.mail2) + "|" +
      text(mail.subject_prefix) + "|" + text(mail.sender_name) + "|" +
      text(mail.sender_mail);
  // Comes after the line is built: `text` copies each field into a string, and the record's
  // pointers must not be used once they are released.
  NIVOMailFree(&mail);
  return line;
}

constexpr char kGoodStored[] =
    "smtp.example.com|587|1|login|p$`\"\\w|1|first@example.com||[nas]|"
    "Name \xc3\xa9|sender@example.com";

// A good record stored, then one with `value` in `field`: the result of the
// second store and the record stored afterwards.
inline Observed StoreWith(char* _tag_NIVO_MAIL_::*field, char const* value) {
  // The pointer to member lets one helper replace whichever text field a case names, with the rest
  // of the record staying valid. A refusal is then due to that field.
  _tag_NIVO_MAIL_ mail = GoodRecord();
  // This first store gives the refusal something to preserve: the rows that refuse a field expect
  // kGoodStored afterwards, so a half-written second record would show.
  EXPECT_EQ(NIVOMailSet(&mail), 0);
  mail.*field = const_cast<char*>(value);
  int const result = NIVOMailSet(&mail);
  int const error = NLIBCErrGet();
  return {result, error, StoredRecord()};
}

// A test mail that the sender refuses before it connects: the result, and
// the reason's first words from the caller's error file.
inline Observed SendRefused(_tag_NIVO_MAIL_* mail,
                            char const* subject = nullptr) {
  // The name carries the process id, so it has to be built in the process that makes the call.
  std::string const err_file =
      "/tmp/nivosmtp_errmsg." + std::to_string(getpid());
  // Touching empties an existing file as well as making a new one, so a reason found below was
  // written by this send.
  EXPECT_EQ(NLIBCFileTouch(err_file.c_str()), 0);
  int const result = NIVOMailSendMessage("TestMail", subject, nullptr, mail);
  int const error = NLIBCErrGet();
  std::string const reason = ReadBack(err_file.c_str(), "smtp_err_msg");
  // Keeps the part before the first colon: "message refused: detail" becomes "message refused".
  // Without a colon find returns npos and substr keeps the whole text, so a missing reason stays
  // "(absent)" and fails the comparison.
  return {result, error, reason.substr(0, reason.find(':'))};
}

// Unlike StoreWith, nothing is stored first: the record is handed straight to the send call.
inline Observed SendWith(char* _tag_NIVO_MAIL_::*field, char const* value) {
  _tag_NIVO_MAIL_ mail = GoodRecord();
  mail.*field = const_cast<char*>(value);
  return SendRefused(&mail);
}

// The table that both binaries run, built once on the first call. A row gives the name, the call,
// then the expected result, error and text. Rows may reuse keys and paths because each starts on a
// fresh library, so a row must not count on what an earlier one wrote. A change in behaviour has
// to reach both the fake and the real library, or one of the two binaries fails on the row.
inline std::vector<Case> const& Cases() {
  static std::vector<Case> const cases = {
      // --- NLIBCFileGetKeyValue
      {"get: a value of size bytes does not fit",
       [] {
         // Five characters need six bytes with the terminator. Size 5 is therefore refused and
         // size 6, in the next row, is the smallest that works.
         Given(kFile, "k", "12345");
         return Get(kFile, "k", 5);
       },
       -1, kErrValueTooLong, ""},
      {"get: a value of size - 1 bytes fits",
       [] {
         Given(kFile, "k", "12345");
         return Get(kFile, "k", 6);
       },
       1, kUnchecked, "12345"},
      {"get: an empty value in a one-byte buffer",
       [] {
         // The terminator alone fills the one byte. The result is 1, since an empty value still
         // counts as present.
         Given(kFile, "k", "");
         return Get(kFile, "k", 1);
       },
       1, kUnchecked, ""},
      {"get: an absent key empties the buffer",
       [] {
         // Another key is written so that the file exists; the row after this one covers a file
         // that does not.
         Given(kFile, "other", "v");
         return Get(kFile, "k", 8);
       },
       0, kUnchecked, ""},
      {"get: an absent file empties the buffer",
       [] { return Get(kFile, "k", 8); }, 0, kUnchecked, ""},
      {"get: a key that is no shell name is absent",
       [] { return Get(kFile, "no-name", 8); }, 0, kUnchecked, ""},
      {"get: flags other than 0 empty the buffer",
       [] {
         // The key exists and would fit, so the empty buffer comes from the refused flags and not
         // from a missing value.
         Given(kFile, "k", "v");
         return Get(kFile, "k", 8, 1);
       },
       -1, kErrInvalidArgument, ""},
      {"get: a size of 0", [] { return Get(kFile, "k", 0); }, -1,
       kErrInvalidArgument, nullptr},
      {"get: no key", [] { return Get(kFile, nullptr, 8); }, -1,
       kErrInvalidArgument, nullptr},
      {"get: a relative path", [] { return Get("etc/nivoinfo.conf", "k", 8); },
       -1, kErrBadPath, ""},
      {"get: a path through ..", [] { return Get("/etc/../x.conf", "k", 8); },
       -1, kErrBadPath, ""},
      {"get: a folder", [] { return Get("/etc/", "k", 8); }, -1, kErrBadPath,
       ""},
      {"get: the runtime folder itself", [] { return Get("/tmp", "k", 8); }, -1,
       kErrBadPath, ""},
      // --- NLIBCFileSetKeyValue (text: the other key | the key)
      {"set: a value reads back byte for byte",
       [] { return Set(kFile, "k", "a \"q\" \\ $HOME `id` \xc3\xa9 ~"); }, 0,
       kUnchecked, "kept|a \"q\" \\ $HOME `id` \xc3\xa9 ~"},
      {"set: the line format",
       [] { return Set(kFile, "k", "v", "%s=\"%s\"\n"); }, 0, kUnchecked,
       "kept|v"},
      {"set: another format", [] { return Set(kFile, "k", "v", "%s=%s\n"); },
       -1, kErrInvalidArgument, "kept|(absent)"},
      {"set: a format with a conversion of its own",
       [] { return Set(kFile, "k", "v", "%s=\"%s\"%n\n"); }, -1,
       kErrInvalidArgument, "kept|(absent)"},
      {"set: a key with a dash", [] { return Set(kFile, "smtp-x", "v"); }, -1,
       kErrInvalidArgument, "kept|(absent)"},
      {"set: a key that starts with a digit",
       [] { return Set(kFile, "1k", "v"); }, -1, kErrInvalidArgument,
       "kept|(absent)"},
      {"set: an empty key", [] { return Set(kFile, "", "v"); }, -1,
       kErrInvalidArgument, "kept|(absent)"},
      {"set: a key with a space", [] { return Set(kFile, "a b", "v"); }, -1,
       kErrInvalidArgument, "kept|(absent)"},
      {"set: a value with LF", [] { return Set(kFile, "k", "a\nb=1"); }, -1,
       kErrValueRefused, "kept|(absent)"},
      {"set: a value with CR", [] { return Set(kFile, "k", "a\rb"); }, -1,
       kErrValueRefused, "kept|(absent)"},
      {"set: a value with a tab", [] { return Set(kFile, "k", "a\tb"); }, -1,
       kErrValueRefused, "kept|(absent)"},
      {"set: a value with 0x1F", [] { return Set(kFile, "k", "a\x1f"); }, -1,
       kErrValueRefused, "kept|(absent)"},
      {"set: a value with 0x7F", [] { return Set(kFile, "k", "a\x7f"); }, -1,
       kErrValueRefused, "kept|(absent)"},
      {"set: a refused value keeps the old one",
       [] {
         // Written before Set runs its own setup, so "before" is the value that the refused write
         // has to leave in place.
         Given(kFile, "k", "before");
         return Set(kFile, "k", "a\nb");
       },
       -1, kErrValueRefused, "kept|before"},
      {"set: no value", [] { return Set(kFile, "k", nullptr); }, -1,
       kErrInvalidArgument, "kept|(absent)"},
      {"set: a relative path", [] { return Set("usr/x.conf", "k", "v"); }, -1,
       kErrBadPath, "kept|-"},
      {"set: a path through ..",
       [] { return Set("/usr/nivo/../etc/x.conf", "k", "v"); }, -1, kErrBadPath,
       "kept|(error)"},
      // --- NLIBCFileCheckKeyValue
      {"check: the exact value",
       [] {
         // The check returns 1 for a match and 0 for everything else. A mismatch and a refusal
         // look the same by result, so the rows for refusals compare the error too.
         Given(kFile, "k", "yes");
         int const result = NLIBCFileCheckKeyValue(kFile, "k", "yes", 0);
         return Observed{result, NLIBCErrGet(), ""};
       },
       1, kUnchecked, nullptr},
      {"check: a longer value",
       [] {
         // "yes!" begins with "yes", so a comparison that stopped after the expected length would
         // wrongly give 1.
         Given(kFile, "k", "yes!");
         int const result = NLIBCFileCheckKeyValue(kFile, "k", "yes", 0);
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kUnchecked, nullptr},
      {"check: flags other than 0",
       [] {
         // The stored value does match, which leaves the flags as the reason for the 0.
         Given(kFile, "k", "yes");
         int const result = NLIBCFileCheckKeyValue(kFile, "k", "yes", 2);
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kErrInvalidArgument, nullptr},
      {"check: a path through ..",
       [] {
         int const result = NLIBCFileCheckKeyValue("/a/../b", "k", "yes", 0);
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kErrBadPath, nullptr},
      // --- NLIBCINFOSetKeyValue
      {"info: writes the system settings file",
       [] {
         // This call takes no path, so the value is read back from kInfo to show which file it
         // reached.
         int const result = NLIBCINFOSetKeyValue("smtp_mail_enabled", "yes");
         int const error = NLIBCErrGet();
         return Observed{result, error, ReadBack(kInfo, "smtp_mail_enabled")};
       },
       0, kUnchecked, "yes"},
      {"info: a value with LF",
       [] {
         // An accepted write comes first, so the row can show that the refused one left "old" in
         // place.
         EXPECT_EQ(NLIBCINFOSetKeyValue("eventuser", "old"), 0);
         int const result = NLIBCINFOSetKeyValue("eventuser", "a\nb");
         int const error = NLIBCErrGet();
         return Observed{result, error, ReadBack(kInfo, "eventuser")};
       },
       -1, kErrValueRefused, "old"},
      {"info: a key that is no shell name",
       [] {
         // The dot makes the key invalid. The write refuses it, while the read-back treats such a
         // name as merely absent.
         int const result = NLIBCINFOSetKeyValue("event.user", "v");
         int const error = NLIBCErrGet();
         return Observed{result, error, ReadBack(kInfo, "event.user")};
       },
       -1, kErrInvalidArgument, "(absent)"},
      {"info: no value",
       [] {
         int const result = NLIBCINFOSetKeyValue("eventuser", nullptr);
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrInvalidArgument, nullptr},
      // --- NLIBCFileExist, NLIBCFileTouch, NLIBCSysRemove
      {"touch: makes an empty file",
       [] {
         // The file starts with a key in it, which shows that touching discards existing content:
         // afterwards the file exists ("1") and the key is "(absent)".
         Given("/tmp/t.conf", "k", "v");
         int const result = NLIBCFileTouch("/tmp/t.conf");
         int const error = NLIBCErrGet();
         return Observed{result, error,
                         std::to_string(NLIBCFileExist("/tmp/t.conf")) + "|" +
                             ReadBack("/tmp/t.conf", "k")};
       },
       0, kUnchecked, "1|(absent)"},
      {"touch: a folder",
       [] {
         // The trailing slash is what makes this a folder path.
         int const result = NLIBCFileTouch("/tmp/");
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrBadPath, nullptr},
      {"touch: no path",
       [] {
         int const result = NLIBCFileTouch(nullptr);
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrInvalidArgument, nullptr},
      {"exist: an absent file",
       [] {
         // Absence is an ordinary answer here, with the error left unchecked. The relative path in
         // the next row also returns 0, but has to set kErrBadPath.
         int const result = NLIBCFileExist("/tmp/none.conf");
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kUnchecked, nullptr},
      {"exist: a relative path",
       [] {
         int const result = NLIBCFileExist("tmp/x");
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kErrBadPath, nullptr},
      {"exist: no path",
       [] {
         int const result = NLIBCFileExist(nullptr);
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kErrInvalidArgument, nullptr},
      {"remove: an existing file",
       [] {
         // The file is created first, as removing an absent one is an error; the "0" comes from
         // asking afterwards whether it still exists.
         Given("/tmp/r.conf", "k", "v");
         int const result = NLIBCSysRemove("/tmp/r.conf");
         int const error = NLIBCErrGet();
         return Observed{result, error,
                         std::to_string(NLIBCFileExist("/tmp/r.conf"))};
       },
       0, kUnchecked, "0"},
      {"remove: a file that does not exist",
       [] {
         int const result = NLIBCSysRemove("/tmp/none.conf");
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrNotFound, nullptr},
      {"remove: a path through ..",
       [] {
         // Neither file is created here, yet the expected code is kErrBadPath and not
         // kErrNotFound: the form of the path decides before its existence does.
         int const result = NLIBCSysRemove("/tmp/../etc/nivoinfo.conf");
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrBadPath, nullptr},
      // --- NLIBCryptSzEncrypt / NLIBCryptSzDecrypt
      {"crypt: a text decrypts to itself",
       [] { return Decrypt(CipherOf("p \"$`\\ \xc3\xa9\t\x7f"), 64); }, 1,
       kUnchecked, "p \"$`\\ \xc3\xa9\t\x7f"},
      {"crypt: the empty text decrypts to itself",
       [] { return Decrypt(CipherOf(""), 1); }, 1, kUnchecked, ""},
      // The length of a cipher text decides what fits the module's areas.
      {"encrypt: the length of the text of 0 bytes",
       [] {
         // The 1 and 0 are fixed values, because CipherOf already checks the call itself; the
         // length is the one thing compared.
         return Observed{1, 0, std::to_string(CipherOf("").size())};
       },
       1, kUnchecked, "57"},
      {"encrypt: the length of the text of 256 bytes",
       [] {
         // From 57 to 398 is 341 more characters for 256 bytes, about four for every three. That
         // growth puts the limit of a 4096-byte area near 3029 bytes, which the next two rows pin
         // down.
         return Observed{
             1, 0, std::to_string(CipherOf(std::string(256, 'p')).size())};
       },
       1, kUnchecked, "398"},
      {"encrypt: 3029 bytes fit 4096",
       [] { return Encrypt(std::string(3029, 't'), 4096); }, 1, kUnchecked,
       nullptr},
      {"encrypt: 3030 bytes do not fit 4096",
       [] { return Encrypt(std::string(3030, 't'), 4096); }, 0,
       kErrCipherTooLong, ""},
      {"encrypt: a text of size bytes does not fit",
       [] {
         // Encrypting the same text again needs the same length, so an area of exactly that many
         // bytes is short by the terminator.
         std::string const sealed = CipherOf("secret");
         return Encrypt("secret", static_cast<int>(sealed.size()));
       },
       0, kErrCipherTooLong, ""},
      {"encrypt: no output area",
       [] {
         // Calls the library directly, because the Encrypt helper always passes a real area.
         int const result = NLIBCryptSzEncrypt("secret", nullptr, 64);
         return Observed{result, NLIBCErrGet(), ""};
       },
       0, kErrInvalidArgument, nullptr},
      {"encrypt: a size of 0", [] { return Encrypt("secret", 0); }, 0,
       kErrInvalidArgument, nullptr},
      {"decrypt: a plain text of size bytes does not fit",
       [] { return Decrypt(CipherOf("secret"), 6); }, 0, kErrCipherTooLong, ""},
      {"decrypt: a plain text of size - 1 bytes fits",
       [] { return Decrypt(CipherOf("secret"), 7); }, 1, kUnchecked, "secret"},
      {"decrypt: an altered text",
       [] {
         std::string text = CipherOf("secret");
         char& middle = text[text.size() / 2];
         // Picks a letter that differs from the one there, so the text is certain to change while
         // its length stays the same.
         middle = middle == 'A' ? 'B' : 'A';
         // 64 bytes are plenty for "secret", so the failure cannot be a matter of size.
         return Decrypt(text, 64);
       },
       0, kErrDecrypt, ""},
      {"decrypt: a cut text",
       [] {
         std::string const text = CipherOf("secret");
         // Drops the last four characters, leaving a beginning that is intact but incomplete.
         return Decrypt(text.substr(0, text.size() - 4), 64);
       },
       0, kErrDecrypt, ""},
      {"decrypt: a text that is not a cipher text",
       [] { return Decrypt("enc:736563726574", 64); }, 0, kErrDecrypt, ""},
      {"decrypt: the empty text", [] { return Decrypt("", 64); }, 0,
       kErrDecrypt, ""},
      // --- NIVOMailSet / NIVOMailGet (text: the record stored afterwards)
      {"mail: a record reads back as stored",
       [] {
         _tag_NIVO_MAIL_ mail = GoodRecord();
         int const result = NIVOMailSet(&mail);
         int const error = NLIBCErrGet();
         return Observed{result, error, StoredRecord()};
       },
       0, kUnchecked, kGoodStored},
      {"mail: null texts read back empty",
       [] {
         // Zero initialisation leaves all the texts null. The expected line has the port 25, two
         // zeros for auth_type and ssl, and nothing between the other bars, so null is stored as
         // empty and does not read back as "(null)".
         _tag_NIVO_MAIL_ mail{};
         mail.port = 25;
         int const result = NIVOMailSet(&mail);
         int const error = NLIBCErrGet();
         return Observed{result, error, StoredRecord()};
       },
       0, kUnchecked, "|25|0|||0|||||"},
      {"mail: a password with control characters is stored",
       [] { return StoreWith(&_tag_NIVO_MAIL_::pass, "a\tb\nc"); }, 0,
       kUnchecked,
       "smtp.example.com|587|1|login|a\tb\nc|1|first@example.com||[nas]|"
       "Name \xc3\xa9|sender@example.com"},
      {"mail: a server with LF",
       [] { return StoreWith(&_tag_NIVO_MAIL_::server, "a\nb"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: a login name with a tab",
       [] { return StoreWith(&_tag_NIVO_MAIL_::user, "a\tb"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: a first recipient with CR",
       [] { return StoreWith(&_tag_NIVO_MAIL_::mail1, "a@b\r"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: a second recipient with 0x7F",
       [] { return StoreWith(&_tag_NIVO_MAIL_::mail2, "a@b\x7f"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: a subject prefix with LF",
       [] { return StoreWith(&_tag_NIVO_MAIL_::subject_prefix, "[a]\n"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: a sender name with 0x01",
       [] { return StoreWith(&_tag_NIVO_MAIL_::sender_name, "a\x01"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: a sender address with LF",
       [] { return StoreWith(&_tag_NIVO_MAIL_::sender_mail, "a@b\nc"); }, -1,
       kErrValueRefused, kGoodStored},
      {"mail: no record to store",
       [] {
         // Passes null directly, as StoreWith always builds a record.
         int const result = NIVOMailSet(nullptr);
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrInvalidArgument, nullptr},
      {"mail: no record to fill",
       [] {
         int const result = NIVOMailGet(nullptr);
         return Observed{result, NLIBCErrGet(), ""};
       },
       -1, kErrInvalidArgument, nullptr},
      // --- NIVOMailSendMessage: refusals before any connection
      {"send: a test mail with a subject",
       [] {
         // The record is the good one, so the subject is the sole ground for refusal; the other
         // send rows pass a null subject.
         _tag_NIVO_MAIL_ mail = GoodRecord();
         return SendRefused(&mail, "subject");
       },
       -1, NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: no record", [] { return SendRefused(nullptr); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: a sender name with LF",
       [] { return SendWith(&_tag_NIVO_MAIL_::sender_name, "a\nBcc: x@y"); },
       -1, NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: a subject prefix with CR",
       [] { return SendWith(&_tag_NIVO_MAIL_::subject_prefix, "[a]\r"); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: no first recipient",
       [] { return SendWith(&_tag_NIVO_MAIL_::mail1, ""); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: a first recipient with a space",
       [] { return SendWith(&_tag_NIVO_MAIL_::mail1, "a b@example.com"); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: a second recipient with an angle bracket",
       [] { return SendWith(&_tag_NIVO_MAIL_::mail2, "<a@example.com>"); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: a sender address with LF",
       [] { return SendWith(&_tag_NIVO_MAIL_::sender_mail, "a@b\nc"); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
      {"send: a server name with LF",
       [] { return SendWith(&_tag_NIVO_MAIL_::server, "a\nb"); }, -1,
       NIVO_ERR_MAIL_NOT_SENT, "message refused"},
  };
  return cases;
}

// Runs every case, each after `fresh` gave it a fresh library.
template <typename Fresh>
void RunAll(Fresh fresh) {
  // The comparisons below use EXPECT, so a failing row does not stop the rows after it.
  for (Case const& c : Cases()) {
    // Adds the row's name to failures raised inside the helpers as well, which otherwise would
    // show just a line shared by many rows.
    SCOPED_TRACE(c.name);
    // Has to come before `run`, which writes keys and records that would otherwise reach the next
    // row.
    fresh();
    Observed const seen = c.run();
    EXPECT_EQ(seen.result, c.result);
    if (c.error != kUnchecked) {
      // Prints both codes in hexadecimal next to the decimal values that the macro reports.
      EXPECT_EQ(seen.error, c.error)
          << std::hex << "0x" << seen.error << " != 0x" << c.error;
    }
    if (c.text != nullptr) {
      // Compares contents, not pointers, because seen.text is a std::string.
      EXPECT_EQ(seen.text, c.text);
    }
  }
}

}  // namespace syslib_contract

#endif  // NIVO_TESTS_UNIT_SYSLIB_CONTRACT_CASES_H_
