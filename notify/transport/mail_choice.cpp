/*
 * Forwards each mail call to the transport that the settings name at that moment. Send and
 * Destination both go through Chosen, which reads the choice again and creates a transport on
 * first use, so a changed setting needs no restart.
 */
#include "transport/mail_choice.h"

#include <exception>

#include "transport/mail_api/mail_api_transport.h"
#include "transport/mail_api/mail_way.h"
#include "transport/smtp/smtp_transport.h"

namespace nivo::syslib::mailqueue {
namespace {

class ChosenMailTransport final : public Transport {
 public:
  Attempt Send(Content const& content) override {
    Transport* way = Chosen();
    if (way == nullptr) {
      Attempt attempt;
      attempt.outcome = Outcome::kTransient;
      attempt.stage = "settings";
      attempt.text = "settings failed: the stored mail settings cannot be read";
      return attempt;
    }
    return way->Send(content);
  }

  std::string Destination() override {
    Transport* way = Chosen();
    return way != nullptr ? way->Destination() : "";
  }

  void EndSession() override {
    // Ends the sessions of every transport made so far, as one used before a change of settings
    // may still hold a connection.
    for (auto& way : ways_)
      if (way) way->EndSession();
  }

 private:
  // The transport of the stored choice; null when it cannot be read.
  Transport* Chosen() {
    try {
      Result<MailWayChoice> choice = ReadMailWay();
      if (!choice.ok()) return nullptr;
      MailWay const way = choice.value().way;
      // The enumerator's value is the index, so a new MailWay needs a larger array.
      std::unique_ptr<Transport>& slot = ways_[static_cast<int>(way)];
      if (!slot) {
        slot = way == MailWay::kSmtp ? MakeSmtpTransport()
                                     : MakeMailApiTransport(way);
      }
      // ways_ keeps ownership and never resets a slot, so the pointer is valid as long as this
      // object.
      return slot.get();
    } catch (std::exception const&) {
      return nullptr;
    }
  }

  // By MailWay: SMTP, Graph, Gmail.
  std::unique_ptr<Transport> ways_[3];
};

}  // namespace

std::unique_ptr<Transport> MakeChosenMailTransport() {
  return std::make_unique<ChosenMailTransport>();
}

}  // namespace nivo::syslib::mailqueue
