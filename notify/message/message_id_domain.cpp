/*
 * Tries the possible Message-ID domains in order and stops at the first usable one, so the host
 * name is looked up only when the setting gives none.
 */
#include "message/message_id_domain.h"

#include "kv_file.h"
#include "message/mail_message.h"
#include "message/mail_name.h"

namespace nivo::syslib {

std::string MessageIdDomain(std::string_view configured) {
  if (IsPlainDnsName(configured) || IsAddressLiteral(configured))
    return std::string(configured);
  std::string const fqdn = HostFqdn();
  if (!fqdn.empty()) return fqdn;
  // Trailing dots go before the test for a dot: "vm." would otherwise pass as a dotted name and
  // miss its ".localdomain".
  std::string name = MailHostName(HostName());
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.find('.') == std::string::npos) name += ".localdomain";
  return name;
}

std::string StoredMessageIdDomain() {
  Result<std::optional<std::string>> configured =
      ReadKey("/usr/nivo/etc/nivosmtp.conf", "smtp_helo_name");
  return MessageIdDomain(configured.ok() && configured.value()
                             ? *configured.value()
                             : std::string());
}

}  // namespace nivo::syslib
