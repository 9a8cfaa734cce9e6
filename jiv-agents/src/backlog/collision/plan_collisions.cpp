#include "backlog/collision/plan_collisions.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "backlog/collision/collision.h"
#include "base/parallel/slices.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::collision {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace plan_impl {

// A plan is a document a person writes; one larger than this is not a plan.
constexpr std::size_t kPlanCap = 4u << 20;

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::string* text_of(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool truthy(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return j.get<double>() != 0;
  if (j.is_string() || j.is_array() || j.is_object()) return !j.empty();
  return false;
}

bool opens_section(std::string_view line) {
  auto t = trim(line);
  if (t.rfind("##", 0) != 0) return false;
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  const std::string heading = lower(trim(t));
  return heading.rfind("files", 0) == 0 || heading.rfind("file ownership map", 0) == 0;
}

std::string_view strip_pipes(std::string_view s) {
  while (!s.empty() && s.front() == '|') s.remove_prefix(1);
  while (!s.empty() && s.back() == '|') s.remove_suffix(1);
  return s;
}

bool separator_row(std::string_view line) {
  auto inner = strip_pipes(line);
  if (inner.empty()) return false;
  return std::all_of(line.begin(), line.end(), [](char c) { return c == '-' || c == ':' || c == '|' || c == ' '; });
}

bool line_reference(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dash = s.find('-', start);
    auto piece = s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

// The entry a table row names, worked on views of the line: only the backquotes
// a cell carries inside it make a copy, and short entries need no allocation.
std::string cell_entry(std::string_view line) {
  auto inner = strip_pipes(line);
  std::string_view cell = trim(inner.substr(0, inner.find('|')));
  if (cell.find('(') != std::string_view::npos && !cell.empty() && cell.back() == ')')
    cell = trim(cell.substr(0, cell.rfind('(')));
  std::string unquoted;
  if (cell.find('`') != std::string_view::npos) {
    unquoted.reserve(cell.size());
    for (char c : cell)
      if (c != '`') unquoted += c;
    cell = trim(unquoted);
  }
  auto colon = cell.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && line_reference(cell.substr(colon + 1)))
    cell = cell.substr(0, colon);
  return std::string(cell);
}

std::string join_first(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < 3; ++i) out += (i ? ", " : "") + v[i];
  if (v.size() > 3) out += ", ... (" + std::to_string(v.size()) + " total)";
  return out;
}

}  // namespace plan_impl

using namespace plan_impl;

fs::path find_repo_root() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  // Bounded like every child: a hung git falls back as a failing one does.
  auto run = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", {"rev-parse", "--show-toplevel"}), 30);
  if (run && !run->timed_out && run->exit_code() == 0) {
    std::string out(trim(text::utf8_lossy(run->out)));
    if (!out.empty()) return out;
  }
  return ec ? fs::path(".") : here;
}

fs::path resolve_plan_path(std::string_view plan_path, const fs::path& root) {
  if (plan_path.empty()) return {};
  if (plan_path.front() == '~') {
    auto home = env::var("HOME");
    std::string h = home && text::valid_utf8(*home) ? *home : std::string();
    return fs::path(h + std::string(plan_path.substr(1)));
  }
  fs::path p{std::string(plan_path)};
  if (p.is_absolute()) return p;
  return root / p;
}

namespace plan_impl {

// The entries of a plan's text, in one pass over its lines: every "##" heading
// ends the section before it and opens one when it names the files, so the
// lines of a section are looked at once.
std::set<std::string> scan_text(std::string_view all) {
  std::set<std::string> out;
  if (!text::valid_utf8(all)) return out;
  bool in_section = false, header = false, rows = false;
  for (std::size_t s = 0; s <= all.size();) {
    const auto nl = all.find('\n', s);
    const std::string_view line = all.substr(s, nl == std::string_view::npos ? std::string_view::npos : nl - s);
    s = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    auto t = trim(line);
    if (t.rfind("##", 0) == 0) {
      in_section = opens_section(t);
      header = rows = false;
      continue;
    }
    if (!in_section) continue;
    if (t.empty()) {
      if (header && rows) header = rows = false;
      continue;
    }
    if (t.front() != '|') continue;
    if (separator_row(t)) continue;
    if (!header) {
      header = true;
      continue;
    }
    if (auto e = cell_entry(t); !e.empty()) out.insert(std::move(e));
    header = rows = true;
  }
  return out;
}

// The entries of the plan at `plan`, which `read` holds when it was read as a
// file: a directory is the one plan that cannot be, and then its `.md` files
// are read one by one.
std::set<std::string> plan_entries(const fs::path& plan, const Result<std::string, safe_read::ReadError>& read) {
  if (read) return scan_text(*read);
  if (read.error().kind != safe_read::ReadError::Kind::not_regular || read.error().err != EISDIR) return {};
  std::error_code ec;
  std::vector<fs::path> files;
  fs::directory_iterator it(plan, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".md") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::set<std::string> out;
  for (const auto& f : files) out.merge(scan_one(f));
  return out;
}

}  // namespace plan_impl

