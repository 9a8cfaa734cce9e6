/*
 * Mirrors a recorded review verdict onto a pull request as a review by a bot account. A JSON
 * request comes in on standard input; `publish` settles verdict and head from the journal, reads
 * the configuration and the PR, and posts only after its checks pass. Each way out is an Answer,
 * whose reason text also decides its exit code. The pass for held reviews then runs on the same
 * request, and both results are printed as one JSON object.
 */
#include "review/publish/publish.h"

#include <sys/wait.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "review/publish/fields.h"
#include "review/publish/publish_held.h"

namespace jiv::publish_review {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A shorter string is returned whole, since substr stops at the end.
std::string head8(std::string_view s) { return std::string(s.substr(0, 8)); }

// The newest attestation at exactly `head` (the later line on equal `ts`); when
// `verdict` is given, only among those recording that verdict.
std::optional<Json> newest_attestation_at(const fs::path& journal, std::string_view head,
                                          const std::optional<std::string>& verdict) {
  auto lines = loopcheck::stored_event_lines(journal, {"review_attestation"}, std::nullopt);
  if (!lines) return std::nullopt;
  std::optional<Json> best;
  std::string best_ts;
  for (const auto& [type, line] : *lines) {
    std::string_view l = line;
    // A line that ended in CRLF still carries the carriage return.
    if (l.ends_with('\r')) l.remove_suffix(1);
    // Parsing without exceptions lets a damaged line be skipped instead of ending the search.
    Json ev = Json::parse(l, nullptr, false);
    if (ev.is_discarded() || !ev.is_object() || fields::text(ev, "type") != "review_attestation") continue;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) continue;
    auto h = data->find("head_sha");
    if (h == data->end() || !h->is_string() || h->get<std::string>() != head) continue;
    if (verdict && fields::text(*data, "verdict") != *verdict) continue;
    std::string ts = fields::text(ev, "ts");
    // Times are compared as text, which follows time order as long as they share one fixed-width
    // UTC form. An event without `ts` has the empty string and loses to a dated one.
    if (!best || ts >= best_ts) {
      best = *data;
      best_ts = std::move(ts);
    }
  }
  return best;
}

// The PR's author session as the journal's last review coverage of it recorded.
std::optional<std::string> author_session_of(const fs::path& journal, std::uint64_t pr) {
  auto lines = loopcheck::stored_event_lines(journal, {"review_coverage"}, std::nullopt);
  if (!lines) return std::nullopt;
  std::optional<std::string> author;
  for (const auto& [type, line] : *lines) {
    Json ev = Json::parse(line, nullptr, false);
    if (ev.is_discarded() || fields::text(ev, "type") != "review_coverage") continue;
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) continue;
    // An event without a usable `pr` compares as none, differs from the number and is skipped.
    if (fields::count(*data, "pr") != pr) continue;
    // An empty session does not erase one that an earlier line recorded.
    if (std::string s = fields::text(*data, "author_session_id"); !s.empty()) author = std::move(s);
  }
  return author;
}

// A spawn failure, a time-out, a non-zero exit and empty output all give none, so the caller has a
// single case to handle.
std::optional<std::string> git_head(const fs::path& cwd) {
  bounded_cmd::Command cmd("git", {"rev-parse", "HEAD"});
  cmd.cwd = cwd;
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), 120, "");
  if (!r || r->timed_out || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) return std::nullopt;
  std::string head(text::trim(r->out));
  if (head.empty()) return std::nullopt;
  return head;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // An empty search text would be found at each position and the loop would not end.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

Answer Answer::done(std::string status, std::string reason) {
  Answer a;
  // The receipt is built first because the two moves below empty its sources. A posted answer
  // gives "bot-review: posted ...", another one "bot-review: skipped (...)".
  a.receipt = status == "posted" ? "bot-review: " + reason : "bot-review: " + status + " (" + reason + ")";
  a.status = std::move(status);
  a.reason = std::move(reason);
  return a;
}

