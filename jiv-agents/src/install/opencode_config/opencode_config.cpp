/*
 * Finds opencode plugin entries that name oh-my-openagent or a package called jiv or jivane, and
 * takes chosen ones out of user-level configuration files. audit collects the files, and
 * audit_text cuts the plugin array into byte spans that classify_spec judges. disable later uses
 * those spans on a fresh read of each file, so they must index the raw text, comments included,
 * and the file must not change in between. Apart from this, omo_agent_models reads the models set
 * in omo.jsonc, and suggested_agent_block turns them into a proposed block for the jiv agents.
 */
#include "install/opencode_config/opencode_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "base/json_text/json_text.h"
#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::opencode_config {
namespace {

// Bytes that are not valid UTF-8 give none, just like a file that cannot be opened. audit then
// passes over the file, and disable reports it as unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

fs::path home_dir() { return fs::path(env::var("HOME").value_or("/")); }

// An unset, empty or non-UTF-8 variable counts as not given, so no path is built from it.
std::optional<std::string> nonempty_text(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty() || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of a comment that starts at `i` ("//" or "/*"), or `i` when none starts there.
size_t skip_comment(std::string_view t, size_t i) {
  if (i + 1 >= t.size() || t[i] != '/') return i;
  if (t[i + 1] == '/') {
    // A line comment ends at its newline, not past it, while a block comment ends past its closing
    // mark. An unclosed comment takes the rest of the text.
    size_t nl = t.find('\n', i + 2);
    return nl == std::string_view::npos ? t.size() : nl;
  }
  if (t[i + 1] == '*') {
    size_t close = t.find("*/", i + 2);
    return close == std::string_view::npos ? t.size() : close + 2;
  }
  return i;
}

// The offset just past the string whose opening quote is at `i`, or none when it never closes.
std::optional<size_t> string_end(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // In `"a\"b"` the quote at offset 3 is passed over and the result is 6.
    if (t[j] == '\\') {
      ++j;
      continue;
    }
    if (t[j] == '"') return j + 1;
  }
  return std::nullopt;
}

size_t skip_blank_and_comments(std::string_view t, size_t i) {
  while (i < t.size()) {
    if (is_ws(t[i])) {
      ++i;
      continue;
    }
    size_t past = skip_comment(t, i);
    // An unchanged offset means no comment starts here, so this is the next real character;
    // without the break the loop would not end.
    if (past == i) break;
    i = past;
  }
  return i;
}

// The element spans of the text's first top-level plugin array; none when it does not close.
std::optional<std::vector<std::pair<size_t, size_t>>> plugin_array_spans(std::string_view t) {
  std::vector<std::pair<size_t, size_t>> spans;
  // Counts open brackets and braces. Keys of the top-level object are seen at depth 1 and the
  // plugin array's own elements at depth 2; anything deeper belongs to an element.
  size_t depth = 0;
  bool in_array = false;
  // The open element's start; npos while none is open.
  size_t open = std::string_view::npos;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    // Comments are passed over before any other test, so a bracket, comma or quote inside one does
    // not affect depth or spans.
    if (c == '/') {
      size_t past = skip_comment(t, i);
      if (past != i) {
        i = past;
        continue;
      }
    }
    const bool element_place = in_array && depth == 2;
    if (c == '"') {
      auto end = string_end(t, i);
      if (!end) return std::nullopt;
      if (element_place && open == std::string_view::npos) open = i;
      if (depth == 1 && !in_array) {
        // The key's raw text without its quotes: in `{"plugin"` the string starts at 1 and ends at
        // 9, which gives 9 - 1 - 2 = 6 characters. Only a string followed by a colon and an
        // opening bracket starts the array, so a value "plugin" or a key with another kind of
        // value is passed by.
        std::string_view raw = t.substr(i + 1, *end - i - 2);
        if (raw == "plugin" || raw == "plugins") {
          size_t j = skip_blank_and_comments(t, *end);
          if (j < t.size() && t[j] == ':') {
            j = skip_blank_and_comments(t, j + 1);
            if (j < t.size() && t[j] == '[') in_array = true;
          }
        }
      }
      // Jumps over the whole string, so brackets and commas inside a plugin spec are not taken for
      // structure.
      i = *end;
      continue;
    }
    if (c == '[' || c == '{') {
      if (element_place) open = i;
      ++depth;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      // The enclosing object closed before the array did, so the spans cannot be relied on.
      if (in_array && depth == 0) return std::nullopt;
      if (in_array && depth == 1 && c == ']') {
        // The last element has no comma after it and is closed by the bracket. Nothing is open for
        // an empty `[]` or straight after a trailing comma.
        if (open != std::string_view::npos) spans.emplace_back(open, i);
        return spans;
      }
      ++i;
      continue;
    }
    if (element_place && c == ',') {
      if (open != std::string_view::npos) spans.emplace_back(open, i);
      open = std::string_view::npos;
      ++i;
      continue;
    }
    // White space opens an element too, so a span may have leading blanks. In `["a", "b"]` the
    // spans are 1 to 4 and 5 to 9, the second starting at the space; element_spec trims it.
    if (element_place && open == std::string_view::npos) open = i;
    ++i;
  }
  return std::nullopt;
}

