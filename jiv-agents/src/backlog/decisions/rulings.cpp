/*
 * Finds the plans directory and collects the entries in plan front matter that reject one node.
 * locate_plans_dir takes the configured directory or falls back to running a command whose output
 * names it, and scan_plan_rulings then goes through the Markdown files there in sorted order.
 * scan_one adds what each file yields to the shared result object, either a ruling or a skipped
 * path. Failure to find the directory is carried as a detail text and ends as an "unavailable"
 * status rather than an error.
 */
#include "backlog/decisions/rulings.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/decisions/internal/print.h"
#include "backlog/decisions/listing.h"
#include "base/text/text.h"
#include "config/paths_cli/paths_cli.h"
#include "evidence/scrape/scrape.h"
#include "graph/model/yaml_json.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::decisions_cli {

namespace fs = std::filesystem;

namespace {

// A plan is read only as far as this; a longer one (or a FIFO or device in
// its place) is passed over as unreadable.
constexpr std::size_t kPlanCap = 4 * 1024 * 1024;

// Returns what lies between the first line and the next line starting with "---". "---\nnode:
// a\n---\nbody" gives "node: a". Text after the opening dashes is ignored, and without a closing
// line there is no front matter.
std::optional<std::string> front_matter(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(nl + 1);
  std::size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

// Gathers names from `claims`, a single string or an array, and from `node`. The set sorts them
// and drops repeats, so claims of "b", " a " and "b" give ["a","b"]. Blank strings and the text
// "null" are left out.
Json claimants(const Json& fm) {
  std::set<std::string> by;
  auto take = [&](const Json& v) {
    if (!v.is_string()) return;
    std::string t(text::trim(v.get_ref<const std::string&>(), text::Blanks::Unicode));
    if (!t.empty() && t != "null") by.insert(std::move(t));
  };
  if (auto c = fm.find("claims"); c != fm.end()) {
    if (c->is_array())
      for (const Json& e : *c) take(e);
    else
      take(*c);
  }
  if (auto n = fm.find("node"); n != fm.end()) take(*n);
  Json out = Json::array();
  for (const auto& s : by) out.push_back(s);
  return out;
}

void scan_one(const fs::path& path, std::string_view node, Json& result) {
  auto text = safe_read::read_regular(path, kPlanCap);
  if (!text || !text::valid_utf8(*text)) return;
  auto fm_text = front_matter(*text);
  // A cheap text search before the YAML is parsed. It also keeps `skipped` relevant: a plan with
  // broken front matter is reported only if that front matter mentions the node at all.
  if (!fm_text || fm_text->find(node) == std::string::npos) return;
  // A front matter past the conversion's size bound is as unreadable as a huge plan.
  if (fm_text->size() > backlog::model::YamlBounds{}.max_bytes) return;
  auto fm = backlog::model::yaml_to_json(*fm_text);
  if (!fm) {
    result["skipped"].push_back(text::utf8_lossy(path.string()));
    return;
  }
  if (!fm->is_object()) return;
  auto consolidation = fm->find("consolidation");
  if (consolidation == fm->end() || !consolidation->is_object()) return;
  auto rejected = consolidation->find("rejected");
  if (rejected == consolidation->end() || !rejected->is_array()) return;
  std::optional<Json> by;
  for (const Json& entry : *rejected) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    // The text search above also lets longer ids through, such as "n-12" when looking for "n-1";
    // this whole-string comparison after trimming turns them away.
    if (id == entry.end() || !id->is_string() || text::trim(id->get_ref<const std::string&>(), text::Blanks::Unicode) != node)
      continue;
    // Worked out at the first matching entry and reused, since the claimants belong to the plan
    // and not to the entry. A plan that lists the node twice yields two rulings with the same
    // names.
    if (!by) by = claimants(*fm);
    Json ruling = Json::object();
    ruling["node"] = node;
    ruling["by"] = *by;
    ruling["plan_path"] = text::utf8_lossy(path.string());
    // A missing reason becomes an empty string; one that is present is copied with whatever type
    // it has.
    auto reason = entry.find("reason");
    ruling["reason"] = reason == entry.end() ? Json("") : *reason;
    result["rulings"].push_back(std::move(ruling));
  }
}

}  // namespace

