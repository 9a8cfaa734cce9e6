#include "gc/additional_prs/additional_prs.h"

#include <sys/wait.h>

#include <chrono>
#include <memory>

#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"
#include "registry/identity/identity.h"

namespace jiv::additional_prs {

std::string normalize_url(std::string_view url) {
  std::string_view t = text::trim(url, text::Blanks::Unicode);
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return identity::ascii_lower(t);
}

std::map<std::string, PrimaryNodes> primary_index(const std::vector<json_text::Json>& rows) {
  std::map<std::string, PrimaryNodes> index;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    auto url = row.find("pr_url");
    if (id == row.end() || !id->is_string() || url == row.end() || !url->is_string()) continue;
    std::string key = normalize_url(url->get_ref<const std::string&>());
    if (key.empty()) continue;
    std::optional<std::string> merge;
    if (auto m = row.find("merge_status"); m != row.end() && m->is_string()) merge = m->get<std::string>();
    index[key].emplace_back(id->get<std::string>(), std::move(merge));
  }
  return index;
}

bool additional_pr_open(const json_text::Json& entry, std::string_view node,
                        const std::map<std::string, PrimaryNodes>& index) {
  // Anything the graph cannot vouch for as finished counts as open: an entry
  // that is not even an object keeps its node's work unmerged.
  if (!entry.is_object()) return true;
  if (auto m = entry.find("merge_status"); m != entry.end() && m->is_string()) {
    const auto& s = m->get_ref<const std::string&>();
    if (s == "merged" || s == "closed") return false;
  }
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return true;
  auto hit = index.find(normalize_url(url->get_ref<const std::string&>()));
  if (hit == index.end() || hit->second.empty()) return true;
  for (const auto& [id, merge] : hit->second)
    if (merge == "merged" || id != node) return false;
  return true;
}

PrState gh_pr_state(const std::string& endpoint, const std::filesystem::path& dir) {
  // `gh` fills {owner}/{repo} from the directory's origin; the endpoint holds
  // nothing but fixed words and a number from the graph.
  auto run = loopcheck::bounded_run::bounded_read("gh", {"api", endpoint}, dir, "gc-sweep", std::chrono::seconds(30));
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return PrState::unknown;
  auto doc = json_text::parse(run->out);
  if (!doc || !doc->is_object()) return PrState::unknown;
  if (auto m = doc->find("merged_at"); m != doc->end() && m->is_string()) return PrState::merged;
  if (auto st = doc->find("state"); st != doc->end() && st->is_string()) {
    if (*st == "closed") return PrState::closed;
    if (*st == "open") return PrState::open;
  }
  return PrState::unknown;
}

PrStateReader gh_pr_state_reader() {
  auto memory = std::make_shared<std::map<std::pair<std::string, std::filesystem::path>, PrState>>();
  return [memory](const std::string& endpoint, const std::filesystem::path& dir) {
    auto key = std::make_pair(endpoint, dir);
    if (auto hit = memory->find(key); hit != memory->end()) return hit->second;
    PrState state = gh_pr_state(endpoint, dir);
    memory->emplace(std::move(key), state);
    return state;
  };
}

std::vector<std::pair<std::string, std::string>> stamp_pass(const paths::AgentsHome&, const PrStateReader&) {
  return {};
}

}  // namespace jiv::additional_prs
