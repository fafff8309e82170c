// Symbol visibility for everything built with -fvisibility=hidden.
//
// NIVO_EXPORT marks a symbol that another binary looks up or links against:
// the framework classes, the system library's C functions and the module's
// entry points. Everything else stays local to its shared object.
#ifndef NIVO_EXPORT_H_
#define NIVO_EXPORT_H_

#define NIVO_EXPORT __attribute__((visibility("default")))

#endif  // NIVO_EXPORT_H_
