// Where an announcement arrived: per audience session landed (the bus or the
// session's own transcript says so), pending (a transcript without it) or
// unverified (no transcript to ask), and the landed rows that spare the next
// status run from reading the transcript again.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/announce/announce.h"
#include "mail/control_drain/mail_control_drain.h"
#include "mail/header/mail_header.h"
#include "os/env/env.h"

namespace jiv::announce {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// The pointer returned here and by object_at aims into obj itself, so it holds only while obj
// lives unchanged. Null covers a non-object, a missing key and a value of the wrong type alike.
const std::string* string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const Json* object_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// A directory entry that is a real directory, never one reached through a link:
// a link could lead the walk anywhere on the disk, or round in a loop.
bool real_directory(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

// Looks at the entry itself, not at what it leads to. Both lookups below skip links, so a
// transcript reached only through a linked directory counts as not found.
bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::symlink;
}

enum class Landing { landed, pending, unverified };

// Tries two forms of proof: a delivered-mail header on a line of its own, then the opening tag of
// an envelope anywhere in the text. Pending is returned only when the text could be read and both
// searches ran to the end without the id.
Landing transcript_landing(const fs::path& transcript, const std::string& id) {
  auto text = mail_control_drain::transcript_plain_text(transcript);
  if (!text) return Landing::unverified;
  const std::string& plain = *text;
  size_t start = 0;
  // The bound includes size() so that empty text, or the empty piece after a final line feed, gets
  // one last pass; find then returns npos and the break ends the loop.
  while (start <= plain.size()) {
    size_t nl = plain.find('\n', start);
    std::string_view line(plain.data() + start, (nl == std::string::npos ? plain.size() : nl) - start);
    // A transcript with CRLF line ends would otherwise hand the header parser a trailing carriage
    // return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (mail_header::delivered_msg_id(line) == id) return Landing::landed;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The id comes from the command line: quoted, it can only ever be a literal.
  auto re = regex::Regex::compile("<jiv_mail\\b[^>]*\\bid=\"" + regex::quote(id) + "\"");
  // Neither a pattern that fails to compile nor a search that fails proves absence, so both give
  // unverified, not pending.
  if (!re) return Landing::unverified;
  auto hit = re->search(plain);
  if (!hit) return Landing::unverified;
  return *hit ? Landing::landed : Landing::pending;
}

// The row gets a fresh id of its own; the announcement's id goes in thread and meta.landed.
// announce_receipt finds the row again through meta.landed and meta.session, so those two keys
// must match what it reads.
Json landed_row(const std::string& id, const std::string& from, const std::string& session) {
  Json row = Json::object();
  row["v"] = 1;
  row["id"] = new_msg_id();
  row["ts"] = time_text::now_rfc3339_like();
  row["thread"] = id;
  row["from"] = from;
  row["to"] = session;
  row["kind"] = "landed";
  row["word_count"] = 0;
  row["meta"] = Json{{"landed", id}, {"session", session}};
  row["body"] = "";
  return row;
}

}  // namespace

// depth counts directory levels with dir itself included: 1 looks only at the entries of dir, and
// 6 reaches five levels below it. The first match in directory order wins, and that order is not
// specified.
std::optional<fs::path> walk_session_file(const fs::path& dir, std::string_view session, uint8_t depth) {
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  // An error on opening or advancing ends this directory quietly, so an absent store reads the
  // same as one without the session.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_link(*it)) continue;
    if (real_directory(*it)) {
      if (auto found = walk_session_file(it->path(), session, static_cast<uint8_t>(depth - 1))) return found;
      continue;
    }
    // The session id may sit anywhere in the name: ses_c finds rollout-x-ses_c.jsonl.
    if (text::utf8_lossy(it->path().filename().string()).find(session) != std::string::npos) return it->path();
  }
  return std::nullopt;
}

