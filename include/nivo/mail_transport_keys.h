// The keys that choose how the device's mail goes out, in
// "/usr/nivo/etc/nivosmtp.conf" (the SMTP settings file), shared by the
// notification service (which reads them before each send), the system
// library (which resets the choice when OAuth login ends) and the delivery
// module (Transport API, OAuth sign-in).
//
//   mail_transport       "smtp" (absent or "": the default), "graph" (the
//                        Microsoft Graph API) or "gmail" (the Gmail API);
//                        graph and gmail need the device's OAuth sign-in
//   graph_url, gmail_url where those APIs are (absent: the services' own
//                        addresses); https, or http to a loopback address
//   smtp_backup_server   the relay tried when the main one cannot take a
//                        message for a transient reason ("": none)
//   smtp_backup_port     its port (587 when absent)
#ifndef NIVO_MAIL_TRANSPORT_KEYS_H_
#define NIVO_MAIL_TRANSPORT_KEYS_H_

#define NIVO_MAIL_KEY_TRANSPORT "mail_transport"
#define NIVO_MAIL_KEY_GRAPH_URL "graph_url"
#define NIVO_MAIL_KEY_GMAIL_URL "gmail_url"
#define NIVO_MAIL_KEY_BACKUP_SERVER "smtp_backup_server"
#define NIVO_MAIL_KEY_BACKUP_PORT "smtp_backup_port"

// The values of NIVO_MAIL_KEY_TRANSPORT.
#define NIVO_MAIL_TRANSPORT_SMTP "smtp"
#define NIVO_MAIL_TRANSPORT_GRAPH "graph"
#define NIVO_MAIL_TRANSPORT_GMAIL "gmail"

#define NIVO_MAIL_DEFAULT_GRAPH_URL "https://graph.microsoft.com"
#define NIVO_MAIL_DEFAULT_GMAIL_URL "https://gmail.googleapis.com"
#define NIVO_MAIL_DEFAULT_BACKUP_PORT "587"

// What each API's access token must be granted (the OAuth sign-in asks for
// it when the administrator picks that transport).
#define NIVO_MAIL_GRAPH_SCOPE "https://graph.microsoft.com/Mail.Send"
#define NIVO_MAIL_GMAIL_SCOPE "https://www.googleapis.com/auth/gmail.send"

#endif  // NIVO_MAIL_TRANSPORT_KEYS_H_
