/*
 * Brings a Claude session back or hands it a message, according to what the claude roster says
 * about it. The live route reads the roster, then relaunches a session that has no row, mails a
 * working one, leaves a done one alone or wakes an idle one. The parked route handles a message
 * for a stopped session: it revives the worker if needed and then delivers. Delivery first takes a
 * claim on the short id and journals only after success. Outside effects mostly pass through
 * RouteSeams, and results are process exit codes.
 */
#include "resume/routes/resume_wake.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "claims/store/lease.h"
#include "client/verbs/trace_verb.h"
#include "client/verbs/trace_verb.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_supervisor.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/messaging.h"
#include "drivers/claude/supervisor_roster.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "journal/agents_event/agents_event.h"
#include "loops/reentry/reentry_plan.h"
#include "mail/inject/landing.h"
#include "mail/inject/transports.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "registry/doors/registry_json.h"
#include "registry/identity/identity.h"
#include "registry/self/self_identity.h"
#include "resume/wake/wake_name.h"

extern char** environ;

namespace jiv::resume_wake {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kPrefix = "jiv agents resume: ";

// An empty string in the row is returned as such, not as nothing, so callers that need a value
// must also test for emptiness.
std::optional<std::string> row_string(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string non_empty_or(const std::optional<std::string>& v) { return v.value_or(""); }

// Forty attempts at an interval of 250 ms come to about ten seconds. Both delivery paths share
// these options, so they show the same patience.
mail_inject::DeliveryOptions claude_delivery_options() {
  mail_inject::DeliveryOptions o;
  o.attempts = 40;
  o.interval = std::chrono::milliseconds(250);
  o.enter_delay = std::chrono::milliseconds(mail_inject::default_enter_delay_ms(mail_inject::Lane::Claude));
  return o;
}

// Called only after a delivery has succeeded, so an agent_resumed event never stands for an
// attempt that failed.
void journal_resumed(const fs::path& agents_home, const std::string& name, const std::string& provider,
                     const std::string& session_id, const std::string& cwd) {
  agents_event::append_agents_event(events_journal(agents_home), "agent_resumed",
                                    {{"name", name}, {"provider", provider}, {"session_id", session_id}, {"cwd", cwd}});
}

// The first character upper-cased. Roster states are ASCII words; the Latin,
// Greek and Cyrillic letters that have a one-to-one capital are mapped as well.
std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  auto cp = text::decode_lenient(s, 0);
  char32_t c = cp.cp;
  std::string head;
  if (c >= U'a' && c <= U'z') {
    c -= 0x20;
  } else if (c == U'\u00DF') {
    // The capital takes two letters here, so the head is filled directly and the single code point
    // is not appended below.
    head = "SS";
  } else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
             (c >= 0x430 && c <= 0x44F)) {
    c -= 0x20;
  } else if (c >= 0x450 && c <= 0x45F) {
    // These Cyrillic letters lie 0x50 above their capitals: 0x451 becomes 0x401.
    c -= 0x50;
  } else if (c == 0xFF) {
    // The capital of this letter lies outside the Latin-1 block, so no fixed offset reaches it.
    c = 0x178;
  }
  if (head.empty()) text::append_utf8(head, c);
  return head + std::string(s.substr(cp.len));
}

std::string lower(std::string_view s) { return identity::ascii_lower(s); }

// Calls `f` with each line of `text` (without its line feed).
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // A last line without a line feed is still passed on, while a final line feed adds no empty
  // line: "a\nb\n" gives "a" and "b". Empty lines in between are passed as empty views.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
}

}  // namespace

