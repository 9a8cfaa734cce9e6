/*
 * Writes feed rows as compact JSON, derives their area, order key and cursor text, and takes apart
 * the small text forms the feed meets: first lines, session handles and comma lists. Single rows
 * and whole arrays go through append_json, which copies area and cursor as it finds them, so both
 * must be set beforehand. order_key and cursor_text cover the same fields in the same order, so a
 * cursor can be compared with rows. No state is kept between calls.
 */
#include "feed/activity/row.h"

#include <array>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/append.h"

namespace jiv::feed {

namespace {

// The name goes in unescaped, so pass a literal that holds no quote, backslash or control
// character.
void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json_text::append_compact_string(out, value, false);
}

// Written as null when absent: the four keys every reader may look up.
void nullable_member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  key(out, name);
  if (value)
    json_text::append_compact_string(out, *value, false);
  else
    out += "null";
}

// The comma comes after the member, not before it, so a required member has to follow each run of
// these; an absent value then leaves no stray comma.
void optional_member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  text_member(out, name, *value);
  out += ',';
}

// True for empty text, so callers check the length as well.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape, not the calendar: 99999999T999999Z passes. The size test comes first because
// s[8] and s[15] are read straight after it.
bool utc_stamp(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !ascii_digit(s[i])) return false;
  return true;
}

}  // namespace

void append_json(std::string& out, const FeedRow& r) {
  out += '{';
  text_member(out, "ts", r.ts);
  out += ',';
  text_member(out, "kind", r.kind);
  out += ',';
  nullable_member(out, "node", r.node);
  out += ',';
  optional_member(out, "cwd", r.cwd);
  nullable_member(out, "session_id", r.session_id);
  out += ',';
  nullable_member(out, "harness", r.harness);
  out += ',';
  text_member(out, "title", r.title);
  out += ',';
  nullable_member(out, "ref", r.ref);
  out += ',';
  optional_member(out, "name", r.name);
  optional_member(out, "actor", r.actor);
  optional_member(out, "model", r.model);
  optional_member(out, "effort", r.effort);
  optional_member(out, "phase", r.phase);
  optional_member(out, "detail", r.detail);
  optional_member(out, "reason", r.reason);
  optional_member(out, "team", r.team);
  optional_member(out, "holder", r.holder);
  optional_member(out, "owner", r.owner);
  optional_member(out, "parent", r.parent);
  optional_member(out, "url", r.url);
  text_member(out, "area", r.area);
  out += ',';
  optional_member(out, "lead", r.lead);
  if (r.lead_current) out += "\"lead_current\":true,";
  text_member(out, "cursor", r.cursor);
  out += '}';
}

std::string to_json(const FeedRow& row) {
  std::string out;
  append_json(out, row);
  return out;
}

std::string rows_json(std::span<const FeedRow> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    append_json(out, rows[i]);
  }
  out += ']';
  return out;
}

std::string_view area_of(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kAreas{{
      {"pr_merged", "ship"},         {"node_shipped", "ship"},
      {"node_created", "backlog"},   {"node_started", "backlog"},
      {"node_ended", "backlog"},     {"help_emitted", "agents"},
      {"team_granted", "agents"},    {"team_vacated", "agents"},
      {"session_reaped", "agents"},  {"worker_stalled", "agents"},
      {"session_spawned", "agents"}, {"session_spawn_refused", "agents"},
      {"question_asked", "mail"},    {"question_closed", "mail"},
      {"decision_recorded", "mail"}, {"sendmessage_fallback", "mail"},
      {"pane_closed", "mux"},        {"server_stopped", "mux"},
      {"composer_shell_ran", "mux"}, {"composer_shell_refused", "mux"},
      {"day_boundary", "fleet"},     {"update_started", "fleet"},
      {"update_finished", "fleet"},  {"daemon_restarted", "fleet"},
      {"main_ci_changed", "ci"},
  }};
  for (const auto& [k, area] : kAreas)
    if (k == kind) return area;
  return "other";
}

// The valid flag is compared before ms, so an unreadable time sorts below even a negative one.
TimeKey time_key(std::string_view ts) {
  if (auto ms = event_store::parse_rfc3339_ms(ts)) return TimeKey{true, *ms};
  return TimeKey{};
}

// or_empty takes its argument by reference and returns a view into the row's own string, so the
// key is good only while the row stays alive, unmoved and unchanged.
OrderKey order_key(const FeedRow& row, TimeKey time) {
  const auto or_empty = [](const std::optional<std::string>& v) {
    return v ? std::string_view(*v) : std::string_view();
  };
  return OrderKey{time, row.kind, or_empty(row.node), or_empty(row.session_id), or_empty(row.ref), row.title};
}

OrderKey order_key(const FeedRow& row) { return order_key(row, time_key(row.ts)); }

std::string_view one_line(std::string_view text) {
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Splits at dashes and judges by the number of pieces: five may be a UUID, three a stamped handle.
// The middle piece of a handle holds no dash, as that would add a piece.
bool is_session_handle(std::string_view text) {
  std::array<std::string_view, 6> pieces{};
  std::size_t n = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    // Tested before the store, so a seventh piece ends the search instead of running past the
    // array; exactly six pieces reach the last return.
    if (n == pieces.size()) return false;
    pieces[n++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (n == 5) {
    static constexpr std::array<std::size_t, 5> kSizes{8, 4, 4, 4, 12};
    for (std::size_t i = 0; i < 5; ++i)
      if (pieces[i].size() != kSizes[i] || !all_hex(pieces[i])) return false;
    return true;
  }
  if (n == 3) {
    if (!utc_stamp(pieces[0]) || pieces[1].empty()) return false;
    for (char c : pieces[1])
      if (!ascii_digit(c) && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return pieces[2].size() == 6 && all_hex(pieces[2]);
  }
  return false;
}

std::vector<std::string_view> comma_pieces(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    // After a trailing comma start equals the list's size, which find and substr both accept: "a,"
    // gives "a" and an empty piece.
    const auto comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(list.substr(start));
      return out;
    }
    out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

bool scope_holds(std::string_view list, std::string_view item) {
  for (std::string_view piece : comma_pieces(list))
    if (text::trim(piece) == item) return true;
  return false;
}

std::string cursor_text(const FeedRow& row) {
  // The blank time spares a parse: the cursor takes ts from the row as written.
  const OrderKey k = order_key(row, TimeKey{});
  std::string out = "[";
  for (std::string_view part : {std::string_view(row.ts), k.kind, k.node, k.session_id, k.ref, k.title}) {
    // Even an empty part adds two quotes, so a size above one means that an element came before.
    if (out.size() > 1) out += ',';
    json_text::append_compact_string(out, part, false);
  }
  out += ']';
  return out;
}

}  // namespace jiv::feed
