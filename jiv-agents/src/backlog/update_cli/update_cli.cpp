/*
 * Runs the update command from its arguments to its exit code. After parsing, control takes one of
 * two paths: the door flags are forwarded to patch::run_update, while the legacy field flags are
 * checked here and end in write_update. On the legacy path the order counts, since the project
 * root must be known before the pull request links are derived, and the write comes last so that
 * an earlier refusal changes nothing. What is worked out on the way travels in one PassThrough,
 * and failures come back as a Refusal whose message is printed and whose code is returned.
 */
#include "backlog/update_cli/update_cli.h"
#include "backlog/update_cli/row_text.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backlog/patch/patch.h"
#include "backlog/ready/plan_rung.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_ref.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::update_cli {

namespace fs = std::filesystem;

namespace {

using namespace detail;  // NOLINT

// One mebibyte, 1048576 bytes, passed to both readers so that standard input and a named file have
// the same limit.
constexpr std::size_t kDetailsCap = 1024 * 1024;




bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// The legacy flags given beside a door, by their canonical spelling.
std::vector<std::string> legacy_flags(const UpdateArgs& a) {
  // The door path forwards just the node, the graph path and the door arguments. A field flag
  // missing from this list would therefore be dropped without a word when given beside a door, so
  // a new flag needs an entry here.
  std::vector<std::string> out;
  // A flag counts as given even when its value is empty, as in --title with an empty text.
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out.emplace_back(name);
  };
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    if (!v.empty()) out.emplace_back(name);
  };
  text("--acknowledge-collisions", a.acknowledge_collisions);
  text("--batch", a.batch);
  if (a.blocks_everything) out.emplace_back("--blocks-everything");
  text("--completion-note", a.completion_note);
  text("--cwd", a.cwd);
  text("--details", a.details);
  text("--details-file", a.details_file);
  text("--domain", a.domain);
  text("--fixes-pr", a.fixes_pr);
  text("--has-brief", a.has_brief);
  text("--model", a.model);
  text("--model-tier", a.model_tier);
  // The optional bool has three states; when it is set, the message names the spelling that
  // matches its value.
  if (a.is_public) out.emplace_back(*a.is_public ? "--public" : "--no-public");
  text("--orphan-ok", a.orphan_ok);
  text("--priority", a.priority);
  text("--project", a.project);
  if (a.reverted) out.emplace_back(*a.reverted ? "--reverted" : "--no-reverted");
  text("--size", a.size);
  text("--title", a.title);
  text("--type", a.type);
  text("--locked-by", a.locked_by);
  text("--locked-by-harness", a.locked_by_harness);
  text("--locked-by-harness-session", a.locked_by_harness_session);
  text("--plan-path", a.plan_path);
  if (a.force) out.emplace_back("--force");
  text("--parent", a.parent);
  text("--caused-by", a.caused_by);
  text("--source-node", a.source_node);
  list("--related", a.related);
  // Tested for presence and not for content, because an empty --blocked-by is a real request that
  // clears the list.
  if (a.blocked_by) out.emplace_back("--blocked-by");
  list("--add-blocker", a.add_blockers);
  list("--remove-blocker", a.remove_blockers);
  text("--pr-number", a.pr_number);
  text("--pr-url", a.pr_url);
  text("--repo", a.repo);
  text("--add-pr", a.add_pr);
  text("--add-pr-url", a.add_pr_url);
  text("--add-pr-note", a.add_pr_note);
  text("--remove-pr", a.remove_pr);
  text("--difficulty", a.difficulty);
  text("--dispatch-verb", a.dispatch_verb);
  text("--dispatch-brief", a.dispatch_brief);
  list("--tag", a.tags);
  list("--untag", a.untags);
  return out;
}

