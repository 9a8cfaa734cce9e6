/*
 * Sorts raw terminal input into a person's keys and a terminal's replies, spaces out typing
 * records, and builds the JSON rows for the journal. Core::input_tail drops a chunk without a
 * keystroke first, then asks whether it submits, then whether the pane's touch is due; a submit
 * row is written even when the touch is not due. Nothing is remembered between calls here except
 * in the TouchMap the caller passes in.
 */
#include "mux/server/human_input.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "mux/agents/review_invocation.h"

namespace jiv::mux_server::human_input {

namespace {

constexpr uint8_t kEsc = 0x1B;

// Needs at <= b.size(), since the unsigned subtraction would wrap otherwise; both scanners call it
// only with an index inside the input.
bool starts(std::span<const uint8_t> b, std::size_t at, std::string_view marker) {
  if (b.size() - at < marker.size()) return false;
  for (std::size_t i = 0; i < marker.size(); ++i)
    if (b[at + i] != static_cast<uint8_t>(marker[i])) return false;
  return true;
}

bool parameter_byte(uint8_t c) {
  return (c >= '0' && c <= '9') || c == ';' || c == '<' || c == '=' || c == '>' || c == '?';
}

}  // namespace

// Walks the input one sequence at a time: a recognised reply moves i past itself, and the first
// thing that is not one returns true. Empty input, or replies up to the end, give false.
bool has_human_keystroke(std::span<const uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    if (starts(b, i, "\x1b[200~")) return true;  // a paste is a person's input
    // A plain byte is a key, and so is an ESC with nothing after it.
    if (b.size() - i < 2 || b[i] != kEsc) return true;
    const uint8_t kind = b[i + 1];
    if (kind == '[') {
      if (b.size() - i == 2) return false;
      if (b[i + 2] == 'I' || b[i + 2] == 'O') {  // focus reports
        i += 3;
        continue;
      }
      std::size_t j = i + 2;
      // These markers decide finals shared by keys and replies: '<' marks an SGR mouse report, '>'
      // or '?' a keyboard protocol reply. So ESC[?1u is skipped while ESC[97u counts as a key.
      bool lt = false, query = false;
      while (j < b.size() && parameter_byte(b[j])) {
        lt = lt || b[j] == '<';
        query = query || b[j] == '>' || b[j] == '?';
        ++j;
      }
      if (j >= b.size()) return false;  // cut before its final byte: consumed
      const uint8_t fin = b[j];
      if (fin < 0x40 || fin > 0x7E) return true;
      switch (fin) {
        case 'M':
          // The X10 mouse form carries three more bytes, cut at the end of the input.
          j = lt ? j + 1 : std::min(b.size(), j + 4);
          break;
        case 'm':
          if (!lt) return true;
          ++j;
          break;
        case 'R':
        case 'c':
        case 'n':
          ++j;  // cursor position, device attributes and status replies
          break;
        case 'u':
          if (!query) return true;  // a key in the keyboard protocol's encoding
          ++j;
          break;
        default:
          return true;  // arrows, function keys and the like
      }
      i = j;
      continue;
    }
    if (kind == ']') {
      // Skips to just past BEL or ESC backslash, so a letter behind a colour reply is still seen.
      // Without a terminator the rest of the input is consumed.
      std::size_t j = i + 2;
      while (j < b.size()) {
        if (b[j] == 0x07) {
          ++j;
          break;
        }
        if (b[j] == kEsc && j + 1 < b.size() && b[j + 1] == '\\') {
          j += 2;
          break;
        }
        ++j;
      }
      i = j;
      continue;
    }
    return true;  // an Alt-modified key
  }
  return false;
}

bool is_submit(std::span<const uint8_t> b) {
  bool paste = false;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] == kEsc && starts(b, i, "\x1b[200~")) {
      paste = true;
      // Both paste markers are six bytes long. Stepping over the whole end marker leaves '~'
      // before a following Enter, which therefore still submits.
      i += 6;
      continue;
    }
    if (b[i] == kEsc && starts(b, i, "\x1b[201~")) {
      paste = false;
      i += 6;
      continue;
    }
    // Alt+Enter (ESC then CR) does not submit.
    if (!paste && b[i] == '\r' && (i == 0 || b[i - 1] != kEsc)) return true;
    ++i;
  }
  return false;
}

bool touch_coalesce(TouchMap& touches, uint64_t pane, Instant now) {
  auto [it, fresh] = touches.try_emplace(pane, now);
  if (fresh) return true;
  // An earlier now counts as no time passed, so it is refused. A refusal keeps the old stamp, so
  // spacing runs from the last recorded touch, and exactly five seconds is enough.
  const auto since = now > it->second ? now - it->second : Instant::duration::zero();
  if (since < kTouchSpacing) return false;
  it->second = now;
  return true;
}

json_text::Json row_at(const char* type, const Witness& w, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  // A negative count cast to uint64_t would wrap to a huge number, so times before the epoch
  // become 0.
  const bool before_epoch = since.count() < 0;
  const uint64_t secs = before_epoch ? 0 : static_cast<uint64_t>(duration_cast<seconds>(since).count());
  const uint64_t ms = before_epoch ? 0 : static_cast<uint64_t>(duration_cast<milliseconds>(since).count());
  auto opt = [](const std::optional<std::string>& v) { return v ? json_text::Json(*v) : json_text::Json(nullptr); };
  const bool submit = std::string_view(type) == "operator_submit";
  // The JSON type is ordered, so the order of these assignments is the order of keys in the
  // written row.
  json_text::Json data = json_text::Json::object();
  data["mux_session"] = w.mux_session;
  data["pane"] = w.pane;
  data["via"] = w.via;
  data[submit ? "submit_ms" : "typed_ms"] = ms;
  data["resolution"] = w.resolution;
  data["harness_session"] = opt(w.harness_session);
  data["harness"] = opt(w.harness);
  data["jiv_id"] = opt(w.jiv_id);
  json_text::Json row = json_text::Json::object();
  row["ts"] = mux_agents::review_invocation::review_invocation_timestamp_at(secs);
  row["type"] = type;
  row["source"] = "daemon";
  row["data"] = std::move(data);
  return row;
}

json_text::Json submit_row(const Witness& w) { return row_at("operator_submit", w, std::chrono::system_clock::now()); }
json_text::Json typing_row(const Witness& w) { return row_at("operator_typing", w, std::chrono::system_clock::now()); }

}  // namespace jiv::mux_server::human_input
