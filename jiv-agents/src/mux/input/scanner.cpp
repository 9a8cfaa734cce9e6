#include "mux/input/scanner.h"

namespace jiv::keys {

namespace {

constexpr uint8_t kEsc = 27;
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kCtrlOpt = "\x1b[1;7";
constexpr std::string_view kCtrlArrow = "\x1b[1;5";
constexpr std::string_view kShiftArrow = "\x1b[1;2";

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
// The bytes of a control sequence: parameters and intermediates, then one final byte.
bool sequence_body(uint8_t c) { return c >= 0x20 && c <= 0x3F; }
bool sequence_final(uint8_t c) { return c >= 0x40 && c <= 0x7E; }
bool begins(std::string_view whole, std::string_view b) { return b.size() <= whole.size() && whole.substr(0, b.size()) == b; }

// One step of the paste-start match over bytes taken from an escape buffer,
// where an escape that does not continue the match starts a new one.
uint8_t match_from_buffer(uint8_t m, uint8_t c) {
  if (m < kPasteStart.size() && c == static_cast<uint8_t>(kPasteStart[m])) return m + 1;
  return c == kEsc ? 1 : 0;
}

std::optional<proto::Dir> arrow(uint8_t c) {
  switch (c) {
    case 'A': return proto::Dir::Up;
    case 'B': return proto::Dir::Down;
    case 'C': return proto::Dir::Right;
    case 'D': return proto::Dir::Left;
    default: return std::nullopt;
  }
}

Event dir_command(proto::CommandVariant v, proto::Dir d) {
  return Event::cmd(proto::Command{v, {proto::Value(d)}});
}

}  // namespace

bool is_resize(const Event& e) {
  return e.kind == EventKind::Command && e.command.variant == proto::CommandVariant::ResizeDir;
}

void Scanner::flush(std::vector<MaybeEvent>& out) {
  if (pending_.empty()) return;
  out.emplace_back(Event::input(std::move(pending_)));
  pending_.clear();
}

void Scanner::open_window(const MaybeEvent& e, Instant now) {
  if (!e) return;
  if (is_resize(*e)) {
    repeat_until_ = now + kResizeWindow;
    repeat_hold_ = false;
  } else if (e->kind == EventKind::ShowPaneIds) {
    repeat_until_ = now + kHoldWindow;
    repeat_hold_ = true;
  }
}

void Scanner::arm_if_repeat(const Event& e, Instant now) { open_window(e, now); }

std::vector<MaybeEvent> Scanner::scan(std::string_view bytes, Instant now) {
  std::vector<MaybeEvent> out;
  if (bytes.empty()) return out;
  // Read once per read: a reinstalled key map can only arrive between reads.
  prefix_ = prefix();
  // The bulk of a paste is copied whole: nothing inside it is interpreted but its end.
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == State::Paste && count_ == 0) {
      const std::size_t esc = bytes.find('\x1b', i);
      const std::size_t stop = esc == std::string_view::npos ? bytes.size() : esc;
      pending_.append(bytes.substr(i, stop - i));
      i = stop;
      if (i == bytes.size()) break;
    }
    if (step(static_cast<uint8_t>(bytes[i]), now, out)) ++i;
  }
  flush(out);
  // An escape held after the prefix waits the same 40 ms as one without it:
  // with no timer it would wait for a sequence that never comes and take the
  // next key typed as its end.
  if (state_ != State::EscPending && state_ != State::PrefixEsc) held_since_.reset();
  else if (!held_since_) held_since_ = now;
  return out;
}

