#pragma once
// The yard's identities come from outside this system: the front end answers
// `jiv agents yard --json` with a citizens payload. It is taken whole or not at
// all, so one bad citizen never leaves the yard half-labelled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/view/sprites.h"
#include "mux/view/yard_state.h"

namespace jiv::yard_overlay {

/// The highest species a payload may name.
inline constexpr std::uint64_t kLastSpecies = 17;

/// The citizens of a payload in its order; none when the text is not one usable payload.
std::optional<std::vector<YardItem>> parse(std::string_view text);

/// How long a fetch may run before its child is killed.
inline constexpr std::chrono::milliseconds kFetchBound{1500};

/// The most output a fetch takes from its child.
inline constexpr std::size_t kFetchKeepBytes = 8u << 20;

/// Runs `program agents yard --json` for at most `bound`: the citizens of what it
/// printed when it exited 0 in time, else none (killed at the bound, or once its
/// output passes `kFetchKeepBytes`).
std::optional<std::vector<YardItem>> fetch(const std::string& program,
                                           std::chrono::milliseconds bound = kFetchBound);

/// `fetch` of the umbrella program the mux runs again.
std::optional<std::vector<YardItem>> fetch();

/// The width every overlay line is padded or cut to.
inline constexpr std::size_t kOverlayColumns = 48;

/// The overlay's lines: title, the crowd's eye field, the selected agent (the last
/// when `selected` is past the end) with its creature or the reason it has none,
/// and the footer; each exactly 48 columns.
std::vector<std::string> overlay_lines(const std::vector<client::sprites::CrowdEntry>& crowd, std::size_t selected,
                                       const YardItem* citizen, unsigned frame, Identity identity);

/// The identity state the view's yard is in: pending while a fetch runs or
/// before any answer, unavailable after a failed fetch, loaded otherwise.
Identity identity_of(const client::YardState& y);

/// Paints the open yard, framed in the pane area, over `grid` at `now`.
void paint(const client::View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now);

/// Makes every composition of a view paint the open yard.
void install_painter();

}  // namespace jiv::yard_overlay
