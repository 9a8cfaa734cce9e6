/*
 * Finds the transcript files of agent sessions, reads the end of each, and draws from it a
 * one-line answer and a figure for context use. TailReader ties the parts together: texts takes a
 * path from the entry, from its memory of earlier finds, or from a directory scan limited to one
 * per interval, and tails_and_ctx passes each text to compose_tail and context_use. Both read the
 * JSON lines newest first and accept two record shapes.
 */
#include "history/transcript_tail/transcript_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <set>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/rows/accounts.h"
#include "os/env/env.h"

namespace jiv::transcript_tail {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

constexpr off_t kWindow = 65536;

fs::path home_or_dot() { return fs::path(env::var("HOME").value_or(".")); }

// Visits the JSON lines of a tail text from the newest (a trailing carriage
// return dropped, a line that is not one JSON value skipped) until `visit` says stop.
template <typename F>
void newest_first(std::string_view tail, F&& visit) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t nl = tail.find('\n', pos);
    lines.push_back(tail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto v = json_text::parse(line); v && visit(*v)) return;
  }
}

// Null stands for a missing key or a value that is no object, so lookups can be chained over
// records of unexpected shape. The pointer refers into v.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_text(const Json* v, std::string_view want) { return v && v->is_string() && v->get_ref<const std::string&>() == want; }

// Accepts integers from zero up; a negative number or a float, even 12.0, gives nothing.
std::optional<uint64_t> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// Ids that are not 1 to 64 hex digits and dashes are left out of the search, so find_transcripts
// has no entry for them.
bool wanted_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Lists the root at depth 0 and directories down to depth 3. Only wanted ids may enter `found`:
// that is why equal sizes mean every id has a file and the scan can stop. A directory that cannot
// be opened counts as empty.
void scan_dir(const fs::path& dir, int depth, const std::set<std::string>& wanted,
              std::map<std::string, fs::path>& found) {
  if (depth > 3 || found.size() == wanted.size()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code tec;
    const bool sub = it->is_directory(tec);
    if (tec) continue;
    if (sub) {
      scan_dir(it->path(), depth + 1, wanted, found);
    } else {
      const std::string name = it->path().filename().string();
      if (text::valid_utf8(name) && name.ends_with(".jsonl")) {
        std::string_view stem(name.data(), name.size() - 6);
        std::optional<std::string> key;
        if (wanted.count(std::string(stem))) {
          key = std::string(stem);
        } else if (stem.size() >= 37) {
          // A rollout's name ends with its session id; a cut inside a character is no id.
          const size_t at = stem.size() - 36;
          // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut fell inside one.
          // For a stem of 50 bytes the cut is at 14, leaving the last 36.
          if ((static_cast<unsigned char>(stem[at]) & 0xC0) != 0x80) key = std::string(stem.substr(at));
        }
        // While other ids are still missing, a later file for the same id replaces this path, and
        // directory order is unspecified.
        if (key && wanted.count(*key)) found[*key] = it->path();
      }
    }
    if (found.size() == wanted.size()) return;
  }
}

}  // namespace

