#pragma once
// The command line of `jiv mux serve --snapshot`: one screen of a running
// session written to a file. The parse only reads words; it writes nothing and
// connects nowhere, so every refusal comes before any side effect.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.h"
#include "mux/client/frame_html.h"

namespace jiv::mux_client::snapshot {

enum class SnapshotFormat { Html, Svg, Png };

/// The overlay opened before composing, in the order of their command-line words.
enum class SnapshotView { Bell, Feed, RowMenu, TabMenu, SidelineMenu, Composer, SplitMenu, Settings, Keys };

/// The command-line word of a view.
std::string_view view_word(SnapshotView v);

struct SnapshotArgs {
  std::filesystem::path out;
  std::string server;
  std::optional<std::string> squad;
  std::optional<std::string> font;     ///< put in front of the output's font list
  std::optional<std::string> message;  ///< mail message id opened on the Messages board
  frame_html::Palette theme;           ///< the output colours; "dark" unless chosen
  std::optional<std::pair<uint16_t, uint16_t>> size;  ///< columns, rows
  bool fit = false;
  SnapshotFormat format = SnapshotFormat::Svg;
  std::optional<SnapshotView> view;
};

/// The one-line usage text, without a trailing newline.
std::string_view usage();

/// The words after `serve` as a snapshot request, or the error text the entry
/// prints (it then exits 2). `warn` receives each deprecation warning as it is
/// read, newline included, even when a later word fails the parse.
Result<SnapshotArgs, std::string> parse(std::span<const std::string> words,
                                        const std::function<void(std::string_view)>& warn);

}  // namespace jiv::mux_client::snapshot
