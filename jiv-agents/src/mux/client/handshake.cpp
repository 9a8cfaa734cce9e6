/*
 * Builds the client's attach request and reads the server's answers until the first layout
 * arrives, filling the view on the way. Small typed accessors turn loosely typed message fields
 * into plain values, and the layout conversion rests on them, so a missing or mistyped field
 * becomes a default or is skipped. Frames are stricter: one whose cell count does not fit its size
 * ends the handshake. A separate reader searches the end of the server log for the last shutdown
 * line.
 */
#include "mux/client/handshake.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/text/text.h"
#include "base/version/version.h"
#include "mux/view/view.h"
#include "mux/wire/version_check.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_client {

namespace {

// Also the mark of a cut log: a tail of exactly this size is treated as possibly starting inside a
// character.
constexpr std::size_t kLogTail = 65536;
constexpr int kFirstReplyMs = 10000;

const std::vector<proto::Value>* list_of(const proto::Value* v) {
  const auto* l = v ? std::get_if<proto::List>(&v->data) : nullptr;
  return l ? &l->items : nullptr;
}

}  // namespace

// A missing field and a real zero look the same here; a caller that must tell them apart has to
// inspect the value itself, as take_layout does.
uint64_t u64_of(const proto::Value* v) {
  const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
  return n ? *n : 0;
}
// This and the two accessors below return pointers into the value, valid only while the message
// that holds it lives.
const std::string* text_of(const proto::Value* v) { return v ? std::get_if<std::string>(&v->data) : nullptr; }
const proto::Bytes* bytes_of(const proto::Value* v) { return v ? std::get_if<proto::Bytes>(&v->data) : nullptr; }
const proto::Frame* frame_of(const proto::Value* v) { return v ? std::get_if<proto::Frame>(&v->data) : nullptr; }

std::optional<std::string> malformed_frame(const proto::Frame& f) {
  // Widened before multiplying, since 65535 x 65535 does not fit a 32-bit int. A 24x80 frame needs
  // exactly 1920 cells, and an empty frame with a zero side passes.
  if (f.cells.size() == std::size_t{f.rows} * f.cols) return std::nullopt;
  return "malformed frame from server: " + std::to_string(f.rows) + "x" + std::to_string(f.cols) + " but " +
         std::to_string(f.cells.size()) + " cells";
}