// The command with this process's standard streams, waited for.
Result<WaitedRun, std::string> run_waited(const bounded_cmd::Command& cmd) {
  // The child's environment is gathered in a map, so an override replaces the inherited value and
  // no name appears twice.
  std::map<std::string, std::string> env;
  if (!cmd.clear_env)
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      // An entry without an equals sign is no assignment and is dropped.
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  // A variable with no value is a request to unset it, which differs from setting it to an empty
  // string.
  for (const auto& [k, v] : cmd.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // All strings are in place before their pointers are taken. Adding to the vector afterwards
  // could move them and leave envp dangling; words and argv below follow the same order.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{cmd.program};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  // The directory changes in the child only, so this process keeps its own and relative paths used
  // later still hold.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number and does not report through errno, so rc is what gets
  // translated.
  if (rc != 0) return Err(std::string(std::strerror(rc)));
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR means waiting again.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Err(std::string(std::strerror(errno)));
  WaitedRun r;
  // A child ended by a signal has no exit code, and code stays empty. Callers have to treat that
  // as a failure of its own.
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

namespace {

// The transcript "{session}.jsonl" inside one of the project directories of
// any Claude project store, in the stores' order.
std::optional<fs::path> exact_transcript(const std::string& session_id) {
  const std::string file = session_id + ".jsonl";
  for (const auto& store : claude_ask::ClaudeHome::from_env().project_dirs()) {
    std::error_code ec;
    // An error ends the search of this store only; the next store is still tried. A missing store
    // is therefore no obstacle.
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      fs::path candidate = it->path() / file;
      if (fs::is_regular_file(candidate, ec2)) return candidate;
    }
  }
  return std::nullopt;
}

// The last non-empty custom title a transcript records, else nothing.
std::optional<std::string> transcript_custom_title(const fs::path& transcript) {
  // The read is bounded at 64 MiB, and a transcript that cannot be read simply has no title.
  auto body = safe_read::read_regular(transcript, 64 * safe_read::kMiB);
  if (!body) return std::nullopt;
  std::optional<std::string> title;
  for_each_line(*body, [&](std::string_view line) {
    // The plain substring test spares parsing most lines of a long transcript. It can also hit
    // inside message text, so the parsed type is checked afterwards.
    if (line.find("\"custom-title\"") == std::string_view::npos) return;
    auto doc = json_text::parse(text::utf8_lossy(line));
    if (!doc || !doc->is_object() || row_string(*doc, "type") != "custom-title") return;
    // Later titles replace earlier ones, but an empty one does not wipe out the last real title.
    if (auto t = row_string(*doc, "customTitle"); t && !t->empty()) title = *t;
  });
  return title;
}

std::string spawn_name_for(const LiveInputs& in, const std::string& short_id, const std::string& session_id,
                           const fs::path& transcript) {
  // A name the agent was given is kept. Only when the name is merely the short id or the session
  // id is the transcript's title tried, and then only if it is fit for a spawn name.
  if (in.agent_name != short_id && in.agent_name != session_id) return in.agent_name;
  auto title = transcript_custom_title(transcript);
  if (title && wake_name::spawn_safe_name(*title)) return *title;
  return in.agent_name;
}

// The transcript is looked up before the gate is asked, so a session that cannot be relaunched
// never reserves nodes. A gate refusal returns directly, without a release.
int relaunch_on_thread(const LiveInputs& in, const std::string& short_id, const std::string& session_id,
                       const RouteSeams& seams) {
  auto transcript = exact_transcript(session_id);
  if (!transcript) {
    live_claude_missing_row(in.handle, short_id, session_id, in.cwd, "no transcript exists to relaunch from");
    return 16;
  }
  const std::string name = spawn_name_for(in, short_id, session_id, *transcript);
  const GateVerdict g = seams.gate(in.agents_home, in.agent_name, session_id);
  if (g.refused) return g.code;
  // A relaunch that did not come up gives its nodes back rather than leave them
  // standing 15 minutes against every other session; it took no session claim.
  auto give_back = [&](int code) {
    if (code != 0 && seams.release) seams.release("", g.reserved);
    return code;
  };
  std::cerr << kPrefix << "no process answered for " << in.handle << " (" << short_id
            << "); relaunching the transcript on a thread\n";
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "spawn", "--name", name, "--resume", session_id, "--cwd",
                                               in.cwd, "--substrate", "thread", "-H", "claude"});
  // A message that is already queued is left out, or the relaunched session would get it twice.
  if (in.message && !in.message_already_queued) {
    // After "--" the message is a prompt whatever it begins with, never a flag.
    cmd.args.push_back("--");
    cmd.args.push_back(*in.message);
  }
  auto run = seams.run(cmd);
  if (!run) {
    std::cerr << kPrefix << "relaunch failed to run jiv: " << run.error() << "\n";
    return give_back(1);
  }
  // A relaunch killed by a signal has no code and counts as 1, so its reservations are released as
  // well.
  return give_back(run->code.value_or(1));
}

