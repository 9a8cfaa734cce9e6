#pragma once
// What the view keeps of the yard overlay: the citizen records the front end
// gave, the fetch's bookkeeping, the selection and the animation's start; and
// the crowd built from the agent rows for each frame. The overlay's lines are
// built above this area (`mux/yard`), so its painter reaches the composition
// through the hook below.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mux/view/sprites.h"
#include "mux/wire/records.h"

namespace jiv::yard_overlay {

/// One citizen: an agent of the registry, by exact name, and how the yard draws it.
struct YardItem {
  std::string id;
  std::string name;
  std::optional<std::string> harness;
  std::uint64_t species = 0;  ///< one of the 18 animal sprites, 0 to 17
  std::string rarity;
  std::uint32_t role_level = 0;
  bool first_sighting = false;
  bool operator==(const YardItem&) const = default;
};

/// Where the yard's identities stand: no answer yet, the last fetch failed, or loaded.
enum class Identity { pending, unavailable, loaded };

}  // namespace jiv::yard_overlay

namespace jiv::client {

class View;

/// The yard's slot in the view. It is open while `Overlays::open` names it; the
/// wanted flag is `Overlays::yard_refresh`.
struct YardState {
  std::optional<std::chrono::steady_clock::time_point> opened_at;  ///< the animation's start
  std::size_t selection = 0;
  uint64_t closes = 0;
  uint64_t generation = 0;  ///< an answer fetched under another is dropped
  bool in_flight = false;
  std::optional<std::vector<yard_overlay::YardItem>> items;
  bool failed = false;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

/// Whether the yard overlay is open.
bool yard_open(const View& v);
/// Opens the yard: a fresh fetch is wanted and the animation starts at `now`.
void open_yard(View& v, std::chrono::steady_clock::time_point now);
/// Closes the yard: answers fetched before the close no longer land.
void close_yard(View& v);

/// One crowd entry per agent row, in row order: the eye says what the agent is
/// doing, the team count is its role level.
std::vector<sprites::CrowdEntry> yard_crowd(const View& v);

/// The animation pose at `now`: one step every 800 ms, repeating after three.
unsigned yard_frame(const View& v, std::chrono::steady_clock::time_point now);
/// When the next pose is due while the yard is open.
std::optional<std::chrono::steady_clock::time_point> yard_deadline(const View& v,
                                                                   std::chrono::steady_clock::time_point now);

/// Lands a fetch answer (none: the fetch failed); false when it was dropped and
/// nothing changed: fetched under another generation, or the yard is closed.
bool apply_yard(View& v, uint64_t generation, std::optional<std::vector<yard_overlay::YardItem>> items,
                std::chrono::steady_clock::time_point now);

namespace yard_hook {
/// Paints the open yard over the composed screen at `now`.
using Painter = void (*)(const View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now);
/// Installs the painter; the last installation wins.
void install(Painter p);
/// Runs the installed painter, if any.
void paint(const View& v, proto::Frame& grid, std::chrono::steady_clock::time_point now);
}  // namespace yard_hook

}  // namespace jiv::client
