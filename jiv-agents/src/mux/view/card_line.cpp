/*
 * Turns an agent row into the texts and spans of its card, and state counts into a tally and a
 * legend. metric_cells decides which values are shown, missing or still loading; metrics joins the
 * cells into one line, and has_loading reads the same cells to tell whether that line still
 * shimmers. slug and model_label both start from the model name up to its first bracket. The tally
 * and the legend take their signs from plain_glyph, so they agree.
 */
#include "mux/view/card_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "mux/view/width.h"

namespace jiv::card_line {

namespace {

using Kind = MetricCell::Kind;

MetricCell text_cell(std::string t) { return {Kind::Text, std::move(t)}; }

// Empty parts are kept, so "a--b" gives three parts and join_dash restores the text exactly. Empty
// input gives one empty part.
std::vector<std::string> split_dash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t d = s.find('-', start);
    out.emplace_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) return out;
    start = d + 1;
  }
}

std::string join_dash(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? "-" : "") + words[i];
  return out;
}

// Without a bracket, find gives npos and the whole name is kept. The view points into the row's
// model string, so it must not outlive the row.
std::string_view model_base(const proto::AgentRow& row) {
  if (!row.model) return {};
  std::string_view m = *row.model;
  return m.substr(0, m.find('['));
}

// The text without a trailing "-word" when that word is one of the model's.
std::string strip_model_suffix(const std::string& text, const std::vector<std::string>& model_words) {
  // A dash at position 0 is left alone, since cutting there would leave an empty name. A single
  // word is removed: with the model claude-opus, "fix-opus" becomes "fix" but "fix-claude-opus"
  // becomes "fix-claude".
  size_t d = text.rfind('-');
  if (d == std::string::npos || d == 0) return text;
  std::string_view tail = std::string_view(text).substr(d + 1);
  for (const auto& w : model_words)
    if (text::ascii_iequals(tail, w)) return text.substr(0, d);
  return text;
}

// Seven levels above the floor: "▂" to "█"; the floor is "▁".
void append_level(std::string& out, unsigned h) { text::append_utf8(out, U'\u2581' + h); }

std::optional<TonedText> context_bar_of(uint8_t pct) {
  // The five cells hold 40 eighths, and rounding up makes 1 percent visible as one eighth. 50
  // percent gives 20 eighths: two whole cells, one half cell and two blanks. Values over 100 are
  // capped.
  const unsigned level = (std::min<unsigned>(pct, 100) * 40 + 99) / 100;
  TonedText t;
  for (unsigned cell = 0; cell < 5; ++cell) {
    // The comparison guards the unsigned subtraction, which would wrap for cells beyond the level.
    const unsigned filled = level > cell * 8 ? std::min(level - cell * 8, 8u) : 0;
    // Left blocks: U+2588 is the whole cell, U+258F its first eighth.
    if (filled == 0)
      t.text += ' ';
    else
      text::append_utf8(t.text, filled == 8 ? U'\u2588' : static_cast<char32_t>(U'\u2590' - filled));
    t.tones.push_back(0);
  }
  return t;
}

// Four frames of 250 ms counted from a shared epoch keep the cards in step; 1300 ms gives step 5
// and so frame 1. Without an epoch, or with a tick before it, the frame is 0.
size_t frame_of(lattice::Instant tick) {
  const auto& e = lattice::spin_epoch();
  if (!e) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tick - *e).count();
  return static_cast<size_t>(std::max<int64_t>(ms, 0) / 250) % 4;
}

uint64_t age_of(const proto::AgentRow& row, uint64_t now_s) {
  // Without a start time the clock itself serves as the age, so a clock past 10 makes the row
  // stale and its missing values show as dashes.
  if (!row.started_at) return now_s;
  return now_s > *row.started_at ? now_s - *row.started_at : 0;
}

}  // namespace

std::string tokens_text(uint64_t n) {
  if (n < 1000) return std::to_string(n) + " tok";
  const char* unit = "k";
  double div = 1e3;
  if (n >= 1000000000ULL) {
    unit = "B";
    div = 1e9;
  } else if (n >= 1000000ULL) {
    unit = "M";
    div = 1e6;
  }
  const double x = static_cast<double>(n) / div;
  // Rounding to tenths first lets whole results drop their decimal: 1500 gives 15 tenths and "1.5k
  // tok", while 2040 gives 20 tenths and "2k tok".
  const auto t = static_cast<uint64_t>(std::llround(x * 10));
  char buf[48];
  if (t % 10 != 0)
    std::snprintf(buf, sizeof buf, "%.1f%s tok", static_cast<double>(t) / 10, unit);
  else
    std::snprintf(buf, sizeof buf, "%llu%s tok", static_cast<unsigned long long>(t / 10), unit);
  return buf;
}

