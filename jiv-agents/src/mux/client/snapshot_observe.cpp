/*
 * Connects to a server's socket, writes one attach message and then reads until the picture is
 * complete or the time is up. Each turn of the loop picks a time limit, decodes one message into
 * the held layout or frames and checks whether that was the last one needed. Running out of time
 * is a success once a layout is held and an error before that; a refusal or a failed read is an
 * error at any point.
 */
#include "mux/client/snapshot_observe.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mux/client/handshake.h"
#include "mux/session/claim.h"
#include "mux/wire/frame.h"
#include "mux/wire/messages.h"
#include "os/fd/fd.h"

namespace jiv::mux_client::snapshot {
namespace {

using Clock = std::chrono::steady_clock;

// True for an empty pane list, so a layout without visible panes ends an unsized observation at
// once.
bool every_visible_pane_drawn(const client::LayoutView& layout, const std::map<uint64_t, proto::Frame>& frames) {
  return std::all_of(layout.panes.begin(), layout.panes.end(),
                     [&](const client::PaneRect& p) { return frames.contains(p.id); });
}

// Frames are collected for any pane, even before a layout is known, so those the newest layout
// does not list are dropped here. A pane without a frame is simply absent.
Observed finished(client::LayoutView layout, std::map<uint64_t, proto::Frame> frames) {
  Observed out;
  for (const auto& p : layout.panes) {
    auto it = frames.find(p.id);
    if (it != frames.end()) out.frames.emplace(p.id, std::move(it->second));
  }
  out.layout = std::move(layout);
  return out;
}

}  // namespace

Result<Observed, std::string> observe(const std::filesystem::path& socket, const std::string& cwd,
                                      std::optional<std::pair<uint16_t, uint16_t>> pane_size,
                                      const ObserveLimits& limits) {
  const std::string shown = socket.string();
  auto fd = mux_session::connect_unix_timeout(socket, limits.connect);
  if (!fd) {
    if (fd.error().code == std::errc::timed_out) return Err("connect to " + shown + " timed out");
    return Err("cannot connect to " + shown + ": " + fd.error().text + "; list servers with `jiv mux ls`");
  }
  const os_fd::Fd conn(*fd);
  // Zero rows and columns are what the attach carries when no pane size is asked for.
  const auto [rows, cols] = pane_size.value_or(std::pair<uint16_t, uint16_t>{0, 0});
  if (auto w = proto::write_msg_sync(conn.get(), attach_message(rows, cols, cwd)); !w)
    return Err("attach write failed: " + w.error().message());

  const auto attached = Clock::now();
  const auto deadline = attached + limits.deadline;
  std::optional<Clock::time_point> settle;
  // Set once and not renewed by messages, unlike the quiet period; it takes effect only when a
  // layout is held.
  if (pane_size) settle = attached + limits.settle;

  std::optional<client::LayoutView> layout;
  std::map<uint64_t, proto::Frame> frames;
  proto::ServerReader reader;
  for (;;) {
    Clock::time_point until = deadline;
    // A server that keeps talking while a visible pane never draws would hold
    // the observation open for ever: the first-layout deadline bounds it too,
    // and what is held by then is the picture.
    if (layout) until = settle ? *settle : std::min(Clock::now() + limits.quiet, deadline);
    auto body = proto::read_body_until(conn.get(), until);
    if (!body) return Err("read failed: " + body.error().message());
    if (!*body) {
      if (layout) return finished(std::move(*layout), std::move(frames));
      return Err(std::string("server sent no layout within 10s"));
    }
    auto msg = reader.decode(std::move(**body));
    if (!msg) return Err("read failed: " + msg.error().message());
    switch (msg->variant) {
      case proto::ServerVariant::Frame: {
        const auto* f = frame_of(msg->get("frame"));
        // A torn frame is dropped: a later one of the same pane may still come.
        if (f && !malformed_frame(*f)) frames[u64_of(msg->get("pane_id"))] = *f;
        break;
      }
      case proto::ServerVariant::Layout:
        // A newer layout replaces the old one while the frames stay, so panes present in both need
        // not draw again.
        layout = layout_view_of(*msg);
        break;
      case proto::ServerVariant::Bye: {
        const auto* reason = text_of(msg->get("reason"));
        return Err("server refused the attach: " + (reason ? *reason : std::string()));
      }
      default:
        break;
    }
    // A sized observation does not stop here: the frames held may predate the requested size, so
    // it keeps taking newer ones until `settle`.
    if (layout && !settle && every_visible_pane_drawn(*layout, frames))
      return finished(std::move(*layout), std::move(frames));
  }
}

}  // namespace jiv::mux_client::snapshot
