// The backup SMTP relay ("smtp_backup_server", "smtp_backup_port" of
// nivo/mail_transport_keys.h): tried in the same attempt when the main
// relay cannot take a message for a transient reason.
#ifndef NIVO_NOTIFY_TRANSPORT_SMTP_BACKUP_RELAY_H_
#define NIVO_NOTIFY_TRANSPORT_SMTP_BACKUP_RELAY_H_

#include <optional>

#include "result.h"
#include "transport/smtp/smtp_sender.h"

namespace nivo::syslib {

// `main` with the backup's server and port: the same TLS, login, CA, time
// limits and EHLO name. nullopt when no backup server is stored; a failure
// (kErrMailNotSent) when the settings cannot be read or the stored server
// is not a host name or address.
std::optional<Result<SmtpSettings>> BackupRelay(SmtpSettings const& main);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_TRANSPORT_SMTP_BACKUP_RELAY_H_
