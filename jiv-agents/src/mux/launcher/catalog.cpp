/*
 * Builds the composer's catalog from a capability table, child processes and local cache files. A
 * load takes the shared parsed rows, starts its children as futures under one deadline, does the
 * in-process reads while they run, then collects the results and merges the model lists into its
 * own copy of the rows. Only a bad table fails the load; another source that cannot be read leaves
 * a note or an empty field. Directory facts follow the same start-then-collect split, whether for
 * one directory or for a whole load.
 */
#include "mux/launcher/catalog.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider_key.h"
#include "history/model_catalog/model_catalog.h"
#include "mux/agents/child_run.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::client::agent_launcher {

namespace fs = std::filesystem;
namespace run = mux_agents::dispatch_launch;
using Clock = std::chrono::steady_clock;
using Outcome = std::optional<run::CapturedOutput>;

namespace {

// An empty Outcome means there is no captured result to look at; a child that ran and failed comes
// back with `success` false instead. Callers report the two differently.
Outcome run_until(Clock::time_point deadline, std::vector<std::string> argv) {
  return run::run_jiv_captured(std::chrono::seconds(30), deadline, argv);
}

// `std::launch::async` matters: the default policy may defer the work until `get()`, which would
// run the children one after another. The arguments move into the task, so it refers to nothing in
// the caller's frame.
std::future<Outcome> start(Clock::time_point deadline, std::vector<std::string> argv) {
  return std::async(std::launch::async, run_until, deadline, std::move(argv));
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The result is a view into `s`, without the newline, so the text behind it must outlive it.
std::string_view first_line(std::string_view s) {
  const auto nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

// Nullopt says the key is absent or not an array, while an empty array gives an empty list. Keep
// the two apart: the draft code clears a pinned value on the first and accepts it on the second.
std::optional<std::vector<std::string>> strings_of(const toml::table& row, const char* key) {
  const auto* arr = row[key].as_array();
  if (!arr) return std::nullopt;
  std::vector<std::string> out;
  // Elements that are not strings are dropped without an error, so `["low", 3, "high"]` gives low
  // and high.
  for (const auto& v : *arr)
    if (const auto* s = v.as_string()) out.push_back(s->get());
  return out;
}

Result<std::vector<HarnessChoice>, std::string> parse_table(const std::string& table_text) {
  toml::table doc;
  try {
    doc = toml::parse(table_text);
  } catch (const std::exception&) {
    return Err(std::string("harness catalog: capability table unparseable"));
  }
  // Null both when the key is absent and when it holds something else, as in `harness = 3`.
  const auto* table = doc["harness"].as_table();
  if (!table) return Err(std::string("harness catalog: no [harness] table"));
  std::vector<HarnessChoice> out;
  for (const auto& [key, value] : *table) {
    const std::string name(key.str());
    if (name == "gemini") continue;  // offered by no composer: it has no interactive launch
    HarnessChoice h;
    h.name = name;
    // An entry that is not a table still yields a harness, with its name and nothing else.
    if (const auto* row = value.as_table()) {
      h.efforts = strings_of(*row, "efforts");
      h.permission_modes = strings_of(*row, "permission_modes");
      h.launch_flags = strings_of(*row, "launch_flags");
      for (auto& m : strings_of(*row, "models").value_or(std::vector<std::string>{}))
        h.models.push_back(model_catalog::plain_choice(std::move(m)));
    }
    out.push_back(std::move(h));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Tested after the skip above, so a table whose one harness is gemini counts as empty.
  if (out.empty()) return Err(std::string("harness catalog: empty capability table"));
  return out;
}

// The table is the same text on every load (the embedded one), so its rows are
// parsed once per process and shared; each load copies them only once its
// children are running.
using Rows = Result<std::vector<HarnessChoice>, std::string>;
std::shared_ptr<const Rows> harness_rows(const std::string& table_text) {
  static std::mutex mu;
  static std::string parsed_text;
  static std::shared_ptr<const Rows> parsed;
  // Held through the parse as well, so loads that arrive together do not parse the same text
  // twice.
  std::lock_guard<std::mutex> hold(mu);
  // There is one cache slot. A different text replaces it, and loads still holding the earlier
  // rows keep them alive through their own pointer. A failed parse is kept in the same way, as an
  // error result.
  if (!parsed || parsed_text != table_text) {
    parsed = std::make_shared<const Rows>(parse_table(table_text));
    parsed_text = table_text;
  }
  return parsed;
}

// One directory's three reads, started; `facts_of` waits for them.
struct ProjectProbe {
  std::string dir;
  // A future gives up its result once, so each probe can be passed to `facts_of` a single time.
  // Futures also make the struct move-only.
  std::future<Outcome> branch, refs, policy;
};

// The ref listing is sorted by descending commit date, so `branches` ends up with the most
// recently committed branch first.
ProjectProbe start_probe(const std::string& dir, const CatalogSources& src, Clock::time_point deadline) {
  return ProjectProbe{
      dir,
      start(deadline, {"git", "-C", dir, "branch", "--show-current"}),
      start(deadline, {"git", "-C", dir, "for-each-ref", "--sort=-committerdate", "--format=%(refname:short)",
                       "refs/heads"}),
      start(deadline, {src.jiv, "agents", "workspace", "worktree", "policy", "--repo", dir}),
  };
}

ProjectFacts facts_of(ProjectProbe& probe) {
  ProjectFacts f;
  f.path = probe.dir;
  // On a detached HEAD git succeeds but prints nothing, so an empty name leaves `branch` unset,
  // just as a failed read does.
  if (auto b = probe.branch.get(); b && b->success)
    if (auto name = trimmed(first_line(b->stdout_text)); !name.empty()) f.branch = std::move(name);
  if (auto r = probe.refs.get(); r && r->success) {
    std::string_view rest = r->stdout_text;
    while (!rest.empty()) {
      const auto line = first_line(rest);
      // The extra one steps over the newline, and `min` covers a last line without one: for "a\nb"
      // it removes 2 characters, then 1, and the loop ends.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (auto t = trimmed(line); !t.empty()) f.branches.push_back(std::move(t));
    }
  }
  // Unlike the git reads, a policy read that fails keeps a reason, which takes the place of the
  // policy text with the flag false.
  auto p = probe.policy.get();
  if (!p) {
    f.policy = {false, "policy read timed out"};
  } else if (p->success) {
    auto line = trimmed(first_line(p->stdout_text));
    f.policy = line.empty() ? PolicyRead{false, "policy verb printed nothing"} : PolicyRead{true, std::move(line)};
  } else if (p->stderr_text.empty()) {
    f.policy = {false, "policy verb failed"};
  } else {
    f.policy = {false, trimmed(first_line(p->stderr_text))};
  }
  return f;
}

}  // namespace

// `budget` is not set here and keeps the header's 30 seconds. An unset PATH becomes an empty
// search path.
CatalogSources default_sources() {
  CatalogSources s;
  s.capability_toml = std::string(harness_capabilities::packaged_text());
  s.jiv = scrape::jiv_bin();
  s.path_dirs = env::var("PATH").value_or("");
  s.state_dir = model_catalog::state_dir();
  s.codex_cache = model_catalog::codex_models_cache_path();
  s.key_present = provider_key::key_present;
  return s;
}

ProjectFacts probe_project_facts(const std::string& dir, const CatalogSources& src, Clock::time_point deadline) {
  auto probe = start_probe(dir, src, deadline);
  return facts_of(probe);
}

CatalogOutcome load_catalog(const std::vector<std::string>& dirs, const CatalogSources& src) {
  const auto table = harness_rows(src.capability_toml);
  // The one failing exit, taken before any child has been started.
  if (!*table) return CatalogOutcome{std::nullopt, table->error()};
  const auto in_table = [&](std::string_view name) {
    return std::any_of((*table)->begin(), (*table)->end(), [&](const HarnessChoice& h) { return h.name == name; });
  };
  // Every child that needs nothing from another starts before any in-process
  // work, so the load lasts about as long as its slowest child. OpenCode is asked
  // for its models exactly when its installed check finds it, so both read the
  // same search path.
  const Clock::time_point deadline = Clock::now() + src.budget;
  // Stays empty when the table has no opencode row or the program is not found. The harness then
  // gets neither models nor a note.
  std::optional<std::future<Outcome>> opencode_run;
  std::optional<fs::path> opencode_program;
  if (in_table("opencode")) opencode_program = bounded_cmd::search_path("opencode", src.path_dirs);
  if (opencode_program) opencode_run = start(deadline, {opencode_program->string(), "models", "--pure"});
  auto accounts_run = start(deadline, {src.jiv, "config", "get", "accounts.records", "-J"});
  auto routing_run = start(deadline, {src.jiv, "config", "get", "model_routing", "-J"});
  std::vector<ProjectProbe> probes;
  probes.reserve(dirs.size());
  for (const auto& dir : dirs) probes.push_back(start_probe(dir, src, deadline));

  // The shared rows are const and serve later loads too, so the merges below must work on this
  // copy.
  std::vector<HarnessChoice> harnesses = **table;
  for (auto& h : harnesses)
    h.installed = h.name == "opencode" ? opencode_program.has_value()
                                       : bounded_cmd::search_path(h.name, src.path_dirs).has_value();
  // The local reads run while the children do.
  (void)model_catalog::refresh_if_stale(src.state_dir);
  auto cache = model_catalog::load(src.state_dir);
  // A cache that cannot be loaded does not stop the load; its error is set on each harness in the
  // last step of the merge loop.
  std::optional<std::string> catalog_note;
  if (!cache) catalog_note = cache.error();
  const auto reach = model_catalog::parse_reach(model_catalog::default_reach_text());
  // Holds the models to add and the names to remove. Without a readable cache file it stays unset
  // and codex keeps the table's models.
  std::optional<std::pair<std::vector<ModelChoice>, std::vector<std::string>>> codex;
  if (in_table("codex") && src.codex_cache)
    if (auto text = safe_read::read_regular(*src.codex_cache, safe_read::kConfigCap))
      codex = model_catalog::parse_codex_models(*text);

  CatalogReady ready;
  // Set only when the child succeeded and its output parsed. Otherwise the merge loop skips
  // account models and passes null to `reach_rows`.
  std::optional<model_catalog::AccountModels> accounts;
  if (auto a = accounts_run.get(); !a) {
    ready.accounts_note = "account records could not be read";
  } else if (!a->success) {
    ready.accounts_note = "account records unavailable: " + trimmed(a->stderr_text);
  } else if (auto parsed = model_catalog::parse_configured_account_models(a->stdout_text); !parsed) {
    ready.accounts_note = parsed.error();
  } else {
    accounts = std::move(*parsed);
  }
  std::vector<ModelChoice> opencode_models;
  std::optional<std::string> opencode_note;
  if (opencode_run) {
    if (auto o = opencode_run->get(); !o) {
      opencode_note = "opencode models could not be read";
    } else if (!o->success) {
      opencode_note = "opencode models failed: " + trimmed(o->stderr_text);
    } else {
      opencode_models = model_catalog::parse_opencode_models(o->stdout_text);
    }
  }
  std::optional<nlohmann::ordered_json> routing;
  if (auto r = routing_run.get(); r && r->success) {
    // The last two arguments turn off the callback and exceptions, so bad JSON comes back as a
    // discarded value. Routing that cannot be read is treated as absent, with no note.
    auto doc = nlohmann::ordered_json::parse(r->stdout_text, nullptr, false);
    if (!doc.is_discarded()) routing = std::move(doc);
  }

  for (auto& h : harnesses) {
    if (h.name == "codex" && codex) {
      // Removal runs before the merge, so a name in the removal list cannot take out a row the
      // cache itself adds.
      h.models = model_catalog::without_models(std::move(h.models), codex->second);
      model_catalog::merge_model_choices(h.models, codex->first);
    }
    if (h.name == "opencode") {
      // This replaces the table's models, even with an empty list after a failed run, and account
      // models are not merged in for opencode.
      h.models = opencode_models;
      h.models_note = opencode_note;
    } else if (accounts) {
      if (auto it = accounts->find(h.name); it != accounts->end()) model_catalog::merge_model_choices(h.models, it->second);
    }
    auto [first, second] = model_catalog::reach_rows(h.name, reach, routing ? &*routing : nullptr,
                                                     accounts ? &*accounts : nullptr, cache ? &*cache : nullptr,
                                                     src.key_present);
    // The ready rows of the harness's own catalog provider join its list, less
    // what the list already holds; every other reach row waits behind "more".
    const auto native_of = reach.harness.find(h.name);
    std::vector<ModelChoice> native;
    if (native_of != reach.harness.end() && native_of->second.native_catalog) {
      auto split = model_catalog::split_native(std::move(first), *native_of->second.native_catalog);
      native = std::move(split.first);
      first = std::move(split.second);
    }
    // Taken after the codex and account merges, so a native row is also dropped when one of those
    // already supplied its model.
    std::vector<std::string> listed;
    for (const auto& m : h.models) listed.push_back(m.model);
    model_catalog::merge_model_choices(h.models, model_catalog::without_models(std::move(native), listed));
    h.routed_models = std::move(first);
    h.routed_models.insert(h.routed_models.end(), second.begin(), second.end());
    h.catalog_note = catalog_note;
  }
  // Projects keep the order of `dirs`. Waiting for them in turn costs little, since all their
  // children are already running.
  for (auto& probe : probes) ready.projects.push_back(facts_of(probe));
  ready.harnesses = std::move(harnesses);
  return CatalogOutcome{std::move(ready), {}};
}

}  // namespace jiv::client::agent_launcher
