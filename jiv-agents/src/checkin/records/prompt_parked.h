#pragma once
// Workers parked on an approval prompt in their pane: the row the check-in
// lists for each parked pane, and the once-per-parking notice to every session
// when a worker has newly become parked since the previous beat.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::lead_checkin::prompt_parked {

using json_text::Json;

/// One parked pane.
struct ParkedRow {
  std::string holder;   ///< the registry name of the agent whose pane it is
  std::string harness;  ///< the agent's harness label
  std::uint64_t pane_id = 0;
  std::string rule_id;                    ///< the readiness rule that matched the screen
  std::string prompt_head;                ///< the prompt's first line; may be empty
  std::optional<std::string> answer_key;  ///< the raw keys that answer it, when it offers an option

  /// The row's one display line: the pane's own texts with control characters
  /// written as \u{hex}, and the answer key shell-quoted inside the printed
  /// command unless it is a plain word.
  std::string line() const;

  /// `holder`, `harness`, `pane_id`, `rule_id`, `prompt_head`, `answer_key`
  /// (or null) and `line`, in that order.
  Json to_json() const;
};

/// Ordered by holder (bytes), then pane; rows equal in both keep their order.
void sort_rows(std::vector<ParkedRow>& rows);

/// The holders named (as strings) by the rows of a prompt-parked value; none
/// for an absent value or one without a `rows` array.
std::set<std::string> parked_workers(const Json* value);

/// The `line` of every row of the value that has a string one, in order.
std::vector<std::string> lines(const Json& value);

/// Sends one notice to every session: (sender, subject, body) to the id of the
/// new message, or the refusal text.
using Announce = std::function<Result<std::string, std::string>(const std::string& from, const std::string& subject,
                                                                const std::string& body)>;

/// The mail announcement to all sessions (`announce::announce_all`).
Announce announce_to_all();

/// For every row of `data`.`prompt_parked_rows` whose holder is parked now but
/// was not in `previous` (the previous beat's data; none: everyone is new),
/// one announcement from "jiv/prompt-parked", subject "waiting on approval:
/// <holder>", body the row's line (else the holder), on one line without
/// control characters. A failed one is warned about on `warn` and the rest go on.
void announce_entries(const Json& data, const Json* previous, const Announce& send, std::ostream& warn);

/// `announce_entries` through the mail announcement, warning on standard error.
void announce_entries(const Json& data, const Json* previous);

}  // namespace jiv::lead_checkin::prompt_parked