PlansDir probe_plans_dir(std::uint64_t timeout_secs) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {std::nullopt, fmt::format("cwd unreadable ({})", ec.message())};
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"do", "plan", "path", "--slug", "_plans_dir_probe"});
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  if (!run) return {std::nullopt, fmt::format("probe failed ({})", run.error().message())};
  // Tested before the exit status so that a timeout gets its own wording instead of being reported
  // as an exit code.
  if (run->timed_out) return {std::nullopt, "probe failed (timed out)"};
  if (!run->success()) return {std::nullopt, fmt::format("probe failed (exit {})", run->exit_code().value_or(-1))};
  std::string out = text::utf8_lossy(run->out);
  // The entries are views into `out`, so that string must stay alive and unchanged until the
  // search below is done.
  std::vector<std::string_view> lines;
  std::string_view rest = out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Searches from the end for the last line that starts with a slash, so other text printed before
  // or after the path does no harm. "/x/plans/p.md" gives "/x/plans".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->empty() || !it->starts_with('/')) continue;
    fs::path plan(*it);
    // The root directory alone names no file, so there is no plans directory to take from it.
    if (!plan.has_relative_path() || plan.parent_path() == plan) return {std::nullopt, "probe path has no parent"};
    return {plan.parent_path(), {}};
  }
  return {std::nullopt, "probe answered no path"};
}

PlansDir locate_plans_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {std::nullopt, fmt::format("cwd unreadable ({})", ec.message())};
  // The configured value is what the umbrella program would read too; ask it
  // only for a value whose placeholder this program cannot fill.
  if (auto dir = paths_cli::plans_dir_for(cwd)) return {*dir, {}};
  return probe_plans_dir(30);
}

Json scan_plan_rulings(const PlansDir& where, std::string_view node_in) {
  const std::string node(text::trim(node_in, text::Blanks::Unicode));
  Json result;
  if (!where.dir) {
    result = rulings_result(fs::path(), "unavailable", where.detail);
  } else {
    const fs::path& dir = *where.dir;
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st))
      result = rulings_result(dir, "unavailable", std::string("directory does not exist"));
    else if (!fs::is_directory(st))
      result = rulings_result(dir, "unavailable", std::string("not a directory"));
    else
      result = rulings_result(dir, "ok", std::nullopt);
    // The check for an empty node matters: an empty string is found in any text, so without it
    // each plan would be parsed for nothing. Such a call returns status "ok" without any scan.
    if (result["status"] == "ok" && !node.empty()) {
      std::vector<fs::path> plans;
      fs::directory_iterator it(dir, ec), end;
      if (ec) {
        result = rulings_result(dir, "unavailable", ec.message());
      } else {
        for (; it != end; it.increment(ec)) {
          if (ec) break;
          // Takes only names ending in exactly ".md" directly inside the directory; subdirectories
          // are not entered.
          if (it->path().extension() == ".md") plans.push_back(it->path());
        }
        // Directory iteration has no set order, so sorting makes the order of rulings and skipped
        // paths repeatable.
        std::sort(plans.begin(), plans.end());
        for (const auto& p : plans) scan_one(p, node, result);
      }
    }
  }
  if (result["status"] != "ok")
    print::err(fmt::format("{}: plan rulings not read ({}: {})\n", print::kLabel, text_of(result, "dir"),
                           text_of(result, "detail")));
  // Copies out a fixed set of keys, with null for one that is absent. The detail text is not among
  // them; it appears only in the warning above.
  Json out = Json::object();
  for (const char* key : {"status", "dir", "rulings", "skipped"}) {
    auto v = result.find(key);
    out[key] = v == result.end() ? Json(nullptr) : *v;
  }
  return out;
}

Json plan_rulings_in(std::string_view node) { return scan_plan_rulings(locate_plans_dir(), node); }

}  // namespace jiv::backlog::decisions_cli
