// "NIVO.Core.Notification.Mail.Transport" version 1: the settings of the
// SMTP transport and the delivery queue that only a file edit reached
// before: TLS mode, plain-login rule, EHLO name, time limits, the queue's
// retry and rate settings, and the CA certificate of a private server.
//
// get: no parameters. Answers every key (transport_keys.cpp; an absent key
//      reads as its default), "ca_cert", "revision" (transport_revision.h)
//      and the read-only "time_zone": the device's IANA zone name that the
//      calendars of rules use ("UTC" when none is set or usable).
// set: any of the keys, "ca_cert" (PEM text of one or more certificates, or
//      "" to remove the stored one) and "revision" (optional: the revision
//      the change is based on); "time_zone" is refused. Every value is
//      checked before anything is written; each changed value writes one
//      event record. Answers as get.
//
// The revision is compared and the keys written as one step, under the
// settings file's lock (NLIBCFileCommitKeysIf): of calls given the same
// revision, one succeeds and the others get 4602.
//
// Errors: 4600 a parameter was refused, {"param": name, "reason": text};
//         4601 the settings could not be read or stored; when they could
//              not be stored, {"reason": text} ("the disk is full: ...");
//         4602 "revision" is not the stored one: the settings changed since
//              the caller read them, {"revision": the stored one}.
// Every failure writes one system-log line, without a parameter's value.
#ifndef NIVO_DELIVERY_TRANSPORT_API_H_
#define NIVO_DELIVERY_TRANSPORT_API_H_

#include "nivo/webapi.h"

enum TransportError {
  kTransportBadParameter = 4600,
  kTransportOperationFailed = 4601,
  kTransportChanged = 4602,
};

void TransportGet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void TransportSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

#endif  // NIVO_DELIVERY_TRANSPORT_API_H_