std::optional<TonedText> activity_cell(const proto::AgentRow& row, bool context_bar) {
  if (context_bar) {
    if (!row.context_used_pct) return std::nullopt;
    return context_bar_of(*row.context_used_pct);
  }
  if (!row.activity || row.activity->size() < 2) return std::nullopt;
  const auto& buckets = *row.activity;
  unsigned b = 0;
  // The largest first value sets the scale, so the heights compare buckets within one row and not
  // between agents.
  for (const auto& [g, m] : buckets) b = std::max<unsigned>(b, g);
  TonedText t;
  // A short history is padded with floor levels on the left up to 8 columns, which keeps the last
  // bucket at the right edge. More than 8 buckets are all drawn.
  for (size_t i = buckets.size(); i < 8; ++i) {
    append_level(t.text, 0);
    t.tones.push_back(0);
  }
  for (const auto& [g, m] : buckets) {
    unsigned h = 0;
    // A nonzero bucket never sinks to the floor, and the top is capped at level 7. With a largest
    // value of 40, 40 gives 7, 20 gives 4 and 3 gives 1.
    if (b != 0 && g != 0) h = 8u * g < b ? 1 : std::min(8u * g / b, 7u);
    append_level(t.text, h);
    // Tone 2 starts when m reaches half of g: for g = 10, m = 4 gives tone 1 and m = 5 gives tone
    // 2.
    t.tones.push_back(g == 0 || m == 0 ? 0 : 2u * m < g ? 1 : 2);
  }
  return t;
}

std::array<MetricCell, 4> metric_cells(const proto::AgentRow& row, bool context_bar) {
  // Only a running agent of these two harnesses can have a value still loading; elsewhere a
  // missing value is absent, and metrics leaves its slot out.
  const bool metered = row.harness && (*row.harness == "claude" || *row.harness == "codex") && !row.exited;
  const MetricCell missing{metered ? Kind::Loading : Kind::Absent, {}};
  auto activity = [&]() -> MetricCell {
    auto a = activity_cell(row, context_bar);
    return a ? text_cell(std::move(a->text)) : MetricCell{};
  };
  auto context = [&] { return row.context_used_pct ? text_cell(std::to_string(*row.context_used_pct) + "%") : missing; };
  auto compactions = [&] { return row.compaction_count ? text_cell(std::to_string(*row.compaction_count) + "c") : missing; };
  MetricCell tokens = row.session_tokens ? text_cell(tokens_text(*row.session_tokens)) : missing;
  // The positions are fixed as activity, context, compactions and tokens, because metrics uses the
  // same index for kSlotWidth. Codex gets no context or compaction text even when the row carries
  // those values.
  if (!row.harness) return {MetricCell{}, context(), compactions(), tokens};
  if (*row.harness == "claude") return {activity(), context(), compactions(), tokens};
  if (*row.harness == "codex") return {activity(), MetricCell{}, MetricCell{}, tokens};
  return {text_cell("-"), context(), compactions(), tokens};
}

bool has_loading(const proto::AgentRow& row, bool context_bar, uint64_t now_s) {
  const auto cells = metric_cells(row, context_bar);
  if (std::none_of(cells.begin(), cells.end(), [](const MetricCell& c) { return c.kind == Kind::Loading; })) return false;
  // The limit must match the stale test in metrics: age 10 still shimmers and age 11 shows dashes.
  // A row without a start time does not count as loading.
  return row.started_at && age_of(row, now_s) < 11;
}

std::string metrics(const proto::AgentRow& row, bool context_bar, uint64_t now_s,
                    std::optional<std::string_view> trailing, size_t width, lattice::Instant tick) {
  static constexpr const char* kShimmer[] = {"\u2591", "\u2592", "\u2593", "\u2592"};
  const bool stale = age_of(row, now_s) > 10;
  const auto cells = metric_cells(row, context_bar);
  std::string joined;
  bool first = true;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string t;
    switch (cells[i].kind) {
      case Kind::Absent: continue;
      case Kind::Text: t = cells[i].text; break;
      case Kind::Loading:
        if (stale) {
          t = chrome::pad_to("-", kSlotWidth[i]);
        } else {
          for (size_t k = 0; k < kSlotWidth[i]; ++k) t += kShimmer[frame_of(tick)];
        }
        break;
    }
    joined += (first ? "" : " \u00b7 ") + t;
    first = false;
  }
  if (!trailing || trailing->empty()) return chrome::clip(joined, width);
  if (joined.empty()) return chrome::clip(*trailing, width);
  const size_t used = chrome::str_cols(joined);
  const size_t r = width > used ? width - used : 0;
  // The separator takes three columns, so the trailing text needs more than that. With width 40
  // and 30 used it gets 7; with 3 or fewer left it is dropped whole.
  if (r > 3) return joined + " \u00b7 " + chrome::fit_ellipsis(*trailing, r - 3);
  return chrome::clip(joined, width);
}

