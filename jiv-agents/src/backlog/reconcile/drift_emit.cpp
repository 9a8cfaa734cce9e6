#include "backlog/reconcile/drift_emit.h"

#include <cstdio>
#include <map>
#include <system_error>

#include "base/digest/md5.h"
#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "backlog/pr_url/pr_url.h"
#include "evidence/scrape/scrape.h"
#include "loops/runtime/dispatch.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "journal/event_store/journal_text.h"
#include "session/lifecycle/finalize_util.h"
#include "graph/nodes/node_ref.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::drift_emit {

namespace fs = std::filesystem;
using json_text::Json;

Result<fs::path, std::string> write_retro_sentinel(const drift_scan::MergeDriftRecord& record, const fs::path& dir) {
  // The id names the file; one holding "/" or ".." would write outside the
  // directory, so only a well-formed node id gets a sentinel.
  if (!backlog::node_ref::is_wellformed_node_id(record.node_id)) return Err(std::string("the node id is not a file name"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("create " + dir.string() + ": " + ec.message());
  Json doc = Json::object();
  doc["node_id"] = record.node_id;
  doc["pr_number"] = record.pr_number;
  doc["pr_url"] = record.pr_url ? Json(*record.pr_url) : Json(nullptr);
  doc["merged_at"] = record.merged_at ? Json(*record.merged_at) : Json(nullptr);
  doc["plan_path"] = record.plan_path ? Json(*record.plan_path) : Json(nullptr);
  doc["closed_by"] = "backlog-reconcile";
  doc["closed_at"] = time_text::rfc3339_micros(time_text::Clock::now());
  const fs::path path = dir / (record.node_id + ".json");
  // Through a temporary and a rename, so a reader never sees half a sentinel.
  if (auto w = atomic_file::write_file_atomic(path, json_text::indented_dumps(doc) + "\n", 0644); !w)
    return Err(w.error().message());
  return path;
}

std::optional<fs::path> record_journal(const drift_scan::MergeDriftRecord& record) {
  // The stop engine reads and writes the space's project journal; the
  // checkout's own `.jiv/events.jsonl` is where older versions kept it, so
  // it is moved over and never written here.
  if (record.cwd && !record.cwd->empty()) return paths::move_legacy_journal(fs::path(*record.cwd));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto space = paths::space_dir_opt(cwd);
  if (!space) return std::nullopt;
  return *space / "events.jsonl";
}

namespace {

// The manifest's front matter as key/value pairs: only a text opening with
// "---" has one, closed by the next "\n---"; an unclosed one reads as none.
std::map<std::string, std::string, std::less<>> manifest_front_matter(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  if (text.size() <= 2 || !text.starts_with("---")) return out;
  std::string_view rest = text.substr(3);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  const auto end = rest.find("\n---");
  if (end == std::string_view::npos) return out;
  std::string_view fm = rest.substr(0, end);
  while (true) {
    const auto nl = fm.find('\n');
    std::string_view line = fm.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = text::trim(line.substr(colon + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      out[std::string(text::trim(line.substr(0, colon)))] = std::string(value);
    }
    if (nl == std::string_view::npos) break;
    fm.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view field(const std::map<std::string, std::string, std::less<>>& fm, std::string_view key) {
  auto it = fm.find(key);
  return it == fm.end() ? std::string_view{} : text::trim(it->second);
}

}  // namespace

std::optional<fs::path> emit_session_satisfied_for_record(const drift_scan::MergeDriftRecord& record,
                                                          std::string_view reason) {
  // Only the checkout the pull request was worked in can say which session
  // it satisfies; the current directory is never a stand-in for it.
  if (!record.cwd || record.cwd->empty()) return std::nullopt;
  const fs::path manifest = fs::path(*record.cwd) / ".jiv" / "target-state.md";
  std::error_code ec;
  if (!fs::exists(manifest, ec) || ec) return std::nullopt;
  auto text = safe_read::read_regular(manifest, safe_read::kConfigCap);
  std::map<std::string, std::string, std::less<>> fm;
  if (text && text::first_invalid_utf8(*text) == std::string_view::npos) fm = manifest_front_matter(*text);
  if (field(fm, "status") != "IN_PROGRESS") return std::nullopt;
  auto pr = text::parse_decimal<std::int64_t>(field(fm, "pr_number"), {.plus = true, .minus = true});
  if (!pr || *pr != record.pr_number) return std::nullopt;
  const std::string session(field(fm, "session_id"));
  if (session.empty() || session == "null") return std::nullopt;
  // The hash is of the bytes as they are now, so a manifest rewritten since
  // the first read is fingerprinted as it stands.
  auto bytes = safe_read::read_regular(manifest, safe_read::kConfigCap);
  if (!bytes) return std::nullopt;
  // The stop engine reads verdicts from the project journal, so the event goes
  // there rather than beside the manifest, where older versions kept it.
  auto journal = record_journal(record);
  if (!journal) return std::nullopt;
  Json data = Json::object();
  data["source"] = "pr_merge";
  data["reason"] = std::string(reason);
  data["session_id"] = session;
  data["gate_state_hash"] = digest::md5_hex(*bytes);
  if (record.pr_url) data["evidence_url"] = *record.pr_url;
  if (auto emitted = events::EventEmitter(*journal, "backlog").emit("session_satisfied", data); !emitted) {
    std::fprintf(stderr,
                 "reconcile: session_satisfied emit failed for %s (session=%s): %s; merge close unaffected, defensive "
                 "stop-hook probe is the backstop\n",
                 text::visible_controls(record.node_id).c_str(), text::visible_controls(session).c_str(),
                 text::visible_controls(emitted.error().message()).c_str());
    return std::nullopt;
  }
  return journal;
}

std::optional<fs::path> emit_human_touch_for_record(const drift_scan::MergeDriftRecord& record) {
  auto journal = record_journal(record);
  if (!journal) return std::nullopt;
  Json data = Json::object();
  data["graph_node_id"] = record.node_id;
  data["source"] = "merge";
  data["resolution"] = "ok";
  if (!events::EventEmitter(*journal, "backlog").emit("human_touch", data)) return std::nullopt;
  return journal;
}

namespace {

// A review read that never answers holds the whole reconcile pass.
constexpr std::uint64_t kGhLimitSecs = 30;

// The later candidate wins; on equal stamps a verdict other than "covered"
// beats a "covered" one, so neither journal can hide the other's warning.
void fold(std::optional<CoverageRecord>& best, std::optional<CoverageRecord> candidate) {
  if (!candidate) return;
  if (!best || candidate->ts > best->ts) {
    best = std::move(candidate);
    return;
  }
  if (candidate->ts < best->ts) return;
  const auto covered = [](const Json& data) {
    auto it = data.find("coverage");
    return it != data.end() && it->is_string() && *it == "covered";
  };
  if (covered(best->data) && !covered(candidate->data)) best = std::move(candidate);
}

// The lower-cased logins of everyone who reviewed the PR, any state; none when the read fails.
std::optional<std::vector<std::string>> reviewer_logins(const drift_scan::MergeDriftRecord& record) {
  const auto gh = loop_dispatch::which_binary("gh");
  if (!gh) return std::nullopt;
  bounded_cmd::Command cmd(gh->string(), {"pr", "view", std::to_string(record.pr_number), "--json", "reviews"});
  if (auto slug = pr_link::repo_slug_from_url(record.pr_url)) {
    cmd.args.push_back("--repo");
    cmd.args.push_back(*slug);
  }
  if (record.cwd && !record.cwd->empty()) cmd.cwd = fs::path(*record.cwd);
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kGhLimitSecs);
  if (!out || out->timed_out || !out->success()) return std::nullopt;
  const auto doc = json_text::parse(out->out);
  if (!doc) return std::nullopt;
  std::vector<std::string> logins;
  if (doc->is_object())
    if (auto reviews = doc->find("reviews"); reviews != doc->end() && reviews->is_array())
      for (const auto& review : *reviews) {
        if (!review.is_object()) continue;
        auto author = review.find("author");
        if (author == review.end() || !author->is_object()) continue;
        auto login = author->find("login");
        if (login == author->end() || !login->is_string() || login->get_ref<const std::string&>().empty()) continue;
        std::string lower = text::unicode_lower(login->get_ref<const std::string&>());
        if (std::find(logins.begin(), logins.end(), lower) == logins.end()) logins.push_back(std::move(lower));
      }
  return logins;
}

std::string reviewed_count_text(const Json& data) {
  auto it = data.find("reviewed_count");
  if (it == data.end()) return "0";
  if (it->is_null()) return "unknown";
  return json_text::compact_dumps(*it, false);
}

}  // namespace

std::optional<CoverageRecord> scan_coverage_log(const fs::path& journal, std::int64_t pr,
                                                const std::optional<std::string>& repo) {
  // The journal's stored lines and the ones not imported yet: the stop
  // engine writes its verdicts through the store.
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"review_coverage"}));
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  std::optional<CoverageRecord> best;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("review_coverage") == std::string_view::npos) continue;
    const auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    const auto type = doc->find("type");
    if (type == doc->end() || *type != "review_coverage") continue;
    const auto data = doc->find("data");
    if (data == doc->end() || !data->is_object()) continue;
    if (json_text::i64_member(*data, "pr") != pr) continue;
    if (repo) {
      const auto r = data->find("repo");
      if (r == data->end() || !r->is_string() || r->get_ref<const std::string&>() != *repo) continue;
    }
    const auto ts = doc->find("ts");
    CoverageRecord candidate{ts != doc->end() && ts->is_string() ? ts->get<std::string>() : std::string(), *data};
    if (!best || candidate.ts >= best->ts) best = std::move(candidate);
  }
  return best;
}

