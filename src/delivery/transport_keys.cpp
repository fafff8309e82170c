#include "transport_keys.h"

#include "nivo/event_codes.h"
#include "nivo/mail_transport_keys.h"

namespace nivo::delivery {

// The bounds keep a value the sender and the queue can use: a time limit of
// at least a second, a retry plan within days rather than years, a limit of
// at least one mail. Tests shorten the queue's times, so the lower bounds
// are low on purpose. The history of final notifications is kept from a
// minute (a test shortens it; the hourly prune rounds anything short up to
// the next prune) to five years of 365 days (a few yearly reviews back; the
// rows are small and the prune removes them); the queue reads the key with
// the same bounds and the same fallback, so what is shown is what it uses.
TransportKey const kTransportKeys[] = {
    // name, kind, fallback, min, max, event code
    {"smtp_tls_mode", KeyKind::kTlsMode, "", 0, 0, NIVO_EVENT_SMTP_TLS_MODE},
    {"smtp_allow_plain_login", KeyKind::kYesNo, "no", 0, 0,
     NIVO_EVENT_SMTP_PLAIN_LOGIN},
    {"smtp_helo_name", KeyKind::kHeloName, "", 0, 255,
     NIVO_EVENT_SMTP_HELO_NAME},
    {"smtp_connect_timeout", KeyKind::kInteger, "15", 1, 300,
     NIVO_EVENT_SMTP_CONNECT_TIMEOUT},
    {"smtp_timeout", KeyKind::kInteger, "60", 1, 3600, NIVO_EVENT_SMTP_TIMEOUT},
    // The wait for the server's reply to the end of a mail's data, which
    // RFC 5321 (4.5.3.2.6) sets at 10 minutes: a relay that takes longer
    // than smtp_timeout still answers, and a mail given up on before its
    // reply would be sent again.
    {"smtp_data_timeout", KeyKind::kInteger, "600", 10, 3600,
     NIVO_EVENT_SMTP_DATA_TIMEOUT},
    {"notify_retry_first", KeyKind::kInteger, "60", 1, 86400,
     NIVO_EVENT_NOTIFY_RETRY_FIRST},
    {"notify_retry_max", KeyKind::kInteger, "3600", 1, 604800,
     NIVO_EVENT_NOTIFY_RETRY_MAX},
    {"notify_give_up", KeyKind::kInteger, "172800", 1, 2592000,
     NIVO_EVENT_NOTIFY_GIVE_UP},
    {"notify_limit", KeyKind::kInteger, "20", 1, 10000,
     NIVO_EVENT_NOTIFY_LIMIT},
    {"notify_limit_window", KeyKind::kInteger, "3600", 1, 604800,
     NIVO_EVENT_NOTIFY_LIMIT_WINDOW},
    {"notify_keep", KeyKind::kInteger, "2592000", 60, 157680000,
     NIVO_EVENT_NOTIFY_KEEP},
    {"notify_language", KeyKind::kLanguage, "en", 0, 0,
     NIVO_EVENT_NOTIFY_LANGUAGE},
    // The queue's lanes read it with the same bounds and fallback
    // (notify/queue/queue_settings.cpp).
    {"notify_smtp_idle", KeyKind::kInteger, "5", 1, 3600,
     NIVO_EVENT_NOTIFY_SMTP_IDLE},
    // How mail goes out: SMTP or a provider's mail API, and the relay
    // SMTP falls back to.
    {NIVO_MAIL_KEY_TRANSPORT, KeyKind::kMailWay, NIVO_MAIL_TRANSPORT_SMTP, 0, 0,
     NIVO_EVENT_MAIL_TRANSPORT},
    {NIVO_MAIL_KEY_GRAPH_URL, KeyKind::kApiUrl, NIVO_MAIL_DEFAULT_GRAPH_URL, 0,
     2048, NIVO_EVENT_GRAPH_URL},
    {NIVO_MAIL_KEY_GMAIL_URL, KeyKind::kApiUrl, NIVO_MAIL_DEFAULT_GMAIL_URL, 0,
     2048, NIVO_EVENT_GMAIL_URL},
    {NIVO_MAIL_KEY_BACKUP_SERVER, KeyKind::kServer, "", 0, 253,
     NIVO_EVENT_SMTP_BACKUP_SERVER},
    {NIVO_MAIL_KEY_BACKUP_PORT, KeyKind::kInteger,
     NIVO_MAIL_DEFAULT_BACKUP_PORT, 1, 65535, NIVO_EVENT_SMTP_BACKUP_PORT},
};
int const kTransportKeyCount =
    static_cast<int>(sizeof kTransportKeys / sizeof kTransportKeys[0]);

}  // namespace nivo::delivery
