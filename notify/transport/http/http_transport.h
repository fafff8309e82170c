// The HTTP channels as ways out (one row of transports.cpp per kind): each
// sends a queue item's notification to the stored target it names.
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_TRANSPORT_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_TRANSPORT_H_

#include <memory>
#include <string>

#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// A transport for targets of `kind`: SendChannel reads the rules file's
// targets as they are now (kSettingsRefused for a target that is gone,
// switched off or of another kind); Send refuses mail (kSettingsRefused);
// Destination is "<kind>".
std::unique_ptr<Transport> MakeHttpTransport(std::string kind);

std::unique_ptr<Transport> MakeWebhookTransport();
std::unique_ptr<Transport> MakeNtfyTransport();
std::unique_ptr<Transport> MakeGotifyTransport();
std::unique_ptr<Transport> MakeSlackTransport();
std::unique_ptr<Transport> MakeDiscordTransport();
std::unique_ptr<Transport> MakeTeamsTransport();
std::unique_ptr<Transport> MakeTelegramTransport();
std::unique_ptr<Transport> MakePushoverTransport();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_TRANSPORT_H_
