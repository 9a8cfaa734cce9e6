/*
 * Runs the backlog-notes command line. One pass over the words fills an Args, the node reference
 * is swapped for the id of the row it resolves to, and then the named command runs. History and
 * findings are read and printed here; inventory, migrate, import and stale are handed to their own
 * functions with the arguments they take. The row found during resolution is passed on as a
 * pointer into the loaded rows, which have to stay alive until the command returns. Bad arguments
 * end with code 2, a failed history or findings read with 1.
 */
#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/note_migrate/import.h"
#include "backlog/note_migrate/note_migrate.h"
#include "backlog/note_stale/note_stale.h"
#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/api/typed_api.h"
#include "graph/db/note_history.h"
#include "graph/model/model.h"
#include "graph/store/node_state.h"

namespace jiv::backlog::note_migrate {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: backlog-notes <command> [flags]\n"
    "\n"
    "commands:\n"
    "  inventory\n"
    "        census of legacy progress_notes per node (backend, counts, chars)\n"
    "  migrate --manifest <path> [--apply]\n"
    "        carry each row's notes into the journal; dry run without --apply\n"
    "  history [<node>|<slug>]\n"
    "        read a node's note journal, oldest first\n"
    "  stale <node> --plan <path>\n"
    "        report notes newer than the plan's last commit (else its mtime)\n"
    "  findings [<node>] [--open]\n"
    "        read blocking findings: one count line, then one line per finding\n"
    "  import [--apply] --journal <path>...\n"
    "        import retained review_finding journal rows; preview without --apply\n"
    "\n"
    "flags:\n"
    "  --node <id>              node for history, stale or findings (a positional token also works)\n"
    "  --open                   findings reader: list open findings only\n"
    "  --journal <path>         journal to import (repeatable)\n"
    "  --plan <path>            plan file for stale\n"
    "  --offset N --limit N     page the history read (default limit 50)\n"
    "  --json                   machine output; history emits {total, offset, records}\n"
    "  --graph <path>           store to read (default ~/.jiv/graph.json)\n"
    "  -h, --help               this text\n";

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Flushes stdout first, so that output already produced comes before the message when both streams
// share a terminal.
int fail(const std::string& message, int code) {
  std::fflush(stdout);
  std::fputs(("jiv-agents backlog-notes: " + message + "\n").c_str(), stderr);
  return code;
}

// `node` holds the last --node value while the words are scanned, then the merged reference, then
// the row's id if one was found. `positional` is kept apart so that giving both forms can be
// refused.
struct Args {
  std::string command;
  std::optional<std::string> node, positional;
  fs::path graph = graph_get::default_graph_path();
  std::optional<fs::path> manifest, plan;
  std::vector<fs::path> journals;
  std::uint64_t offset = 0, limit = 50;
  bool apply = false, open = false, json = false;
};

bool is_command(const std::string& w) {
  return w == "inventory" || w == "migrate" || w == "history" || w == "stale" || w == "findings" || w == "import";
}

bool reads_node(const std::string& c) { return c == "stale" || c == "history" || c == "findings"; }

// Without a newline `find` yields npos and the whole body is taken. A CRLF body loses its '\r'
// too: "short one\r\nmore" gives "short one".
std::string first_line_excerpt(const std::string& body) {
  std::string line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return std::string(text::first_code_points(line, 80));
}

int run_history(const Args& a, const Json* entry) {
  note_history::Page page;
  std::error_code ec;
  // No journal at all counts as an empty page, not an error. `exists` follows links and is false
  // for a dangling one, so the link test sends that case to `read` as well instead of letting it
  // pass for an empty history.
  if (fs::exists(note_history::history_path(a.graph), ec) || fs::is_symlink(note_history::history_path(a.graph), ec)) {
    auto read = note_history::read(a.graph, a.node ? std::optional<std::string_view>(*a.node) : std::nullopt,
                                   static_cast<std::size_t>(a.offset), static_cast<std::size_t>(a.limit));
    if (!read) return fail(read.error().message(), 1);
    page = std::move(*read);
  }
  // JSON output leaves before the check below, so an unknown node gives total 0 and code 0 here
  // but code 1 in text mode.
  if (a.json) {
    Json o = Json::object();
    o["total"] = page.total;
    o["offset"] = a.offset;
    o["records"] = page.records;
    out(json_text::compact_dumps(o, false) + "\n");
    return 0;
  }
  if (!entry && page.total == 0) {
    if (a.node) return fail(fmt::format("no node or journal record resolves to '{}'", *a.node), 1);
    return 0;
  }
  for (const Json& r : page.records) {
    auto rev = r.find("prior_revision");
    // An integer from 0 up is printed; a missing, negative or non-integer value becomes "-". The
    // unsigned test comes first because a value above the int64 range must not reach
    // `get<std::int64_t>`.
    const bool counted = rev != r.end() && (rev->is_number_unsigned() || (rev->is_number_integer() && rev->get<std::int64_t>() >= 0));
    const std::string revision = counted ? rev->dump() : "-";
    auto reason = r.find("reason");
    auto session = r.find("source_session_id");
    std::string note;
    // `body` wins over `text` by being present, even when it is not a string. An original that is
    // not an object leaves the note empty, and the record prints a blank line.
    if (auto o = r.find("original"); o != r.end() && o->is_object()) {
      auto b = o->contains("body") ? o->find("body") : o->find("text");
      if (b != o->end() && b->is_string()) note = b->get<std::string>();
    }
    out(fmt::format("rev {} {} session {}\n{}\n", revision,
                    reason != r.end() && reason->is_string() ? reason->get<std::string>() : "",
                    session != r.end() && session->is_string() ? session->get<std::string>() : "-", note));
  }
  if (a.node) {
    const std::string* eid = entry ? graph_store::entry_id_ref(*entry) : nullptr;
    const std::string id = eid ? *eid : *a.node;
    // Positions count from 1: offset 0 with two records prints 1-2. A page past the end shows a
    // start above its end, as in 101-100 of 2 for offset 100.
    std::string line = fmt::format("{}: records {}-{} of {}", id, page.total == 0 ? 0 : a.offset + 1,
                                   a.offset + page.records.size(), page.total);
    line += fmt::format("; current_state revision {}", entry ? node_state::row_revision(*entry) : 0);
    if (entry)
      if (auto p = entry->find("progress_notes"); p != entry->end() && p->is_array() && !p->empty())
        line += fmt::format("; {} legacy progress_notes (jiv backlog get {})", p->size(), id);
    out(line + "\n");
  }
  return 0;
}

int run_findings(const Args& a) {
  // Asks for resolved findings too, since both counts are needed; --open filters the text lines
  // further down and leaves the counts and the JSON alone.
  auto found = api::findings(a.graph, a.node, false);
  if (!found) return fail(found.error().message(), 1);
  std::size_t open = 0;
  for (const auto& f : *found) open += f.resolved_at ? 0 : 1;
  const std::size_t resolved = found->size() - open;
  if (a.json) {
    Json o = Json::object();
    o["node"] = a.node ? Json(*a.node) : Json(nullptr);
    o["open"] = open;
    o["resolved"] = resolved;
    o["findings"] = Json::array();
    for (const auto& f : *found) o["findings"].push_back(model::finding_to_json(f));
    out(json_text::compact_dumps(o, false) + "\n");
    return 0;
  }
  out(a.node ? fmt::format("findings {}: {} open, {} resolved\n", *a.node, open, resolved)
             : fmt::format("findings: {} open, {} resolved\n", open, resolved));
  for (const auto& f : *found) {
    if (!f.resolved_at)
      out(fmt::format("  {} OPEN {}\n", f.finding_id, first_line_excerpt(f.body)));
    else if (!a.open)
      out(fmt::format("  {} resolved {} {}\n", f.finding_id, *f.resolved_at, first_line_excerpt(f.body)));
  }
  return 0;
}

}  // namespace

