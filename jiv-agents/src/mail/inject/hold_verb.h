#pragma once
// `jiv-agents mail-hold`: the command surface of mail holds (manual clocks and
// their readings, the gate, parking and the parked runner, lifting a hold, the
// conversation arm, the held-mail render) and the hold status a session's own
// check-in reads.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::mail_hold {

/// What the verb is handed besides its arguments: its streams, and standard
/// input as text (none when it is a terminal).
struct VerbIo {
  std::ostream& out;
  std::ostream& err;
  std::optional<std::string> input;
};

/// The verb over the arguments after its word; the exit code.
int run_mail_hold(const std::vector<std::string>& args, VerbIo& io);
/// The same over the process's own streams.
int run_mail_hold(const std::vector<std::string>& args);

/// {"clock_live","clock_until","delivery_policy","conversation"} of the session
/// the token names, compact; or why it cannot be told.
Result<std::string, std::string> self_status(std::string_view token);

/// The remaining time of a clock as the hold readings show it: "~{m}m" rounded
/// up above 59,999 ms, else "~{s}s" rounded down.
std::string remaining_text(long long remaining_ms);

}  // namespace jiv::mail_hold
