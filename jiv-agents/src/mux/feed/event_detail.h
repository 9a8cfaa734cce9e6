#pragma once
// The feed's "event provenance" popup: the event field by field, the agent
// behind it resolved from the live agent rows (by its session, else as the
// node's current worker), and the actions the event allows (the agent's pane,
// the node, the pull request, a session to open or resume, a blueprint for a
// new node), each row's value copyable. Links open only through the opener's
// safety check.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board/backlog_model/sessions.h"
#include "mux/feed/page.h"
#include "mux/input/folds.h"
#include "mux/links/open.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/popup.h"

namespace jiv::client::feed_detail {

using feed_overlay::FeedItem;

/// What a selectable row does.
struct Pane {
  ChromeHit hit;  ///< an agent row's hit, or server commands
};
struct OpenNode {
  std::string id;
};
struct OpenUrl {
  std::string url;
};
struct Resume {
  std::string text;
  std::optional<std::string> name;  ///< none: the text is shown as a notice
};
using FeedAction = std::variant<Pane, OpenNode, OpenUrl, Resume>;

/// The open popup: the event, the rows, one action and one copy text per selectable row.
struct FeedDetailModal {
  FeedItem item;
  popup::Popup popup;
  std::vector<FeedAction> actions;
  std::vector<std::string> copies;
};

/// The popup of an event over the live agent rows.
FeedDetailModal build(const std::vector<proto::AgentRow>& agents, const FeedItem& item);
/// The pane text of an agent row.
std::string seat(const proto::AgentRow& row);
/// The action on an agent row: respawn an exited one, else its row's hit.
FeedAction session_hit(const proto::AgentRow& row);
/// A session's outcome as a row action and its copy text; none for a refusal.
std::optional<std::pair<FeedAction, std::string>> open_row(const backlog_model::OpenResult& outcome,
                                                           const std::string& value);

/// What the popup's keys and actions reach outside it.
struct DetailIo {
  std::function<void(std::string)> notice;
  /// Hands an agent's hit or commands to the view; the error that ends the client.
  std::function<std::optional<std::string>(ChromeHit)> apply_hit;
  /// Opens a node's detail; true when the backlog board took it (the popup then closes).
  std::function<bool(const std::string&)> open_node;
  /// Opens a link off the loop; its outcome comes back as a notice.
  std::function<void(const std::string&)> open_url;
  /// Sends the resume of an agent; the error text when the send failed.
  std::function<std::optional<std::string>(const std::string&)> resume;
  std::function<void(const std::string&)> copy;
  /// Opens the composer on a blueprint prompt in a directory; false when it could not be shown.
  std::function<bool(const std::string& prompt, const std::optional<std::string>& cwd)> blueprint;
};

/// Runs the selected row's action; the error the client ends with.
std::optional<std::string> execute_selected(std::optional<FeedDetailModal>& m, const DetailIo& io);
/// Copies the selected row's text.
void copy_selected(const FeedDetailModal& m, const DetailIo& io);
/// One key while the popup is open; the error the client ends with.
std::optional<std::string> detail_key(std::optional<FeedDetailModal>& m, const input_folds::ModalKey& k,
                                      std::uint16_t rows, std::uint16_t cols, const DetailIo& io);
/// Opens a link through the opener's safety check: "opened {url}" or "open failed: {error}".
std::string open_url_notice(const std::string& url, const link::Opener& opener = link::spawn_opener);
/// The selectable row under a screen position, for a screen `rows` × `cols`.
std::optional<std::size_t> hit_at(const FeedDetailModal& m, std::uint16_t rows, std::uint16_t cols, std::uint16_t row,
                                  std::uint16_t col);
/// Whether a screen position lies inside the popup's block.
bool block_contains(const FeedDetailModal& m, std::uint16_t rows, std::uint16_t cols, std::uint16_t row,
                    std::uint16_t col);

}  // namespace jiv::client::feed_detail
