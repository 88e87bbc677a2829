// Delegation rounds: the tasks an assistant handed out run on the named
// assistants and their results go back to it. Only the delegation starters
// build such a request (its chat's message is never read from JSON).
#include "orchestra/orchestra.h"

namespace qox {

void play_delegation(Orchestra& orq, AssistantsHost& host, const Request&) {
  // The rounds themselves are not part of this build yet: the request ends
  // as a stopped one would, with its closing note.
  if (orq.stopped.load()) orchestra_note(orq, host, "Orquestra parada.");
}

}  // namespace qox
