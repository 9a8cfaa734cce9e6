/*
 * Each fold is a small state machine driven by the length of the caller's pending string: empty
 * means plain text, one byte is an ESC whose meaning is still open, and two or more are a sequence
 * begun with ESC "[". Search and navigator input share one template. The modal and selector folds
 * have their own loops, which end a sequence at a control byte where the template holds it. No
 * state is kept here, so the caller must pass the same string with each read.
 */
#include "mux/input/folds.h"

namespace jiv::client::input_folds {

namespace {

constexpr char kEsc = '\x1b';

// Control bytes, 0x7F and bytes from 0x80 up are neither final nor parameter; the folds that ask
// both questions take them as breaking the sequence off.
bool is_final(uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool is_param(uint8_t b) { return b >= 0x20 && b <= 0x3F; }

// The flush after the escape wait: a lone ESC is taken out and becomes Esc.
bool flush_lone_esc(Pending& p) {
  // Two or more bytes stay pending, so a sequence cut by a slow read can still finish: after ESC
  // "[" and a flush, "A" still completes the arrow.
  if (p.size() != 1) return false;
  p.clear();
  return true;
}

// The search and navigator folds differ only in what a final right after ESC "[" gives.
template <class Key, class Final>
std::vector<Key> fold_text(Pending& p, Read bytes, Final final_key) {
  std::vector<Key> out;
  const auto chr = [](uint8_t b) { return Key{Key::Kind::Char, b}; };
  const Key esc{Key::Kind::Esc, 0};
  if (!bytes) {
    if (flush_lone_esc(p)) out.push_back(esc);
    return out;
  }
  for (const char ch : *bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (p.empty()) {
      if (ch == kEsc) p.assign(1, kEsc);
      else out.push_back(chr(b));
    } else if (p.size() == 1) {
      if (ch == '[') {
        p.push_back(ch);
        continue;
      }
      // The byte shows that the ESC was a key of its own: "\x1bx" gives Esc and then x, while a
      // second ESC becomes the new pending one.
      p.clear();
      out.push_back(esc);
      if (ch == kEsc) p.assign(1, kEsc);
      else out.push_back(chr(b));
    } else if (ch == kEsc) {
      p.assign(1, kEsc);
    } else if (is_final(b)) {
      // Only a final straight after ESC "[" is offered to final_key, so "\x1b[A" can be an arrow
      // while "\x1b[1;2A" is swallowed whole.
      if (p.size() == 2)
        if (auto k = final_key(b)) out.push_back(*k);
      p.clear();
    } else if (p.size() < kMaxPending) {
      p.push_back(ch);
    } else {
      // With 16 bytes held, the 17th is dropped along with them and the next byte is plain text
      // again, which bounds the buffer on junk input.
      p.clear();
    }
  }
  return out;
}

}  // namespace

std::vector<SearchKey> fold_search_input(Pending& pending, Read bytes) {
  // No final gives a key, so an arrow vanishes instead of leaving its letter in the search text.
  return fold_text<SearchKey>(pending, bytes, [](uint8_t) { return std::optional<SearchKey>(); });
}

std::vector<NavKey> fold_nav_input(Pending& pending, Read bytes) {
  return fold_text<NavKey>(pending, bytes, [](uint8_t b) -> std::optional<NavKey> {
    using K = NavKey::Kind;
    switch (b) {
      case 'A': return NavKey{K::Up, 0};
      case 'B': return NavKey{K::Down, 0};
      case 'C': return NavKey{K::Right, 0};
      case 'D': return NavKey{K::Left, 0};
      case 'Z': return NavKey{K::BackTab, 0};
      default: return std::nullopt;
    }
  });
}

std::vector<ModalKey> fold_modal_keys(Pending& p, Read bytes) {
  using K = ModalKey::Kind;
  std::vector<ModalKey> out;
  const auto key = [&](K k) { out.push_back(ModalKey{k, 0, proto::Dir::Left}); };
  const auto chr = [&](uint8_t b) { out.push_back(ModalKey{K::Char, b, proto::Dir::Left}); };
  const auto shift = [&](proto::Dir d) { out.push_back(ModalKey{K::Shift, 0, d}); };
  if (!bytes) {
    if (flush_lone_esc(p)) key(K::Esc);
    return out;
  }
  const auto plainly = [&](uint8_t b) {
    if (b == '\n' || b == '\r') key(K::Enter);
    else if (b == static_cast<uint8_t>(kEsc)) p.assign(1, kEsc);
    else chr(b);
  };
  // Inside a sequence, a byte no step claimed.
  const auto general = [&](uint8_t b) {
    if (is_final(b)) {
      p.clear();
    } else if (is_param(b)) {
      if (p.size() < kMaxPending) p.push_back(static_cast<char>(b));
      else p.clear();
    } else {
      // Fullness must be read before the clear. A control byte ends the sequence and still counts
      // as a key, so "\x1b[1\r" gives Enter, but after 16 held bytes it is dropped.
      const bool full = p.size() >= kMaxPending;
      p.clear();
      if (!full) plainly(b);
    }
  };
  for (const char ch : *bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (p.empty()) {
      plainly(b);
      continue;
    }
    if (p.size() == 1) {
      if (ch == '[') {
        p.push_back(ch);
      } else {
        p.clear();
        key(K::Esc);
        plainly(b);
      }
      continue;
    }
    // This comes before the general step, which would drop an ESC arriving on a full buffer; here
    // it starts a new sequence whatever was held.
    if (ch == kEsc) {
      p.assign(1, kEsc);
      continue;
    }
    if (p.size() == 2) {
      switch (ch) {
        case 'A': p.clear(), key(K::Up); continue;
        case 'B': p.clear(), key(K::Down); continue;
        case 'C': p.clear(), key(K::Right); continue;
        case 'D': p.clear(), key(K::Left); continue;
        // Home and End become the letters g and G, so the modal cannot tell them from typed ones.
        case 'H': p.clear(), chr('g'); continue;
        case 'F': p.clear(), chr('G'); continue;
        default: break;
      }
      // The digit is held because only later bytes tell "\x1b[1~" from "\x1b[1;2A".
      if (ch >= '0' && ch <= '9') {
        p.push_back(ch);
        continue;
      }
    } else if (p.size() == 3 && ch == '~' && p[2] >= '0' && p[2] <= '9') {
      // Copied out before the clear empties p. Digits without a branch below, such as the 3 of
      // "\x1b[3~", end the sequence with no key.
      const char digit = p[2];
      p.clear();
      if (digit == '1') chr('g');
      else if (digit == '4') chr('G');
      else if (digit == '5') key(K::PageUp);
      else if (digit == '6') key(K::PageDown);
      continue;
    } else if (p == "\x1b[1;2" && ch >= 'A' && ch <= 'D') {
      p.clear();
      shift(ch == 'A' ? proto::Dir::Up : ch == 'B' ? proto::Dir::Down : ch == 'C' ? proto::Dir::Right : proto::Dir::Left);
      continue;
    }
    general(b);
  }
  return out;
}

std::string fold_selector_keys_mode(Pending& p, Read bytes, bool shifted) {
  std::string out;
  if (!bytes) {
    if (flush_lone_esc(p)) out.push_back(kEsc);
    return out;
  }
  for (const char ch : *bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (p.empty()) {
      if (ch == kEsc) p.assign(1, kEsc);
      else out.push_back(ch);
    } else if (p.size() == 1) {
      if (ch == '[') {
        p.push_back(ch);
        continue;
      }
      // Unlike the other folds, this one drops the byte after a lone ESC unless it is another ESC:
      // "\x1bq" yields ESC alone.
      p.clear();
      out.push_back(kEsc);
      if (ch == kEsc) p.assign(1, kEsc);
    } else if (is_final(b)) {
      // Both strings are indexed by the distance from 'A', in the order up, down, right, left:
      // "\x1b[C" takes plain[2], which is l.
      static constexpr char plain[] = "kjlh", upper[] = "KJLH";
      const bool arrow = ch >= 'A' && ch <= 'D';
      if (arrow && p.size() == 2) out.push_back(plain[ch - 'A']);
      else if (arrow && shifted && p == "\x1b[1;2") out.push_back(upper[ch - 'A']);
      p.clear();
    } else if (is_param(b)) {
      if (p.size() < kMaxPending) p.push_back(ch);
      else p.clear();
    } else {
      // ESC also lands here, being neither final nor parameter; it restarts a sequence, or is
      // dropped if 16 bytes were held.
      const bool full = p.size() >= kMaxPending;
      p.clear();
      if (full) continue;
      if (ch == kEsc) p.assign(1, kEsc);
      else out.push_back(ch);
    }
  }
  return out;
}

}  // namespace jiv::client::input_folds
