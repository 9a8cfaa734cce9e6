// `backlog worked`: the nodes with a positively identified live worker, as
// text or JSON, and never from a partial picture.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "backlog/worked/internal/json_at.h"
#include "backlog/worked/worked.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::worked {

using json_text::Json;
using detail::member;
using detail::string_at;

namespace {

constexpr const char* kUsage = "usage: jiv-agents backlog worked [--json]\n";

// Maps a row's id to a pointer into `rows`, so the vector must outlive the index and must not grow
// or move while it is in use. Rows without a string id are left out, and when two rows share an id
// the later one wins.
std::map<std::string, const Json*> row_index(const std::vector<Json>& rows) {
  std::map<std::string, const Json*> index;
  for (const auto& r : rows)
    if (const auto* id = string_at(r, "id")) index[*id] = &r;
  return index;
}

// Gives "unknown" both for an id with no row and for a row whose status is missing or not a
// string, so callers print one word for either.
std::string status_of(const std::map<std::string, const Json*>& index, const std::string& id) {
  auto it = index.find(id);
  if (it == index.end()) return "unknown";
  const auto* s = string_at(*it->second, "status");
  return s ? *s : "unknown";
}

int unavailable(const std::string& error) {
  std::fprintf(stderr, "Error: worked authority unavailable: %s\n", error.c_str());
  return 1;
}

}  // namespace

// Either step failing fails the whole call, so a caller gets the rows and the worked nodes
// together or an error. The worked list is computed before the rows are moved into the result,
// because it reads them.
Result<Authority, std::string> authority() {
  auto rows = graph_store::read_rows_strict(settings::graph_path());
  if (!rows) return tl::unexpected(std::string("the graph is unreadable"));
  auto worked = live_worked_node_ids(*rows);
  if (!worked) return tl::unexpected(worked.error());
  return Authority{std::move(*rows), std::move(*worked)};
}

Result<std::vector<Json>, std::string> json_rows() {
  auto auth = authority();
  if (!auth) return tl::unexpected(auth.error());
  const auto index = row_index(auth->rows);
  std::vector<Json> out;
  for (const auto& node : auth->worked) {
    Json phases = Json::array();
    // A worked node without a row, or without a sessions array, still gets an entry, with an empty
    // phases array.
    if (auto it = index.find(node.id); it != index.end())
      if (const Json* sessions = member(*it->second, "sessions"); sessions && sessions->is_array())
        for (const auto& s : *sessions) {
          const auto* phase = string_at(s, "phase");
          if (!phase || !is_open_phase_row(s, *phase)) continue;
          // Keeps first-seen order and drops repeats: open sessions in phases a, b, a give ["a",
          // "b"].
          if (std::find(phases.begin(), phases.end(), Json(*phase)) == phases.end()) phases.push_back(*phase);
        }
    Json row = Json::object();
    row["id"] = node.id;
    row["status"] = status_of(index, node.id);
    row["workers"] = node.labels;
    row["phases"] = std::move(phases);
    out.push_back(std::move(row));
  }
  return out;
}

int run(const std::vector<std::string>& words) {
  // The first word that decides ends the reading: help, or a word not accepted.
  for (const auto& w : words) {
    if (w == "--help" || w == "-h") {
      std::fputs("Show nodes with positively identified live workers.\n\n", stdout);
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (w != "--json" && w != "-J") {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The loop let through nothing but --json and -J, so having any word at all now means JSON
  // output.
  if (!words.empty()) {
    auto rows = json_rows();
    if (!rows) return unavailable(rows.error());
    std::string text = json_text::compact_dumps(Json(*rows));
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  auto auth = authority();
  if (!auth) return unavailable(auth.error());
  const auto index = row_index(auth->rows);
  std::string out;
  for (const auto& node : auth->worked) {
    out += node.id + "  " + status_of(index, node.id) + "  ";
    // The separator goes before each label but the first, so labels x and y print as "x, y".
    for (std::size_t i = 0; i < node.labels.size(); ++i) out += (i ? ", " : "") + node.labels[i];
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::worked
