/*
 * Runs two verbs, one that shows archived work and one that writes generated Base files. The first
 * parses its words, reads the archive rows, filters them with is_album_row, sorts pointers to them
 * by album_stamp and prints one page through text_line or json_entry. The second glues YAML text
 * from small string builders and hands each result to place, which checks the old file's first
 * line before writing. Both return 0 on success, 1 when something they need cannot be read or
 * found, and 2 for a word they do not accept.
 */
#include "backlog/projections/album.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/migrations/migrations.h"
#include "backlog/projections/internal/lines.h"
#include "backlog/projections/projections.h"
#include "backlog/render/render.h"
#include "backlog/triage/inbox.h"
#include "base/text/text.h"
#include "board/prs/node_binding.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::projections {

namespace fs = std::filesystem;

namespace {

const char* const kAlbumUsage =
    "Usage: jiv backlog album [--limit N] [--offset N] [--project P] [--json]\n"
    "\n"
    "  Browse shipped work: done nodes from the archive, newest first.\n"
    "  `jiv backlog get <id>` still resolves one archived node; `jiv backlog unarchive <id>` brings one back.\n";

// Null means the key is absent; a key holding JSON null gives a non-null pointer, so callers test
// the value as well. The pointer aims into `row` and lives no longer than it.
const Json* album_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// The object test runs first because the later checks look up members. With a project filter, a
// row whose project is missing or not text is left out.
bool is_album_row(const Json& row, const std::optional<std::string>& project) {
  if (!row.is_object() || !backlog_ready::truthy(album_member(row, "archived_at"))) return false;
  if (org_board::prs::derived_status(row) != "done") return false;
  if (backlog_ready::truthy(album_member(row, "superseded_by"))) return false;
  if (project) {
    const Json* p = album_member(row, "project");
    if (!p || !p->is_string() || p->get_ref<const std::string&>() != *project) return false;
  }
  return true;
}

std::string pr_label(const Json& row) {
  if (const Json* n = album_member(row, "pr_number"); backlog_ready::truthy(n)) return "PR #" + py_str(*n);
  if (const Json* url = album_member(row, "pr_url"); backlog_ready::truthy(url)) {
    std::string u = py_str(*url);
    while (!u.empty() && u.back() == '/') u.pop_back();
    const auto slash = u.rfind('/');
    return "PR " + (slash == std::string::npos ? u : u.substr(slash + 1));
  }
  return "no gift";
}

std::string text_line(const Json& row) {
  const std::string stamp = album_stamp(row);
  // Ten code points keep the day of an ISO stamp: "2026-02-03T00:00:00Z" becomes "2026-02-03".
  const std::string date = stamp.empty() ? "?" : std::string(text::first_code_points(stamp, 10));
  const Json* id = album_member(row, "id");
  std::string title = "None";
  // An empty title falls through to the slug and then the id, so "None" stays when none of the
  // three holds a usable value.
  for (const char* key : {"title", "slug", "id"})
    if (const Json* v = album_member(row, key); backlog_ready::truthy(v)) {
      title = py_str(*v);
      break;
    }
  return date + "  " + (id ? py_str(*id) : "None") + "  " + title + "  " + pr_label(row);
}

// The first three keys appear in each entry, as null when the row lacks them, while the PR keys
// appear only when truthy. `completed_at` is the raw field, so a row placed by its `updated` stamp
// still shows null here.
Json json_entry(const Json& row) {
  Json e = Json::object();
  for (const char* key : {"id", "title", "completed_at"}) {
    const Json* v = album_member(row, key);
    e[key] = v ? *v : Json(nullptr);
  }
  for (const char* key : {"pr_number", "pr_url"})
    if (const Json* v = album_member(row, key); backlog_ready::truthy(v)) e[key] = *v;
  return e;
}

}  // namespace

std::string album_stamp(const Json& row) {
  for (const char* key : {"completed_at", "updated", "created_at"})
    if (const Json* v = album_member(row, key); v && v->is_string() && !v->get_ref<const std::string&>().empty())
      return v->get<std::string>();
  return "";
}

std::optional<std::int64_t> parse_count(std::string_view option, const std::string* word) {
  if (word)
    if (auto v = text::parse_decimal<std::int64_t>(*word, {.plus = true, .minus = true})) return v;
  // A string_view need not end in a zero byte, so its length is passed along with the pointer.
  std::fprintf(stderr, "jiv backlog album: %.*s needs an integer\n", static_cast<int>(option.size()), option.data());
  return std::nullopt;
}

