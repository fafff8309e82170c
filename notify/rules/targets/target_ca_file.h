// A target's CA certificate given as PEM text, kept as a file of its own:
// "/etc/nivo/targets/<name>.ca.pem" under the state root, mode 0600.
#ifndef NIVO_NOTIFY_RULES_TARGETS_TARGET_CA_FILE_H_
#define NIVO_NOTIFY_RULES_TARGETS_TARGET_CA_FILE_H_

#include <string>

#include "result.h"

namespace nivo::notify {

// Writes `pem` as the CA file of target `name` (one whole replacement) and
// answers its host path, what "ca_file" then holds.
syslib::Result<std::string> StoreTargetCa(std::string const& name,
                                          std::string const& pem);

// True when `ca_file` is the copy StoreTargetCa keeps for `name`.
bool IsOwnTargetCa(std::string const& name, std::string const& ca_file);

// Removes that copy when there is one; a failure is logged, not returned
// (a left-over certificate is public data).
void RemoveTargetCa(std::string const& name);

// The text of `ca_file`, or "" when it cannot be read.
std::string ReadCaText(std::string const& ca_file);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TARGETS_TARGET_CA_FILE_H_