std::optional<std::string> last_shutdown_line(const fs::path& log) {
  auto read = safe_read::read_regular_tail(log, kLogTail);
  if (!read) return std::nullopt;
  const std::string& tail = *read;
  // The cut may fall inside a character: the tail starts at the next whole one,
  // so a log of multi-byte text still names its cause. (A log of exactly the
  // tail's size is not cut, and a whole log never starts inside a character.)
  std::size_t start = 0;
  // A UTF-8 character has at most three continuation bytes, so no more are skipped. If the cut
  // leaves the last two bytes of a three-byte character, start becomes 2.
  if (tail.size() == kLogTail)
    while (start < tail.size() && start < 3 && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  std::string_view text = std::string_view(tail).substr(start);
  // One invalid sequence anywhere in the tail gives up the whole search, not just its line.
  if (!text::valid_utf8(text)) return std::nullopt;
  // Walks the lines from the end, so the first match is the latest. For "a\nb\n" the final newline
  // is dropped, then "b" is tested, then "a", which has no newline before it and ends the loop.
  while (!text.empty()) {
    std::size_t cut = text.rfind('\n', text.size() - 1);
    std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (cut != std::string_view::npos && cut + 1 == text.size()) {
      text.remove_suffix(1);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("jiv mux: shutting down") != std::string_view::npos) return std::string(line);
    if (cut == std::string_view::npos) break;
    text = text.substr(0, cut);
  }
  return std::nullopt;
}

proto::ClientMsg attach_message(uint16_t rows, uint16_t cols, std::string cwd) {
  // The values carry no field names, so their order is what gives them meaning. Numbers are
  // widened to uint64_t, the type that u64_of looks for.
  return proto::ClientMsg{proto::ClientVariant::Attach,
                          {proto::Value(uint64_t{proto::WIRE_VERSION}), proto::Value(std::string(version::text())),
                           proto::Value(uint64_t{rows}), proto::Value(uint64_t{cols}), proto::Value(std::move(cwd))}};
}

client::LayoutView layout_view_of(const proto::ServerMsg& m) {
  client::LayoutView out;
  if (const auto* squads = list_of(m.get("squads")))
    for (const auto& s : *squads)
      if (const auto* meta = s.record<proto::SquadMeta>()) out.workspaces.push_back(*meta);
  out.active_workspace = u64_of(m.get("active_squad"));
  if (const auto* panes = list_of(m.get("panes")))
    for (const auto& p : *panes) {
      const auto* pair = list_of(&p);
      // A pane is a two-item list of id and rectangle; an entry of another shape is dropped
      // without failing the layout.
      if (!pair || pair->size() != 2) continue;
      const auto* rect = std::get_if<proto::Rect>(&(*pair)[1].data);
      if (rect) out.panes.push_back(client::PaneRect{u64_of(&(*pair)[0]), *rect});
    }
  out.focused_pane = u64_of(m.get("focus"));
  if (const auto* area = list_of(m.get("area")); area && area->size() == 2) {
    out.area_rows = static_cast<uint16_t>(u64_of(&(*area)[0]));
    out.area_cols = static_cast<uint16_t>(u64_of(&(*area)[1]));
  }
  if (const auto* agents = list_of(m.get("agents")))
    for (const auto& a : *agents)
      if (const auto* row = a.record<proto::AgentRow>()) out.agents.push_back(*row);
  if (const auto* node = m.get("focus_node"))
    if (const auto* s = std::get_if<std::string>(&node->data)) out.focus_node = *s;
  // Cards arrive as raw JSON text inside the message and are parsed here; one that does not parse
  // is left out.
  if (const auto* cards = list_of(m.get("backlog")))
    for (const auto& c : *cards)
      if (const auto* raw = std::get_if<proto::RawJson>(&c.data))
        if (auto card = proto::records::read_text<proto::BacklogCard>(raw->text)) out.backlog.push_back(std::move(*card));
  return out;
}

void take_layout(client::View& view, const proto::ServerMsg& layout) {
  view.set_layout(layout_view_of(layout));
  // Not read through u64_of, whose 0 for a missing field would overwrite the version the view
  // holds. A number above UINT32_MAX is ignored too, as the cast would wrap it.
  if (const auto* v = layout.get("proto"))
    if (const auto* n = std::get_if<uint64_t>(&v->data); n && *n <= UINT32_MAX)
      view.server_wire_version = static_cast<uint32_t>(*n);
}

Result<Preamble, std::string> read_preamble(int fd, client::View& view, const std::string& check_hint) {
  Preamble pre;
  bool slow = false;
  for (;;) {
    // Each message gets its own ten-second wait until one runs out. After that the poll is skipped
    // and the read itself waits, so the notice prints at most once.
    if (!slow) {
      pollfd p{fd, POLLIN, 0};
      int rc = 0;
      // An interrupted poll starts again with the full timeout; another poll error falls through
      // to the read.
      do rc = ::poll(&p, 1, kFirstReplyMs);
      while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        // A slow first reply is no error: say so once and wait on (Ctrl-C is the way out).
        slow = true;
        std::fprintf(stderr, "jiv: server is busy, still waiting (Ctrl-C to stop; %s)\n", check_hint.c_str());
      }
    }
    auto msg = proto::read_message_sync<proto::ServerMsg>(fd);
    if (!msg) {
      if (msg.error().kind == proto::ProtoError::Kind::closed)
        return Err("server closed before the first layout; " + check_hint);
      return Err("attach failed: " + msg.error().message() + "; " + check_hint);
    }
    switch (msg->variant) {
      case proto::ServerVariant::Frame: {
        const auto* f = frame_of(msg->get("frame"));
        if (!f) break;
        // Checked before the view takes the frame, so code indexing cells by row and column can
        // rely on the count.
        if (auto bad = malformed_frame(*f)) return Err(*bad);
        view.set_frame(u64_of(msg->get("pane_id")), *f);
        break;
      }
      case proto::ServerVariant::ModeSync:
        // Replays from several messages are joined in arrival order.
        if (const auto* bytes = bytes_of(msg->get("bytes"))) pre.mode_sync.append(bytes->begin(), bytes->end());
        break;
      case proto::ServerVariant::Layout:
        take_layout(view, *msg);
        return pre;
      case proto::ServerVariant::Bye: {
        const auto* reason = text_of(msg->get("reason"));
        // The server's own reason is passed on without the hint, and is empty if it gave none.
        return Err(reason ? *reason : std::string());
      }
      default:
        break;  // notices and the one-shot replies mean nothing before the first layout
    }
  }
}

}  // namespace jiv::mux_client