std::optional<fs::path> transcript_path(const fs::path& home, std::string_view session, bool codex) {
  if (codex) {
    // The first variable that is set wins. JIV_CODEX_SESSIONS_DIR is used as it stands, while
    // CODEX_HOME gets "sessions" appended.
    fs::path root;
    if (auto d = env::var("JIV_CODEX_SESSIONS_DIR"))
      root = *d;
    else if (auto h = env::var("CODEX_HOME"))
      root = fs::path(*h) / "sessions";
    else
      root = home / ".codex/sessions";
    return walk_session_file(root, session, 6);
  }
  auto d = env::var("JIV_CLAUDE_PROJECTS_DIR");
  const fs::path projects = d ? fs::path(*d) : home / ".claude/projects";
  // This store is searched exactly one level down for a file named by the whole id, so unlike the
  // walk above a partial name does not match.
  const std::string name = std::string(session) + ".jsonl";
  std::error_code ec;
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_link(*it)) continue;
    // The probe has its own error code because the loop stops on ec: an entry that is a plain file
    // must not end the search of the remaining projects.
    std::error_code fec;
    if (fs::is_regular_file(it->path() / name, fec)) return it->path() / name;
  }
  return std::nullopt;
}

// Reads the bus first and opens transcripts only for sessions the bus does not settle. The landed,
// pending and unverified counts go by audience entry, so they add up to the audience size and a
// session listed twice counts twice.
Json announce_receipt(const std::vector<Json>& bus, const Json& announcement, const std::string& id,
                      const AnnouncePaths& paths, const fs::path& home) {
  const std::string* from_text = string_at(announcement, "from");
  const std::string from = from_text ? *from_text : "unknown";
  std::vector<std::string> audience;
  if (const Json* meta = object_at(announcement, "meta"))
    if (auto a = meta->find("audience"); a != meta->end() && a->is_array())
      for (const auto& s : *a)
        if (s.is_string()) audience.push_back(s.get<std::string>());

  // A set, because status runs that overlap can each write a row for the same session.
  std::set<std::string> landed_set;
  uint64_t woken = 0;
  for (const auto& line : bus) {
    const std::string* kind = string_at(line, "kind");
    if (!kind) continue;
    const Json* meta = object_at(line, "meta");
    if (*kind == "landed" && meta) {
      const std::string* of = string_at(*meta, "landed");
      if (!of || *of != id) continue;
      if (const std::string* s = string_at(*meta, "session"))
        landed_set.insert(*s);
      else if (const std::string* to = string_at(line, "to"))
        landed_set.insert(*to);
    } else if (*kind == "announce-wake" && meta) {
      const std::string* of = string_at(*meta, "announce");
      const std::string* result = string_at(*meta, "result");
      // Counts rows, not sessions: two woken rows for one session give 2.
      if (of && *of == id && result && *result == "woken") ++woken;
    }
  }

  uint64_t landed = 0, pending = 0, unverified = 0;
  Json sessions = Json::array();
  std::map<std::string, Landing> decided;
  for (const auto& session : audience) {
    Landing state = Landing::unverified;
    if (landed_set.count(session)) {
      state = Landing::landed;
    } else if (auto seen = decided.find(session); seen != decided.end()) {
      // A session listed twice is read, and its landing written, once per run.
      state = seen->second;
    } else {
      // With no file in either store the state stays unverified, since there is nothing to ask.
      auto transcript = transcript_path(home, session, false);
      if (!transcript) transcript = transcript_path(home, session, true);
      if (transcript) state = transcript_landing(*transcript, id);
      // A failed write is only reported. The session still counts as landed in this receipt, and
      // without the row the next run has to read its transcript again.
      if (state == Landing::landed)
        if (auto wrote = append_line(paths.bus, landed_row(id, from, session), paths.chats); !wrote)
          std::fprintf(stderr, "announce status: landed row write failed: %s\n", wrote.error().c_str());
      decided.emplace(session, state);
    }
    const char* word = "unverified";
    switch (state) {
      case Landing::landed: ++landed, word = "landed"; break;
      case Landing::pending: ++pending, word = "pending"; break;
      case Landing::unverified: ++unverified; break;
    }
    sessions.push_back(Json{{"session", session}, {"state", word}});
  }
  // Sessions with a landed row on the bus that the audience does not name. Landings found in this
  // run need no check here, as they come from the audience.
  uint64_t late = 0;
  for (const auto& s : landed_set)
    if (std::find(audience.begin(), audience.end(), s) == audience.end()) ++late;

  // Keys are written in the order they are set, and the tests compare the dumped text, so moving a
  // line here changes the output.
  Json out = Json::object();
  out["id"] = id;
  out["audience"] = audience.size();
  out["landed"] = landed;
  out["pending"] = pending;
  out["woken"] = woken;
  out["unverified"] = unverified;
  out["late"] = late;
  out["sessions"] = std::move(sessions);
  return out;
}

}  // namespace jiv::announce
