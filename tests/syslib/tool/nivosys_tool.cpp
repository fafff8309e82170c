// nivosys-tool: the system library from the command line.
//
//   nivosys-tool encrypt TEXT            cipher text of TEXT
//   nivosys-tool decrypt TEXT            plain text of a cipher text
//   nivosys-tool get PATH KEY            value of KEY in the settings file
//                                        PATH (exit 1 when absent)
//   nivosys-tool set PATH KEY VALUE      sets KEY in PATH
//   nivosys-tool mail-get                the mail settings record as one JSON
//                                        object, password included
//   nivosys-tool events N                the newest N events as a JSON array
//
// PATH is a device path ("/etc/nivoinfo.conf"); NIVO_ROOT and NIVO_KEY_FILE
// are honoured as by the library. Output goes to stdout followed by one
// newline; exit 0 on success, 1 on failure with one line on stderr, 2 on a
// usage error.
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "event_log.h"
#include "nivo/crypt.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/mail.h"

namespace {

constexpr int kValueBufferSize = 1 << 16;

int Usage() {
  std::cerr << "usage: nivosys-tool encrypt TEXT | decrypt TEXT | "
               "get PATH KEY | set PATH KEY VALUE | mail-get | events N\n";
  return 2;
}

int Failed(char const* what) {
  std::fprintf(stderr, "nivosys-tool: %s failed [0x%04X %s:%d]\n", what,
               NLIBCErrGet(), NLIBCErrorGetFile(), NLIBCErrorGetLine());
  return 1;
}

void PrintJson(Json::Value const& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::cout << Json::writeString(builder, value) << "\n";
}

int Crypt(bool encrypt, char const* text) {
  std::vector<char> out(std::strlen(text) * 2 + 256);
  int const size = static_cast<int>(out.size());
  int const ok = encrypt ? NLIBCryptSzEncrypt(text, out.data(), size)
                         : NLIBCryptSzDecrypt(text, out.data(), size);
  if (ok == 0) return Failed(encrypt ? "encrypt" : "decrypt");
  std::cout << out.data() << "\n";
  return 0;
}

int Get(char const* path, char const* key) {
  std::vector<char> buffer(kValueBufferSize);
  int const found =
      NLIBCFileGetKeyValue(path, key, buffer.data(), kValueBufferSize, 0);
  if (found < 0) return Failed("get");
  if (found == 0) {
    std::fprintf(stderr, "nivosys-tool: %s is not set in %s\n", key, path);
    return 1;
  }
  std::cout << buffer.data() << "\n";
  return 0;
}

int Set(char const* path, char const* key, char const* value) {
  if (NLIBCFileSetKeyValue(path, key, value, nullptr) != 0) {
    return Failed("set");
  }
  return 0;
}

int MailGet() {
  _tag_NIVO_MAIL_ mail{};
  if (NIVOMailGet(&mail) < 0) {
    NIVOMailFree(&mail);
    return Failed("mail-get");
  }
  Json::Value record(Json::objectValue);
  record["server"] = mail.server;
  record["port"] = mail.port;
  record["auth_type"] = mail.auth_type;
  record["user"] = mail.user;
  record["pass"] = mail.pass;
  record["ssl"] = mail.ssl;
  record["mail1"] = mail.mail1;
  record["mail2"] = mail.mail2;
  record["subject_prefix"] = mail.subject_prefix;
  record["sender_name"] = mail.sender_name;
  record["sender_mail"] = mail.sender_mail;
  NIVOMailFree(&mail);
  PrintJson(record);
  return 0;
}

int Events(char const* count) {
  char* end = nullptr;
  long const limit = std::strtol(count, &end, 10);
  if (*count == '\0' || *end != '\0' || limit < 1 || limit > 500) {
    std::cerr << "nivosys-tool: N must be 1 to 500\n";
    return 2;
  }
  auto events = nivo::syslib::ReadRecentEvents(static_cast<int>(limit));
  if (!events) return Failed("events");
  Json::Value list(Json::arrayValue);
  for (nivo::syslib::EventRecord const& event : *events) {
    Json::Value item(Json::objectValue);
    item["id"] = Json::Int64(event.id);
    item["time"] = Json::Int64(event.time);
    item["code"] = Json::UInt(event.code);
    item["text1"] = event.text1;
    item["message"] = event.message;
    list.append(item);
  }
  PrintJson(list);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string const command = argv[1];
  if (command == "encrypt" && argc == 3) return Crypt(true, argv[2]);
  if (command == "decrypt" && argc == 3) return Crypt(false, argv[2]);
  if (command == "get" && argc == 4) return Get(argv[2], argv[3]);
  if (command == "set" && argc == 5) return Set(argv[2], argv[3], argv[4]);
  if (command == "mail-get" && argc == 2) return MailGet();
  if (command == "events" && argc == 3) return Events(argv[2]);
  return Usage();
}