// An element is either a plain string or an object with a string under "package". Other shapes,
// and a span holding only blanks or comments, give none, and audit_text passes over them.
std::optional<std::string> element_spec(std::string_view element) {
  const std::string stripped = strip_comments(element);
  auto value = json_text::parse(text::trim(stripped));
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    auto it = value->find("package");
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Whether `offset` falls inside a multi-byte character of `t`.
bool inside_character(std::string_view t, size_t offset) {
  // In UTF-8 the later bytes of a character have the bits 10 at the top, which is what the mask
  // tests. The end of the text is a valid edge and not inside a character.
  return offset < t.size() && (static_cast<unsigned char>(t[offset]) & 0xC0) == 0x80;
}

// Removes one element's span, with the comma that joined it to its neighbours.
void remove_span(std::string& t, size_t start, size_t end) {
  const size_t j = skip_blank_and_comments(t, end);
  // With a comma behind it the element takes that comma along: removing "a" from `["a", "b"]`
  // leaves `[ "b"]`.
  if (j < t.size() && t[j] == ',') {
    t.erase(start, j + 1 - start);
    return;
  }
  // For a last element the comma before it must go instead, or the array would end in one.
  // Removing "b" from `["a", "b"]` erases from offset 4 up to 9 and leaves `["a"]`.
  if (start != 0) {
    size_t k = start;
    while (k > 0 && is_ws(t[k - 1])) --k;
    if (k > 0 && t[k - 1] == ',') {
      t.erase(k - 1, end - (k - 1));
      return;
    }
  }
  // A sole element has no comma on either side, so only its own span goes.
  t.erase(start, end - start);
}

// One jiv agent with the outside agents whose model it can take over, in order of preference.
struct Counterpart {
  std::string_view agent;
  std::vector<std::string_view> outside;
};

const std::vector<Counterpart>& counterparts() {
  static const std::vector<Counterpart> rows = {
      {"jiv", {"sisyphus"}},
      {"jiv:archer", {"hephaestus", "sisyphus-junior"}},
      {"jiv:architect", {"oracle", "prometheus", "metis"}},
      {"jiv:scout", {"explore", "librarian"}},
      {"jiv:verifier", {"momus"}},
  };
  return rows;
}

}  // namespace

std::string_view kind_text(FindingKind kind) {
  return kind == FindingKind::OhMyOpenagent ? "oh-my-openagent" : "stranger spec";
}

std::vector<PluginConfigFile> plugin_config_files(const fs::path& config_dir, const fs::path& project_dir) {
  std::vector<PluginConfigFile> files;
  std::set<fs::path> seen;
  // Adds a regular file once, keyed by its resolved path, so links and repeated locations count as
  // one file. The first sighting also fixes the `project` flag: a file already taken as a user
  // file stays one when the walk below meets it again, and disable may then edit it.
  auto take = [&](const fs::path& p, bool project) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    fs::path key = fs::canonical(p, ec);
    // When the path cannot be resolved, its normalised spelling is the key, so the file is still
    // listed.
    if (ec) key = p.lexically_normal();
    if (!seen.insert(key).second) return;
    files.push_back({p, project});
  };
  for (const char* name : {"config.json", "opencode.json", "opencode.jsonc", "tui.json"}) take(config_dir / name, false);
  if (auto v = nonempty_text("OPENCODE_CONFIG")) take(fs::path(*v), false);
  if (auto v = nonempty_text("OPENCODE_CONFIG_DIR"))
    for (const char* name : {"opencode.json", "opencode.jsonc"}) take(fs::path(*v) / name, false);
  for (const char* name : {"opencode.json", "opencode.jsonc"}) take(home_dir() / ".opencode" / name, false);
  // Climbs from the project directory towards the root. The directory that holds `.git` is still
  // searched, since the test for it comes after the files.
  fs::path dir = project_dir;
  for (;;) {
    for (const char* name : {"opencode.json", "opencode.jsonc", ".opencode/opencode.json", ".opencode/opencode.jsonc"})
      take(dir / name, true);
    std::error_code ec;
    // The entry's own status is asked for, without following links, so a `.git` directory, file or
    // link ends the climb.
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) break;
    fs::path parent = dir.parent_path();
    // The root is its own parent, and a relative path such as "a" has an empty one; both end the
    // loop.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return files;
}

