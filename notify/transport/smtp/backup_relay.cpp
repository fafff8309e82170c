/*
 * Builds the settings for a second delivery try by copying the main relay's and replacing only
 * server and port, so login and TLS choices carry over. No stored server ends the work early with
 * nullopt, while an unreadable file or a bad server name comes back as a failure inside the
 * optional.
 */
#include "transport/smtp/backup_relay.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "error_codes.h"
#include "kv_file.h"
#include "nivo/mail_transport_keys.h"
#include "nivo/oauth_keys.h"

namespace nivo::syslib {

std::optional<Result<SmtpSettings>> BackupRelay(SmtpSettings const& main) {
  Result<std::shared_ptr<KvDocument const>> document =
      ReadDocument(NIVO_SMTP_CONF);
  if (!document.ok())
    return Result<SmtpSettings>(NIVO_FAILURE(
        kErrMailNotSent, "cannot read the backup relay's settings"));
  std::string const server =
      document.value()->Get(NIVO_MAIL_KEY_BACKUP_SERVER).value_or("");
  if (server.empty()) return std::nullopt;
  std::string const port =
      document.value()->Get(NIVO_MAIL_KEY_BACKUP_PORT).value_or("");
  SmtpSettings backup = main;
  backup.server = server;
  // Five digits at most keep strtol from overflowing. "587" gives 587; "", "25x" and "70000" end
  // at the default port.
  long const number =
      port.empty() || port.size() > 5 ||
              port.find_first_not_of("0123456789") != std::string::npos
          ? 0
          : std::strtol(port.c_str(), nullptr, 10);
  backup.port = number >= 1 && number <= 65535
                    ? static_cast<int>(number)
                    : std::atoi(NIVO_MAIL_DEFAULT_BACKUP_PORT);
  Status const checked = CheckServerName(backup);
  if (!checked.ok()) return Result<SmtpSettings>(checked);
  return Result<SmtpSettings>(std::move(backup));
}

}  // namespace nivo::syslib