std::optional<std::string> model_label(const proto::AgentRow& row) {
  std::string rest(model_base(row));
  static constexpr std::string_view kClaude = "claude-";
  // For these models the label is the word after the prefix, so claude-opus-4 gives "opus", and
  // the bare prefix gives none. Other names are returned whole up to the bracket.
  if (rest.size() > 6 && rest.starts_with(kClaude)) {
    std::string part = rest.substr(kClaude.size());
    part = part.substr(0, part.find('-'));
    if (part.empty()) return std::nullopt;
    return part;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Drops the node and the model from the agent's name, then uses the node's title if little is
// left. With name fix-web-1-opus, node web-1 and model claude-opus, "fix" remains; a node titled
// Builder makes it "fix-Builder". If the node is not listed or has no title, the result is
// "fix-web-1", the name without its model word.
std::string slug(const proto::AgentRow& row, const std::vector<KnownNode>& nodes) {
  std::vector<std::string> model_words;
  if (row.model) model_words = split_dash(model_base(row));
  const std::string plain = strip_model_suffix(row.name, model_words);
  if (!row.node || row.node->empty()) return plain;
  const std::string& node = *row.node;
  const auto name_words = split_dash(row.name);
  const auto node_words = split_dash(node);
  // The node's name without its dashes is matched too, so node web-1 is also recognised as the
  // single word web1.
  std::string node_joined;
  for (char c : node)
    if (c != '-') node_joined += c;
  std::vector<std::string> kept;
  bool dropped = false;
  for (size_t i = 0; i < name_words.size();) {
    if (i + node_words.size() <= name_words.size() &&
        std::equal(node_words.begin(), node_words.end(), name_words.begin() + static_cast<std::ptrdiff_t>(i))) {
      i += node_words.size();
      dropped = true;
      continue;
    }
    if (name_words[i] == node_joined) {
      ++i;
      dropped = true;
      continue;
    }
    kept.push_back(name_words[i++]);
  }
  if (!dropped) return plain;
  std::string s = strip_model_suffix(join_dash(kept), model_words);
  if (s.find('-') != std::string::npos) return s;
  for (const auto& n : nodes) {
    if (n.id != node) continue;
    if (n.title.empty()) break;
    return s.empty() ? n.title : s + "-" + n.title;
  }
  return plain;
}

IdentitySpans identity_spans(const proto::AgentRow& row, size_t width) {
  IdentitySpans out;
  const bool has_node = row.node && !row.node->empty();
  const size_t c = has_node ? chrome::str_cols(*row.node) : 0;
  size_t room = width;
  size_t p = 0;
  if (row.pr) {
    const std::string badge = "#" + std::to_string(*row.pr);
    p = chrome::str_cols(badge);
    if (p < 7 && width >= p) {
      // The badge sits at the right edge and the node ends three columns before it. Width 30 with
      // #42 and a node of 5 columns gives pr 27 to 30, gap 24 to 27 and node 19 to 24. A badge of
      // 7 columns or more gets no span.
      out.pr = Span{width - p, width};
      room = width - p;
      if (has_node) room = room >= 3 ? room - 3 : 0;
    }
  }
  // A node that does not fit is left out whole, not clipped, and the badge keeps its place.
  if (c > 0 && c <= room) out.node = Span{room - c, room};
  if (out.node && out.pr) out.gap = Span{room, width - p};
  return out;
}

}  // namespace jiv::card_line

namespace jiv::lattice {

char32_t plain_glyph(State s) { return s == State::Working ? U'●' : status_glyph(s, {}); }

// A value outside the named states falls through to an empty text.
std::string_view legend_text(State s) {
  switch (s) {
    case State::Working: return "working";
    case State::Idle: return "idle, waiting for input";
    case State::NeedsAttention: return "needs attention";
    case State::DoneUnseen: return "done, not yet viewed";
    case State::Exited: return "exited, confirmed dead, respawn is safe";
    case State::Unmeasured: return "unmeasured, no confirmed reading, look before you spawn";
    case State::EmptyShell: return "empty shell, nothing running yet";
  }
  return "";
}

// The index is cast to the state, so the counts must be stored in the order of the enum's values.
// States with a zero count are left out.
std::vector<std::pair<State, size_t>> tally(const std::array<size_t, 7>& counts) {
  std::vector<std::pair<State, size_t>> out;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i] > 0) out.emplace_back(static_cast<State>(i), counts[i]);
  return out;
}

// Three working agents give "●3"; entries are separated by one space, and an empty tally gives an
// empty text.
std::string tally_text(const std::vector<std::pair<State, size_t>>& t) {
  std::string out;
  for (const auto& [s, n] : t) {
    if (!out.empty()) out += ' ';
    text::append_utf8(out, plain_glyph(s));
    out += std::to_string(n);
  }
  return out;
}

// The rows follow the order of the given states, and a state passed twice gets two rows.
std::vector<popup::PopupRow> legend_rows(const std::vector<State>& states) {
  std::vector<popup::PopupRow> out;
  for (State s : states) {
    std::string g;
    text::append_utf8(g, plain_glyph(s));
    out.push_back(popup::Legend{std::move(g), std::string(legend_text(s))});
  }
  return out;
}

}  // namespace jiv::lattice