// The path "-" means standard input, read from descriptor 0. Other paths go through read_regular,
// and in both cases a failed read becomes a refusal with code 1.
Result<std::string, Refusal> read_details(const std::string& path) {
  if (path == "-") {
    std::string out;
    auto read = safe_read::append_all(0, "-", kDetailsCap, out);
    if (!read) return Err(refused("error: cannot read -: " + read.error().reason, 1));
    return out;
  }
  auto read = safe_read::read_regular(path, kDetailsCap);
  if (!read) return Err(refused(fmt::format("error: cannot read {}: {}", path, read.error().reason), 1));
  return std::move(*read);
}

// Holds the checks that need nothing but the flags. Rules that depend on the stored row, such as
// --blocks-everything on a node that is not p0, are left to the mutation steps. The first failing
// check decides the message.
Result<void, Refusal> check_values(const UpdateArgs& a) {
  if (!a.node_id || !node_ref::has_node_id_prefix(*a.node_id))
    return Err(refused(
        fmt::format("Error: task_id must be a <prefix>-<4..8 hex> node id, got '{}'", a.node_id.value_or("")), 1));
  if (a.priority) {
    const std::string& p = *a.priority;
    if (p != "p0" && p != "p1" && p != "p2" && p != "p3")
      return Err(refused(fmt::format("Error: invalid priority '{}'. Must be: p0, p1, p2, p3", p), 1));
    // Priority p0 has to be acknowledged in the same call, so --priority p0 alone is refused with
    // code 2 and not as an invalid value.
    if (p == "p0" && !a.blocks_everything)
      return Err(refused("Error: p0 blocks everything else, usually a bug. Use --blocks-everything only when a broken "
                         "service or fleet-wide resource leak blocks all downstream work. If it does, say so with "
                         "--blocks-everything; otherwise file it p1.",
                         2));
  }
  if (a.project && blank(*a.project)) return Err(refused("Error: --project must be a non-empty string", 1));
  // The word null in any letter case passes because it clears the size. Other values are compared
  // in upper case, so m is accepted as M, while the message shows the text as typed.
  if (a.size && ascii_lower(*a.size) != "null") {
    const std::string s = ascii_upper(*a.size);
    if (s != "S" && s != "M" && s != "L")
      return Err(refused(fmt::format("Error: invalid size '{}'. Must be one of: S, M, L", *a.size), 1));
  }
  if (a.model && ascii_lower(*a.model) != "null" && !model_token_ok(*a.model))
    return Err(refused("Error: --model must be a single token of [A-Za-z0-9._:/-], at most 64 chars (e.g. "
                       "fable|opus|sonnet or a full provider-model id); no whitespace or shell/glob metacharacters",
                       1));
  // Compared exactly as typed and without a word for clearing, so Epic or null is refused.
  if (a.type && *a.type != "bug" && *a.type != "epic" && *a.type != "feature" && *a.type != "roadmap")
    return Err(refused(fmt::format("Error: invalid type '{}'. Must be one of: bug, epic, feature, roadmap", *a.type), 1));
  return {};
}


}  // namespace

Refusal refused(std::string message, int code) { return Refusal{std::move(message), code}; }

// Reading the size is a convenience, so a missing plan, unreadable front matter or an unknown size
// gives no value instead of failing the update.
std::optional<std::string> linked_plan_size(const UpdateArgs& a) {
  if (!a.plan_path || ascii_lower(*a.plan_path) == "null") return std::nullopt;
  fs::path path(*a.plan_path);
  if (!path.is_absolute()) {
    std::error_code ec;
    // A relative plan path is resolved against the directory the process runs in, not against
    // --cwd or the project root.
    fs::path here = fs::current_path(ec);
    if (ec) return std::nullopt;
    path = here / path;
  }
  auto front = backlog_ready::read_frontmatter(path.string());
  if (!front || !front->is_object()) return std::nullopt;
  auto it = front->find("size");
  if (it == front->end() || !it->is_string()) return std::nullopt;
  // Trimmed and raised to upper case, so " m " in the plan gives M, while XL matches none of the
  // three sizes and is ignored.
  std::string size = ascii_upper(text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode));
  if (size == "S" || size == "M" || size == "L") return size;
  return std::nullopt;
}

