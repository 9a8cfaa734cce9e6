#pragma once
// The snapshot's output step: the composed screen rendered as HTML or SVG and
// written in place of `out`, or drawn into a PNG by a headless Chrome.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.h"
#include "mux/client/snapshot_args.h"
#include "mux/wire/records.h"

namespace jiv::mux_client::snapshot {

/// The rendered text with `font` put in front of the built-in family list.
std::string with_font(std::string text, const std::optional<std::string>& font);

/// Where a browser is looked for: JIV_CHROME (empty counts as unset), the macOS
/// bundle, then google-chrome, chromium and chromium-browser along PATH.
struct ChromeSearch {
  std::optional<std::string> jiv_chrome;
  std::optional<std::string> path;
  std::filesystem::path bundle = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
};
ChromeSearch chrome_search_from_env();
Result<std::filesystem::path, std::string> find_chrome(const ChromeSearch& where);

/// The browser window in CSS pixels that holds a frame's SVG exactly: (width, height).
std::pair<uint64_t, uint64_t> window_size(uint16_t rows, uint16_t cols);

/// Renders `frame` as `args` ask and writes it to `args.out`; the error text otherwise.
Result<void, std::string> write(const proto::Frame& frame, const SnapshotArgs& args,
                                const ChromeSearch& where = chrome_search_from_env());

}  // namespace jiv::mux_client::snapshot
