/*
 * Turns raw key bytes into changes of the feed panel's state. Bytes are folded into keys, and each
 * key goes to the first taker: the open detail popup, the help, the query line, then the panel's
 * own commands. Moves work on display slots rebuilt from the window, while anything outside the
 * panel goes through the optional callbacks. Paging only leaves a request in `pending` with
 * `force` set; the fetch itself starts in a later `maybe_kick`.
 */
#include "mux/feed/keys.h"

#include <algorithm>

#include "mux/feed/search.h"
#include "mux/input/folds.h"
#include "mux/view/width.h"

namespace jiv::client::feed_view {

namespace {

using input_folds::ModalKey;
using K = ModalKey::Kind;

// Drops the UTF-8 continuation bytes (10xxxxxx) and then the lead byte, so "é" (C3 A9) goes as one
// character. An empty string stays as it is.
void pop_char(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

void append_code(std::string& s, unsigned c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Returns false once the panel was closed.
bool typing_key(FeedOverlay& o, const ModalKey& k, Instant now) {
  if (k.kind == K::Enter) {
    o.typing = false;
    o.edited_at.reset();
    search::apply_query(o);
    return true;
  }
  if (k.kind == K::Esc) {
    o.typing = false;
    o.edited_at.reset();
    o.query.clear();
    search::apply_query(o);
    return true;
  }
  if (k.kind != K::Char) return true;
  switch (k.byte) {
    case 8:
    case 127:
      pop_char(o.query);
      break;
    case '\t':
      // Without a completion the query stays as it was.
      if (auto done = search::complete(o.query, o.window.items)) o.query = std::move(*done);
      break;
    case '?':
      // Typing stays on beneath the help, so closing it returns to the query line.
      o.help = true;
      return true;
    default:
      if (k.byte < 32) return true;
      append_code(o.query, k.byte);
      break;
  }
  // Each edit restarts the debounce after which `maybe_kick` applies the query.
  o.edited_at = now;
  return true;
}

std::size_t widest_title(const FeedOverlay& o) {
  std::size_t w = 0;
  for (const auto& e : o.window.items) w = std::max(w, chrome::str_cols(e.title));
  return w;
}

}  // namespace

void feed_keys(FeedOverlay& o, std::string_view bytes, std::size_t content_rows, Instant now, const FeedKeysIo& io) {
  const std::size_t visible = std::max<std::size_t>(content_rows >= 2 ? content_rows - 2 : 0, 1);
  // A read of one Esc is the key itself, not the start of a sequence.
  const auto keys = bytes == "\x1b" && o.pending_keys.empty() ? std::vector<ModalKey>{ModalKey{K::Esc}}
                                                              : input_folds::fold_modal_keys(o.pending_keys, bytes);
  for (const auto& k : keys) {
    // Asked again for each key, because an Enter earlier in the same read may have opened the
    // popup.
    if (io.detail_open && io.detail_open()) {
      if (io.detail_key) io.detail_key(k);
      continue;
    }
    const auto ch = k.kind == K::Char ? k.byte : 0;
    if (o.help) {
      if (ch == '?' || k.kind == K::Esc) o.help = false;
      continue;
    }
    if (o.typing) {
      typing_key(o, k, now);
      continue;
    }
    if (ch == 'e' || k.kind == K::Esc) {
      if (io.close) io.close();
      // The rest of the read is dropped, since the panel is closed now.
      return;
    }
    // Rebuilt for each key: an "o" earlier in the same read changes the order that `sel` indexes.
    const auto slots = display_slots(o.window.items, o.recent);
    const auto move_to = [&](std::size_t s) {
      o.sel = s;
      if (io.follow_selection) io.follow_selection();
    };
    switch (k.kind) {
      case K::Enter:
        if (o.sel < slots.size() && slots[o.sel].item() && io.open_detail) io.open_detail(slots[o.sel].index());
        continue;
      case K::Up:
        // Starts one slot above the selection and passes over headers; with no event above,
        // nothing moves.
        for (std::size_t s = std::min(o.sel, slots.size()); s-- > 0;)
          if (slots[s].item()) {
            move_to(s);
            break;
          }
        continue;
      case K::Down:
        for (std::size_t s = o.sel + 1; s < slots.size(); ++s)
          if (slots[s].item()) {
            move_to(s);
            break;
          }
        continue;
      case K::Left:
        if (o.hscroll > 0) --o.hscroll;
        continue;
      case K::Right:
        // Stops one column short of the widest title: a width of 5 allows at most 4.
        if (const auto w = widest_title(o); w > 0 && o.hscroll + 1 < w) ++o.hscroll;
        continue;
      case K::PageUp:
        move_to(o.sel > visible ? o.sel - visible : 0);
        continue;
      case K::PageDown:
        move_to(slots.empty() ? 0 : std::min(o.sel + visible, slots.size() - 1));
        continue;
      default:
        break;
    }
    switch (ch) {
      case '/':
        o.typing = true;
        o.edited_at.reset();
        break;
      case '?':
        o.help = !o.help;
        break;
      case 'o':
        o.recent = !o.recent;
        if (io.save_order) io.save_order(o.recent ? "recent" : "grouped");
        break;
      case 'g':
        if (o.window.at_head) {
          o.scroll = 0;
          o.window.unseen = 0;
          o.sel = first_item_slot(slots);
        } else {
          o.pending = PageReq::latest();
          // Without `force` the request would wait for the poll interval.
          o.force = true;
        }
        break;
      case 'G':
        o.scroll = slots.size() > visible ? slots.size() - visible : 0;
        o.sel = slots.empty() ? 0 : slots.size() - 1;
        if (slots.size() > visible && !o.window.at_head && !o.window.items.empty()) {
          o.pending = PageReq::after(o.window.items.back().cursor);
          o.force = true;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace jiv::client::feed_view
