#include "gc/removals/removals.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "base/json_text/json_text.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/query.h"
#include "registry/receipt/receipt.h"

namespace jiv::removals {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::optional<std::string> nonempty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<Removal> from_receipts(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Removal> out;
  for (const auto& file : files) {
    auto r = receipt::read_reap_receipt(file);
    if (!r) continue;
    Removal m;
    m.name = std::move(r->row_name);
    m.harness = nonempty(r->harness);
    m.session_id = nonempty(r->harness_session_id);
    m.short_id = nonempty(r->short_id);
    m.cwd = nonempty(r->cwd);
    m.reaped_at = std::move(r->reaped_at);
    m.resume = nonempty(r->resume);
    if (r->assignment) m.node = text_at(*r->assignment, "node");
    m.basis = nonempty(r->removed_by);
    m.receipt = file;
    out.push_back(std::move(m));
  }
  return out;
}

// The session key one removal is folded under: harness and session id, else the name.
std::pair<std::string, std::string> key_of(const Removal& r) {
  if (r.session_id) return {r.harness.value_or(""), *r.session_id};
  return {"\x01name", r.name};
}

}  // namespace

std::vector<Removal> read(const fs::path& agents_home) {
  std::vector<Removal> out = from_receipts(agents_home / "reap-receipts");
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (std::size_t i = 0; i < out.size(); ++i) at.try_emplace(key_of(out[i]), i);
  auto rows = event_store::query_events(agents_home / "events.jsonl", event_store::EventQuery::of_types({"agent_removed"}));
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (row.type != "agent_removed") continue;
    auto envelope = json_text::parse(row.line);
    if (!envelope || !envelope->is_object()) continue;
    auto data = envelope->find("data");
    if (data == envelope->end() || !data->is_object()) continue;
    auto name = text_at(*data, "name");
    if (!name) continue;
    Removal m;
    m.name = *name;
    m.harness = text_at(*data, "harness");
    m.session_id = text_at(*data, "harness_session_id");
    m.reaped_at = text_at(*envelope, "ts").value_or("");
    m.cause = text_at(*data, "reason");
    if (m.cause) m.cause_at = m.reaped_at.empty() ? std::nullopt : std::optional<std::string>(m.reaped_at);
    m.basis = text_at(*data, "actor");
    auto [it, fresh] = at.try_emplace(key_of(m), out.size());
    if (fresh) {
      out.push_back(std::move(m));
      continue;
    }
    Removal& known = out[it->second];
    if (!known.cause && m.cause) {
      known.cause = std::move(m.cause);
      known.cause_at = std::move(m.cause_at);
    }
  }
  return out;
}

}  // namespace jiv::removals

namespace jiv::gc_sweep {

std::filesystem::path graph_path(const std::filesystem::path& agents_home) {
  const auto root = agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
  return state_layout::place(root, "graph.json");
}

}  // namespace jiv::gc_sweep
