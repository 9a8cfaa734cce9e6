/*
 * Turns the board's state into styled lines, one function per column, and keeps nothing between
 * calls. Each column asks the board for its current rows, writes its headers or a hint in place of
 * missing rows, and marks the row under that column's cursor as selected. The conversation is more
 * involved: it walks the messages once, carrying the previous stamp and sender to decide where a
 * time label or a sender name is due. It also records which message each line belongs to.
 */
#include "mux/messages/columns.h"

#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "mux/input/mouse_boards.h"
#include "mux/view/width.h"

namespace jiv::client::messages_view {

namespace {

using backlog_style::BRole;
using backlog_style::BSeg;

// `kActive` and `kHint` work as an on/off pair: the chosen header label and live agents are plain,
// the other labels and agents that are not live are muted.
constexpr BRole kTitle = BRole::Strong, kSender = BRole::Link, kHint = BRole::Muted, kActive = BRole::Plain;

// A missing field, one that is not a string and an empty one all come back as "", so callers can't
// tell them apart.
std::string text_of(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Appends to what `out` already holds. The width is raised to at least 1 so that the wrapping
// never gets a zero width.
void wrapped(std::vector<BLine>& out, const std::string& text, std::size_t width, BRole role) {
  std::vector<std::string> pieces;
  chrome::wrap_line(text, std::max<std::size_t>(width, 1), pieces);
  for (auto& p : pieces) out.push_back(BLine::in(role, std::move(p)));
}

// Takes a signed count because padding is a difference that can fall below zero on a narrow
// column; cast straight to `size_t`, it would become a huge length.
std::string spaces(long n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : std::string(); }

}  // namespace

// The cap comes before the cast: 65536 columns would otherwise turn into 0 as a `uint16_t`.
Widths column_widths(std::size_t cols) {
  // The mouse's rule, so a press lands in the column painted under it.
  const auto c = columns(static_cast<std::uint16_t>(std::min<std::size_t>(cols, 65535)));
  return {c.w1, c.w2, c.w3};
}

// Testing for widths below 3 first keeps the unsigned subtraction from wrapping at 0 or 1.
std::size_t text_width(std::size_t w) { return w < 3 ? 1 : w - 2; }

// Seven tenths of the width, at least 12, but leaving two columns free, and never 0. Width 80
// gives 56; width 10 gives 7, raised to 12, then cut to 8; width 1 ends at 1.
std::size_t bubble_width(std::size_t w) {
  std::size_t bw = std::max<std::size_t>(7 * w / 10, 12);
  bw = std::min(bw, w < 2 ? 0 : w - 2);
  return std::max<std::size_t>(bw, 1);
}

std::vector<BLine> tree_column(const Board& b, std::size_t width, std::uint64_t now_secs) {
  std::vector<BLine> out;
  const std::size_t tw = text_width(width);
  out.push_back(BLine::of({{"a ", kHint}, {"All", b.broadcasts ? kHint : kActive}, {" \u00b7 b ", kHint},
                           {"Broadcasts", b.broadcasts ? kActive : kHint}}));
  if (!b.broadcasts)
    out.push_back(BLine::of({{b.sort_az ? "Agents \u00b7 a-z" : "Agents \u00b7 last", b.archived_only ? kHint : kActive},
                             {" | ", kHint},
                             {"Archive", b.archived_only ? kActive : kHint}}));
  // The failure does not end the column: rows of an older document are still listed below it.
  if (const auto failure = b.snapshot.error_line(now_secs); !failure.empty()) wrapped(out, failure, tw, kHint);
  if (!b.snapshot.board) {
    if (b.gather_inflight)
      for (int i = 0; i < 3; ++i) out.push_back(BLine::in(kHint, "\u00b7 \u00b7 \u00b7 \u00b7 \u00b7"));
    else
      wrapped(out, "(not read yet - opening gathers once)", tw, kHint);
  }
  const auto rows = b.tree_rows();
  if (!b.broadcasts && b.archived_only && rows.empty()) wrapped(out, "(no archived agents)", tw, kHint);
  if (b.broadcasts && rows.empty()) wrapped(out, "(no broadcast groups)", tw, kHint);
  // The number of lines above this blank varies with the mode, a failure and wrapping, so a row's
  // index is not its line number.
  out.push_back(BLine::plain(""));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BLine line;
    if (const auto* g = std::get_if<GroupRow>(&rows[i])) line = BLine::in(kSender, "fleet:" + channel_label(g->scope));
    else {
      const auto& a = std::get<AgentRow>(rows[i]);
      line = BLine::of({{"  ", kHint}, {a.name, a.live ? kActive : kHint}});
    }
    // A cursor beyond the last row selects nothing.
    line.selected = i == b.cursors[0];
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<BLine> chats_column(const Board& b, std::size_t width, const ReadMarks& marks) {
  std::vector<BLine> out;
  const std::size_t tw = text_width(width);
  const auto mode = [&](int m) { return b.chats_mode == m ? kActive : kHint; };
  out.push_back(BLine::of({{"Chats", mode(0)}, {"  ", kHint}, {"System", mode(1)}, {"  ", kHint}, {"Archive", mode(2)}}));
  out.push_back(BLine::plain(""));
  // Returning here also guards the dereference of `b.agent` below.
  if (!b.agent) {
    wrapped(out, "(select an agent in column 1)", tw, kHint);
    return out;
  }
  const auto rows = b.chat_rows(*b.agent, marks);
  if (rows.empty()) {
    static const char* kEmpty[] = {"(no chats)", "(no system mail)", "(no archived chats)"};
    // The texts stand in the order of the modes 0, 1 and 2; the clamp keeps any other mode value
    // inside the array.
    wrapped(out, kEmpty[std::clamp(b.chats_mode, 0, 2)], tw, kHint);
    return out;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BLine line;
    if (const auto* s = std::get_if<SystemRow>(&rows[i])) line = BLine::of({{"  ", kHint}, {s->from, kActive}});
    else {
      const auto& c = std::get<ChatRow>(rows[i]);
      // The mark and the space that replaces it are both one column wide, so names line up whether
      // read or unread.
      line = BLine::of({{c.unread ? "*" : " ", kHint}, {c.name, kActive}, {" \u00b7 " + c.summary, kHint}});
    }
    line.selected = i == b.cursors[1];
    out.push_back(std::move(line));
  }
  return out;
}

BLine thread_title(const Board& b) {
  if (!b.chat) return BLine::in(kHint, "Thread");
  std::string title;
  // The offsets 8 and 7 are the lengths of the two prefixes: "channel:team" gives "team".
  if (b.chat->starts_with("channel:")) title = channel_label(b.chat->substr(8));
  else if (b.chat->starts_with("system:")) title = b.chat->substr(7);
  else {
    const auto conv = b.conversation_rows();
    const std::string me = b.agent.value_or("");
    if (!conv.empty()) {
      const Json& first = *conv.front();
      // A chat is titled by the other side, taken from its first message: the recipient if the
      // selected agent sent it, else the sender. Without messages the other side is not known
      // here, and the agent's own name stands in.
      title = text_of(first, "from_key") == me ? b.participant_name(text_of(first, "to_key"))
                                           : b.participant_name(text_of(first, "from_key"));
    } else {
      title = b.participant_name(me);
    }
  }
  return BLine::of({{title, kTitle}, {"  [i]  ...", kHint}});
}

ThreadLines thread_lines(const Board& b, std::size_t width) {
  ThreadLines t;
  const std::size_t bw = bubble_width(width);
  // Both vectors grow through this one function, so `map[n]` always describes `lines[n]`.
  const auto add = [&](BLine line, std::optional<std::size_t> i) {
    t.lines.push_back(std::move(line));
    t.map.push_back(i);
  };
  // Keeps two blanks from following each other: the time label already ends with one, so the
  // sender name after it adds none.
  const auto blank_unless_last = [&] {
    if (t.lines.empty() || !t.lines.back().text.empty()) add(BLine::plain(""), std::nullopt);
  };
  add(thread_title(b), std::nullopt);
  if (!b.chat) {
    std::vector<BLine> w;
    wrapped(w, "(select a chat in column 2)", bw, kHint);
    for (auto& l : w) add(std::move(l), std::nullopt);
    return t;
  }
  const auto conv = b.conversation_rows();
  if (conv.empty()) {
    std::vector<BLine> w;
    wrapped(w, "(no messages)", bw, kHint);
    for (auto& l : w) add(std::move(l), std::nullopt);
    return t;
  }
  const std::string me = b.agent.value_or("");
  std::optional<std::string> prev_ts, prev_from;
  for (std::size_t i = 0; i < conv.size(); ++i) {
    const Json& m = *conv[i];
    const std::string id = text_of(m, "id"), ts = text_of(m, "ts"), from_key = text_of(m, "from_key");
    // Either the focused id or the cursor is enough to select a message.
    const bool selected = (b.focus_message && *b.focus_message == id) || i == b.cursors[2];
    const bool own = from_key == me;
    const auto at = time_text::parse_rfc3339(ts);
    // Each message is compared with the one just before it, not with the start of the group, so
    // messages four minutes apart can go on as one group. A gap of 299 s stays in, 300 s starts a
    // new one. The first message, or a stamp that can't be parsed on either side, also starts a
    // new group.
    bool same_group = false;
    if (prev_ts && at)
      if (const auto before = time_text::parse_rfc3339(*prev_ts)) {
        const auto gap = std::chrono::duration_cast<std::chrono::seconds>(*at - *before).count();
        same_group = gap < 300;  // a message older than its predecessor stays in the group
      }
    if (!same_group) {
      if (at) {
        blank_unless_last();
        const std::time_t secs = static_cast<std::time_t>(time_text::unix_secs_or_zero(*at));
        std::tm local{};
        ::localtime_r(&secs, &local);
        char label[16];
        std::strftime(label, sizeof label, "%H:%M", &local);
        // Centres the label: at width 40 the five characters of "HH:MM" get (40 - 5) / 2 = 17
        // spaces. Signed arithmetic lets a narrow column go negative, which means no padding.
        const long pad = (static_cast<long>(width) - static_cast<long>(std::strlen(label))) / 2;
        add(BLine::in(kHint, spaces(pad) + label), std::nullopt);
        add(BLine::plain(""), std::nullopt);
      }
      prev_from.reset();  // a new group always names its sender
    }
    // The own side stands at the right, ending one column before the edge.
    const auto aligned = [&](BLine line) {
      if (own) {
        // At width 40 a line of 10 gets 29 spaces in front and ends in column 39. A line too wide
        // for this is left as it is.
        const long pad = static_cast<long>(width) - 1 - static_cast<long>(line.width());
        if (pad > 0) {
          BLine lead = BLine::in(line.base, spaces(pad));
          lead.push_line(std::move(line));
          line = std::move(lead);
        }
      }
      // Set last, so that it lands on the line returned, whether or not that was replaced by a
      // padded one.
      line.selected = selected;
      return line;
    };
    if (!prev_from || *prev_from != from_key) {
      blank_unless_last();
      // The type is tested before `get<bool>`, which throws on a mistyped value. A system message
      // shows its own `from` text in place of a participant's name.
      const bool system = m.is_object() && m.contains("system") && m["system"].is_boolean() && m["system"].get<bool>();
      add(aligned(BLine::in(kSender, system ? text_of(m, "from") : b.participant_name(from_key))), i);
    }
    const std::string subject = text_of(m, "subject");
    std::vector<BLine> body;
    if (!subject.empty()) wrapped(body, subject, bw, kTitle);
    wrapped(body, text_of(m, "body"), bw, kActive);
    // Each wrapped piece is padded by itself, so on the own side the right edges line up.
    for (auto& l : body) add(aligned(std::move(l)), i);
    // Stored even when it can't be parsed, in which case the next message starts a new group too.
    prev_ts = ts;
    prev_from = from_key;
  }
  return t;
}

}  // namespace jiv::client::messages_view