// Replaces nothing else: commas and blanks stay. The result is shorter than the input, so offsets
// found in it do not fit the original text; callers use it only for parsing.
std::string strip_comments(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      out += c;
      // The escaped character is copied together with its backslash, so `\"` does not end the
      // string and a `//` after it, as in a web address, is kept.
      if (c == '\\' && i + 1 < t.size()) {
        out += t[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t close = t.find("*/", i + 2);
      size_t stop = close == std::string_view::npos ? t.size() : close;
      // Newlines inside a block comment are kept, so later lines keep their line numbers.
      for (size_t j = i + 2; j < stop; ++j)
        if (t[j] == '\n') out += '\n';
      i = close == std::string_view::npos ? t.size() : close + 1;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      size_t nl = t.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      // Stops one short because the loop's own increment then lands on the newline, which is
      // copied as ordinary text.
      i = nl - 1;
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<FindingKind> classify_spec(std::string_view spec) {
  // For a local path a mention anywhere in it is enough, while a path with jiv in it is no
  // finding.
  if (spec.starts_with("file:")) {
    std::string_view rest = spec.substr(5);
    if (rest.find("oh-my-openagent") != std::string_view::npos || rest.find("oh-my-opencode") != std::string_view::npos)
      return FindingKind::OhMyOpenagent;
    return std::nullopt;
  }
  std::string_view name = spec;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (name == "oh-my-opencode" || name == "oh-my-openagent") return FindingKind::OhMyOpenagent;
  if (name == "jiv" || name == "jivane") return FindingKind::StrangerSpec;
  return std::nullopt;
}

// The text must be the file's unmodified content, since the offsets kept in each Finding are later
// used by disable to cut that file. An array that is missing or never closes gives no findings.
std::vector<Finding> audit_text(std::string_view text, const PluginConfigFile& file) {
  std::vector<Finding> findings;
  auto spans = plugin_array_spans(text);
  if (!spans) return findings;
  for (auto [start, end] : *spans) {
    auto spec = element_spec(text.substr(start, end - start));
    if (!spec) continue;
    if (auto kind = classify_spec(*spec)) findings.push_back({file.path, *spec, start, end, *kind, file.project});
  }
  return findings;
}

std::vector<Finding> audit(const fs::path& config_dir, const fs::path& project_dir) {
  std::vector<Finding> findings;
  for (const auto& file : plugin_config_files(config_dir, project_dir)) {
    auto text = read_text(file.path);
    if (!text) continue;
    auto found = audit_text(*text, file);
    findings.insert(findings.end(), found.begin(), found.end());
  }
  return findings;
}

// Lists which of these files exist, without opening them.
std::vector<fs::path> omo_config_paths(const fs::path& config_dir) {
  std::vector<fs::path> paths;
  std::vector<fs::path> candidates = {home_dir() / ".omo" / "omo.jsonc"};
  for (const char* name : {"oh-my-openagent.json", "oh-my-openagent.jsonc", "oh-my-opencode.json", "oh-my-opencode.jsonc"})
    candidates.push_back(config_dir / name);
  for (const auto& p : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) paths.push_back(p);
  }
  return paths;
}

// None means that the file, or the agents object under the literal key "[opencode]", could not be
// read. An empty list means the object is there but no agent in it has a model given as a string.
std::optional<std::vector<std::pair<std::string, std::string>>> omo_agent_models() {
  auto text = read_text(home_dir() / ".omo" / "omo.jsonc");
  if (!text) return std::nullopt;
  const std::string stripped = strip_comments(*text);
  auto doc = json_text::parse(text::trim(stripped));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto oc = doc->find("[opencode]");
  if (oc == doc->end() || !oc->is_object()) return std::nullopt;
  auto agents = oc->find("agents");
  if (agents == oc->end() || !agents->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> models;
  for (auto it = agents->begin(); it != agents->end(); ++it) {
    if (!it->is_object()) continue;
    auto model = it->find("model");
    if (model != it->end() && model->is_string()) models.emplace_back(it.key(), model->get<std::string>());
  }
  return models;
}

SuggestedAgentBlock suggested_agent_block(const std::vector<std::pair<std::string, std::string>>& models) {
  json_text::Json block = json_text::Json::object();
  std::set<std::string_view> known;
  for (const auto& row : counterparts()) {
    bool taken = false;
    for (std::string_view name : row.outside) {
      // Names are recorded even after the row has its model, so the loop does not stop early. With
      // models for both oracle and metis, "jiv:architect" gets oracle's, and metis is still not
      // listed as not carried.
      known.insert(name);
      auto it = std::find_if(models.begin(), models.end(), [&](const auto& p) { return p.first == name; });
      if (it == models.end() || taken) continue;
      block[std::string(row.agent)] = {{"model", it->second}};
      taken = true;
    }
  }
  SuggestedAgentBlock out;
  out.block = block.dump(2);
  for (const auto& [name, model] : models)
    if (!known.contains(name)) out.not_carried.push_back(name);
  std::sort(out.not_carried.begin(), out.not_carried.end());
  return out;
}

// Works file by file: a failure adds a problem and goes on with the next file. Each step before
// the write leaves the configuration file untouched.
DisableOutcome disable(const std::vector<const Finding*>& findings) {
  std::map<fs::path, std::vector<std::pair<size_t, size_t>>> by_file;
  for (const Finding* f : findings)
    if (f && !f->project) by_file[f->file].emplace_back(f->start, f->end);
  DisableOutcome out;
  for (auto& [file, spans] : by_file) {
    const std::string shown = file.string();
    auto text = read_text(file);
    if (!text) {
      out.problems.push_back(shown + ": unreadable");
      continue;
    }
    std::sort(spans.begin(), spans.end());
    // The spans come from an earlier read, so they are checked against the present text before
    // erasing: they must lie within it and must not split a UTF-8 character.
    bool fits = std::all_of(spans.begin(), spans.end(), [&](const auto& s) {
      return s.second <= text->size() && s.first <= s.second && !inside_character(*text, s.first) &&
             !inside_character(*text, s.second);
    });
    if (!fits) {
      out.problems.push_back(shown + ": the file changed since the audit; re-run the install");
      continue;
    }
    const fs::path backup =
        file.parent_path() / (file.filename().string() + ".jiv-backup-" +
                              time_text::compact_seconds(std::chrono::system_clock::now()));
    std::string edited = *text;
    // Goes from the last span to the first, because an erase moves everything after it. Removing a
    // later element may take the comma in front of it, but that lies at or after the earlier
    // span's end, so the earlier offsets still hold.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) remove_span(edited, it->first, it->second);
    // Only this copy loses its comments, for the trial parse; the text written back keeps them.
    // The parse comes before the backup, so a refused edit leaves no backup file behind.
    const std::string check = strip_comments(edited);
    if (!json_text::parse(text::trim(check))) {
      out.problems.push_back(shown + ": the edit no longer parses; the file is unchanged");
      continue;
    }
    std::error_code ec;
    // An existing backup of the same second is kept: it may be the only copy of the original.
    if (!fs::copy_file(file, backup, fs::copy_options::none, ec) || ec) {
      out.problems.push_back(shown + ": backup failed; the file is unchanged");
      continue;
    }
    struct stat st {};
    // The present permission bits are passed on to the write, with 0644 when they cannot be read.
    const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // A file reached through a link is rewritten where the link points, so the link stays.
    std::error_code le;
    fs::path target = fs::canonical(file, le);
    if (le) target = file;
    if (!atomic_file::write_file_atomic(target, edited, mode)) {
      out.problems.push_back(shown + ": write failed; the file is unchanged");
      continue;
    }
    // Added only after the write succeeded, so each undo line belongs to a file that was really
    // changed. Both paths are quoted, so the command can be pasted into a shell even when they
    // hold spaces.
    out.undo.push_back("undo: cp " + shell_quote::posix_quote(backup.string()) + " " +
                       shell_quote::posix_quote(shown));
  }
  return out;
}

}  // namespace jiv::opencode_config
