// The module's system-log lines.
//
// Every failure writes one line at error priority that begins with
// "mail_lib:<line> ": "mail_lib" is the name under which all of the module's
// operations report (whichever source file holds them), <line> the line of
// the reporting statement. MAIL_LOG_FAILURE has to stay a macro so that
// __LINE__ is the caller's; the function it calls is format-checked by the
// compiler.
//
// No line may carry a parameter value, a password or a token.
#ifndef NIVO_MAIL_MAIL_LOG_H_
#define NIVO_MAIL_MAIL_LOG_H_

// Writes "mail_lib:<line> " followed by the formatted message.
void LogMailFailure(int line, char const* format, ...)
    __attribute__((format(printf, 2, 3)));

#define MAIL_LOG_FAILURE(...) LogMailFailure(__LINE__, __VA_ARGS__)

#endif  // NIVO_MAIL_MAIL_LOG_H_
