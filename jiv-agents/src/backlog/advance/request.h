#pragma once
// The advance request door: `backlog advance --stdin` reads one JSON request,
// performs one engine operation (armed, width, claim, guard, spawn, budget,
// mission, staleness, gate-detail, fire-pending, fire-pending-now,
// selection-guards) and answers one compact JSON line.

#include <string>
#include <string_view>

namespace jiv::backlog::advance_verb {

/// What the door prints and the status it exits with.
struct DoorReply {
  int status = 0;
  std::string out;  ///< the answer line, newline included; empty on a failure
  std::string err;  ///< the message line(s), newline included
};

/// Answers one request text.
DoorReply answer_request(std::string_view text);

/// Reads the request from standard input, prints the reply; the exit status.
int run_request();

}  // namespace jiv::backlog::advance_verb