std::optional<CoverageRecord> latest_review_coverage(const fs::path& record_journal, std::int64_t pr,
                                                     const std::optional<fs::path>& repo_dir) {
  std::optional<CoverageRecord> best;
  fold(best, scan_coverage_log(record_journal, pr, std::nullopt));
  if (auto home = env::var("HOME")) {
    // The record journal lives in the space directory, not in the checkout,
    // so the repository is named by the record's own directory.
    std::optional<std::string> identity;
    if (repo_dir) identity = finalize::repo_identity_from_git_remote(*repo_dir);
    fold(best, scan_coverage_log(fs::path(*home) / ".jiv" / "events.jsonl", pr, identity));
  }
  return best;
}

bool reviewer_matches(std::string_view login, const std::vector<std::string>& names) {
  std::string lower = text::unicode_lower(login);
  // Only a bot account may match by part of its name: a person whose login
  // merely contains a bot's name must not stand in for that bot's review.
  const bool bot = lower.size() >= 5 && lower.ends_with("[bot]");
  if (bot) lower.resize(lower.size() - 5);
  for (const auto& name : names) {
    const std::string n = text::unicode_lower(name);
    if (bot ? lower.find(n) != std::string::npos : lower == n) return true;
  }
  return false;
}

std::optional<fs::path> gate_escape_verb(std::string_view reason, std::int64_t pr, std::string_view node_id,
                                         std::string_view detail, const fs::path& journal, std::chrono::seconds limit) {
  // The id is passed as a word after --node; one opening with "-" would be read as an option.
  if (!backlog::node_ref::is_wellformed_node_id(node_id)) return std::nullopt;
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"doctor", "event", "gate-escape", std::string(reason), "--pr-number",
                                               std::to_string(pr), "--detail", std::string(detail), "--events",
                                               journal.string(), "--node", std::string(node_id)});
  cmd.inherit_stderr = true;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), static_cast<std::uint64_t>(limit.count()));
  if (!out || out->timed_out || !out->success()) return std::nullopt;
  return journal;
}

