#include "merge/provenance/merge_provenance.h"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backlog/pr_link/pr_link.h"
#include "backlog/pr_url/pr_url.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "plans/law_match/law_match.h"
#include "registry/self/self_identity.h"

namespace jiv::merge_provenance {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kUnknownRepo = "unknown-repo";

bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_put(std::string_view w) {
  return w.size() == 3 && (w[0] | 0x20) == 'p' && (w[1] | 0x20) == 'u' && (w[2] | 0x20) == 't';
}

void say(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

Json pr_or_null(const MergeCommand& c) {
  if (const auto* m = std::get_if<MergeOf>(&c)) return m->pr;
  return nullptr;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

MergeCommand merge_argv(const std::vector<std::string>& words) {
  auto start = words.begin();
  for (auto it = words.begin(); it != words.end(); ++it)
    if (*it == "gh") start = it + 1;
  const std::vector<std::string> tail(start, words.end());
  if (tail.size() >= 2)
    for (std::size_t i = 0; i + 1 < tail.size(); ++i)
      if (tail[i] == "pr" && tail[i + 1] == "merge") {
        for (std::size_t j = i + 2; j < tail.size(); ++j)
          if (all_digits(tail[j])) {
            if (auto n = text::parse_decimal<std::uint64_t>(tail[j], {false})) return MergeOf{*n};
            return CurrentBranch{};
          }
        return CurrentBranch{};
      }
  auto api = std::find(tail.begin(), tail.end(), "api");
  if (api == tail.end() || api + 1 == tail.end()) return NotMerge{};
  bool put = false;
  for (auto it = api + 1; it != tail.end(); ++it) {
    if ((*it == "-X" || *it == "--method") && it + 1 != tail.end()) {
      ++it;
      put = put || is_put(*it);
    } else if (*it == "-XPUT") {
      put = true;
    }
  }
  if (!put) return NotMerge{};
  constexpr std::string_view kPulls = "/pulls/", kMerge = "/merge";
  for (auto it = api + 1; it != tail.end(); ++it) {
    std::string_view w = *it;
    auto at = w.find(kPulls);
    if (at == std::string_view::npos) continue;
    w = w.substr(at + kPulls.size());
    w = w.substr(0, w.find(kPulls));
    if (!w.ends_with(kMerge)) continue;
    if (auto n = text::parse_decimal<std::uint64_t>(w.substr(0, w.size() - kMerge.size()))) return MergeOf{*n};
  }
  return NotMerge{};
}

decision_trace::Trace trace_for(const std::optional<std::string>& actor, std::string_view source) {
  decision_trace::Trace t;
  t.trace_id = "none";
  t.span_id = decision_trace::new_span_id();
  t.actor_session = actor;
  t.actor_kind = decision_trace::actor_kind_in(paths::AgentsHome::from_env().path(), actor.value_or(""), source);
  t.comms = "chat";
  return t;
}

void write_span(const fs::path& journal, std::string_view kind, const decision_trace::Trace& trace, const Json& attrs) {
  if (auto error = decision_trace::emit_span_to(journal, kind, trace, attrs))
    say("jiv merge provenance: span write failed: " + *error);
}

void record_request(const std::vector<std::string>& words, const std::optional<fs::path>& cwd, std::string_view path) {
  const MergeCommand command = merge_argv(words);
  if (std::holds_alternative<NotMerge>(command)) return;
  const auto slug = backlog::pr_link::resolve_current_repo_slug(cwd);
  const auto journal = cwd ? law_match::project_events_journal_in(*cwd) : law_match::project_events_journal();
  if (!journal) {
    say("jiv merge provenance: span write failed: no project journal outside a repository");
    return;
  }
  Json attrs = Json::object();
  attrs["pr"] = pr_or_null(command);
  attrs["repo"] = slug.value_or(kUnknownRepo);
  attrs["path"] = std::string(path);
  write_span(*journal, "merge_requested", trace_for(identity::ambient_agent_handle(), "verb"), attrs);
}

void record_outcome(const authorized_merge::Request& request, const authorized_merge::PrFacts& facts,
                    const authorized_merge::Outcome& outcome) {
  using K = authorized_merge::Outcome::Kind;
  const char* kind = outcome.kind == K::merged ? "merge_landed" : outcome.kind == K::armed ? "merge_armed" : nullptr;
  if (!kind) return;
  std::string path = "pr_merge";
  if (request.authority == "durable_grant") path = "pr_watch";
  else if (!request.pr && request.effect == authorized_merge::Effect::arm) path = "finalize";
  const auto journal = law_match::project_events_journal_in(request.cwd);
  if (!journal) {
    say("jiv merge provenance: span write failed: no project journal outside a repository");
    return;
  }
  Json attrs = Json::object();
  attrs["pr"] = facts.number;
  attrs["repo"] = backlog::pr_link::repo_slug_from_url(facts.url).value_or(kUnknownRepo);
  attrs["head"] = facts.head_sha;
  attrs["path"] = path;
  attrs["grant"] = text_or_null(outcome.merge_grant);
  // A durable grant's merge is the daemon's PR watch acting, not a verb.
  write_span(*journal, kind, trace_for(identity::ambient_agent_handle(), path == "pr_watch" ? "daemon" : "verb"),
             attrs);
}

void record_outside_merge(const fs::path& journal, std::uint64_t pr, const std::string& slug,
                          const std::optional<std::string>& merged_at, const std::optional<std::string>& merge_sha) {
  Json attrs = Json::object();
  attrs["pr"] = pr;
  attrs["repo"] = slug;
  attrs["merged_at"] = text_or_null(merged_at);
  attrs["merge_sha"] = text_or_null(merge_sha);
  attrs["path"] = "reconcile";
  write_span(journal, "merged_outside_jiv", trace_for(identity::ambient_agent_handle(), "verb"), attrs);
}

bool has_record(const fs::path& journal, const std::string& slug, std::uint64_t pr) {
  auto store = event_store::try_store_path(journal);
  std::error_code ec;
  if (!store || !fs::exists(*store, ec)) return false;
  event_store::EventQuery q = event_store::EventQuery::of_types({"decision_span"});
  q.repo = slug;
  q.pr_number = static_cast<std::int64_t>(std::min<std::uint64_t>(pr, INT64_MAX));
  auto rows = event_store::query_events(journal, q);
  // A trail that cannot be read cannot show the merge came from outside.
  if (!rows) return true;
  for (const auto& row : *rows) {
    auto doc = json_text::parse(row.line);
    if (!doc || !doc->is_object()) continue;
    const Json kind = doc->value(Json::json_pointer("/data/span_kind"), Json());
    // Only a request or a landing is this system's own merge; an arm may have
    // been overtaken by a merge made by hand.
    if (kind == Json("merge_requested") || kind == Json("merge_landed")) return true;
  }
  return false;
}

Json run_hook_door(const Json& request) {
  const Json hook = request.is_object() ? request.value(Json::json_pointer("/merge_provenance/hook"), Json()) : Json();
  std::string command;
  std::optional<fs::path> cwd;
  bool succeeded = true;
  if (hook.is_object()) {
    if (auto c = hook.value(Json::json_pointer("/tool_input/command"), Json()); c.is_string()) command = c.get<std::string>();
    if (auto d = hook.find("cwd"); d != hook.end() && d->is_string() && !d->get_ref<const std::string&>().empty())
      cwd = fs::path(d->get<std::string>());
    if (auto resp = hook.find("tool_response"); resp != hook.end() && resp->is_object()) {
      auto code = resp->find("exit_code");
      if (code == resp->end()) code = resp->find("exitCode");
      if (code != resp->end() && code->is_number_integer() &&
          !(code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        succeeded = code->get<std::int64_t>() == 0;
    }
  }
  std::vector<std::string> words;
  for (std::string_view rest = command;;) {
    const auto b = rest.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    const auto e = rest.find_first_of(" \t\n\r\f\v");
    words.emplace_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  if (succeeded) record_request(words, cwd, "hook");
  Json out = Json::object();
  out["recorded"] = succeeded && !std::holds_alternative<NotMerge>(merge_argv(words));
  return out;
}

}  // namespace jiv::merge_provenance