// The launch-account refusal of an idle session, or nothing when it may be woken.
std::optional<int> launch_account_refusal(const LiveInputs& in) {
  const reentry::ReentryPlan* plan = in.plan;
  // The plan's account comes first and the row's second. An empty value or the word "unknown"
  // counts as no record in either place.
  std::optional<std::string> account;
  if (plan && !plan->launch_account.empty() && plan->launch_account != "unknown")
    account = plan->launch_account;
  else if (auto a = row_string(in.row, "launch_account"); a && !a->empty() && *a != "unknown")
    account = a;
  std::optional<std::string> route =
      plan && plan->route_settings_path ? plan->route_settings_path : row_string(in.row, "route_settings_path");
  const bool routed = route && !route->empty();
  std::optional<std::string> provider = row_string(in.row, "provider");
  // The provider in the plan's environment is consulted only when the row has none at all; an
  // empty string in the row already counts as an answer.
  if (!provider && plan)
    if (auto it = plan->env.find("JIV_ROUTE_PROVIDER"); it != plan->env.end()) provider = it->second;
  const bool foreign = provider && !provider->empty() && *provider != "anthropic";
  // A recorded account settles the matter. Without one, only a session with neither a settings
  // route nor a provider other than anthropic may be woken.
  if (account || !(routed || foreign)) return std::nullopt;
  // When the session is not routed it must be foreign, which requires a provider, so the
  // dereference is covered.
  const std::string where = routed ? "routed" : "on provider " + nlohmann::json(*provider).dump();
  std::cerr << kPrefix << "agent '" << in.handle << "' is " << where
            << " and records no launch account; waking it would guess a namespace and bill the wrong account. "
               "Restamp the row or re-spawn the worker.\n";
  return 3;
}

// The account check comes before any claim or delivery, so a refused session is left untouched.
int wake_idle(const LiveInputs& in, const std::string& short_id, const std::string& session_id,
              const std::string& state, const std::optional<fs::path>& config) {
  if (auto refused = launch_account_refusal(in)) return *refused;
  // Waking needs some input, so without a message to send the session is told "continue".
  const std::string text = in.message && !in.message_already_queued ? *in.message : "continue";
  auto container = claude_ask::build_cross_session_container(text, parked_sender_name(in.agents_home));
  if (!container) {
    std::cerr << kPrefix << container.error() << "\n";
    return 2;
  }
  // The daemon directory and the projects directory derive from the same config, so the delivery
  // looks for the session in the namespace whose roster reported it.
  const fs::path daemon_dir = claude_roster::daemon_dir_in(config);
  const fs::path projects = config ? *config / "projects" : claude_drive::claude_projects_dir();
  auto outcome = deliver_after_claim_with(in.agents_home, in.handle, in.cwd, short_id, session_id, *container,
                                          display_roster_state(state), daemon_dir, projects);
  switch (outcome.kind) {
    case DeliveryOutcome::Kind::Delivered:
      return 0;
    case DeliveryOutcome::Kind::NotDelivered:
      std::cerr << kPrefix << "'" << in.handle << "' (" << short_id << ") is '" << state
                << "'; the message was NOT delivered (" << outcome.reason << ").\n";
      return 16;
    case DeliveryOutcome::Kind::ClaimRefused:
      std::cerr << outcome.refusal.message << "\n";
      return outcome.refusal.code;
  }
  return 16;
}

}  // namespace