// Reads at most the last kWindow bytes: a file of 70000 bytes is read from offset 4464. Nothing
// comes back if the file cannot be opened, measured or read, whereas an empty file gives an empty
// text.
std::optional<std::string> read_tail(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0) {
    const off_t from = st.st_size > kWindow ? st.st_size - kWindow : 0;
    std::string buf(static_cast<size_t>(st.st_size - from), '\0');
    size_t got = 0;
    bool failed = false;
    while (got < buf.size()) {
      const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (!failed) {
      buf.resize(got);
      std::string text = text::utf8_lossy(buf);
      // A window that starts inside the file may start inside a line, so everything up to the
      // first newline goes. Without a newline the fragment stays, and newest_first skips it if it
      // does not parse.
      if (st.st_size > kWindow)
        if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

// Takes the first line that is not blank, drops its control characters and stops at 160 kept code
// points, so "a\tb" becomes ab. If nothing is left of that line, the result is empty and later
// lines are not tried.
std::optional<std::string> tail_line(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text::trim(text.substr(0, nl), text::Blanks::Unicode);
    if (!line.empty()) {
      std::string kept;
      size_t count = 0;
      for (size_t i = 0; i < line.size() && count < 160;) {
        const auto cp = text::decode_lenient(line, i);
        if (!(cp.cp <= 31 || (cp.cp >= 127 && cp.cp <= 159))) {
          kept.append(line.substr(i, cp.len));
          ++count;
        }
        i += cp.len;
      }
      // Dropping control characters or cutting at 160 can leave blanks at the ends, hence the
      // second trim.
      std::string_view t = text::trim(kept, text::Blanks::Unicode);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Returns a line from the newest assistant message with usable text. The newest task_complete
// message serves only when the tail holds no such text, even if it is the later record.
std::optional<std::string> compose_tail(std::string_view tail) {
  std::optional<std::string> answer, fallback;
  newest_first(tail, [&](const Json& v) {
    const Json* content = nullptr;
    const char* part = nullptr;
    const Json* payload = member(v, "payload");
    if (is_text(member(v, "type"), "response_item") && payload && is_text(member(*payload, "role"), "assistant") &&
        is_text(member(*payload, "type"), "message")) {
      content = member(*payload, "content");
      part = "output_text";
    } else if (is_text(member(v, "type"), "assistant")) {
      if (const Json* m = member(v, "message")) content = member(*m, "content");
      part = "text";
    }
    // `part` is set wherever `content` is; the comparison below relies on that, since a null
    // pointer cannot become a string_view.
    if (content && content->is_array()) {
      for (const auto& p : *content) {
        const Json* t = member(p, "text");
        if (!is_text(member(p, "type"), part) || !t || !t->is_string()) continue;
        if (auto line = tail_line(t->get_ref<const std::string&>())) {
          answer = std::move(line);
          return true;
        }
      }
    }
    if (is_text(member(v, "type"), "event_msg") && payload &&
        is_text(member(*payload, "type"), "task_complete") && !fallback)
      if (const Json* m = member(*payload, "last_agent_message"); m && m->is_string())
        fallback = m->get<std::string>();
    return false;
  });
  if (answer) return answer;
  if (fallback) return tail_line(*fallback);
  return std::nullopt;
}

// Token counts give a percentage rounded down: 50000 of 200000 is 25%. Assistant usage gives
// thousands, also rounded down: 2000 + 30000 + 500 is 32k. A record with a field missing or not a
// whole number is passed over for an older one.
std::optional<std::string> context_use(std::string_view tail) {
  std::optional<std::string> out;
  newest_first(tail, [&](const Json& v) {
    if (is_text(member(v, "type"), "token_count")) {
      const Json* info = member(v, "info");
      const Json* last = info ? member(*info, "last_token_usage") : nullptr;
      auto input = last ? whole(member(*last, "input_tokens")) : std::nullopt;
      auto window = info ? whole(member(*info, "model_context_window")) : std::nullopt;
      if (input && window && *window > 0) {
        out = std::to_string(*input * 100 / *window) + "%";
        return true;
      }
    } else if (is_text(member(v, "type"), "assistant")) {
      const Json* m = member(v, "message");
      const Json* usage = m ? member(*m, "usage") : nullptr;
      if (usage) {
        auto a = whole(member(*usage, "input_tokens"));
        auto b = whole(member(*usage, "cache_read_input_tokens"));
        auto c = whole(member(*usage, "cache_creation_input_tokens"));
        if (a && b && c) {
          out = std::to_string((*a + *b + *c) / 1000) + "k";
          return true;
        }
      }
    }
    return false;
  });
  return out;
}

// JIV_CLAUDE_PROJECTS_DIR replaces the whole path, whereas CODEX_HOME below is a parent to which
// sessions is added.
fs::path claude_projects_dir() {
  if (auto v = env::var("JIV_CLAUDE_PROJECTS_DIR")) return fs::path(*v);
  return home_or_dot() / ".claude" / "projects";
}

fs::path codex_sessions_dir() {
  if (auto v = env::var("CODEX_HOME")) return fs::path(*v) / "sessions";
  return home_or_dot() / ".codex" / "sessions";
}

// Searches the Claude projects, then the isolated accounts, then the Codex sessions. `found`
// carries over from root to root, and the search ends once it is complete; an id without a file is
// absent from the result.
std::map<std::string, fs::path> find_transcripts(const std::vector<std::string>& ids) {
  std::set<std::string> wanted;
  for (const auto& id : ids)
    if (wanted_id(id)) wanted.insert(id);
  std::map<std::string, fs::path> found;
  if (wanted.empty()) return found;
  std::vector<fs::path> roots{claude_projects_dir()};
  for (const auto& [id, dir] : agents_view::isolated_account_dirs()) roots.push_back(dir / "projects");
  roots.push_back(codex_sessions_dir());
  for (const auto& root : roots) {
    scan_dir(root, 0, wanted, found);
    if (found.size() == wanted.size()) break;
  }
  return found;
}

namespace {

// `path` below `root`, compared component by component, so `/a/bc` is not under `/a/b`.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Both iterators move in step, so after the loop p stands at the first component past the root.
  // Root /a/b and path /a/b/c/d.jsonl leave c/d.jsonl.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing slash on the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  if (rest.empty()) return std::nullopt;  // the root itself is no transcript
  return rest;
}

}  // namespace

std::optional<std::pair<std::string, fs::path>> classify_transcript_path(const fs::path& path) {
  if (auto rest = below(path, claude_projects_dir())) return std::pair{std::string("claude"), *rest};
  if (auto rest = below(path, codex_sessions_dir())) return std::pair{std::string("codex"), *rest};
  return std::nullopt;
}

// Tries the entry's own path, then the remembered one, then a scan. A remembered path that no
// longer reads is forgotten, so the id can be searched for again. Ids with no readable file are
// absent from the result.
TextMap TailReader::texts(const std::vector<Entry>& entries) {
  TextMap out;
  std::vector<std::string> missing;
  for (const auto& [id, path] : entries) {
    if (path)
      if (auto t = read_tail(*path)) {
        out[id] = std::move(*t);
        continue;
      }
    if (auto k = known_.find(id); k != known_.end()) {
      if (auto t = read_tail(k->second)) {
        out[id] = std::move(*t);
        continue;
      }
      known_.erase(k);
    }
    missing.push_back(id);
  }
  const auto now = now_();
  // The first scan is not delayed; after it, missing ids wait until interval_ has passed.
  // last_scan_ is set whether or not anything turns up, so an absent transcript does not cause a
  // directory walk on each call.
  if (!missing.empty() && (!last_scan_ || now - *last_scan_ >= interval_)) {
    last_scan_ = now;
    ++scans_;
    for (auto& [id, p] : find_transcripts(missing)) known_[id] = p;
    for (const auto& id : missing)
      if (auto k = known_.find(id); k != known_.end())
        if (auto t = read_tail(k->second)) out[id] = std::move(*t);
  }
  std::set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.first);
  // Forgets ids that are no longer in entries, so known_ cannot outgrow the current list.
  std::erase_if(known_, [&](const auto& kv) { return !listed.count(kv.first); });
  return out;
}

std::pair<TextMap, TextMap> TailReader::tails_and_ctx(const std::vector<Entry>& entries) {
  std::pair<TextMap, TextMap> out;
  // Each result is stored only when there is one, so an id may be in one map and not the other.
  for (const auto& [id, text] : texts(entries)) {
    if (auto t = compose_tail(text)) out.first[id] = std::move(*t);
    if (auto c = context_use(text)) out.second[id] = std::move(*c);
  }
  return out;
}

}  // namespace jiv::transcript_tail
