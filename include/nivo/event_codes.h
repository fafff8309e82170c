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

#endif  // NIVO_EVENT_CODES_H_
