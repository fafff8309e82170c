/*
 * Rebuilds a mail from a local program as a mail of the device. One pass over the original's
 * fields sorts them into replaced, dropped and kept and notes which are present; the new header is
 * then written from those notes and the body added. Text has LF line ends until one last step
 * makes them CRLF, so fields made by MailHeader go through Lf first. LocalMessageId cleans, folds
 * and encodes just as the build does; the two must stay alike, or the stored Message-ID would
 * differ from the sent one.
 */
#include "message/local_mail.h"

#include <set>

#include "message/charset_text.h"
#include "message/local_subject.h"
#include "message/mail_message.h"
#include "message/mime_entity.h"
#include "message/seven_bit.h"

namespace nivo::syslib {
namespace {

// Fields of the submission or of another hop, not of the message.
std::set<std::string> const kDropped = {
    "from",          "sender",        "bcc",
    "resent-bcc",    "return-path",   "delivered-to",
    "x-original-to", "envelope-to",   "x-envelope-from",
    "x-envelope-to", "content-length"};

bool Has8Bit(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

// Control characters (the line ends of folding and tabs aside) become
// spaces.
std::string Cleaned(std::string raw) {
  for (char& c : raw) {
    unsigned char const u = static_cast<unsigned char>(c);
    // A CR left inside a field becomes a space as well; otherwise WireLineEnds would later make a
    // new header line of what follows it.
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) c = ' ';
  }
  return raw;
}

// True when an address of the list `value` is a local name without '@'.
bool NamesLocal(std::string_view value) {
  std::string item;
  bool in_quote = false, in_angle = false;
  int comment = 0;
  std::vector<std::string> items;
  std::string angle;
  // Ends one address: the text in angle brackets if there was some, else the plain text after a
  // group's colon. Both "Admin <root>" and "Team: root;" give "root". Pieces with nothing but
  // blanks, as between two commas, are not counted.
  auto flush = [&] {
    std::string address = angle.empty() ? item : angle;
    if (angle.empty()) {
      if (std::size_t colon = address.find(':'); colon != std::string::npos)
        address = address.substr(colon + 1);
    }
    std::string bare;
    for (char c : address) {
      if (c != ' ' && c != '\t' && c != ';') bare += c;
    }
    if (!bare.empty()) items.push_back(bare);
    item.clear();
    angle.clear();
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char const c = value[i];
    // Quoted text is skipped, so a comma or '@' in a display name neither splits the list nor
    // makes a local name look like a full address.
    if (in_quote) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_quote = false;
    } else if (comment > 0) {
      // Comments can nest, so the depth is counted: in "(a (b) c)" only the last parenthesis ends
      // the comment.
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (c == '"') {
      in_quote = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      in_angle = true;
      angle.clear();
    } else if (c == '>') {
      in_angle = false;
    } else if (in_angle) {
      angle += c;
    } else if (c == ',') {
      flush();
    } else {
      item += c;
    }
  }
  // The last address has no comma after it.
  flush();
  for (auto const& address : items) {
    if (address.find('@') == std::string::npos) return true;
  }
  return false;
}

std::string Lf(std::string const& crlf) { return LfLineEnds(crlf); }

// Lines over 998 bytes folded before a blank, where one is; a line without
// one cannot be folded and goes as it is.
std::string Folded(std::string raw) {
  constexpr std::size_t kMaxLine = 998;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    if (end - start <= kMaxLine) {
      start = end + 1;
      continue;
    }
    // The search begins at the 998th byte after `start`, so the piece before the break is at most
    // 998 bytes long. The blank stays and opens the continuation line, which makes the break a
    // fold.
    std::size_t blank = raw.find_last_of(" \t", start + kMaxLine);
    // A blank at `start` is no place to break: it would leave an empty line, which ends a header,
    // and the next round would find the same blank again without end. One before `start` belongs
    // to an earlier line.
    if (blank == std::string::npos || blank <= start) {
      start = end + 1;
      continue;
    }
    raw.insert(blank, "\n");
    start = blank + 1;
  }
  return raw;
}

// Every line end as CRLF: LF, CRLF and a lone CR.
std::string WireLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // The LF of a CRLF is skipped, so the pair gives one line end, not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The 8-bit text of a field that goes as written (but for what Cleaned and
// Folded did) as RFC 2047 words, unless it is a Content- field.
void EncodeEightBit(HeaderField* field, std::string const& lower_name) {
  if (lower_name.rfind("content-", 0) != 0 && Has8Bit(field->raw)) {
    field->raw =
        Lf(MailHeader(field->name, MailTextTokens(AsUtf8(field->Value()))));
  }
}

}  // namespace

