#pragma once
// What the view keeps of the notifications bell: the panel's state, the kept
// announcements payload and the fetch's bookkeeping. The bell's rules, keys and
// painters sit above this area (`mux/bell`); the tab bar, the chrome hit test
// and the composition reach them through the hook below.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mux/wire/records.h"

namespace jiv::client {
class View;
}

namespace jiv::client::bell {

using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

enum class Tab : uint8_t { All, Questions, Announcements, System };
inline constexpr std::array<std::string_view, 4> kTabNames{"All", "Questions", "Announcements", "System"};
inline constexpr std::array<Tab, 4> kTabs{Tab::All, Tab::Questions, Tab::Announcements, Tab::System};

/// The bell's state, kept for the whole attach.
struct Bell {
  bool open = false;
  uint64_t generation = 0;
  std::optional<Instant> last_fetch;
  bool in_flight = false;
  std::optional<Json> payload;
  std::optional<std::string> error;
  bool unseen = false;
  size_t selection = 0;
  Tab tab = Tab::All;
  bool clear_requested = false, clear_in_flight = false;
  /// Where the seen mark is kept (`bell_seen_at` of the view preferences).
  std::filesystem::path prefs;
  /// The seen mark as last read or saved.
  std::optional<std::string> seen_mark;
};

}  // namespace jiv::client::bell

namespace jiv::client::bell_hook {

/// What the view asks of the bell.
struct Hooks {
  /// The button's text on the top row; empty while no bell is installed.
  std::string (*label)(const View& v) = nullptr;
  /// Paints the button and, while open, the panel over the composed screen.
  void (*paint)(const View& v, proto::Frame& grid) = nullptr;
};
/// Installs the calls; the last installation wins.
void install(Hooks h);
std::string label(const View& v);
void paint(const View& v, proto::Frame& grid);

}  // namespace jiv::client::bell_hook