std::optional<fs::path> emit_gate_escape_for_record(const drift_scan::MergeDriftRecord& record,
                                                    const std::vector<std::string>& required_bots) {
  if (record.pr_number < 1) return std::nullopt;
  const auto journal = record_journal(record);
  if (!journal) return std::nullopt;
  std::optional<fs::path> repo_dir;
  if (record.cwd && !record.cwd->empty()) repo_dir = fs::path(*record.cwd);
  if (const auto coverage = latest_review_coverage(*journal, record.pr_number, repo_dir)) {
    const auto verdict = coverage->data.find("coverage");
    const bool is_string = verdict != coverage->data.end() && verdict->is_string();
    if (!is_string || *verdict != "covered") {
      const std::string detail = "merged with " + (is_string ? verdict->get<std::string>() : std::string("unknown")) +
                                 " review coverage (" + reviewed_count_text(coverage->data) +
                                 " reviewed) - nothing reviewed this diff";
      return gate_escape_verb("zero-coverage", record.pr_number, record.node_id, detail, *journal);
    }
  }
  std::vector<std::string> required;
  for (const auto& name : required_bots)
    if (!text::trim(name, text::Blanks::Unicode).empty()) required.push_back(name);
  if (required.empty()) return std::nullopt;
  const auto logins = reviewer_logins(record);
  if (!logins) return std::nullopt;
  std::vector<std::string> missing;
  for (const auto& name : required) {
    const bool seen = std::any_of(logins->begin(), logins->end(),
                                  [&](const std::string& login) { return reviewer_matches(login, {name}); });
    if (!seen) missing.push_back(name);
  }
  if (missing.empty()) return std::nullopt;
  std::sort(missing.begin(), missing.end());
  return gate_escape_verb("dead-bot", record.pr_number, record.node_id,
                          "required bot(s) never reviewed: " + text::join(missing, ", "), *journal);
}

}  // namespace jiv::backlog::drift_emit
