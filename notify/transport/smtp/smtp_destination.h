// The name of an SMTP destination: what a delivery's health (and later its
// lane) is kept by. Other ways out name theirs with a prefix of their own
// ("<channel>:...").
#ifndef NIVO_NOTIFY_TRANSPORT_SMTP_DESTINATION_H_
#define NIVO_NOTIFY_TRANSPORT_SMTP_DESTINATION_H_

#include <cctype>
#include <string>
#include <string_view>

namespace nivo::syslib {

// "smtp:<server, lower-case>:<port>".
inline std::string SmtpDestination(std::string_view server, int port) {
  std::string name = "smtp:";
  for (char c : server)
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name + ":" + std::to_string(port);
}

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_TRANSPORT_SMTP_DESTINATION_H_