std::set<std::string> scan_one(const fs::path& file) {
  auto read = safe_read::read_regular(file, kPlanCap);
  return read ? scan_text(*read) : std::set<std::string>{};
}

// The plan is opened once: a file is read as it opens, and only a directory
// (which no file read can take) is listed.
std::set<std::string> parse_files_to_modify(const fs::path& plan) {
  return plan_entries(plan, safe_read::read_regular(plan, kPlanCap));
}

std::vector<Collision> find_collisions(const fs::path& candidate_plan, const std::vector<Json>& nodes,
                                       const std::string& candidate_id, const CollisionThresholds& th) {
  const auto mine = parse_files_to_modify(candidate_plan);
  if (mine.empty()) return {};
  // The root only places relative plan paths: it is looked up (a `git` child)
  // the first time one needs it, never when every plan path is absolute.
  std::optional<fs::path> root;
  struct Kept {
    std::string plan_path;
    std::set<std::string> files;
    const Json* doc;
  };
  std::vector<Kept> open;
  for (const auto& n : nodes) {
    const std::string* type = text_of(n, "type");
    if (type && *type == "roadmap") continue;
    if (n.is_object() && n.contains("completed_at") && truthy(n["completed_at"])) continue;
    const std::string* status = text_of(n, "status");
    if (status && (*status == "done" || *status == "deferred" || *status == "superseded")) continue;
    const std::string* plan = text_of(n, "plan_path");
    if (!plan || plan->empty()) continue;
    const std::string* id = text_of(n, "id");
    if (!candidate_id.empty() && id && *id == candidate_id) continue;
    // A path is absolute here when it starts at the root, as `resolve_plan_path` reads it.
    const bool relative = plan->front() != '~' && plan->front() != '/';
    if (relative && !root) root = find_repo_root();
    open.push_back({*plan, {}, &n});
  }
  // Each plan is placed, read and scanned on its own, so the plans are shared
  // out over a few threads; each slice fills only its own nodes' sets.
  const fs::path under = root.value_or(fs::path());
  slices::in_slices(open.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      open[i].files = parse_files_to_modify(resolve_plan_path(open[i].plan_path, under));
  });
  std::vector<Kept> kept;
  kept.reserve(open.size());
  for (auto& k : open)
    if (!k.files.empty()) kept.push_back(std::move(k));
  std::optional<std::string> mine_created;
  for (const auto& n : nodes)
    if (const std::string* id = text_of(n, "id"); id && *id == candidate_id) {
      if (const std::string* c = text_of(n, "created_at"); c && !c->empty()) mine_created = *c;
      break;
    }

  std::vector<PartitionItem> items{{"<candidate>", mine}};
  // Each plan's files move into the partition's items and are read back from
  // there. The names are distinct, so the candidate's set is every item that
  // shares its index; they are taken in the order of their names ("other:"
  // and the node's place among the kept nodes), as the set's member list has them.
  items.reserve(kept.size() + 1);
  for (std::size_t i = 0; i < kept.size(); ++i)
    items.push_back({"other:" + std::to_string(i), std::move(kept[i].files)});
  const auto sets = set_of_items(items, {});
  std::vector<std::pair<std::string_view, std::size_t>> members;
  for (std::size_t i = 1; i < items.size(); ++i)
    if (sets[i] == sets[0]) members.emplace_back(items[i].name, i - 1);
  std::sort(members.begin(), members.end());
  // Each member's overlap is worked out on its own, so the members are shared
  // out over the threads as well; each fills only its own slot.
  std::vector<std::optional<Collision>> found(members.size());
  slices::in_slices(members.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end; ++m) {
      const std::size_t i = members[m].second;
      const Kept& k = kept[i];
      const std::set<std::string>& files = items[i + 1].entries;
      Collision c;
      std::set_intersection(mine.begin(), mine.end(), files.begin(), files.end(), std::back_inserter(c.shared_files));
      if (c.shared_files.empty()) continue;
      std::set_difference(mine.begin(), mine.end(), files.begin(), files.end(),
                          std::back_inserter(c.only_in_candidate));
      std::set_difference(files.begin(), files.end(), mine.begin(), mine.end(), std::back_inserter(c.only_in_other));
      const double s = static_cast<double>(c.shared_files.size()), a = static_cast<double>(mine.size()),
                   b = static_cast<double>(files.size());
      const double overlap = s / std::max({1.0, a, b});
      if (s >= th.high_shared || s / std::max(1.0, std::min(a, b)) >= th.high_ratio)
        c.severity = CollisionSeverity::high;
      else if (s < th.low_shared && overlap < th.low_ratio)
        c.severity = CollisionSeverity::low;
      else
        c.severity = CollisionSeverity::medium;
      const std::string* other_created = text_of(*k.doc, "created_at");
      if (overlap < 0.5)
        c.recommended_action = CollisionAction::coordinate;
      else if (a < b && c.only_in_candidate.empty())
        c.recommended_action = CollisionAction::absorb;
      else if (a > b && c.only_in_other.empty())
        c.recommended_action = CollisionAction::supersede;
      else if (mine_created && other_created && !other_created->empty() && *other_created < *mine_created)
        c.recommended_action = CollisionAction::absorb;
      else
        c.recommended_action = CollisionAction::coordinate;
      const std::string* id = text_of(*k.doc, "id");
      c.node_id = id ? *id : "<unknown>";
      if (const std::string* t = text_of(*k.doc, "title")) c.title = *t;
      c.plan_path = k.plan_path;
      if (other_created) c.created_at = *other_created;
      c.message = std::to_string(c.shared_files.size()) + " shared files (" + join_first(c.shared_files) + ") of " +
                  std::to_string(mine.size()) + " in this plan and " + std::to_string(files.size()) + " in " +
                  c.node_id;
      switch (c.recommended_action) {
        case CollisionAction::supersede:
          c.message += "; this plan covers everything " + c.node_id + " touches plus more, so superseding " +
                       c.node_id + " is the cleanest path.";
          break;
        case CollisionAction::absorb:
          c.message += "; " + c.node_id + " has wider scope, so absorbing your changes into " + c.node_id +
                       " is the cleanest path.";
          break;
        case CollisionAction::coordinate:
          c.message +=
              c.severity == CollisionSeverity::low
                  ? "; consider splitting the overlap into a shared dependency rather than two parallel touches."
                  : "; both plans can ship if the second one rebases on the first.";
          break;
      }
      found[m] = std::move(c);
    }
  });
  std::vector<Collision> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  // The plans' sets are freed on the threads too: tens of thousands of
  // entries are a pass of their own.
  slices::in_slices(items.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) std::set<std::string>().swap(items[i].entries);
  });
  std::stable_sort(out.begin(), out.end(), [](const Collision& x, const Collision& y) {
    if (x.severity != y.severity) return x.severity < y.severity;
    return x.node_id < y.node_id;
  });
  return out;
}

