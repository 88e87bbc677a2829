// The messaging assistant: answers the messages the person writes to
// themself that name Qox. It arrives with its own commands and replies;
// until then such messages are left unanswered.
#include "app/whatsapp_host.h"

namespace qox {

void handle_self_message(const std::shared_ptr<App>&, const std::string&, const std::string&) {}

}  // namespace qox
