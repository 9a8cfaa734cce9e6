/*
 * Brings the graph's record of pull requests in line with GitHub for nodes that are done but still
 * have an open execute session. `stamp_pass_with` reads the rows, `plan_stamps` decides which
 * stamps are due by asking a reader for each state, and a writer then records them one by one.
 * Reader and writer are passed in, so the planning itself touches neither the network nor the
 * graph. A stamp that is refused, or that the returned node does not show, becomes a pair of node
 * id and message, and the remaining stamps still go ahead.
 */
#include "gc/additional_prs/additional_prs.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "graph/api/typed_api.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"
#include "registry/identity/identity.h"

namespace jiv::additional_prs {

// Both the index keys and the lookups go through here; if one side skipped it, equal addresses
// would miss each other. A single trailing slash is dropped, so ` .../O/R/pull/7/ ` and
// `.../o/r/pull/7` meet as one key.
std::string normalize_url(std::string_view url) {
  std::string_view t = text::trim(url, text::Blanks::Unicode);
  if (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return identity::ascii_lower(t);
}

// Several nodes may share one primary address, so each key holds a list. Rows without a string id
// or with a blank address are left out, as a blank key would join unrelated nodes.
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

// Asks the entry's own stamp first, then whether its address is the primary pull request of some
// node.
bool additional_pr_open(const json_text::Json& entry, std::string_view node,
                        const std::map<std::string, PrimaryNodes>& index) {
  // Anything the graph cannot vouch for as finished counts as open: an entry
  // that is not even an object keeps its node's work unmerged.
  if (!entry.is_object()) return true;
  // Another string, or a value that is no string, settles nothing here and leaves the decision to
  // the address.
  if (auto m = entry.find("merge_status"); m != entry.end() && m->is_string()) {
    const auto& s = m->get_ref<const std::string&>();
    if (s == "merged" || s == "closed") return false;
  }
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return true;
  auto hit = index.find(normalize_url(url->get_ref<const std::string&>()));
  if (hit == index.end() || hit->second.empty()) return true;
  // An address that is another node's primary is not counted as open for this one. If this node
  // alone has it as primary, it stays open until that primary is recorded as merged.
  for (const auto& [id, merge] : hit->second)
    if (merge == "merged" || id != node) return false;
  return true;
}

PrState gh_pr_state(const std::string& endpoint, const std::filesystem::path& dir) {
  // `gh` fills {owner}/{repo} from the directory's origin; the endpoint holds
  // nothing but fixed words and a number from the graph.
  auto run = loopcheck::bounded_run::bounded_read("gh", {"api", endpoint}, dir, "gc-sweep", std::chrono::seconds(30));
  // The exit code means something just for a process that exited by itself, so that test comes
  // before WEXITSTATUS. A failed run is unknown, not closed, and so leads to no stamp.
  if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return PrState::unknown;
  auto doc = json_text::parse(run->out);
  if (!doc || !doc->is_object()) return PrState::unknown;
  // GitHub reports a merged pull request with the state `closed`, so the merge time has to be
  // looked at before the state.
  if (auto m = doc->find("merged_at"); m != doc->end() && m->is_string()) return PrState::merged;
  if (auto st = doc->find("state"); st != doc->end() && st->is_string()) {
    if (*st == "closed") return PrState::closed;
    if (*st == "open") return PrState::open;
  }
  return PrState::unknown;
}

PrStateReader gh_pr_state_reader() {
  // Held by shared pointer, so copies of the returned reader share one memory.
  auto memory = std::make_shared<std::map<std::pair<std::string, std::filesystem::path>, PrState>>();
  return [memory](const std::string& endpoint, const std::filesystem::path& dir) {
    // The directory is part of the key because an endpoint with `{owner}/{repo}` means a different
    // repository in another checkout.
    auto key = std::make_pair(endpoint, dir);
    if (auto hit = memory->find(key); hit != memory->end()) return hit->second;
    PrState state = gh_pr_state(endpoint, dir);
    // Unknown is remembered too, so a failed request is not repeated during this reader's life; a
    // new reader starts empty.
    memory->emplace(std::move(key), state);
    return state;
  };
}

namespace {

using json_text::Json;

// Guards the two parts of an address that are copied into an API path. A lone `.` or `..` consists
// of allowed characters but would step through that path, so both are refused by name.
bool plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number has to fill the whole text: `12abc`, an empty text and a value too large for 64
  // bits all give none.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The pointer leads into the row itself and is good while that row lives unchanged. Null stands
// for both a missing key and a value that is no string.
const std::string* text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> int_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

// The braces must reach `gh` as they are, so the path is joined by hand; a format call would take
// them for its own fields.
std::string placeholder_path(std::int64_t number) { return "repos/{owner}/{repo}/pulls/" + std::to_string(number); }

bool has_open_execute(const Json& row) {
  auto it = row.find("sessions");
  if (it == row.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [](const Json& s) { return graph_store::is_open_phase_row(s, "execute"); });
}

// The open additional PRs of one node that merged or closed on GitHub.
void additional_pass(const Json& row, const std::string& id, const std::string& cwd,
                     const std::map<std::string, PrimaryNodes>& index, const PrStateReader& reader,
                     std::vector<PrStamp>& out) {
  auto list = row.find("additional_prs");
  if (list == row.end() || !list->is_array()) return;
  for (const Json& entry : *list) {
    // An entry that is not an object counts as open but has no address or number to ask about, so
    // it is skipped here.
    if (!additional_pr_open(entry, id, index) || !entry.is_object()) continue;
    const std::string* url = text_of(entry, "url");
    std::optional<std::pair<std::string, std::int64_t>> target = url ? rest_path_and_number(*url) : std::nullopt;
    // Without a usable address the entry's number is looked up in the repository of the node's
    // directory.
    if (!target) {
      auto number = int_of(entry, "number");
      if (!number) continue;
      target = std::make_pair(placeholder_path(*number), *number);
    }
    const PrState state = reader(target->first, cwd);
    // Open and unknown leave the entry untouched, to be asked about again in a later pass.
    if (state != PrState::merged && state != PrState::closed) continue;
    out.push_back(PrStamp{id, url ? *url : std::string(), state == PrState::merged ? "merged" : "closed", false,
                          target->second});
  }
}

}  // namespace

// After the prefix, `Owner/Repo/pull/12/files` becomes `repos/owner/repo/pulls/12` with the number
// 12. The parts are views into `norm`, so the result is built as a new string before that local
// goes away.
std::optional<std::pair<std::string, std::int64_t>> rest_path_and_number(std::string_view url) {
  const std::string norm = normalize_url(url);
  std::string_view rest = norm;
  if (!rest.starts_with(kGithubWebPrefix)) return std::nullopt;
  rest.remove_prefix(kGithubWebPrefix.size());
  // Cuts off the next path part and tells whether a slash followed it. Owner, repo and `pull` each
  // need that slash, while the number may end the address.
  auto next = [&rest]() {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return std::make_pair(part, slash != std::string_view::npos);
  };
  auto [owner, more1] = next();
  if (!more1) return std::nullopt;
  auto [repo, more2] = next();
  if (!more2) return std::nullopt;
  auto [pull, more3] = next();
  if (!more3 || pull != "pull") return std::nullopt;
  auto [digits, more4] = next();
  (void)more4;  // whatever follows the number is not the endpoint's
  if (!plain_name(owner) || !plain_name(repo)) return std::nullopt;
  auto number = decimal(digits);
  if (!number) return std::nullopt;
  return std::make_pair(fmt::format("repos/{}/{}/pulls/{}", owner, repo, *number), *number);
}

// Returns the stamps in row order, with a node's primary before its additional ones, and writes
// nothing itself.
std::vector<PrStamp> plan_stamps(const std::vector<Json>& rows, const PrStateReader& reader) {
  // Built from all rows, not just the finished ones, because an additional pull request may be the
  // primary of a node that is still at work.
  const auto index = primary_index(rows);
  std::vector<PrStamp> out;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const std::string* id = text_of(row, "id");
    const std::string* status = text_of(row, "status");
    if (!id || !status || *status != "done" || !has_open_execute(row)) continue;
    const std::string* cwd = text_of(row, "cwd");
    if (!cwd) continue;
    // A recorded merge leaves just the additional entries to check. Any other recorded text skips
    // the whole row, and a row without one first has its primary looked up.
    if (const std::string* merge = text_of(row, "merge_status")) {
      if (*merge != "merged") continue;
      additional_pass(row, *id, *cwd, index, reader, out);
      continue;
    }
    std::optional<std::pair<std::string, std::int64_t>> target;
    std::string url;
    // An address that is not blank but cannot be parsed skips the row instead of falling back to
    // the number, which would be looked up in the directory's repository. A blank one does fall
    // back, and `url` then stays empty.
    if (const std::string* pr_url = text_of(row, "pr_url")) {
      target = rest_path_and_number(*pr_url);
      if (target) url = *pr_url;
      else if (!text::trim(*pr_url, text::Blanks::Unicode).empty()) continue;
    }
    if (!target) {
      auto number = int_of(row, "pr_number");
      if (!number) continue;
      target = std::make_pair(placeholder_path(*number), *number);
    }
    // Until the primary is seen as merged, the node's additional pull requests are not asked about
    // either.
    if (reader(target->first, *cwd) != PrState::merged) continue;
    out.push_back(PrStamp{*id, url, "merged", true, target->second});
    additional_pass(row, *id, *cwd, index, reader, out);
  }
  return out;
}

std::vector<std::string> stamp_fields() {
  // The planning reads the first eight of these. A field dropped from the list would look absent
  // in each row: without `sessions`, for instance, no row would qualify and no error would show.
  return {"id",           "status",         "cwd",          "sessions",      "pr_number",  "pr_url",
          "merge_status", "additional_prs", "completed_at", "superseded_by", "deferred_at"};
}

std::filesystem::path stamp_graph_path(const paths::AgentsHome& home) {
  std::filesystem::path root = home.path().parent_path();
  // A home given as a single relative name has no parent, so the graph is then looked for inside
  // it. Otherwise it lies beside the home: `/a/agents` leads to `/a/graph.json`.
  if (root.empty()) root = home.path();
  return root / "graph.json";
}

// Keeps three outcomes apart: an error text for a failed write, an empty value when no node came
// back, and otherwise the node as JSON for the caller to check.
StampWriter api_stamp_writer() {
  return [](const std::filesystem::path& graph, const PrStamp& stamp) -> Result<std::optional<Json>, std::string> {
    const std::optional<std::string> url = stamp.url.empty() ? std::nullopt : std::optional<std::string>(stamp.url);
    auto wrote = stamp.primary ? backlog::api::primary_pr_stamp(graph, stamp.node, stamp.number, url, stamp.state)
                               : backlog::api::pull_request_stamp(graph, stamp.node, stamp.number, url, stamp.state);
    if (!wrote) return Err(wrote.error().message());
    if (!wrote->node) return std::optional<Json>();
    return std::optional<Json>(wrote->node->to_json());
  };
}

std::vector<std::pair<std::string, std::string>> stamp_pass(const paths::AgentsHome& home,
                                                            const PrStateReader& reader) {
  return stamp_pass_with(home, reader, api_stamp_writer());
}

std::vector<std::pair<std::string, std::string>> stamp_pass_with(const paths::AgentsHome& home,
                                                                 const PrStateReader& reader,
                                                                 const StampWriter& write) {
  const std::filesystem::path graph = stamp_graph_path(home);
  std::vector<std::pair<std::string, std::string>> failures;
  auto conn = backlog::read_connection(graph);
  // A graph that cannot be opened or queried ends the pass with an empty list, so an empty result
  // does not prove that stamps were looked for.
  if (!conn) return failures;
  backlog::RowQuery q;
  auto fields = stamp_fields();
  fields.insert(fields.begin(), "deferred_kind");
  q.fields = std::move(fields);
  auto rows = backlog::query_rows(*conn, q, backlog::RowReadMode::Normal);
  if (!rows) return failures;
  const std::vector<Json> list(rows->begin(), rows->end());
  // The whole plan is made before the first write, so the GitHub questions are over by then and no
  // stamp changes what the later ones were based on.
  for (const PrStamp& stamp : plan_stamps(list, reader)) {
    const std::string label = stamp.primary ? "primary stamp" : "stamp";
    auto wrote = write(graph, stamp);
    if (!wrote) {
      failures.emplace_back(stamp.node, fmt::format("{} refused: {}", label, wrote.error()));
      continue;
    }
    if (!*wrote) {
      failures.emplace_back(stamp.node, stamp.primary ? "primary stamp refused: no matching unrecorded primary"
                                                      : "stamp refused: no matching unsettled entry");
      continue;
    }
    const Json& node = **wrote;
    bool carried = false;
    if (stamp.primary) {
      // The returned node is checked against the stamp. A missing number compares unequal, and the
      // text pointer is tested before it is read.
      carried = int_of(node, "pr_number") == stamp.number && text_of(node, "merge_status") &&
                *text_of(node, "merge_status") == stamp.state;
    } else if (auto list_it = node.find("additional_prs"); list_it != node.end() && list_it->is_array()) {
      // Number and state must agree on the same entry; two entries that each match one of them do
      // not count.
      carried = std::any_of(list_it->begin(), list_it->end(), [&](const Json& e) {
        return e.is_object() && int_of(e, "number") == stamp.number && text_of(e, "merge_status") &&
               *text_of(e, "merge_status") == stamp.state;
      });
    }
    if (!carried) failures.emplace_back(stamp.node, label + " refused: returned node lacks the stamp");
  }
  return failures;
}

}  // namespace jiv::additional_prs
