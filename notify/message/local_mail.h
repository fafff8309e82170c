// Mail handed to the device by a local program (nivo-sendmail), built for
// sending from the message as it came, without any input or output.
//
// The message goes as written but for what the device must rewrite:
//   From          the stored sender (as BuildNotificationMail writes it);
//                 the original From goes to Reply-To unless the message
//                 has a Reply-To of its own (kept); a bare `reply_to`
//                 stands in when that From cannot go as written
//   To, Cc        kept, unless the message has no To, or To or Cc names a
//                 local name ("root") or holds 8-bit text: then To names
//                 the recipients of this copy, and Cc goes
//   Subject       LocalSubjectField: the prefix before the message's own
//                 (or `subject` when it has none, cannot go as written, or
//                 `subject_replaced`)
//   Date, Message-ID, In-Reply-To, References   kept; Date (queue time)
//                 and Message-ID (the notification's) added when missing
//   MIME-Version, Auto-Submitted: auto-generated   added when missing
//   Bcc, Resent-Bcc, Sender, Return-Path, Delivered-To, X-Original-To,
//   Envelope-To, X-Envelope-From, X-Envelope-To, Content-Length   dropped
// Control characters in header text become spaces, lines over 998 bytes
// are folded where they have a blank; other 8-bit header
// text (not of a Content- field) becomes RFC 2047 words (UTF-8, else read
// as Windows-1252). The body and its MIME structure go byte for byte but
// for what MakeSevenBit (seven_bit.h) re-encodes. Every line ends in CRLF
// (LF, CRLF and a lone CR in the original are line ends).
//
// Refused (kErrMailNotSent, "message refused: ..."): as BuildNotificationMail.
#ifndef NIVO_NOTIFY_MESSAGE_LOCAL_MAIL_H_
#define NIVO_NOTIFY_MESSAGE_LOCAL_MAIL_H_

#include <optional>
#include <string>
#include <string_view>

#include "message/notification_message.h"
#include "result.h"

namespace nivo::syslib {

// REQUIRES: content.original is set.
Result<MailMessage> BuildLocalMail(NotificationContent const& content,
                                   MailSender const& sender,
                                   std::string_view host_name);

// The Message-ID that BuildLocalMail keeps from `original`: the value of
// its first non-empty Message-ID field as the mail carries it (unfolded,
// without leading and trailing blanks); nullopt when it has none, and the
// mail then carries the notification's own. The queue stores this one, so
// that the listed Message-ID is the one a recipient sees.
std::optional<std::string> LocalMessageId(std::string_view original);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_LOCAL_MAIL_H_