int run(const std::vector<std::string>& args) {
  auto fail = [](const Refusal& r) {
    print_line(stderr, r.message);
    return r.code;
  };
  auto parsed = UpdateArgs::parse(args);
  if (!parsed) return fail(parsed.error());
  const UpdateArgs& a = *parsed;
  // Answered before the backend is looked at, so help works under a tracker that refuses the verb
  // itself.
  if (a.help) {
    const std::string& help = help_text();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  const std::string backend = settings::tracker_backend();
  if (backend != "graph") {
    std::fputs(fmt::format("jiv backlog update: this verb owns graph state; under the {} tracker backend it is "
                           "refused. Track the item in the tracker by its id.\n",
                           backend)
                   .c_str(),
               stderr);
    return 1;
  }
  if (!a.doors.empty()) {
    std::vector<std::string> mixed = legacy_flags(a);
    if (!mixed.empty()) {
      // Sorted so that the message does not depend on the order in legacy_flags: --title and --cwd
      // are reported as "--cwd, --title".
      std::sort(mixed.begin(), mixed.end());
      std::string joined;
      for (std::size_t i = 0; i < mixed.size(); ++i) joined += (i ? ", " : "") + mixed[i];
      return fail(refused(fmt::format("Error: --status/--leave/--set cannot be mixed with the legacy field flags ({}). "
                                      "Run two calls: one through the door, one with the legacy flags.",
                                      joined),
                          2));
    }
    // check_values does not run on this path, and a missing node id is forwarded as an empty text.
    std::vector<std::string> forward{"--node", a.node_id.value_or(""), "--graph",
                                     text::utf8_lossy(settings::graph_path().string())};
    forward.insert(forward.end(), a.doors.begin(), a.doors.end());
    return patch::run_update(forward);
  }
  // The parser still accepts the retired flag, which lets this point the user to --difficulty.
  if (a.model_tier)
    return fail(refused("--model-tier was retired: the work-difficulty axis is --difficulty low|medium|high, an "
                        "intrinsic property of the work (`jiv backlog update <id> --difficulty <band>`).",
                        2));
  // Checked before the file is opened, so a refused call does not consume standard input.
  if (a.details && a.details_file)
    return fail(refused("error: provide the details once - inline or as a file, not both", 1));
  PassThrough in;
  if (a.details_file) {
    auto text = read_details(*a.details_file);
    if (!text) return fail(text.error());
    in.details = std::move(*text);
    // Records the origin, because in.details holds inline text and file text alike.
    in.details_from_file = true;
  } else {
    in.details = a.details;
  }
  if (auto bad = check_values(a); !bad) return fail(bad.error());
  // An explicit --cwd wins, so the project is not looked up beside it. A project without a mapping
  // gives a warning and the update goes on.
  if (a.project && !a.cwd) {
    in.project_root = settings::project_root(*a.project);
    if (!in.project_root)
      std::fputs(
          fmt::format("warning: project '{}' not in any settings.yaml work-map; cwd left unchanged\n", *a.project).c_str(),
          stderr);
  }
  if (a.cwd && blank(*a.cwd)) return fail(refused("Error: --cwd must be a non-empty string", 1));
  // The lists are parsed before they are compared, so an --add-blocker that holds only commas is
  // no conflict.
  if (a.blocked_by && (!parse_list(a.add_blockers).empty() || !parse_list(a.remove_blockers).empty()))
    return fail(refused("Error: --blocked-by is mutually exclusive with --add-blocker/--remove-blocker", 2));
  const fs::path graph = settings::graph_path();
  // Needs in.project_root from above, since links may be derived from that directory.
  auto derived = derive_pr_links(a, in.project_root, graph);
  if (!derived) return fail(derived.error());
  in.derived = std::move(*derived);
  in.plan_size = linked_plan_size(a);
  if (auto written = write_update(graph, a, in); !written) return fail(written.error());
  return 0;
}

}  // namespace jiv::backlog::update_cli
