#pragma once
// The snapshot's one conversation with a server: announce an attach, then only
// listen until the layout and a frame of every visible pane are in. It never
// sends input, a resize or a detach; the server just sees a client go away.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/result/result.h"
#include "mux/view/view.h"
#include "mux/wire/records.h"

namespace jiv::mux_client::snapshot {

/// What one observation saw: the newest layout and a frame per visible pane.
struct Observed {
  client::LayoutView layout;
  std::map<uint64_t, proto::Frame> frames;  ///< only panes of the layout's visible list
};

/// The time limits of an observation, measured from the written attach.
struct ObserveLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds deadline{10000};  ///< for the first layout
  std::chrono::milliseconds quiet{400};       ///< without a message, once a layout is in
  std::chrono::milliseconds settle{2500};     ///< how long a sized observation lasts
};

/// Attaches to the server of `socket` announcing `cwd` and, when `pane_size`
/// (rows, columns) is given, asking for that pane area; returns what it saw or
/// the one-line reason it saw nothing usable.
Result<Observed, std::string> observe(const std::filesystem::path& socket, const std::string& cwd,
                                      std::optional<std::pair<uint16_t, uint16_t>> pane_size,
                                      const ObserveLimits& limits = {});

}  // namespace jiv::mux_client::snapshot
