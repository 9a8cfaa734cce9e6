#pragma once
// The authorized-merge door's first steps: its payload (inline, a file or
// standard input) and the request record it parses into; and the merge preview
// receipt a PR status read shows beside the CI verdict: what merge authority
// would decide for the PR, without acting.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "merge/authorized_merge/authorized_merge.h"

namespace jiv::authorized_merge::preview_receipt {

/// The door's payload as JSON: the argument word itself when it opens an
/// object, else the file it names; standard input without one. The error is the
/// whole line the door prints on stderr, its newline included.
Result<json_text::Json, std::string> read_payload(const std::optional<std::string>& word);

/// The request a payload asks for. Only a missing `cwd` (checked first) and an
/// `effect` other than "merge", "arm" or "preview" refuse; every other key falls
/// back to its default.
Result<Request, std::string> parse_request(const json_text::Json& payload);

/// Would the PR merge now: "held" with its head and every blocker of the
/// preview walk, "authorized" with an empty list (and the coverage waiver when
/// there is one), or "unknown" with the `reason` its facts cannot be read. The
/// facts come from the request's `facts`, else the live head read.
json_text::Json preview_receipt(const Probes& probes, const Request& request);

/// The receipt of a payload, which the PR status read shows beside its CI
/// verdict; a refused request answers unknown with the parser's `detail`.
json_text::Json preview_receipt_payload(const Probes& probes, const json_text::Json& payload);

/// For each id of the three lists, in turn, the first backlog row whose string
/// `id` is that id; an id without a row yields nothing, one listed twice yields
/// its row twice.
std::vector<json_text::Json> bound_rows(const std::vector<json_text::Json>& rows,
                                        const std::array<std::vector<std::string>, 3>& ids);

}  // namespace jiv::authorized_merge::preview_receipt
