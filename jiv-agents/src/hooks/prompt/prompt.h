#pragma once
// The prompt hook: run each time a prompt is submitted to a session. A prompt
// the operator typed tells the mail hold that the operator spoke there, and
// any session but a worker gets a short block of what waits on the operator,
// read from the attention cache the daemon's attention arm rewrites each beat.
// Prompts the operator did not type get no answer at all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::prompt {

/// The oldest cache, in seconds, whose items are still shown.
inline constexpr std::uint64_t kFreshSecs = 120;
/// The most items listed; the rest are counted.
inline constexpr std::size_t kShownItems = 5;
/// The largest cache read: it is read on every typed prompt, so a damaged or
/// runaway file counts as no cache rather than slowing the prompt.
inline constexpr std::size_t kCacheCap = 1024 * 1024;

/// One ready item as the block shows it.
struct Item {
  std::string kind;   ///< "?" when the cache has no string kind
  std::string title;  ///< empty when the cache has no string title
  std::string asker;  ///< the asker's handle; empty when none is named
};

/// The cache's stamp and its ready items, in the cache's order.
struct Cache {
  std::uint64_t as_of = 0;  ///< seconds since the Unix epoch
  std::vector<Item> ready;
};

/// The cache in `attention_dir`; nothing when it is missing, not a regular
/// file, larger than kCacheCap, not JSON, or lacks an unsigned `as_of` or an
/// `items` array.
std::optional<Cache> read_cache(const std::filesystem::path& attention_dir);

/// The context text for the ready items: up to kShownItems lines under
/// "Waiting on you (N):" and a count of the rest, or "Nothing is waiting on you.".
std::string render_block(const std::vector<Item>& ready);

/// The context text for a non-worker's prompt at the clock's now, from the
/// attention directory (none when it cannot be found).
std::string context_text(const std::optional<std::filesystem::path>& attention_dir);

/// The services the hook calls; tests replace them.
struct Services {
  /// Tells the mail hold that the operator typed `prompt` in session `session_id`.
  std::function<void(std::string_view session_id, std::string_view prompt)> conversation_prompt;
};

/// The services of this build.
Services default_services();

/// The hook over a payload already read (none: standard input was unreadable):
/// the output line with its newline, or empty when nothing is printed.
std::string answer(const Services& services, const std::optional<std::string>& input);

/// The `prompt` hook verb: reads standard input, prints at most one line; returns 0.
int run();

}  // namespace jiv::prompt
