#pragma once
// Small text rules every harness driver shares before and around a launch: the
// check of an agent's name and sender, the quoting of values in messages, the
// stamp text, the short id in the output of a background launch, and the extra
// writable directories granted to workers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::claude_ask {

/// Longest name, in characters, for an agent and for a sender alike.
inline constexpr std::size_t kMaxNameChars = 128;

/// Longest single argument the kernel passes to a new program: Linux caps one
/// argument at 32 pages (131,072 bytes) including its terminating NUL.
inline constexpr std::size_t kMaxExecArgBytes = 131071;

/// The number of characters (Unicode scalar values; an invalid byte counts as one).
std::size_t char_count(std::string_view text);

/// The first `n` characters of the text, never cutting one apart.
std::string_view first_chars(std::string_view text, std::size_t n);

/// None when both names may be launched under, else the refusal text.
std::optional<std::string> validate_spawn_inputs(std::string_view name, std::string_view from_name);

/// The text as a Python string literal: single quotes, or double quotes when the text
/// holds a single quote and no double quote; \\ \t \n \r escaped, other controls \xHH.
std::string py_repr(std::string_view text);

/// What a one-shot spawn says once its row is removed again after the
/// exchange: "once: NAME (HARNESS/SESSION) torn down", or, when the removal
/// failed with `error`, the warning that names the rm to run. Ends in a newline.
std::string one_shot_teardown_line(const std::string& name, std::string_view harness, const std::string& session,
                                   const std::optional<std::string>& error);

/// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string now_iso();

/// The text without ANSI CSI sequences (unchanged when it holds no ESC).
std::string strip_ansi_csi(std::string_view text);

/// The short id of a "backgrounded · <8 hex> · …" line, else none.
std::optional<std::string> match_short_id(std::string_view line);

/// The short id of the output's first line; the failure carries the first 200
/// characters of the whole output (empty for an empty output).
Result<std::string, std::string> parse_short_id(std::string_view output);

/// The non-empty parts of JIV_WORKER_ADD_DIRS split at ":", in order, untrimmed.
std::vector<std::string> state_dirs_from_env();

/// None when `arg` fits in one program argument, else a refusal naming `what`, its
/// size and the limit. A launch checks its prompt here before it starts anything, so an
/// oversized seed is refused plainly rather than failing inside exec.
std::optional<std::string> exec_arg_refusal(std::string_view what, std::string_view arg);

}  // namespace jiv::claude_ask