bool is_uuid_shaped(std::string_view text) {
  // The shared shape takes either case; a session id as Claude writes it is lower-case.
  return identity::is_uuid_shaped(text) &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// The sender is shown as the first eight code points of this session's id, or as "jiv" when the
// process has no session of its own.
std::string parked_sender_name(const fs::path& agents_home) {
  auto self =
      spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::at(agents_home));
  if (!self.session_id || self.session_id->empty()) return "jiv";
  return std::string(text::first_code_points(*self.session_id, 8));
}

std::string display_roster_state(std::string_view state) { return upper_first(state); }

fs::path events_journal(const fs::path& agents_home) {
  return client_verbs::trace_events_path(paths::AgentsHome::at(agents_home));
}

// ---- Session claims ------------------------------------------------------

std::optional<ClaimRefusal> acquire_named_session_claim(std::string_view key, std::string_view name,
                                                        const std::optional<fs::path>& claims_root) {
  // The holder carries the process id, so two resume commands running at once count as different
  // writers.
  const std::string holder = "resume:" + std::to_string(::getpid());
  claims::AcquireOpts opts;
  opts.reason = "interactive resume single-writer";
  opts.root = claims_root;
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  if (outcome.acquired()) return std::nullopt;
  // Code 11 means that another writer holds the session, and 12 that the claim itself failed.
  // Nothing is returned on success, so a value here is always a refusal.
  if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value))
    return ClaimRefusal{11, std::string(kPrefix) + "session " + std::string(name) +
                                " is held live by another writer (" + other->holder +
                                ", pid=" + (other->pid ? std::to_string(*other->pid) : "None") +
                                ", host=" + other->host + "); not opening a second writer on one transcript."};
  const auto& error = std::get<claims::AcquireOutcome::Error>(outcome.value);
  return ClaimRefusal{12, std::string(kPrefix) + "could not claim session " + std::string(name) + ": " + error.message};
}

std::optional<ClaimRefusal> acquire_resume_session_claim(std::string_view session_id,
                                                         const std::optional<fs::path>& claims_root) {
  // The "session:" prefix keeps this claim apart from the "resume-attach:" claims of the
  // deliveries. One process can therefore hold the session and still claim the attach under its
  // own key.
  return acquire_named_session_claim("session:" + std::string(session_id), session_id, claims_root);
}

// ---- Delivery ------------------------------------------------------------

DeliveryOutcome deliver_parked_with(const fs::path& agents_home, const std::string& name, const std::string& harness,
                                    const std::string& cwd, const std::string& short_id,
                                    const std::string& session_uuid, const std::string& container, bool revived,
                                    const ControlSockDeliver& deliver, const Sleep& sleep) {
  // The claim on the short id comes before the first send, so that two deliveries do not type into
  // one session at the same time.
  if (auto refused = acquire_named_session_claim("resume-attach:" + short_id, short_id))
    return {DeliveryOutcome::Kind::ClaimRefused, {}, *refused};
  const auto options = claude_delivery_options();
  // The result is the reason for a failure, and nothing means that the message was delivered.
  auto failure = deliver(session_uuid, container, options);
  // A session revived a moment ago may not take input yet; one more try then.
  if (failure && revived && (*failure == "attach-failed" || *failure == "not-injectable")) {
    // Only these two reasons, and only just after a revival, earn a second try. A reason such as a
    // missing session is returned at once.
    sleep(std::chrono::seconds(1));
    failure = deliver(session_uuid, container, options);
  }
  if (failure) return {DeliveryOutcome::Kind::NotDelivered, *failure, {}};
  journal_resumed(agents_home, name, harness, session_uuid, cwd);
  std::cerr << kPrefix << (revived ? "revived and " : "") << "delivered the message to " << name << " (" << short_id
            << "); the transcript shows it.\n";
  return {DeliveryOutcome::Kind::Delivered, {}, {}};
}

