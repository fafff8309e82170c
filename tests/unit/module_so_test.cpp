// The built module as the host sees it: dlopen, GetAPITable, the rows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nivo/webapi.h"

namespace {

// Each row's handler is checked against the address that dlsym finds for its exported name, so the
// table and the export list must agree.
TEST(ModuleSoTest, LoadsAndServesItsTable) {
  // RTLD_NOW resolves undefined functions at load, so an unresolved one fails here and not at its
  // first call.
  void* module = dlopen(NIVO_MAIL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto get_table =
      reinterpret_cast<NIVOGetAPITableFn>(dlsym(module, "GetAPITable"));
  ASSERT_NE(get_table, nullptr) << dlerror();
  APITableEntry const* table = get_table();
  ASSERT_NE(table, nullptr);
  // Both calls must give one address: the table is not built anew for a caller.
  EXPECT_EQ(get_table(), table);
  EXPECT_EQ(dlsym(module, "gTable"), static_cast<void const*>(table));

  struct Row {
    char const* api;
    char const* method;
    char const* handler_symbol;
  };
  // These are mangled names, so a changed parameter type breaks the lookup as surely as a rename;
  // the 15 in the first is the length of SendTestMail_v1.
  Row const rows[] = {
      {"NIVO.Core.Notification.Mail", "send_test",
       "_Z15SendTestMail_v1PN4NIVO10APIRequestEPNS_11APIResponseE"},
      {"NIVO.Core.Notification.Mail.Conf", "get",
       "_Z10ConfGet_v1PN4NIVO10APIRequestEPNS_11APIResponseE"},
      {"NIVO.Core.Notification.Mail.Conf", "set",
       "_Z10ConfSet_v1PN4NIVO10APIRequestEPNS_11APIResponseE"},
      {"NIVO.Core.Notification.Mail.Auth", "get",
       "_Z10AuthGet_v1PN4NIVO10APIRequestEPNS_11APIResponseE"},
      {"NIVO.Core.Notification.Mail.Auth", "set",
       "_Z10AuthSet_v1PN4NIVO10APIRequestEPNS_11APIResponseE"},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(rows[i].handler_symbol);
    ASSERT_NE(table[i].apiName, nullptr);
    EXPECT_STREQ(table[i].apiName, rows[i].api);
    EXPECT_EQ(table[i].version, 1);
    EXPECT_STREQ(table[i].method, rows[i].method);
    void* handler = dlsym(module, rows[i].handler_symbol);
    ASSERT_NE(handler, nullptr) << dlerror();
    EXPECT_EQ(reinterpret_cast<void*>(table[i].handler), handler);
  }
  // Five rows are followed by an empty one, which marks the end for a reader that is given no
  // count.
  EXPECT_EQ(table[5].apiName, nullptr);
  EXPECT_EQ(table[5].version, 0);
  EXPECT_EQ(table[5].method, nullptr);
  EXPECT_EQ(table[5].handler, nullptr);
  // Unloading comes last because the table, its texts and the handlers all lie inside the module.
  dlclose(module);
}

}  // namespace