bool Scanner::step(uint8_t c, Instant now, std::vector<MaybeEvent>& out) {
  switch (state_) {
    case State::Idle: {
      if (c == prefix_) {
        repeat_until_.reset();
        flush(out);
        state_ = State::PrefixArmed;
        count_ = 0;
        return true;
      }
      if (c == kEsc) {
        repeat_until_.reset();
        state_ = State::EscPending;
        buf_.assign(1, static_cast<char>(kEsc));
        return true;
      }
      if (repeat_until_) {
        if (now < *repeat_until_) {
          MaybeEvent e = chord(c);
          const bool repeats = e && (repeat_hold_ ? e->kind == EventKind::ShowPaneIds : is_resize(*e));
          if (repeats) {
            flush(out);
            open_window(e, now);
            out.push_back(std::move(e));
            count_ = 0;
            return true;
          }
        }
        repeat_until_.reset();
      }
      pending_.push_back(static_cast<char>(c));
      count_ = c == static_cast<uint8_t>(kPasteStart[count_]) ? count_ + 1 : 0;
      if (count_ == kPasteStart.size()) {
        state_ = State::Paste;
        count_ = 0;
      }
      return true;
    }
    case State::EscPending: {
      buf_.push_back(static_cast<char>(c));
      const std::size_t len = buf_.size();
      if (len <= 5 && begins(kCtrlOpt, buf_)) return true;
      if (len == 2 && digit(c)) {
        flush(out);
        state_ = State::Digits;
        buf_.assign(1, static_cast<char>(c));
        return true;
      }
      if (len == 6 && c == 'D') {
        flush(out);
        out.emplace_back(Event::of(EventKind::Selector));
        to_idle();
        return true;
      }
      // Not one of the client's sequences: it goes to the pane as typed, and the
      // last byte is looked at again (an escape then the prefix arms the prefix).
      uint8_t m = 0;
      for (std::size_t k = 0; k + 1 < len; ++k) {
        const auto b = static_cast<uint8_t>(buf_[k]);
        pending_.push_back(static_cast<char>(b));
        m = match_from_buffer(m, b);
      }
      buf_.clear();
      state_ = m == kPasteStart.size() ? State::Paste : State::Idle;
      count_ = m == kPasteStart.size() ? 0 : m;
      return false;
    }
    case State::PrefixArmed: {
      if (c == kEsc) {
        state_ = State::PrefixEsc;
        buf_.assign(1, static_cast<char>(kEsc));
        return true;
      }
      if (digit(c)) {
        state_ = State::Digits;
        buf_.assign(1, static_cast<char>(c));
        return true;
      }
      MaybeEvent e = chord(c);
      open_window(e, now);
      out.push_back(std::move(e));
      to_idle();
      return true;
    }
    case State::Digits: {
      if (digit(c) && buf_.size() <= 5) {
        buf_.push_back(static_cast<char>(c));
        return true;
      }
      if (c == kEsc) {
        to_idle();
        return true;
      }
      flush(out);
      out.emplace_back(select_tab_event(buf_));
      to_idle();
      return c == '\n' || c == '\r';
    }
    case State::PrefixEsc: {
      if (draining_) {
        if (sequence_body(c)) return true;
        // The final byte ends the sequence; any other byte is a key of its own.
        const bool final = sequence_final(c);
        to_idle();
        return final;
      }
      buf_.push_back(static_cast<char>(c));
      const std::size_t len = buf_.size();
      if (len == 6 && buf_ == kPasteStart) {
        // A paste right after the prefix: the chord is refused and the paste passes.
        out.emplace_back(std::nullopt);
        flush(out);
        pending_ = buf_;
        buf_.clear();
        state_ = State::Paste;
        count_ = 0;
        return true;
      }
      if (len > 6) {
        out.emplace_back(std::nullopt);
        to_idle();
        return true;
      }
      if (begins(kPasteStart, buf_)) return true;
      if (len == 2 && digit(c)) {
        state_ = State::Digits;
        buf_.assign(1, static_cast<char>(c));
        return true;
      }
      if (len == 3 && buf_[1] == '[' && c != '1') {
        if (auto d = arrow(c)) {
          out.emplace_back(dir_command(proto::CommandVariant::FocusDir, *d));
          to_idle();
          return true;
        }
        return refuse_sequence(c, out);
      }
      if (len == 6) {
        const std::string_view head = std::string_view(buf_).substr(0, 5);
        MaybeEvent e;
        if (auto d = arrow(c)) {
          if (head == kCtrlArrow)
            e = dir_command(proto::CommandVariant::ResizeDir, *d);
          else if (head == kShiftArrow)
            // No mover or target: the focused pane moves.
            e = Event::cmd(proto::Command{proto::CommandVariant::MovePane, {proto::Value(), proto::Value(), proto::Value(*d)}});
          else if (head == kCtrlOpt && c == 'D')
            e = Event::of(EventKind::Selector);
        }
        open_window(e, now);
        out.push_back(std::move(e));
        to_idle();
        return true;
      }
      if (begins(kCtrlArrow, buf_) || begins(kShiftArrow, buf_) || begins(kCtrlOpt, buf_) ||
          (len < 3 && begins("\x1b[", buf_)))
        return true;
      return refuse_sequence(c, out);
    }
    case State::Paste: {
      pending_.push_back(static_cast<char>(c));
      if (c == static_cast<uint8_t>(kPasteEnd[count_]))
        ++count_;
      else
        count_ = c == kEsc ? 1 : 0;
      if (count_ == kPasteEnd.size()) count_ = 0, state_ = State::Idle;
      return true;
    }
  }
  return true;
}

bool Scanner::refuse_sequence(uint8_t c, std::vector<MaybeEvent>& out) {
  out.emplace_back(std::nullopt);
  // A function or editing key (ESC [ 1 5 ~, ESC O P) refused part way must not
  // leave its tail for the pane: the rest of it, up to its final byte, goes
  // with it, within the same chord deadline.
  const bool csi = buf_.size() >= 2 && buf_[1] == '[' && sequence_body(c);
  const bool ss3 = buf_.size() == 2 && c == 'O';
  to_idle();
  if (csi || ss3) {
    state_ = State::PrefixEsc;
    draining_ = true;
  }
  return true;
}

MaybeEvent Scanner::flush_chord() {
  held_since_.reset();
  if (state_ != State::EscPending) {
    to_idle();
    return std::nullopt;
  }
  uint8_t m = 0;
  for (char b : buf_) m = match_from_buffer(m, static_cast<uint8_t>(b));
  std::string bytes = std::move(buf_);
  buf_.clear();
  state_ = m == kPasteStart.size() ? State::Paste : State::Idle;
  count_ = m == kPasteStart.size() ? 0 : m;
  if (bytes.empty()) return std::nullopt;
  return Event::input(std::move(bytes));
}

MaybeEvent Scanner::flush_digits() {
  held_since_.reset();
  MaybeEvent e;
  if (state_ == State::Digits) e = select_tab_event(buf_);
  to_idle();
  return e;
}

}  // namespace jiv::keys
