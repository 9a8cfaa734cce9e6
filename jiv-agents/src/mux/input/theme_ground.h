#pragma once
// The terminal's ground: with [mux] paint_background on (the default), the
// client gives the terminal the theme's background, foreground and, for the
// house themes, palette, at start and whenever a theme is applied, so programs
// drawing in the default colours sit on the theme's ground. A change is kept
// pending in the view and written only between frames.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "mux/settings/theme.h"

namespace jiv::client {

class View;
class Compositor;
class TerminalOut;

namespace theme_ground {

/// What the client starts with.
struct LaunchTheme {
  std::optional<std::string> warning;
  std::optional<std::string> ground_sequence;  ///< to write right after raw mode goes on
  theme::Theme theme;
  std::optional<proto::Color> ground;  ///< the compositor's ground colour
};

/// [mux] paint_background: only a value that reads as false turns painting off.
bool paint_switch(const std::filesystem::path& cwd);

/// Chooses the start theme, stores it and the user themes in the view, and says
/// whether and how to paint: never over a light ground that picked the theme.
LaunchTheme launch_theme(const std::filesystem::path& cwd, View& v);

/// Stores one setting and waits for it: nothing, or the error text.
using StoreSetting = std::function<std::optional<std::string>(std::string key, std::string value)>;

/// Applies a theme by name (a built-in wins over a user theme of its name; an
/// unknown name is the default theme with its warning), puts the ground change in
/// `pending_ground`, stores the choice as mux.theme and says how it went.
void apply(View& v, const std::string& name, const StoreSetting& store);

/// Writes a pending ground change to the terminal (a failed write is ignored),
/// hands its colour to the compositor and asks for a full redraw.
void drain_pending_ground(View& v, Compositor& compositor, bool& full_redraw, TerminalOut& out);

/// Reloads the view's user themes (their names too, for the settings list).
void reload_user_themes(View& v, const std::filesystem::path& cwd);

}  // namespace theme_ground
}  // namespace jiv::client
