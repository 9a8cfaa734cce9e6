/*
 * Picks the announcements a session should see now, renders them and records their ids so that
 * each is shown in full once. read_render reads the bus, drops what has expired or been
 * superseded, and keeps what is addressed to the session by name or scope. The session's cursor
 * file then splits the rest into unseen, rendered in full, and seen, which appear again only at
 * compaction and as one line. The cursor is saved before the text is returned, so calling
 * read_render uses up what it returns. append_inbox_nudge is a thin caller that adds the text to a
 * reason and falls back to the bare reason.
 */
#include "mail/announce_read/announce_read.h"

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "mail/header/mail_header.h"
#include "mail/header/system_sender.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/doors/registry_json.h"
#include "registry/identity/identity.h"

namespace jiv::announce_read {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// 16 shifted left by 20 is 16777216 bytes, the limit load_cursor passes when it reads a cursor
// file.
constexpr std::size_t kCursorCap = 16u << 20;

// The fallback object is static so that the returned reference stays valid; otherwise it refers
// into line and lives only as long as line does.
const Json& meta_of(const Json& line) {
  static const Json empty = Json::object();
  auto it = line.find("meta");
  return it != line.end() && it->is_object() ? *it : empty;
}

std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// OpenCode's ses_ ids are case-sensitive; every other harness's id is not.
std::string normalised(std::string id) {
  // Only the exact lower-case prefix counts: ses_Ab stays as it is, while SESS-ME becomes sess-me.
  if (id.size() >= 4 && id.rfind("ses_", 0) == 0) return id;
  for (auto& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

// Tiers 0 and 1 count as naming the session; a higher tier, or none, does not.
bool names_session(const std::optional<unsigned>& tier) { return tier && *tier <= 1; }

// A slash in the id becomes an underscore, so the id stays a single file name inside dir.
fs::path cursor_path(const fs::path& root, const std::string& dir, const std::string& session_id) {
  std::string name = session_id;
  for (auto& c : name)
    if (c == '/') c = '_';
  return root / dir / (name + ".json");
}

// An announcement with no expiry, or one that does not parse, is not standing, and one expiring
// exactly now is already over. A line without an id passes here but is dropped later in
// read_render.
bool is_standing(const Json& line, const std::set<std::string>& superseded, time_text::Clock::time_point now) {
  if (text_at(line, "kind") != std::optional<std::string>("announce")) return false;
  auto expires = text_at(meta_of(line), "expires_at");
  if (!expires) return false;
  auto at = time_text::parse_rfc3339(*expires);
  if (!at || *at <= now) return false;
  auto id = text_at(line, "id");
  return !id || !superseded.count(*id);
}

// Addressed by name in its audience, or by its scope through a live row of the session.
bool addressed(const Json& line, const std::string& session_id, const std::vector<Json>& rows,
               const std::optional<announce::TeamMap>& teams) {
  const Json& meta = meta_of(line);
  // The audience can only add readers: when no name matches, the scope below still decides, and a
  // missing scope counts as "all".
  if (auto audience = meta.find("audience"); audience != meta.end() && audience->is_array())
    for (const auto& who : *audience)
      if (who.is_string() && names_session(identity::session_handle_tier(who.get<std::string>(), session_id)))
        return true;
  const std::string scope = text_at(meta, "scope").value_or("all");
  if (scope == "all") return true;
  for (const auto& row : rows) {
    // Only rows that have not ended may speak for the session, so a finished agent's role brings
    // it no announcements.
    if (!row.is_object() || registry_json::row_terminal(row)) continue;
    auto sid = announce::row_session_id(row);
    if (!sid || !names_session(identity::session_handle_tier(session_id, *sid))) continue;
    if (scope == "leads") {
      // Any role_level that is not null makes the session a lead; the number itself is not looked
      // at.
      auto level = row.find("role_level");
      if (level != row.end() && !level->is_null()) return true;
    } else if (announce::team_answers(text_at(row, "role_scope"), scope, teams)) {
      return true;
    }
  }
  return false;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
  return out;
}

}  // namespace

// An empty result means nothing is remembered, so a lost or damaged cursor leads to standing
// announcements being shown in full again, not to their being missed.
std::set<std::string> load_cursor(const fs::path& root, const std::string& dir, const std::string& session_id) {
  std::set<std::string> out;
  auto text = safe_read::read_regular(cursor_path(root, dir, session_id), kCursorCap);
  if (!text) return out;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto seen = doc->find("seen");
  if (seen == doc->end() || !seen->is_array()) return out;
  for (const auto& id : *seen)
    if (id.is_string()) out.insert(id.get<std::string>());
  return out;
}

void save_cursor(const fs::path& root, const std::string& dir, const std::string& session_id,
                 const std::set<std::string>& ids) {
  Json seen = Json::array();
  for (const auto& id : ids) seen.push_back(id);  // a set iterates byte-wise ascending
  (void)atomic_file::write_file_atomic(cursor_path(root, dir, session_id), Json{{"seen", seen}}.dump());
}

// Takes ids by value because it erases from them. An id whose line has left the bus cannot be
// shown again, so dropping it keeps the cursor from growing without end.
void prune_and_save(const fs::path& root, const std::string& dir, const std::string& session_id,
                    std::set<std::string> ids, const std::vector<Json>& bus) {
  std::set<std::string> on_bus;
  for (const auto& line : bus)
    if (auto id = text_at(line, "id")) on_bus.insert(*id);
  std::erase_if(ids, [&](const std::string& id) { return !on_bus.count(id); });
  save_cursor(root, dir, session_id, ids);
}

std::string render_block(const Json& line) {
  const std::string sender = system_sender::canonical(text_at(line, "from").value_or("unknown"));
  const std::string body = text_at(line, "body").value_or("");
  std::optional<std::string> subject = text_at(meta_of(line), "subject");
  // The header is wrapped in backticks and its fields are parted by a spaced middle dot, so a
  // subject holding either would break its layout. Such a subject, or an empty one, is treated as
  // absent.
  if (subject && (subject->empty() || subject->find('`') != std::string::npos || subject->find(" \xC2\xB7 ") != std::string::npos))
    subject.reset();
  return mail_header::render_header(false, sender, text_at(line, "id").value_or(""),
                                    mail_header::header_third_field(subject, body)) +
         "\n" + body;
}

// Uses the sender as the bus has it, without the canonical form of render_block: pr-nudge here,
// jiv/pr-nudge there.
std::string render_compact_line(const Json& line) {
  const Json& meta = meta_of(line);
  std::string out = "announce (still standing): \"" + text_at(meta, "subject").value_or("") + "\" from " +
                    text_at(line, "from").value_or("unknown");
  if (auto expires = text_at(meta, "expires_at")) out += ", expires " + *expires;
  return out;
}

Result<std::optional<std::string>, std::string> read_render(const announce::AnnouncePaths& paths,
                                                            const std::string& session_id, Boundary boundary) {
  const std::string kDir = "announce-cursors";
  const auto bus = announce::read_bus_segments(paths.bus);
  const auto now = time_text::now();
  // Collected over the whole bus before anything is judged, because the superseding announcement
  // usually comes after the one it replaces. Its own expiry is not checked, so it goes on hiding
  // the older one after it has expired itself.
  std::set<std::string> superseded;
  for (const auto& line : bus) {
    if (text_at(line, "kind") != std::optional<std::string>("announce")) continue;
    const Json& meta = meta_of(line);
    if (auto s = meta.find("supersedes"); s != meta.end() && s->is_array())
      for (const auto& id : *s)
        if (id.is_string()) superseded.insert(id.get<std::string>());
  }
  // Pointers into bus, which is const and outlives them, so no line is copied.
  std::vector<const Json*> standing;
  for (const auto& line : bus)
    if (is_standing(line, superseded, now)) standing.push_back(&line);
  // Leaving here keeps the registry out of it: a damaged registry fails the read only when
  // something is standing.
  if (standing.empty()) return std::optional<std::string>();

  auto rows = registry_json::load_registry_entries(paths.registry);
  if (!rows) return Err(rows.error().message());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a working directory the scope lookup gets an empty path and the read goes on.
  if (ec) cwd.clear();
  std::optional<announce::TeamMap> teams;
  if (auto m = org_board::scope::project_map(cwd)) teams = std::move(*m);
  std::set<std::string> cursor = load_cursor(paths.root, kDir, session_id);

  const std::string me = normalised(session_id);
  std::vector<const Json*> seen, unseen;
  for (const Json* line : standing) {
    auto id = text_at(*line, "id");
    // A line without an id could not be remembered as shown and would come back on every read.
    if (!id) continue;
    // A session is not shown what it announced itself; both ids are normalised, so case does not
    // matter outside ses_ ids.
    if (auto from = text_at(*line, "from_session"); from && normalised(*from) == me) continue;
    if (!addressed(*line, session_id, *rows, teams)) continue;
    (cursor.count(*id) ? seen : unseen).push_back(line);
  }

  std::vector<std::string> out;
  for (const Json* line : unseen) out.push_back(render_block(*line));
  // Compaction puts the reminders after the full blocks and always saves the cursor. At the other
  // boundaries, with nothing unseen, the function returns before saving and leaves the file
  // untouched.
  if (boundary == Boundary::compact) {
    for (const Json* line : seen) out.push_back(render_compact_line(*line));
    for (const Json* line : seen) cursor.insert(text_at(*line, "id").value_or(""));
  } else if (unseen.empty()) {
    return std::optional<std::string>();
  }
  for (const Json* line : unseen) cursor.insert(text_at(*line, "id").value_or(""));
  // Saved before the text is handed back. A failed save is ignored, and the same blocks then
  // appear again on the next read.
  prune_and_save(paths.root, kDir, session_id, std::move(cursor), bus);
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(joined(out));
}

}  // namespace jiv::announce_read

namespace jiv::nudge {

// The disabled check has to come before read_render, which marks what it returns as shown; the
// other order would use up announcements nobody saw. A failed read gives the plain reason too, so
// a broken registry does not stop the nudge.
std::string append_inbox_nudge(const std::string& reason, const std::string& session_id) {
  if (env::is_set("JIV_NUDGE_DISABLED")) return reason;
  auto paths = announce::AnnouncePaths::from_env_opt();
  if (!paths) return reason;
  auto text = announce_read::read_render(*paths, session_id, announce_read::Boundary::loop);
  if (!text || !*text) return reason;
  return reason + "\n\n" + **text;
}

}  // namespace jiv::nudge
