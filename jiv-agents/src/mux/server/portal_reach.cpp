/*
 * Decides which seat and which row a portal request means, and which command its viewer runs. Rows
 * are first narrowed to the free ones and matched by key; the kind of reach then follows from the
 * row's attach id and harness, and the command from that kind. The functions keep no state: they
 * work on the rows, table and texts passed in, and report a refusal as text in the result.
 */
#include "mux/server/portal_reach.h"

#include "base/text/lower.h"
#include "base/text/text.h"
#include "mux/agents/argv_facts.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server::portal_reach {

std::optional<uint8_t> next_free_portal(const SeatTable& table) {
  // The counter is wider than the seat type on purpose: a uint8_t wraps from 255 to 0, so the loop
  // would never end.
  for (unsigned seat = 0; seat <= 255; ++seat) {
    const auto s = static_cast<uint8_t>(seat);
    if (!table.portals.count(s) && !table.seats_opening.count(s)) return s;
  }
  return std::nullopt;
}

bool row_is_free(const agents_view::RegistryAgent& row) {
  return !row.mux && row.liveness != agents_view::Liveness::Dead;
}

// Returns all matches so the caller can tell none, one and several apart. The pointers refer into
// `rows` and hold only while that vector is unchanged. A row matching by both id and name is
// listed once.
std::vector<const agents_view::RegistryAgent*> rows_answering(const std::vector<agents_view::RegistryAgent>& rows,
                                                              std::string_view key) {
  std::vector<const agents_view::RegistryAgent*> out;
  for (const auto& row : rows)
    if (row_is_free(row) && ((row.attach_id && *row.attach_id == key) || row.name == key)) out.push_back(&row);
  return out;
}

const agents_view::RegistryAgent* seat_row(const std::vector<agents_view::RegistryAgent>& rows,
                                           std::string_view seat_key) {
  const agents_view::RegistryAgent* found = nullptr;
  for (const auto& row : rows) {
    if (!row_is_free(row)) continue;
    // An optional that is absent never equals the key, so missing ids need no test of their own.
    if (row.name == seat_key || row.jiv_id == seat_key || row.harness_session_id == seat_key ||
        row.attach_id == seat_key) {
      // A second match ends the search with no row: two free rows named "w" leave a seat with key
      // "w" without one.
      if (found) return nullptr;
      found = &row;
    }
  }
  return found;
}

std::string portal_key(const agents_view::RegistryAgent& row) { return row.attach_id ? *row.attach_id : row.name; }

bool row_matches_portal_key(const agents_view::RegistryAgent& row, std::string_view requested,
                            std::string_view seat_key) {
  return requested == seat_key || (row.attach_id && *row.attach_id == seat_key) || row.name == seat_key;
}

ReachKind reach_kind(const agents_view::RegistryAgent& row) {
  // The attach id is looked at first, so a codex row that has one is attached and not followed.
  if (row.attach_id) return ReachKind::Drive;
  if (row.harness && (*row.harness == "codex" || *row.harness == "claude")) return ReachKind::Follow;
  return ReachKind::Locate;
}

Result<std::vector<std::string>, std::string> viewer_argv(const agents_view::RegistryAgent& row,
                                                          const std::optional<std::string>& config_dir) {
  switch (reach_kind(row)) {
    case ReachKind::Drive: {
      // Checked before the id goes into a command line, where a text such as "-rm -rf" would be
      // read as options.
      if (!squad_store::valid_attach_id(*row.attach_id))
        return Err(row.name + " has no attachable id (" + *row.attach_id + " is not 8 hexadecimal digits)");
      auto argv = mux_agents::argv_facts::attach_argv_for(row.harness, *row.attach_id, row.account, config_dir);
      if (!argv || argv->empty() || argv->front().empty()) return Err(row.name + " has no attach command");
      return std::move(*argv);
    }
    case ReachKind::Follow:
      return mux_agents::argv_facts::peek_argv(row.name);
    case ReachKind::Locate:
      return mux_agents::argv_facts::locate_argv(row);
  }
  return Err(std::string("unknown reach kind"));
}

std::vector<std::string> parked_screen_argv(std::string_view key) {
  // The key is passed as an argument of env and is not part of the shell text, so its characters
  // are not interpreted. The exec replaces the shell with a tail that waits.
  return {"env", "JIV_PORTAL_HELD=" + std::string(key), "/bin/sh", "-c",
          "stty -echo 2>/dev/null; exec tail -f /dev/null"};
}

Result<uint8_t, std::string> from_portal_seat(std::string_view anchor) {
  const std::string_view whole = text::trim(anchor, text::Blanks::Unicode);
  // The anchor must already be known to start with "portal": its first six bytes are dropped
  // unread, and substr throws when the text is shorter. "portal 3" and "portal3" both leave "3".
  const std::string_view rest = text::trim(whole.substr(std::string_view("portal").size()), text::Blanks::Unicode);
  const auto n = text::parse_decimal<uint32_t>(rest);
  if (!n || *n > 255)
    return Err("--from takes portal N, a worker name, or current (got " + text::debug_quoted(whole) + ")");
  return static_cast<uint8_t>(*n);
}

namespace {
bool has_letter_or_digit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Steps by the decoded length, so bytes that do not decode are passed over and the scan goes
    // on.
    const auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_alphanumeric(cp.cp)) return true;
    i += cp.len;
  }
  return false;
}
}  // namespace

std::optional<std::string> followed_name(std::string_view title) {
  std::string_view name = text::trim(title, text::Blanks::Unicode);
  // Only the first word can be dropped, and only if it has no letter or digit: "✳ ada" gives
  // "ada", while "ada lovelace" stays whole.
  if (const auto space = name.find(' '); space != std::string_view::npos && !has_letter_or_digit(name.substr(0, space)))
    name = text::trim(name.substr(space + 1), text::Blanks::Unicode);
  if (!has_letter_or_digit(name)) return std::nullopt;
  return std::string(name);
}

proto::RestoreRow portal_restore_row(std::string member, uint8_t seat, uint64_t squad, std::optional<uint64_t> tab,
                                     std::optional<uint64_t> pane, std::optional<std::string> notice,
                                     std::optional<std::string> reason) {
  proto::RestoreRow row;
  row.member = std::move(member);
  row.squad = squad;
  row.outcome = "resumed";
  row.portal = seat;
  row.pane = pane;
  row.tab = tab;
  row.reason = std::move(reason);
  row.notice = std::move(notice);
  return row;
}

std::optional<std::string> join_landing(const std::vector<std::string>& notices) {
  if (notices.empty()) return std::nullopt;
  std::string out = notices.front();
  for (size_t i = 1; i < notices.size(); ++i) out += "; " + notices[i];
  return out;
}

}  // namespace jiv::mux_server::portal_reach
