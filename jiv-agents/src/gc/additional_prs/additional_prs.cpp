#include "gc/additional_prs/additional_prs.h"

#include "base/text/text.h"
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

}  // namespace jiv::additional_prs
