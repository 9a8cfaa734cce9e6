#include "backlog/decisions/decisions_cli.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "registry/identity/identity.h"
#include "base/text/text.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_path.h"

namespace jiv::backlog::decisions_cli {

namespace {

struct PrAddress {
  std::string repository;
  std::int64_t number = 0;
};

// "http(s)://[www.]github.com/{owner}/{repo}/pull/{N}[/…][?…][#…]".
std::optional<PrAddress> github_pr(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"})
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  if (url.starts_with("www.")) url.remove_prefix(4);
  if (!url.starts_with("github.com/")) return std::nullopt;
  url.remove_prefix(11);
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t owner_end = url.find('/');
  if (owner_end == 0 || owner_end == std::string_view::npos) return std::nullopt;
  std::size_t repo_end = url.find('/', owner_end + 1);
  if (repo_end == std::string_view::npos || repo_end == owner_end + 1) return std::nullopt;
  std::string_view rest = url.substr(repo_end);
  if (!rest.starts_with("/pull/")) return std::nullopt;
  rest.remove_prefix(6);
  std::string_view digits = rest.substr(0, rest.find('/'));
  auto n = text::parse_decimal<std::int64_t>(digits);
  if (!n || *n <= 0) return std::nullopt;
  return PrAddress{identity::ascii_lower(url.substr(0, repo_end)), *n};
}

}  // namespace

Result<graph_store::Rows, std::string> read_graph_entries() {
  auto rows = graph_store::read_rows(graph_store::default_graph_path());
  if (!rows) return Err(rows.error().message());
  return std::move(*rows);
}

std::optional<std::string> resolved_twice(const graph_store::Rows& entries, std::string_view subject) {
  const Json* row = node_ref::resolve_tiers(entries, subject);
  if (!row) row = node_ref::resolve_tiers(entries, identity::ascii_lower(subject));
  if (!row) return std::nullopt;
  return graph_store::entry_id(*row);
}

std::optional<Json> derive_coord_expiry_ref(const Json& object, const graph_store::Rows& entries) {
  if (auto own = object.find("expiry_ref"); own != object.end() && own->is_object()) return *own;
  auto subject = object.find("subject");
  if (subject == object.end() || !subject->is_string()) return std::nullopt;
  const std::string& s = subject->get_ref<const std::string&>();
  if (auto node = resolved_twice(entries, s)) {
    Json ref = Json::object();
    ref["kind"] = "node";
    ref["node_id"] = *node;
    return ref;
  }
  if (auto pr = github_pr(text::trim(s))) {
    Json ref = Json::object();
    ref["kind"] = "pr";
    ref["repository"] = pr->repository;
    ref["number"] = pr->number;
    return ref;
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::decisions_cli
