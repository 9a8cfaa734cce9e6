#pragma once
// Who acts on a call for help once it is journaled: the agent itself with a
// remedy, a timer, the session that can clear it (the node's claim holder, a
// lead found on the owner ladder, the holder the evidence names), or else the
// user through a question page. Every decision is journaled as one
// "help_route" row; nothing here fails its caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "needs/distress/distress.h"

namespace jiv::help_router {

/// The agent applies the remedy itself, in the same session.
struct InSession {
  std::string remedy;
};
/// The help waits this long.
struct Timer {
  std::uint64_t backoff_secs = 0;
};
/// Who is looked for to take the help off the session.
enum class Target { holder, lead, question, deadlock };
struct Escalate {
  std::string text;
  Target target = Target::lead;
};
using Route = std::variant<InSession, Timer, Escalate>;

/// The decision for a class at a rung (0 for the first time it is raised).
Route route(distress::HelpClass help_class, std::uint64_t rung);

/// One position of the owner ladder: the holder found there, nobody there but
/// maybe at the next position, or nobody at all.
struct LadderStep {
  enum class Kind { holder, next, stop } kind = Kind::stop;
  std::string holder;
};

/// The owner at ladder position 0 (the node's chain), 1 (one rung up) or 2
/// (the least loaded team), asked for by the run; "stop" above 2 or when the
/// ladder's world cannot be read.
LadderStep ladder_at(const std::optional<std::string>& node, std::string_view run_id, std::uint32_t position,
                     const std::filesystem::path& cwd);

/// The optional parts of a route row.
struct RowExtras {
  std::optional<std::string> delivery, leg;
  std::optional<std::uint64_t> backoff_secs;
  std::optional<std::uint32_t> ladder;
};

/// Writes one "help_route" row to the repository's journal and to the global
/// one when that is another file; a failure is reported on standard error.
void emit_help_route(const std::filesystem::path& cwd, std::string_view run_id, const std::optional<std::string>& node,
                     distress::HelpClass help_class, std::string_view reason, std::uint64_t rung,
                     std::string_view route_word, std::string_view to, const RowExtras& extras,
                     std::string_view turn_key);

/// The one action a help question asks of the user: clear what holds the run.
std::string unblock_action(std::string_view run_id);

/// Files the help as a question for the user (`jiv inbox outstanding ask`, a
/// pin asking `unblock_action`, with the node when there is one) and writes its
/// row, whether or not the filing succeeded.
void file_user_question(const std::filesystem::path& cwd, std::string_view run_id,
                        const std::optional<std::string>& node, distress::HelpClass help_class,
                        std::string_view reason, const std::optional<std::string>& evidence, std::uint64_t rung,
                        std::uint32_t position, std::string_view turn_key);

/// Routes an emitted distress to the party that should act on it; never fails
/// the caller.
void route_emitted_distress(const std::filesystem::path& cwd, std::string_view run_id,
                            const std::optional<std::string>& node, distress::HelpClass help_class,
                            std::string_view reason, const std::optional<std::string>& evidence, std::uint64_t rung,
                            std::string_view turn_key);

}  // namespace jiv::help_router