std::optional<std::string> LocalMessageId(std::string_view original) {
  MimeEntity const entity = ReadEntity(LfLineEnds(original), true);
  for (HeaderField field : entity.fields) {
    std::string const name = LowerAscii(field.name);
    if (name != "message-id") continue;
    field.raw = Folded(Cleaned(std::move(field.raw)));
    EncodeEightBit(&field, name);
    std::string value = field.Value();
    // An empty field is passed over and the next one tried, just as the build drops empty ones.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

Result<MailMessage> BuildLocalMail(NotificationContent const& content,
                                   MailSender const& sender,
                                   std::string_view host_name) {
  NotificationFields device;
  // This also fills `device` with the device's own From and To. A refusal ends the build before
  // the original is read.
  Result<MailMessage> started =
      StartNotificationMail(content, sender, host_name, &device);
  if (!started.ok()) return started.status();
  MailMessage message = std::move(started.value());

  MimeEntity entity =
      ReadEntity(LfLineEnds(content.original.value_or("")), true);
  (void)MakeSevenBit(&entity);

  std::optional<HeaderField> subject, from, reply_to;
  std::vector<HeaderField> kept;
  // This may still turn true at any To or Cc in the loop, so those fields are kept for now and
  // left out only when the header is written.
  bool envelope_decides = entity.Find("To") == nullptr;
  bool has_date = false, has_id = false, has_mime = false, has_auto = false;
  for (HeaderField field : entity.fields) {
    std::string const name = LowerAscii(field.name);
    field.raw = Folded(Cleaned(std::move(field.raw)));
    bool const empty = field.Value().empty();
    if (name == "from") {
      // The first From counts and later ones vanish; Subject is treated alike.
      if (!from) from = field;
      continue;
    }
    if (kDropped.count(name) != 0) continue;
    if (name == "subject") {
      if (!subject) subject = field;
      continue;
    }
    if (name == "reply-to") {
      // An empty or 8-bit Reply-To is passed over, so a later one, or else `content.reply_to`, can
      // take its place.
      if (!reply_to && !empty && !Has8Bit(field.raw)) reply_to = field;
      continue;
    }
    if (name == "to" || name == "cc") {
      envelope_decides =
          envelope_decides || Has8Bit(field.raw) || NamesLocal(field.Value());
    } else {
      EncodeEightBit(&field, name);
    }
    // Dropped before the flags are set, so that an empty Date or Message-ID counts as missing and
    // the device's own is added below.
    if (empty && (name == "date" || name == "message-id")) continue;
    has_date = has_date || name == "date";
    has_id = has_id || name == "message-id";
    has_mime = has_mime || name == "mime-version";
    has_auto = has_auto || name == "auto-submitted";
    kept.push_back(std::move(field));
  }

  std::string text = Lf(device.from);
  if (envelope_decides) text += Lf(device.to);
  if (reply_to) {
    text += reply_to->raw;
  } else if (content.reply_to) {
    // The original From as written, when it names that address.
    bool const usable =
        from && !Has8Bit(from->raw) &&
        LowerAscii(from->Value()).find(LowerAscii(*content.reply_to)) !=
            std::string::npos;
    // Everything after the colon is taken over, display name and folds included: "From: Disk <x>"
    // becomes "Reply-To: Disk <x>". Otherwise the address goes alone.
    text += usable ? "Reply-To:" + from->raw.substr(from->raw.find(':') + 1)
                   : Lf(MailHeader("Reply-To", {*content.reply_to}));
  }
  // A null field makes LocalSubjectField use `content.subject`, whether the original has no
  // Subject or its Subject is to be replaced.
  text += LocalSubjectField(
      sender.subject_prefix,
      subject && !content.subject_replaced ? &*subject : nullptr,
      content.subject);
  for (auto const& field : kept) {
    std::string const name = LowerAscii(field.name);
    if (envelope_decides && (name == "to" || name == "cc")) continue;
    text += field.raw;
  }
  if (!has_date) text += Lf(MailHeader("Date", {MailDate(content.date)}));
  if (!has_id) text += Lf(MailHeader("Message-ID", {content.message_id}));
  if (!has_mime) text += "MIME-Version: 1.0\n";
  if (!has_auto) text += "Auto-Submitted: auto-generated\n";
  // The empty line ends the header, so every field has to be added before it.
  text += '\n';
  text += entity.body;
  message.text = WireLineEnds(text);
  return message;
}

}  // namespace nivo::syslib
