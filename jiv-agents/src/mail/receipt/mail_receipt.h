#pragma once
// The `mail-receipt` verb: renders what a mail send tells its sender and
// answers the small questions a sender asks, every fact handed in as a flag.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::mail_receipt {

using Words = std::span<const std::string>;

/// `jiv-agents mail-receipt <subcommand> --flags...`: 0, or 2 for an unknown subcommand.
int run_mail_receipt(Words args);

/// {"msg_id":…,"subject":… or null,"to":…,"status":…}, compact, non-ASCII as it is.
std::string json_line(std::string_view msg_id, const std::optional<std::string>& subject, std::string_view to,
                      std::string_view status);

/// "live leg unconfirmed[ after N][suffix]; durable leg holds" when the reason
/// names a live-leg failure; none otherwise. The suffix counts only with `age_of`.
std::optional<std::string> durable_leg_story(const std::optional<std::string>& reason,
                                             const std::optional<std::string>& suffix,
                                             const std::optional<std::string>& age_of);

/// " - typically drains within ~{n}{m|h} - …" for a positive time to live; empty otherwise.
std::string window_clause(double ttl_hours);

/// "claim" when an escalation for `pair` may go out now (the window restarts),
/// "debounced" when one was claimed less than `window_secs` ago. Every failure,
/// and a pair that names no plain file of `marker_dir`, answers "claim".
std::string escalate_debounce(const std::filesystem::path& marker_dir, std::string_view pair, uint64_t window_secs);

}  // namespace jiv::mail_receipt
