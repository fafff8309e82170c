// The queue behind NIVOMailSendMessage for every message but "TestMail".
#ifndef NIVO_SYSLIB_QUEUE_API_H_
#define NIVO_SYSLIB_QUEUE_API_H_

namespace nivo::syslib::mailqueue {

// Queues `message` with the stored recipients: 0, or -1 with the last error
// NIVO_ERR_MAIL_NOT_SENT (the reason in the system log).
int QueueNamedMessage(char const* message, char const* subject,
                      char const* body);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_API_H_