DeliveryOutcome deliver_after_claim_with(const fs::path& agents_home, const std::string& name,
                                         const std::string& harness, const std::string& cwd,
                                         const std::string& short_id, const std::string& session_uuid,
                                         const std::string& container, bool revived) {
  // Binds the real control socket and a real sleep; callers that need other ones use
  // deliver_parked_with.
  return deliver_parked_with(agents_home, name, harness, cwd, short_id, session_uuid, container, revived,
                             mail_inject::deliver_via_control_sock,
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

// This overload serves the live route: the daemon and projects directories are given, nothing is
// retried, and success is a state line on stdout. For "idle" the line ends in "Idle -> delivered".
DeliveryOutcome deliver_after_claim_with(const fs::path& agents_home, const std::string& handle, const std::string& cwd,
                                         const std::string& short_id, const std::string& session_uuid,
                                         const std::string& container, const std::string& display_state,
                                         const fs::path& daemon_dir, const fs::path& projects_dir) {
  if (auto refused = acquire_named_session_claim("resume-attach:" + short_id, short_id))
    return {DeliveryOutcome::Kind::ClaimRefused, {}, *refused};
  auto failure = mail_inject::deliver_via_control_sock_in(daemon_dir, projects_dir, session_uuid, container,
                                                          claude_delivery_options());
  if (failure) return {DeliveryOutcome::Kind::NotDelivered, *failure, {}};
  journal_resumed(agents_home, handle, "claude", session_uuid, cwd);
  std::cout << handle << " (" << short_id << "): " << display_state << " -> delivered\n" << std::flush;
  return {DeliveryOutcome::Kind::Delivered, {}, {}};
}

ChildRun claude_live_mail_runner(const std::vector<std::string>& argv) {
  // An empty argv and a failure to run both come back as code 1 with the reason in err, so callers
  // handle them like a child that failed.
  if (argv.empty()) return {1, {}, "no program to run"};
  bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The send waits for the session's turn boundary at most as long as the mail verb does.
  constexpr uint64_t kMailSendLimitSecs = 600;
  // A run that yields no exit code is reported as 1, and both streams are made valid UTF-8 before
  // they are searched or printed.
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kMailSendLimitSecs);
  if (!out) return {1, {}, out.error().message()};
  return {out->exit_code().value_or(1), text::utf8_lossy(out->out), text::utf8_lossy(out->err)};
}

// An exit code of 0 from the mail command does not prove a live delivery. The last non-blank line
// of its output decides: with "delivered (hosted)" the result is 0, otherwise 16, with advice not
// to resend.
int deliver_working_mail(const std::string& handle, const std::string& short_id, const std::string& message,
                         const std::optional<std::string>& from_name, const MailRunner& runner) {
  std::vector<std::string> argv{scrape::jiv_bin(), "agents", "mail", "send", handle, "--body", message};
  if (from_name) {
    argv.push_back("--from-name");
    argv.push_back(*from_name);
  }
  ChildRun r = runner(argv);
  if (r.code != 0) {
    // The child's own output is passed on unchanged along with its code, so its explanation is not
    // lost.
    std::cerr << r.err << std::flush;
    std::cout << r.out << std::flush;
    return r.code;
  }
  std::string last;
  for_each_line(r.out, [&](std::string_view line) {
    if (auto t = text::trim(line); !t.empty()) last = std::string(t);
  });
  if (last.find("delivered (hosted)") != std::string::npos) {
    std::cout << kPrefix << "'" << handle << "' (" << short_id << ") is 'Working'; delivered live: " << last << "\n"
              << std::flush;
    return 0;
  }
  std::cerr << kPrefix << "'" << handle << "' (" << short_id << ") is 'Working'; the message was NOT delivered live. "
            << last << ". It lands at the session's next turn boundary. Do not resend it.\n";
  return 16;
}

int deliver_working_mail(const std::string& handle, const std::string& short_id, const std::string& message,
                         const std::optional<std::string>& from_name) {
  return deliver_working_mail(handle, short_id, message, from_name, claude_live_mail_runner);
}

// ---- The live route ------------------------------------------------------

void live_claude_missing_row(const std::string& handle, const std::string& short_id, const std::string& session_id,
                             const std::string& cwd, const std::string& reason) {
  std::cerr << kPrefix << handle << " (" << short_id
            << ") has no live process, and jiv could not relaunch it by itself: " << reason
            << ".\nRelaunch it by hand: jiv agents spawn --name " << handle << " -H claude --resume " << session_id
            << (cwd.empty() ? "" : " --cwd " + cwd) << "\n";
}

// The checks run from identity to roster to state, and each stops with 16 when its answer is not
// certain. That order matters because a relaunch on doubtful evidence could open a second writer
// on one transcript.
int claude_live_route_seams(const LiveInputs& in, const RouteSeams& seams) {
  const std::string short_id = non_empty_or(row_string(in.row, "short_id"));
  if (short_id.empty()) {
    std::cerr << kPrefix << "claude row " << in.handle << " has no short id\n";
    return 16;
  }
  std::string session_id = non_empty_or(row_string(in.row, "claude_session_uuid"));
  // The row's UUID is preferred, and the registry's resume id is tried when it is missing or
  // malformed. The second check below accepts neither if the shape is still wrong.
  if (!is_uuid_shaped(session_id)) session_id = registry_json::resume_session_id(in.row, "claude");
  if (!is_uuid_shaped(session_id)) {
    std::cerr << kPrefix << "no valid claude session id for " << in.handle << " (" << short_id << ")\n";
    return 16;
  }
  // The roster must be read under the config directory the session was started with. Without one
  // in the plan, the roster call gets nothing, and wake_idle falls back on the default projects
  // directory.
  std::optional<fs::path> config;
  if (in.plan)
    if (auto it = in.plan->env.find("CLAUDE_CONFIG_DIR"); it != in.plan->env.end()) config = fs::path(it->second);
  const claude_roster::ClaudeAgentsSnapshot snap = seams.roster(config);
  // An unreadable roster says nothing about the session, so it must not be taken for a missing
  // row.
  if (snap.unknown) {
    live_claude_missing_row(in.handle, short_id, session_id, in.cwd, "the claude roster could not be read");
    return 16;
  }
  const claude_roster::ClaudeAgentRow* found = snap.find(short_id);
  if (!found) {
    if (!snap.warnings.empty()) {
      live_claude_missing_row(in.handle, short_id, session_id, in.cwd,
                              "the claude roster listing was partial, so a missing row proves nothing");
      return 16;
    }
    // Reached only when a complete listing lacks the short id, which is the one case taken as
    // proof that no process is left.
    return relaunch_on_thread(in, short_id, session_id, seams);
  }
  if (!found->state || found->state->empty()) {
    live_claude_missing_row(in.handle, short_id, session_id, in.cwd, "the roster row reports no state");
    return 16;
  }
  const std::string state = lower(*found->state);
  if (state == "done") {
    // A finished session is not woken, so an unsent message makes this a failure. Without one the
    // call is a successful no-op.
    if (in.message && !in.message_already_queued) {
      std::cerr << kPrefix << "'" << in.handle << "' (" << short_id << ") is '" << state
                << "'; it was not woken and the message '" << *in.message
                << "' was NOT delivered. Re-run without --message for a bare no-op resume, or `jiv agents attach "
                << in.handle << "` to deliver it yourself.\n";
      return 16;
    }
    std::cout << in.handle << " (" << short_id << "): Done -> Done\n" << std::flush;
    return 0;
  }
  if (state == "working" || state == "busy") {
    // The message is already on its way through the mail queue; sending it again would deliver it
    // twice.
    if (in.message_already_queued) {
      std::cerr << kPrefix << "'" << in.handle << "' (" << short_id
                << ") is 'Working'; the message is already queued and will not be resent.\n";
      return 16;
    }
    // A session in the middle of a turn is reached by mail and not through the control socket, and
    // no attach claim is taken for it.
    if (in.message) return deliver_working_mail(in.handle, short_id, *in.message, in.from_name, seams.mail);
    const char* word = state == "working" ? "Working" : "Busy";
    std::cout << in.handle << " (" << short_id << "): " << word << " -> " << word << "\n" << std::flush;
    return 0;
  }
  // Any state not handled above is treated as idle and woken; the account check in there can still
  // refuse.
  return wake_idle(in, short_id, session_id, state, config);
}

// ---- The parked route ----------------------------------------------------

bool daemon_roster_has_worker(const std::string& session_id) {
  // A roster that fails to load counts as having no such worker.
  auto roster = claude_roster::ClaudeRoster::load_default();
  return roster && roster->find(session_id) != nullptr;
}

namespace {

// The revival once the gate has reserved the session's nodes and this process
// holds the session: a refusal here is this call's own.
std::optional<int> revive_claimed(const ParkedInputs& in, const std::string& short_id, const std::string& session_uuid,
                                  const RouteSeams& seams) {
  auto plan = seams.plan(in.agents_home / "registry.json", in.agent_name, in.cwd);
  if (!plan) {
    std::cerr << kPrefix << "refused: " << plan.error() << "\n";
    return 3;
  }
  // Only these two mechanisms bring the session back in the background, where the message can
  // follow. A foreground pane would leave this process with nothing to deliver to.
  if (plan->mechanism != "respawn" && plan->mechanism != "bg-resume") {
    std::cerr << kPrefix << in.handle << " (" << short_id << ") comes back on a foreground pane (" << plan->mechanism
              << "), so the message was NOT delivered. Run jiv agents resume " << in.handle
              << " without -m first, then send it again.\n";
    return 16;
  }
  // The program is taken from the front of the argv below, so an empty one has to stop here.
  if (plan->argv.empty()) {
    std::cerr << kPrefix << "refused: the re-entry plan for " << in.handle << " names no command to run\n";
    return 3;
  }
  // The supervisor is seen to before the command runs, as the revived worker is later looked for
  // on the daemon's roster.
  seams.guard_supervisor(*plan);
  bounded_cmd::Command cmd(plan->argv.front(), std::vector<std::string>(plan->argv.begin() + 1, plan->argv.end()));
  cmd.cwd = plan->cwd;
  claims::stamp_command_env(cmd, plan->name, "claude", plan->session_id);
  if (plan->node && !plan->node->empty()) cmd.env["JIV_NODE"] = *plan->node;
  // The plan's variables are written last, so they win over the stamped identity and JIV_NODE
  // where names coincide.
  for (const auto& [k, v] : plan->env) cmd.env[k] = v;
  auto run = seams.run(cmd);
  if (!run) {
    std::cerr << kPrefix << "failed to plan argv run: " << run.error() << "\n";
    return 16;
  }
  // An empty code compares unequal to 0, so a command ended by a signal also lands here and is
  // reported as "signal".
  if (run->code != 0) {
    std::cerr << kPrefix << text::join(plan->argv, " ") << " for " << in.handle << " exited "
              << (run->code ? std::to_string(*run->code) : "signal") << "; the message was NOT delivered.\n";
    return 16;
  }
  constexpr int kChecks = 15;
  // The first look is immediate and each later one follows a pause of a second, which makes 15
  // checks with 14 pauses. Success of the command alone is not enough, since the worker may
  // register later.
  for (int i = 0; i < kChecks; ++i) {
    if (i > 0) seams.sleep(std::chrono::seconds(1));
    if (seams.daemon_has_worker(session_uuid)) return std::nullopt;
  }
  std::cerr << kPrefix << "respawned " << in.handle
            << ", but it did not come back on the claude daemon roster within 15s. The message was NOT delivered.\n";
  return 16;
}

}  // namespace

// Nothing returned means the worker is up; a value is the exit code to stop with. The gate comes
// first, then the session claim, then the revival. After a success the claim and the reservations
// stay in place for the delivery that follows.
std::optional<int> revive_parked_claude_session(const ParkedInputs& in, const std::string& short_id,
                                                const std::string& session_uuid, const RouteSeams& seams) {
  const std::string resume_id = registry_json::resume_session_id(in.row, in.harness);
  const GateVerdict g = seams.gate(in.agents_home, in.agent_name, resume_id);
  if (g.refused) return g.code;
  // Another live writer of the session shares the reservations' holder: they stay.
  if (auto refused = acquire_resume_session_claim(session_uuid)) {
    std::cerr << refused->message << "\n";
    return refused->code;
  }
  auto code = revive_claimed(in, short_id, session_uuid, seams);
  // The claim was taken under the UUID, the reservations under the resume id.
  if (code && seams.release) seams.release(session_uuid, g.reserved);
  return code;
}

// A declined outcome tells the caller that this route does not apply and that nothing was changed.
// An exit outcome is final, and its reason has already been printed when it is a failure.
RouteOutcome parked_claude_route_with(const ParkedInputs& in, const RouteSeams& seams) {
  if (in.harness != "claude" || !in.message) return RouteOutcome::declined();
  const std::string short_id = non_empty_or(row_string(in.row, "short_id"));
  if (short_id.empty()) return RouteOutcome::declined();
  const std::string session_uuid(text::trim(non_empty_or(row_string(in.row, "claude_session_uuid"))));
  // Unlike the live route, this one has no fallback id: without a well-formed claude_session_uuid
  // it declines.
  if (!is_uuid_shaped(session_uuid)) return RouteOutcome::declined();
  const claude_roster::ClaudeAgentsSnapshot snap = seams.roster(std::nullopt);
  // An unreadable roster is handled like a missing row here, and both decline; no relaunch is
  // attempted.
  const claude_roster::ClaudeAgentRow* found = snap.unknown ? nullptr : snap.find(short_id);
  if (!found || !found->state) return RouteOutcome::declined();
  const std::string state = lower(*found->state);
  if (state != "done" && state != "failed" && state != "blocked" && state != "stopped") return RouteOutcome::declined();
  // The message is wrapped before any revival, so one that cannot be wrapped does not start a
  // session for nothing.
  auto container = claude_ask::build_cross_session_container(*in.message, parked_sender_name(in.agents_home));
  if (!container) {
    std::cerr << kPrefix << container.error() << "\n";
    return RouteOutcome::exit(2);
  }
  bool revived = false;
  // A worker still on the daemon's roster needs no revival, so the gate and the session claim are
  // skipped. Then revived stays false and a failed delivery is not tried again.
  if (!seams.daemon_has_worker(session_uuid)) {
    if (auto code = revive_parked_claude_session(in, short_id, session_uuid, seams)) return RouteOutcome::exit(*code);
    revived = true;
  }
  auto outcome = deliver_parked_with(in.agents_home, in.handle, in.harness, in.cwd, short_id, session_uuid, *container,
                                     revived, seams.deliver, seams.sleep);
  switch (outcome.kind) {
    case DeliveryOutcome::Kind::Delivered:
      return RouteOutcome::exit(0);
    case DeliveryOutcome::Kind::NotDelivered:
      std::cerr << kPrefix << in.handle << " (" << short_id << ") is " << state << "; the message was NOT delivered ("
                << outcome.reason << ").\n";
      return RouteOutcome::exit(16);
    case DeliveryOutcome::Kind::ClaimRefused:
      std::cerr << outcome.refusal.message << "\n";
      return RouteOutcome::exit(outcome.refusal.code);
  }
  return RouteOutcome::exit(16);
}

}  // namespace jiv::resume_wake
