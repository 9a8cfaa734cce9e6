#pragma once
// The snapshot's screen: what a passive observation of a server saw, built into
// a view of its own, sized, given a fixed palette, with at most one overlay
// open, and composed exactly as the interactive client would draw it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result/result.h"
#include "mux/client/snapshot_args.h"
#include "mux/backlog_board/refresh.h"
#include "mux/client/snapshot_observe.h"
#include "mux/feed/page.h"
#include "mux/messages/model.h"
#include "mux/wire/records.h"

namespace jiv::mux_client::snapshot {

/// One observation: socket, announced directory, optional pane size (rows, columns).
using ObserveFn = std::function<Result<Observed, std::string>(
    const std::filesystem::path&, const std::string&, std::optional<std::pair<uint16_t, uint16_t>>)>;

/// What the composition reaches outside itself; the defaults are the real ones.
struct FrameTools {
  ObserveFn observe;                              ///< `observe` with its usual limits when empty
  std::optional<std::string> cwd;                 ///< the process's directory when none
  std::optional<std::filesystem::path> prefs;     ///< the view store's place when none
  std::optional<client::backlog_board::FoldTools> board;  ///< the store keeper's when none
  std::function<messages_model::GatherResult()> gather;   ///< the mail-threads read when empty
  /// The feed verb's page read; `jiv`'s own when empty.
  std::function<std::variant<feed_overlay::FeedPage, feed_overlay::FeedError>(
      const feed_overlay::PageReq&, const std::optional<feed_overlay::FeedFilter>&)>
      feed;
};

/// The composed screen of the session `args.server`, or the first error met.
Result<proto::Frame, std::string> live_frame(const SnapshotArgs& args, const FrameTools& tools = {});

/// The whole snapshot: the screen, then the file. Prints `out` on success and
/// the error otherwise; true when it failed (the entry then exits 1).
bool run(const SnapshotArgs& args);

}  // namespace jiv::mux_client::snapshot
