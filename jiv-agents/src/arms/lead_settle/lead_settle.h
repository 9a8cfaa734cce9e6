#pragma once
// Lead settle. A lead should hear when a pull request of its team has settled
// green, so it can move it on, and when a node it owned has merged and closed,
// so it can plan the next dispatch; it should hear each once. A pass reads a
// window of at most 12 owned pull requests (moving one row every five
// minutes), and a token per notice in the operator notice store lets a notice
// through only when the head, the readiness or the node's fate changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::lead_settle {

/// What a pass did: its notes joined with "; ", the notices mailed and the
/// status reads made.
struct Outcome {
  std::string summary;
  std::uint64_t mailed = 0;
  std::uint64_t reads = 0;
};

/// Mails one message to the live lead of a scope; true when it went out.
using MailSink = std::function<bool(const std::string& scope, const std::string& message)>;

/// `jiv do pr status {pr}` in `cwd` under `deadline_s`: its standard output,
/// none when it failed or timed out.
using StatusRead =
    std::function<std::optional<std::string>(std::int64_t pr, const std::filesystem::path& cwd, std::uint64_t deadline_s)>;

/// The status read through the `jiv` program.
std::optional<std::string> read_status(std::int64_t pr, const std::filesystem::path& cwd, std::uint64_t deadline_s);

/// The status read's bound on this machine now: 30 to 150 s by the load.
std::uint64_t status_deadline_s();

/// One pass over the org payload (see the header comment), the window at `bucket`.
Outcome evaluate(const json_text::Json& payload, const std::filesystem::path& store, const std::filesystem::path& graph,
                 std::uint64_t deadline_s, const MailSink& mail, std::uint64_t now, std::uint64_t bucket,
                 const StatusRead& status = read_status);

/// The pass of the arm watch: the notice store, the backlog graph and the
/// load-scaled bound of this machine, mail from "jiv/lead-settle".
Outcome run(const json_text::Json& payload, const std::filesystem::path& root, std::uint64_t now);

}  // namespace jiv::lead_settle
