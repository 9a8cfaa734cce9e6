/*
 * Loads the records that a history question is answered from, using the paths given. load_sources
 * reads the registry and ledger through read_rows, the graph through the store client, the
 * receipts from a directory and the events from two journals. A source that fails leaves its error
 * text in its own slot and the loading goes on. Event rows are filtered by type after parsing and
 * joined with the home journal first.
 */
#include "history/agents_history/sources.h"

#include <algorithm>
#include <system_error>

#include "base/json_text/json_text.h"
#include "board/store_client/store_client.h"
#include "journal/event_store/journal_text.h"
#include "mux/rows/registry_rows.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/registry_read.h"

namespace jiv::agents_history {

namespace fs = std::filesystem;

namespace {

// Paths compared as the system compares them: "a/b/", "a/./b" and "a/b" are one directory.
bool same_dir(const fs::path& a, const fs::path& b) {
  // Appending "" gives both sides a trailing separator, so "a/b" and "a/b/" normalize alike. The
  // comparison is purely textual: symbolic links are not followed.
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

Loaded<Receipt> load_receipts(const fs::path& home) {
  const fs::path dir = home / "reap-receipts";
  const auto failed = [&](const std::error_code& ec) { return dir.string() + ": " + ec.message(); };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No directory means no receipts; any other failure to open it is an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Receipt>{};
    return failed(ec);
  }
  std::vector<Receipt> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment turns the iterator into the end iterator and leaves the loop, so it is
    // the check after the loop that reports it.
    if (ec) return failed(ec);
    const fs::path& p = it->path();
    // Compares the last extension with case: "B.JSON" and "c.json.bak" are both passed over.
    if (p.extension() != ".json") continue;
    // A file that cannot be read or parsed is skipped without failing the rest.
    auto text = safe_read::read_regular(p, safe_read::kStateDocCap);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc) continue;
    out.push_back(Receipt{p, std::move(*doc)});
  }
  if (ec) return failed(ec);
  return out;
}

}  // namespace

Loaded<Json> read_rows(const fs::path& path, std::string_view key) {
  auto text = registry_read::registry_text(path);
  if (!text) return text.error().text;
  std::string why;
  auto doc = json_text::parse(*text, &why);
  if (!doc) return path.string() + ": invalid JSON: " + why;
  // A top-level array is taken whatever the key, and its elements are not checked: [{"a":1},2,"x"]
  // gives three rows.
  if (doc->is_array()) return std::vector<Json>(doc->begin(), doc->end());
  if (doc->is_object())
    if (auto it = doc->find(key); it != doc->end() && it->is_array()) return std::vector<Json>(it->begin(), it->end());
  // Also reached when the key holds something other than an array.
  return path.string() + ": missing " + std::string(key) + " array";
}

std::vector<Json> parse_json_lines(std::string_view text) {
  std::vector<Json> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest of the text is the last line, and emptying `text` ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Any JSON value is accepted, not only objects, so users of the rows must check the type
    // themselves.
    if (auto v = json_text::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

Sources load_sources(const Paths& paths) {
  Sources s;
  const fs::path fallback = agents_view::registry_path();
  // The default registry path is used when its directory is the given home; any other home
  // supplies its own registry.json.
  const fs::path registry = same_dir(fallback.parent_path(), paths.agents_home) ? fallback
                                                                                 : paths.agents_home / "registry.json";
  s.registry = read_rows(registry, "agents");
  s.receipts = load_receipts(paths.agents_home);
  auto graph = store_client::rows(paths.graph, std::nullopt,
                                  std::vector<std::string>{"id", "graph_node_id", "title", "pr_number", "pr_url", "sessions"});
  if (graph)
    s.graph = std::move(*graph);
  else
    s.graph = graph.error();
  s.ledger = read_rows(paths.ledger, "entries");
  // The journal reader hands back the whole journal when its store cannot be
  // asked, so the types are held to here as well.
  const auto of_types = [](const fs::path& journal, const std::vector<std::string>& types) {
    auto rows = parse_json_lines(event_store::journal_text(journal, types));
    std::erase_if(rows, [&](const Json& ev) {
      // For a row that is not an object `it` equals end(), so the test below removes it before
      // anything is dereferenced.
      const auto it = ev.is_object() ? ev.find("type") : ev.end();
      return it == ev.end() || !it->is_string() ||
             std::find(types.begin(), types.end(), it->get_ref<const std::string&>()) == types.end();
    });
    return rows;
  };
  s.events = of_types(paths.agents_home / "events.jsonl", {"agent_spawned", "agent_removed", "agent_row_reaped"});
  auto more = of_types(paths.events, {"agent_resumed", "agent_resume_failed", "agent_send_started"});
  // Appended, not merged by time: a home event of 2026 stays ahead of a 2025 event from the other
  // journal.
  s.events.insert(s.events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  s.repo_slug = paths.repo_slug;
  return s;
}

}  // namespace jiv::agents_history
