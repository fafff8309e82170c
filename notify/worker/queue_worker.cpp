/*
 * Keeps at most one DeliveryWorker per process behind a mutex: a repeated start succeeds without
 * effect, a constructor's exception becomes a Status, and stop and wake do nothing without a
 * worker.
 */
#include "worker/queue_worker.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "error_codes.h"
#include "worker/delivery_worker.h"

namespace nivo::syslib::mailqueue {
namespace {

std::mutex gWorkerMutex;
std::unique_ptr<DeliveryWorker> gWorker;

}  // namespace

Status StartDeliveryWorker() {
  std::lock_guard<std::mutex> lock(gWorkerMutex);
  if (gWorker) return Status();
  try {
    gWorker = std::make_unique<DeliveryWorker>();
  } catch (std::exception const& e) {
    return NIVO_FAILURE(kErrQueue, std::string("cannot start the delivery "
                                               "worker: ") +
                                       e.what());
  }
  return Status();
}

void StopDeliveryWorker() {
  std::unique_ptr<DeliveryWorker> worker;
  {
    std::lock_guard<std::mutex> lock(gWorkerMutex);
    worker = std::move(gWorker);
  }
  // Destroyed outside the mutex, so a delivery that must finish first does not block
  // WakeDeliveryWorker or a new start meanwhile.
  worker.reset();
}

void WakeDeliveryWorker() {
  std::lock_guard<std::mutex> lock(gWorkerMutex);
  if (gWorker) gWorker->Wake();
}

}  // namespace nivo::syslib::mailqueue