int run_notes(const std::vector<std::string>& words) {
  Args a;
  bool node_flag = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Help wins as soon as it is reached: words before it have been checked, those after it are
    // not looked at.
    if (w == "-h" || w == "--help") {
      out(kUsage);
      return 0;
    }
    if (w == "-J" || w == "--json") {
      a.json = true;
      continue;
    }
    if (w == "--open" || w == "--apply") {
      (w == "--open" ? a.open : a.apply) = true;
      continue;
    }
    static const std::vector<std::pair<std::string, std::string>> kValued = {
        {"--node", "an id"},     {"--plan", "a path"},     {"--graph", "a path"},   {"--journal", "a path"},
        {"--manifest", "a path"}, {"--limit", "a number"}, {"--offset", "a number"}};
    auto valued = std::find_if(kValued.begin(), kValued.end(), [&](const auto& v) { return v.first == w; });
    if (valued != kValued.end()) {
      const std::string message = fmt::format("{} needs {}", w, valued->second);
      if (i + 1 >= words.size()) return fail(message, 2);
      // The next word is the value whatever it looks like, so `--node --json` names a node
      // "--json" and does not switch on JSON.
      const std::string& v = words[++i];
      if (w == "--node") {
        a.node = v;
        node_flag = true;
      } else if (w == "--plan") {
        a.plan = v;
      } else if (w == "--graph") {
        a.graph = v;
      } else if (w == "--journal") {
        a.journals.emplace_back(v);
      } else if (w == "--manifest") {
        a.manifest = v;
      } else {
        // A leading plus is accepted. A minus sign, trailing letters or a value past the uint64
        // range fail with the same message as a missing value.
        auto n = text::parse_decimal<std::uint64_t>(v, {.plus = true});
        if (!n) return fail(message, 2);
        (w == "--limit" ? a.limit : a.offset) = *n;
      }
      continue;
    }
    if (is_command(w)) {
      if (a.command.empty()) {
        a.command = w;
        continue;
      }
      // `findings import` is taken as `import`. A node whose slug is "import" therefore needs
      // --node with findings.
      if (a.command == "findings" && w == "import") {
        a.command = w;
        continue;
      }
      // For commands that read a node, a second command word falls through and becomes the node:
      // `history stale` reads the node with slug "stale".
      if (!reads_node(a.command)) return fail("unknown argument " + w, 2);
    }
    if (reads_node(a.command) && !a.positional && !w.starts_with("-")) {
      a.positional = w;
      continue;
    }
    return fail("unknown argument " + w, 2);
  }
  // Checked after the scan so that the order of the two forms makes no difference.
  if (a.positional && node_flag) return fail("pass the node either positionally or via --node, not both", 2);
  std::optional<std::string> node = node_flag ? a.node : a.positional;
  a.node = node;
  const Json* entry = nullptr;
  // Has to live in this scope, because `entry` points into it and run_history uses that pointer.
  // If the graph cannot be read, `entry` stays null and the reference is kept as typed, so history
  // can still look for it in the journal.
  graph_store::Rows rows;
  if (a.node) {
    if (auto read = graph_store::read_rows(a.graph)) {
      rows = std::move(*read);
      entry = graph_get::find_entry(rows, *a.node);
      if (entry)
        if (const std::string* id = graph_store::entry_id_ref(*entry)) a.node = *id;
    }
  }
  if (a.command.empty()) {
    out(kUsage);
    return 2;
  }
  if (a.command == "stale") return note_stale::run_stale(a.graph, a.node, a.plan, a.json);
  if (a.command == "migrate") return run_migrate(a.graph, a.manifest, a.apply, a.json);
  if (a.command == "inventory") return run_inventory(a.graph, a.json);
  if (a.command == "import") return run_import(a.graph, a.journals, a.apply, a.json);
  if (a.command == "history") return run_history(a, entry);
  return run_findings(a);
}

}  // namespace jiv::backlog::note_migrate