// Help is looked for before any word is parsed, so `--limit x -h` prints the usage and returns 0.
int run_album(const std::vector<std::string>& args) {
  if (internal::help_asked(args)) {
    std::fputs(kAlbumUsage, stdout);
    return 0;
  }
  std::int64_t limit = 20, offset = 0;
  std::optional<std::string> project;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Null on the last word: parse_count reports that as a missing integer, while a trailing
    // `--project` falls to the unexpected-argument branch.
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "--json" || a == "-J") {
      json = true;
    } else if (a == "--limit" || a == "--offset") {
      const auto v = parse_count(a, next);
      if (!v) return 2;
      (a == "--limit" ? limit : offset) = *v;
      ++i;
    } else if (a == "--project" && next) {
      project = *next;
      ++i;
    } else {
      return unexpected_argument("album", a);
    }
  }
  // Tested after the words are parsed, so a bad word is reported first whichever backend is
  // active.
  if (migrations::active_backend_name() != "graph") {
    std::fputs("jiv backlog album: the album renders the local archive; unavailable under an external tracker backend\n",
               stderr);
    return 2;
  }
  auto rows = graph_store::read_rows(settings::graph_path());
  if (!rows) {
    std::fprintf(stderr, "jiv backlog album: archive read failed: %s\n", rows.error().message().c_str());
    return 1;
  }
  // Each stamp is computed once here rather than in every comparison. The pointers aim into
  // `rows`, which must stay unchanged until the page is built.
  std::vector<std::pair<std::string, const Json*>> album;
  for (const Json& r : *rows)
    if (is_album_row(r, project)) album.emplace_back(album_stamp(r), &r);
  // Stamps compare as text, which follows time for ISO stamps of one form. The empty stamp is the
  // smallest text and so lands last, and the stable sort leaves equal stamps in the order they
  // were read.
  std::stable_sort(album.begin(), album.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::size_t total = album.size();
  // A negative offset becomes 0 before the cast, which would otherwise turn it into a huge
  // unsigned number. With 4 rows, -5 gives 0 and 9 gives 4.
  const std::size_t from = std::min<std::size_t>(total, static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)));
  // `from` is at most `total`, so the subtraction cannot wrap. With 4 rows, offset 3 and limit 20,
  // one row is left to show.
  const std::size_t size = std::min<std::size_t>(total - from, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));

  std::string out;
  if (json) {
    // JSON output is an array even when nothing matches, and it carries no total.
    Json page = Json::array();
    for (std::size_t i = from; i < from + size; ++i) page.push_back(json_entry(*album[i].second));
    out = render::py_json_pretty(page) + "\n";
  } else if (total == 0) {
    out = "The album is empty.\n";
  } else if (size == 0 && from < total) {
    // Rows remain from `from` on, so an empty page here can come only from a limit of 0 or less.
    out = "album: " + std::to_string(total) + " shipped, --limit " + std::to_string(limit) + " shows nothing\n";
  } else if (size == 0) {
    out = "album: " + std::to_string(total) + " shipped, offset " + std::to_string(from) + " is past the end\n";
  } else {
    // Positions are shown from 1: `from` 0 and `size` 2 print as "1-2".
    out = "album: " + std::to_string(total) + " shipped, showing " + std::to_string(from + 1) + "-" +
          std::to_string(from + size) + "\n";
    for (std::size_t i = from; i < from + size; ++i) out += text_line(*album[i].second) + "\n";
    if (from + size < total)
      out += "... " + std::to_string(total - from - size) + " more. Raise --limit or page with --offset.\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// ---- bases ------------------------------------------------------------------

namespace {

// Marks a file as the verb's own. base_head writes it and place looks for it, so changing this
// text would make files written earlier count as foreign and be refused.
constexpr std::string_view kGeneratedMarker = "# GENERATED by `jiv backlog bases`";

const char* const kBasesUsage =
    "Usage: jiv backlog bases [--out DIR]\n"
    "\n"
    "  Emit the canonical epic/mission progress Base files.\n"
    "  Prints one line per file: written | unchanged | refused.\n";

// The marker has to open the text because place reads no further than the first line. `missions`
// adds one filter that keeps epics without a parent.
std::string base_head(bool missions) {
  std::string s = std::string(kGeneratedMarker) + " - edits are overwritten. Regenerate: jiv backlog bases\n";
  s += "filters:\n  and:\n    - file.inFolder(\"internal/jiv/plans\")\n    - type == \"epic\"\n";
  if (missions) s += "    - parent == null\n";
  // The last arm is the default, so a priority other than p0, p1 or p2, or none, shows as p3.
  s += "formulas:\n  prio: if(priority == \"p1\", \"\U0001F534 p1\", if(priority == \"p2\", \"\U0001F7E1 p2\", "
       "if(priority == \"p0\", \"\U0001F6A8 p0\", \"\u26AA p3\")))\n";
  return s;
}

// Nesting in the result rests on the literal spaces: {"progress", "Progress"} gives a key indented
// by two and its displayName by four.
std::string properties(std::initializer_list<std::pair<const char*, const char*>> names) {
  std::string s = "properties:\n";
  for (const auto& [key, shown] : names) s += std::string("  ") + key + ":\n    displayName: " + shown + "\n";
  return s;
}

// Indented by four because the list belongs to a view, which is itself a list item.
std::string order(std::initializer_list<const char*> columns) {
  std::string s = "    order:\n";
  for (const char* c : columns) s += std::string("      - ") + c + "\n";
  return s;
}

/// "written", "unchanged" or "refused" for one file; a file the verb did not
/// generate is never touched.
std::string place(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // A path whose metadata cannot be read (nothing there yet) is written.
  const auto st = fs::status(path, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    std::ifstream in(path, std::ios::binary);
    // A file that exists but cannot be read cannot be shown to be generated, so it is left alone.
    if (!in) return "refused";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return "refused";
    const std::string old = bytes.str();
    if (!text::valid_utf8(old)) return "refused";
    // Without a newline, find returns npos and substr takes the whole text. An empty file gives an
    // empty first line and is refused below.
    std::string_view first = std::string_view(old).substr(0, old.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // Compares the opening of the line alone, so a header with a different ending is still
    // recognised and replaced. A line shorter than the marker never matches.
    if (first.substr(0, kGeneratedMarker.size()) != kGeneratedMarker) return "refused";
    // Returning here leaves the file's modification time as it was.
    if (old == content) return "unchanged";
  }
  // The error code is not read afterwards; if the directory could not be made, opening the file
  // fails and the result is "refused".
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a late write error is in the stream state before the next line
  // reads it.
  out.close();
  return out ? "written" : "refused";
}

}  // namespace

// The first table puts epics with the most blocked children on top and the second groups by
// mission. "formula.prio" refers to the `prio` formula from base_head, so the two names must
// change together.
std::string epics_base() {
  return base_head(false) +
         properties({{"file.name", "Epic"},
                     {"progress", "Progress"},
                     {"children_done", "Done"},
                     {"children_total", "Total"},
                     {"children_in_flight", "In flight"},
                     {"children_blocked", "Blocked"},
                     {"waves_total", "Waves"},
                     {"formula.prio", "Priority"},
                     {"parent_slug", "Mission"}}) +
         "views:\n  - type: table\n    name: Epics\n" +
         order({"file.name", "progress", "children_done", "children_total", "children_in_flight", "children_blocked",
                "waves_total", "formula.prio", "status"}) +
         "    sort:\n      - property: children_blocked\n        direction: DESC\n"
         "      - property: children_total\n        direction: DESC\n"
         "    columnSize:\n      file.name: 380\n"
         "  - type: table\n    name: By mission\n    groupBy:\n      property: parent_slug\n      direction: ASC\n" +
         order({"file.name", "progress", "children_done", "children_total", "waves_total", "formula.prio"});
}

// Has no waves or parent columns, and a single table.
std::string missions_base() {
  return base_head(true) +
         properties({{"file.name", "Mission"},
                     {"progress", "Progress"},
                     {"children_done", "Done"},
                     {"children_total", "Total"},
                     {"children_in_flight", "In flight"},
                     {"children_blocked", "Blocked"},
                     {"formula.prio", "Priority"}}) +
         "views:\n  - type: table\n    name: Missions\n" +
         order({"file.name", "progress", "children_done", "children_total", "children_in_flight", "children_blocked",
                "formula.prio", "status"}) +
         "    sort:\n      - property: children_total\n        direction: DESC\n"
         "    columnSize:\n      file.name: 380\n";
}

// The exit code is 0 whatever happens to each file; the printed line carries the outcome.
int run_bases(const std::vector<std::string>& args) {
  if (internal::help_asked(args)) {
    std::fputs(kBasesUsage, stdout);
    return 0;
  }
  fs::path dir;
  if (args.size() == 2 && args[0] == "--out") {
    dir = args[1];
  } else if (args.empty()) {
    const auto inbox = triage::inbox_markdown_path();
    // An inbox path that is a bare file name has no directory part to write beside.
    if (!inbox || !inbox->has_parent_path()) {
      std::fputs("jiv backlog bases: no capture-inbox directory resolves here; pass --out\n", stderr);
      return 1;
    }
    dir = inbox->parent_path();
  } else {
    return unexpected_argument("bases", args[0]);
  }
  // Each file is placed on its own, so a refusal of the first does not stop the second.
  for (const auto& [name, content] : {std::pair{"epics.base", epics_base()}, std::pair{"missions.base", missions_base()}}) {
    const fs::path path = dir / name;
    std::printf("%s: %s\n", place(path, content).c_str(), path.string().c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::backlog::projections
