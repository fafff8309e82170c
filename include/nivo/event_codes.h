// The event codes of the mail settings' change records.
//
// The module writes them with NIVOLogSet1 (log.h); the event log renders each
// for people. Level 2 is information, category 1 settings.
#ifndef NIVO_EVENT_CODES_H_
#define NIVO_EVENT_CODES_H_

#define NIVO_EVENT_LEVEL_INFO 2
#define NIVO_EVENT_CATEGORY_SETTINGS 1

#define NIVO_EVENT_SMTP_SERVER 0x11801002     // text1: the new server
#define NIVO_EVENT_SMTP_MAIL1 0x11801003      // text1: the first recipient
#define NIVO_EVENT_SMTP_MAIL2 0x11801004      // text1: the second recipient
#define NIVO_EVENT_SMTP_AUTH_OFF 0x11801005   // no text
#define NIVO_EVENT_SMTP_AUTH_ON 0x11801006    // no text
#define NIVO_EVENT_SMTP_AUTH_USER 0x11801007  // text1: the login name
#define NIVO_EVENT_SMTP_PORT 0x11801008       // text1: the port
#define NIVO_EVENT_SMTP_SSL 0x11801009        // text1: "yes" or "no"
#define NIVO_EVENT_SMTP_SUBJECT_PREFIX 0x1180100A  // text1: the prefix
// Written by the system library, not by the module's change records.
#define NIVO_EVENT_OAUTH_SIGN_IN_AGAIN 0x1180100B  // text1: why
// Notification rules, recipient groups and mute (the Rules and Groups APIs),
// after 0x1180100B, which the OAuth record above already holds.
// text1 says what changed ("stored \"ops\"", "removed \"ops\""; for the mute
// "on until <UTC time>, held" or "... dropped", or "ended"), text2 is the
// rule's or group's name, text3 "stored", "removed", "on" or "ended".
#define NIVO_EVENT_NOTIFY_RULES 0x1180100C
#define NIVO_EVENT_NOTIFY_GROUPS 0x1180100D
#define NIVO_EVENT_NOTIFY_MUTE 0x1180100E
// Channel targets (the Targets API): text1 "stored \"pager\"" or
// "removed \"pager\"", text2 the target's name, text3 "stored" or
// "removed". No secret is in any text.
#define NIVO_EVENT_NOTIFY_TARGETS 0x1180100F

// Transport settings (the delivery module's Transport API). text1 is the new
// value as stored; the times are seconds.
#define NIVO_EVENT_SMTP_TLS_MODE 0x11802001     // "", "starttls", "implicit"
#define NIVO_EVENT_SMTP_PLAIN_LOGIN 0x11802002  // "yes" or "no"
#define NIVO_EVENT_SMTP_HELO_NAME 0x11802003    // the EHLO name, "" = auto
#define NIVO_EVENT_SMTP_CONNECT_TIMEOUT 0x11802004  // seconds
#define NIVO_EVENT_SMTP_TIMEOUT 0x11802005          // seconds
#define NIVO_EVENT_SMTP_CA_SET 0x11802006         // text1 subject, text2 expiry
#define NIVO_EVENT_SMTP_CA_REMOVED 0x11802007     // no text
#define NIVO_EVENT_NOTIFY_RETRY_FIRST 0x11802008  // seconds
#define NIVO_EVENT_NOTIFY_RETRY_MAX 0x11802009    // seconds
#define NIVO_EVENT_NOTIFY_GIVE_UP 0x1180200A      // seconds
#define NIVO_EVENT_NOTIFY_LIMIT 0x1180200B        // mails
#define NIVO_EVENT_NOTIFY_LIMIT_WINDOW 0x1180200C  // seconds
#define NIVO_EVENT_NOTIFY_KEEP 0x1180200D          // seconds
#define NIVO_EVENT_SMTP_DATA_TIMEOUT 0x1180200E    // seconds
// How mail goes out (nivo/mail_transport_keys.h).
#define NIVO_EVENT_MAIL_TRANSPORT 0x1180200F      // "smtp", "graph", "gmail"
#define NIVO_EVENT_GRAPH_URL 0x11802010           // the address
#define NIVO_EVENT_GMAIL_URL 0x11802011           // the address
#define NIVO_EVENT_SMTP_BACKUP_SERVER 0x11802012  // the server, "" = none
#define NIVO_EVENT_SMTP_BACKUP_PORT 0x11802013    // the port
// The language of the device's own mails.
#define NIVO_EVENT_NOTIFY_LANGUAGE 0x11802014  // the language tag, "de"
// How long an idle SMTP connection is kept for the next message.
#define NIVO_EVENT_NOTIFY_SMTP_IDLE 0x11802015  // seconds

#endif  // NIVO_EVENT_CODES_H_