std::vector<AcknowledgedReconciliation> find_acknowledged_collisions(const std::vector<Json>& nodes) {
  std::map<std::string, const Json*> by_id;
  for (const auto& n : nodes)
    if (const std::string* id = text_of(n, "id")) by_id[*id] = &n;
  std::vector<AcknowledgedReconciliation> out;
  for (const auto& n : nodes) {
    const std::string* id = text_of(n, "id");
    if (!id) continue;
    auto acks = n.find("collisions_acknowledged");
    if (acks == n.end() || !acks->is_array()) continue;
    for (const auto& a : *acks) {
      if (!a.is_string() || a.get_ref<const std::string&>() == "__skipped_check__") continue;
      auto partner = by_id.find(a.get<std::string>());
      if (partner == by_id.end()) continue;
      const std::string* status = text_of(*partner->second, "status");
      const std::string* merge = text_of(*partner->second, "merge_status");
      const bool merged = merge && *merge == "merged";
      if (!merged && !(status && *status == "done")) continue;
      AcknowledgedReconciliation r;
      r.node_id = *id;
      if (const std::string* t = text_of(n, "title")) r.title = *t;
      r.partner_id = partner->first;
      if (const std::string* t = text_of(*partner->second, "title")) r.partner_title = *t;
      r.partner_state = merged ? "merged" : *status;
      out.push_back(std::move(r));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return std::tie(x.node_id, x.partner_id) < std::tie(y.node_id, y.partner_id);
  });
  return out;
}

}  // namespace jiv::backlog::collision
