#pragma once
// The client's side of the attach, from a connected stream to the first layout:
// one `Attach`, then the server's messages up to its first `Layout`. A server
// that closes before that layout (typically one just started that exits at once)
// gets one more chance, and the client says why the first attempt failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "mux/wire/messages.h"

namespace jiv::client {
class View;
struct LayoutView;
}  // namespace jiv::client

namespace jiv::mux_client {

namespace fs = std::filesystem;

/// The latest line of the server log holding "jiv mux: shutting down", read
/// from the log's last 64 KiB (from the first whole character there).
std::optional<std::string> last_shutdown_line(const fs::path& log);

/// The `Attach` message: this client's wire version and build, the pane area and the working directory.
proto::ClientMsg attach_message(uint16_t rows, uint16_t cols, std::string cwd);

/// A field's value when it holds that type: 0, or null, otherwise.
uint64_t u64_of(const proto::Value* v);
const std::string* text_of(const proto::Value* v);
const proto::Bytes* bytes_of(const proto::Value* v);
const proto::Frame* frame_of(const proto::Value* v);

/// "malformed frame from server: {rows}x{cols} but {n} cells" when the cells do not fill the frame.
std::optional<std::string> malformed_frame(const proto::Frame& f);

/// The client's copy of a `Layout` message.
client::LayoutView layout_view_of(const proto::ServerMsg& layout);

/// Hands a `Layout` message to the view: its workspaces, panes, rows and cards,
/// and the wire version the server reports (a layout without one leaves the
/// version the view holds).
void take_layout(client::View& view, const proto::ServerMsg& layout);

/// What the handshake collected before the first layout besides the view's state.
struct Preamble {
  std::string mode_sync;  ///< the terminal mode replays, written once on the alternate screen
};

/// Reads messages from `fd` into `view` until the first layout is applied. The
/// first reply may take 10 s before the busy line is printed; then it waits on.
Result<Preamble, std::string> read_preamble(int fd, client::View& view, const std::string& check_hint);

}  // namespace jiv::mux_client
