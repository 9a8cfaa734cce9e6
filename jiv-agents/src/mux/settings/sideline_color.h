#pragma once
// The lane colour tables of the sideline, read from [sideline.colors] of the
// global and then the project config.toml (a later file replaces a key's colour
// text or appends a new key). The tables are read once and shared until
// `reload_palette`; a published palette is never changed, so a holder may keep
// using it after a reload.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::sideline_color {

/// (key, colour text) pairs of one axis, keys unique, in the order read (one
/// file's keys in name order, as the TOML reader keeps them).
using ColorTable = std::vector<std::pair<std::string, std::string>>;

/// The four axes in the order the tables are kept.
inline constexpr const char* kAxes[] = {"harness", "route", "model", "row"};

/// One row of [routing] models: the four matching texts, the row's name and its
/// colour; an empty text sets no condition and gives no colour.
struct RoutingRow {
  std::string name, harness, model, route, account, color;
  bool operator==(const RoutingRow&) const = default;
};

/// How the sideline draws agents: as three-line cards or as one list row each.
enum class Layout { Card, List };

struct SidelinePalette {
  /// One table per axis of `kAxes`, in that order (each possibly empty).
  std::vector<std::pair<std::string, ColorTable>> tables;
  /// The routing rows of the last file that declares any.
  std::vector<RoutingRow> routing;
  Layout layout = Layout::Card;
  /// The table of `axis`; any text that is no axis selects the row table.
  const ColorTable& table(std::string_view axis) const;
};

/// Merges the [sideline.colors] tables of one file's text into `into`; text that
/// is not TOML, and values that are not strings, are skipped.
void fold_palette(SidelinePalette& into, std::string_view file_text);

/// The files read, in reading order: the global file, then `.jiv/config.toml`
/// under PWD (the current directory when PWD is not set).
std::vector<std::filesystem::path> palette_files();

/// The current palette, built from the files first when there is none.
std::shared_ptr<const SidelinePalette> palette();
/// Drops the current palette, so the next `palette` reads the files again.
void reload_palette();

/// The lane colour of a row: the first matching routing row (its colour, else
/// its name's colour in the row table), the model table, the route table or the
/// built-in route colour, the harness table or the built-in harness colour.
std::optional<proto::Color> resolve_with(const SidelinePalette& p, const std::optional<std::string>& harness,
                                         const std::optional<std::string>& model,
                                         const std::optional<std::string>& route,
                                         const std::optional<std::string>& account);

/// The built-in colour of a harness or route key, or nothing.
std::optional<proto::Color> builtin_color(std::string_view axis, std::string_view key);

/// Card unless the text, trimmed and lowercased, is exactly "list".
Layout parse_layout(const std::optional<std::string>& text);

/// The model family a row shows beside its name when it is not one of its
/// harness's own: the model up to its first "-", trimmed and lowercased.
std::optional<std::string> deviation_token(const std::optional<std::string>& harness,
                                           const std::optional<std::string>& model);

/// The colour text configured for `key` on `axis`, or nothing (built-in colours are not looked at).
std::optional<std::string> current_lane_color(const SidelinePalette& p, std::string_view axis, std::string_view key);

/// The JSON object text that stores `table` with `key` set to `colour`: the other
/// pairs in table order, then `key` last; compact, the empty text if it cannot be written.
std::string merged_axis_json(const ColorTable& table, std::string_view key, std::string_view colour);

}  // namespace jiv::sideline_color
