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

namespace jiv::sideline_color {

/// (key, colour text) pairs of one axis, keys unique, in the order read (one
/// file's keys in name order, as the TOML reader keeps them).
using ColorTable = std::vector<std::pair<std::string, std::string>>;

/// The four axes in the order the tables are kept.
inline constexpr const char* kAxes[] = {"harness", "route", "model", "row"};

struct SidelinePalette {
  /// One table per axis of `kAxes`, in that order (each possibly empty).
  std::vector<std::pair<std::string, ColorTable>> tables;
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

/// The colour text configured for `key` on `axis`, or nothing (built-in colours are not looked at).
std::optional<std::string> current_lane_color(const SidelinePalette& p, std::string_view axis, std::string_view key);

/// The JSON object text that stores `table` with `key` set to `colour`: the other
/// pairs in table order, then `key` last; compact, the empty text if it cannot be written.
std::string merged_axis_json(const ColorTable& table, std::string_view key, std::string_view colour);

}  // namespace jiv::sideline_color
