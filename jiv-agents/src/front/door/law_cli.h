#pragma once
// The operator's decision-law verbs: `jiv inbox law set|stage|match|retract|history`,
// `jiv inbox decisions` and `jiv inbox decide`. Each builds one law request and
// runs the worker's law lane once with it; the worker answers on the inherited
// streams and its status is the verb's.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jiv::front::door::law_cli {

/// "inbox" "law" V …: the tail from V on, for the five law verbs.
std::optional<std::vector<std::string>> classify_inbox_law(std::span<const std::string> args);
/// "inbox" "decisions" …: the tail from "decisions" on.
std::optional<std::vector<std::string>> classify_inbox_decisions(std::span<const std::string> args);
/// "inbox" "decide" …: the tail after "decide".
std::optional<std::vector<std::string>> classify_inbox_decide(std::span<const std::string> args);

/// The compact request: mode, the valid-UTF-8 words, and `stdin` for a record.
std::string request(const std::string& mode, std::span<const std::string> words,
                    const std::optional<std::string>& stdin_text = std::nullopt);

int run(std::span<const std::string> tail);
int run_decisions(std::span<const std::string> tail);
int run_decide(std::span<const std::string> tail);

/// Runs the worker once with the request, on its standard input or as an argument.
int law_exec(const std::string& request, bool by_stdin);

inline constexpr const char* kUsage =
    "usage: jiv inbox law set <subject> [decision] [--global] [--paths g1,g2] [--rationale s] [--option s]... "
    "[--supersedes d-x] [--graduation k] [--graduation-ref r] [--decision-file f|-] [--read cmd]... | jiv inbox law "
    "stage | jiv inbox law match (one JSON request on stdin) | jiv inbox law retract <subject-or-id> --reason <why> | "
    "jiv inbox law history <subject-or-id>";

}  // namespace jiv::front::door::law_cli
