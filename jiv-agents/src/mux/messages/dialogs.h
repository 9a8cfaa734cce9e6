#pragma once
// The two small dialogs the Messages board keeps while they are open: the
// reply (choosing which participant answers, then composing the text) and the
// session detail (also the slot of the conversation popup).

#include <cstdint>
#include <string>
#include <variant>

#include "mux/view/popup.h"

namespace jiv::client::messages_reply {

/// A participant of the message: its display name and its session key.
struct Endpoint {
  std::string name, key;
  bool operator==(const Endpoint&) const = default;
};

/// The reply being made; one at a time.
struct ReplyState {
  std::string message_id;
  Endpoint from, to;
  std::string summary;
  struct Choosing {
    popup::Popup popup;
  };
  struct Composing {
    popup::Popup popup;
    Endpoint endpoint;
    std::string text;
  };
  std::variant<Choosing, Composing> mode;
  std::string pending_keys;  ///< an unfinished escape sequence between two reads
};

/// A reply typed into a pane and waiting for the server's receipt before it is journaled.
struct PendingJournal {
  std::string name, key, message_id, body;
  std::uint64_t pane = 0;
  bool operator==(const PendingJournal&) const = default;
};

}  // namespace jiv::client::messages_reply

namespace jiv::client::messages_detail {

/// The open detail popup and the participant it was opened for; the token
/// answer it waits for fills it only while `tokens_pending` holds.
struct SessionDetail {
  popup::Popup popup;
  std::string key;
  bool tokens_pending = false;
};

}  // namespace jiv::client::messages_detail