// Two of the codes hang on how the reason begins, so rewording those reasons in `publish` changes
// the exit code: no attestation gives 2, a dry run 0, and other skips give 1 like a refusal or a
// failure.
int Answer::exit_code() const {
  if (status == "posted") return 0;
  if (status == "skipped") {
    if (reason.starts_with("no head-pinned attestation")) return 2;
    if (reason.starts_with("dry-run:")) return 0;
  }
  return 1;
}

Json Answer::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json o;
  o["status"] = status;
  o["reason"] = reason;
  o["event"] = opt(event);
  o["review_decision"] = opt(review_decision);
  o["stderr"] = opt(stderr_text);
  o["receipt"] = receipt;
  o["exit"] = exit_code();
  return o;
}

// The suffix is matched without regard to ASCII case, but the rest keeps its own: "Helper[BOT]"
// becomes "Helper".
std::string strip_bot(std::string_view login) {
  constexpr std::string_view suffix = "[bot]";
  if (login.size() < suffix.size()) return std::string(login);
  const std::string_view tail = login.substr(login.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if ((tail[i] >= 'A' && tail[i] <= 'Z' ? tail[i] - 'A' + 'a' : tail[i]) != suffix[i]) return std::string(login);
  login.remove_suffix(suffix.size());
  return std::string(login);
}

// Verdicts other than these two have no event, and `publish` refuses them.
std::optional<std::string> verdict_event(std::string_view verdict) {
  if (verdict == "pass") return "APPROVE";
  if (verdict == "fail") return "REQUEST_CHANGES";
  return std::nullopt;
}

// Looks in the worktree, then the canonical repository, then the home directory. Each key is
// settled on its own by the first file with a non-blank value, so the identity may come from one
// file and the token variable from another.
std::pair<std::optional<std::string>, std::optional<std::string>> review_config(const fs::path& cwd) {
  std::vector<fs::path> files = {paths::worktree_repo_root(cwd) / ".jiv" / "config.toml"};
  if (auto canon = paths::canonical_repo_root(cwd)) files.push_back(*canon / ".jiv" / "config.toml");
  std::optional<std::string> home = env::nonempty("HOME");
  if (!home) home = env::nonempty("USERPROFILE");
  if (home) files.push_back(fs::path(*home) / ".jiv" / "config.toml");
  std::optional<std::string> identity, token_env;
  for (const auto& f : files) {
    toml::table doc;
    try {
      doc = toml::parse_file(f.string());
    } catch (const toml::parse_error&) {
      // toml++ also throws this for a file it cannot open, so an absent file is passed over like a
      // malformed one.
      continue;
    }
    const toml::table* review = doc["review"].as_table();
    if (!review) continue;
    auto take = [&](const char* key, std::optional<std::string>& slot) {
      if (slot) return;
      if (auto v = (*review)[key].value<std::string>()) {
        std::string t(text::trim(*v));
        if (!t.empty()) slot = std::move(t);
      }
    };
    take("bot_identity", identity);
    take("bot_token_env", token_env);
  }
  return {identity, token_env};
}

// The order of the checks matters: recorded attestation, configuration, token, then the PR itself.
// Nothing is sent to GitHub before the local ones hold, and the POST is the only call that writes.
Answer publish(const Json& payload, const Gh& gh, const EnvLookup& env) {
  const std::string cwd = payload.is_object() && payload.contains("cwd") && payload["cwd"].is_string()
                              ? payload["cwd"].get<std::string>()
                              : std::string(".");
  const bool dry_run = payload.is_object() && payload.contains("dry_run") && payload["dry_run"].is_boolean() &&
                       payload["dry_run"].get<bool>();
  const std::optional<std::uint64_t> pr_number = fields::count(payload, "pr_number");
  std::string verdict = fields::text(payload, "verdict"), head = fields::text(payload, "head_sha"),
              reviewer = fields::text(payload, "reviewer");
  const fs::path journal = paths::events_path(cwd);

  // The bot's approval may count for branch protection, so whatever it mirrors
  // must be a recorded attestation, and one its PR's author did not write.
  std::optional<Json> attestation;
  // Without a verdict the newest attestation supplies verdict, head and reviewer together. With a
  // verdict and a head, an attestation must record both. With a verdict alone `head` stays empty,
  // which cannot equal the PR's head, so the stale-pin check refuses it.
  if (verdict.empty()) {
    if (head.empty()) {
      auto h = git_head(cwd);
      if (!h) return Answer::done("skipped", "could not read git HEAD");
      head = std::move(*h);
    }
    attestation = newest_attestation_at(journal, head, std::nullopt);
    if (!attestation) return Answer::done("skipped", "no head-pinned attestation for HEAD; pass --verdict explicitly");
    verdict = fields::text(*attestation, "verdict");
    head = fields::text(*attestation, "head_sha");
    reviewer = fields::text(*attestation, "reviewer");
  } else if (!head.empty()) {
    attestation = newest_attestation_at(journal, head, verdict);
    if (!attestation)
      return Answer::done("refused", "no recorded attestation backs verdict " + verdict + " at " + head8(head));
  }
  if (reviewer.empty()) reviewer = "manual";

  const auto [identity, token_env] = review_config(cwd);
  if (!identity) return Answer::done("skipped", "review.bot_identity unset");
  if (!token_env) return Answer::done("skipped", "review.bot_token_env unset");
  const std::optional<std::string> token = env(*token_env);
  if (!token || token->empty()) return Answer::done("skipped", "$" + *token_env + " unset or empty");

  // Without a number, gh picks the PR of the branch checked out in `cwd`.
  std::vector<std::string> read = {"pr", "view"};
  if (pr_number) read.push_back(std::to_string(*pr_number));
  read.insert(read.end(), {"--json", "number,author,headRefOid,url"});
  // Reads are made without the bot's token; only the POST gets it.
  const GhOutput view_run = gh(read, std::nullopt, cwd);
  const Json view = view_run.ok ? Json::parse(text::trim(view_run.out), nullptr, false) : Json(nullptr);
  if (!view_run.ok || view.is_discarded() || view.is_null())
    return Answer::done("skipped",
                        pr_number ? "could not read #" + std::to_string(*pr_number) : std::string("no open PR for HEAD"));
  std::optional<std::uint64_t> number = fields::count(view, "number");
  if (!number) number = pr_number;
  if (!number) return Answer::done("skipped", "could not read PR number");
  const std::string num = std::to_string(*number);
  const std::string slug = slug_from_url(fields::text(view, "url"));
  const std::string author = view.is_object() && view.contains("author") ? fields::text(view["author"], "login") : "";
  // An unknown author must stop here, because the comparison with the bot below would pass for an
  // empty name.
  if (author.empty()) return Answer::done("skipped", "could not read author of #" + num);
  // Both names lose the "[bot]" suffix first, as the same account may be written with or without
  // it.
  if (strip_bot(author) == strip_bot(*identity))
    return Answer::done("refused", "bot identity " + *identity + " is the PR author");
  const std::string pr_head = fields::text(view, "headRefOid");
  if (pr_head.empty()) return Answer::done("skipped", "could not read head sha of #" + num);
  // A push after the review moves the PR's head, and the verdict then speaks of other code.
  if (pr_head != head)
    return Answer::done("refused", "stale pin: attested " + head8(head) + " but PR head is " + head8(pr_head));
  if (attestation) {
    const std::string session = fields::text(*attestation, "session_id");
    const std::optional<std::string> author_session = author_session_of(journal, *number);
    // A missing session on either side counts as unproven and is refused, just like equal
    // sessions. The journal therefore needs a coverage event for this PR that names its author's
    // session.
    if (session.empty() || !author_session || *author_session == session)
      return Answer::done("refused",
                          "attestation at " + head8(head) + " is not from a session proven other than the PR's author");
  }
  const std::optional<std::string> event = verdict_event(verdict);
  if (!event) return Answer::done("refused", "unmappable verdict " + text::debug_quoted(verdict));
  // Placed after the checks on the PR and the verdict, so a dry run reports the same refusals as a
  // real one; only the repository slug is not yet tested.
  if (dry_run) {
    Answer a = Answer::done("skipped", "dry-run: would post " + *event + " as " + *identity);
    a.event = event;
    return a;
  }
  if (slug.empty()) return Answer::done("skipped", "could not resolve repo slug");

  const std::string body = "jiv review mirror: reviewer=" + reviewer + " verdict=" + verdict + " head=" + head;
  // `commit_id` ties the review to the attested commit even if the branch moves between the check
  // above and this call.
  const GhOutput post = gh({"api", "-X", "POST", "/repos/" + slug + "/pulls/" + num + "/reviews", "-f",
                            "event=" + *event, "-f", "commit_id=" + head, "-f", "body=" + body},
                           token, cwd);
  if (!post.ok) {
    Answer a = Answer::done("failed", "gh api POST reviews failed (exit " + std::to_string(post.code) + ")");
    a.event = event;
    std::string err(text::trim(post.err));
    // The error text goes into the printed answer, so the token is masked before it is stored.
    replace_all(err, *token, "***");
    a.stderr_text = std::move(err);
    return a;
  }
  const GhOutput back = gh({"pr", "view", num, "--json", "reviewDecision", "--jq", ".reviewDecision"}, std::nullopt, cwd);
  const std::string decision(text::trim(back.out));
  // Success needs a readable decision as well as the POST. An empty or "null" one falls through to
  // "failed", although the review has been posted by then.
  if (back.ok && !decision.empty() && decision != "null") {
    Answer a = Answer::done("posted", "posted " + *event + " as " + *identity + " on #" + num +
                                          " (reviewDecision=" + decision + ")");
    a.event = event;
    a.review_decision = decision;
    return a;
  }
  Answer a = Answer::done("failed", "posted " + *event + " on #" + num +
                                        " but the reviewDecision readback was unreadable; re-run jiv do pr "
                                        "publish-review --pr " +
                                        num);
  a.event = event;
  return a;
}

// Returns 2 only when the request cannot be read or parsed. Otherwise it returns 0 even if nothing
// was posted; the outcome stands in the `exit` field of the output.
int run_publish_review() {
  auto input = safe_read::read_request("cannot read payload");
  if (!input || !text::valid_utf8(*input)) {
    std::fputs("publish-review: cannot read payload\n", stderr);
    return 2;
  }
  Json payload;
  try {
    payload = Json::parse(*input);
  } catch (const Json::parse_error& e) {
    std::fprintf(stderr, "publish-review: bad payload: %s\n", e.what());
    return 2;
  }
  const EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    // The variable's name comes from the operator's own review.bot_token_env.
    auto v = env::configured(name.c_str());
    // A value that is not valid UTF-8 counts as unset.
    if (v && !text::valid_utf8(*v)) return std::nullopt;
    return v;
  };
  Json out = publish(payload, gh_real, lookup).to_json();
  // The same default as in `publish`, so both passes use the same journal.
  const std::string cwd = payload.is_object() && payload.contains("cwd") && payload["cwd"].is_string()
                              ? payload["cwd"].get<std::string>()
                              : std::string(".");
  // Runs whatever the first pass answered.
  out["held"] = publish_held(payload, gh_real, {paths::events_path(cwd)}).to_json();
  // Captured gh output may hold invalid UTF-8, on which dump would throw by default; the handler
  // puts replacement characters there instead.
  std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
  return 0;
}

}  // namespace jiv::publish_review
