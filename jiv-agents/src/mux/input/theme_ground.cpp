/*
 * Chooses the mux theme, at start and on a later change, and works out the terminal sequence that
 * goes with it. launch_theme hands its sequence back to the caller, while apply leaves one in the
 * view's pending_ground, where a newer apply replaces it until drain_pending_ground writes it out.
 * Both consult paint_switch first, and both set the view's theme whether or not painting is on.
 */
#include "mux/input/theme_ground.h"

#include "base/text/text.h"
#include "mux/input/config_set.h"
#include "mux/settings/config_lookup.h"
#include "mux/view/compositor.h"
#include "mux/view/view.h"

namespace jiv::client::theme_ground {

namespace {

// Nothing for a theme on the terminal's default colour, so the compositor gets no ground colour
// either.
std::optional<proto::Color> ground_of(const theme::Theme& t) {
  if (t.background.kind == proto::Color::Kind::Default) return std::nullopt;
  return t.background;
}

// The error_code overload keeps a working directory that was deleted from throwing; "." stands in
// for it.
std::filesystem::path cwd_now() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace

bool paint_switch(const std::filesystem::path& cwd) {
  const auto value = mux_config::mux_setting(cwd, "mux", "paint_background");
  if (!value) return true;
  return mux_config::parse_bool(*value).value_or(true);
}

void reload_user_themes(View& v, const std::filesystem::path& cwd) {
  // The choice reported the warnings already.
  auto users = theme::user_themes(cwd, theme::themes_dir());
  // Names are copied out before the themes are moved into the view; the other order would read a
  // moved-from list.
  v.aux.user_theme_names.clear();
  for (const auto& [name, t] : users.themes) v.aux.user_theme_names.push_back(name);
  v.user_themes = std::move(users.themes);
}

LaunchTheme launch_theme(const std::filesystem::path& cwd, View& v) {
  theme::Chosen chosen = theme::theme_for(cwd);
  LaunchTheme out;
  out.warning = std::move(chosen.warning);
  // A terminal whose own light ground chose the theme already looks right.
  const bool paint = paint_switch(cwd) && !(chosen.ground_picked && theme::is_light(chosen.theme.background));
  if (paint) {
    out.ground_sequence = theme::ground_set(chosen.theme);
    out.ground = ground_of(chosen.theme);
  }
  out.theme = chosen.theme;
  v.theme = std::move(chosen.theme);
  reload_user_themes(v, cwd);
  return out;
}

void apply(View& v, const std::string& name, const StoreSetting& store) {
  const std::filesystem::path cwd = cwd_now();
  const std::string_view trimmed = text::trim(name);
  theme::Chosen chosen;
  theme::Named builtin = theme::from_name(trimmed);
  // from_name reports an unknown name only through its warning, so no warning means a built-in
  // matched.
  bool found = !builtin.warning;
  if (found) chosen.theme = std::move(builtin.theme);
  for (const auto& [n, t] : v.user_themes)
    if (!found && n == trimmed) {
      chosen.theme = t;
      found = true;
    }
  if (!found) {
    // Looked up again with the untrimmed name, so the warning quotes what was given.
    theme::Named fallback = theme::from_name(name);
    chosen.theme = std::move(fallback.theme);
    chosen.warning = std::move(fallback.warning);
  }
  chosen = theme::theme_role_overrides(cwd, std::move(chosen));
  v.theme = chosen.theme;
  if (paint_switch(cwd)) {
    // A theme without a ground of its own gives the terminal its own colours back.
    auto text = theme::ground_set(chosen.theme);
    v.pending_ground = View::PendingGround{text ? std::move(*text) : std::string(theme::kGroundReset),
                                           ground_of(chosen.theme)};
  } else {
    // A change queued while painting was on must not reach the terminal now.
    v.pending_ground.reset();
  }
  // Saved as given, spaces included. The theme is already in the view, so a failed save changes
  // only the notice, and that notice takes the place of an unknown-name warning.
  const auto failed = store("mux.theme", name);
  if (failed)
    v.set_notice(config_set::unsaved_notice("theme " + name));
  else if (chosen.warning)
    v.set_notice(*chosen.warning);
  else
    v.set_notice("theme: " + name);
}

void drain_pending_ground(View& v, Compositor& compositor, bool& full_redraw, TerminalOut& out) {
  if (!v.pending_ground) return;
  // Taken out before the write, so a change is tried once even when the write fails.
  View::PendingGround pending = std::move(*v.pending_ground);
  v.pending_ground.reset();
  {
    std::lock_guard<std::mutex> hold(out.lock());
    (void)out.write(pending.text);
  }
  compositor.set_ground(pending.ground);
  full_redraw = true;
}

}  // namespace jiv::client::theme_ground
