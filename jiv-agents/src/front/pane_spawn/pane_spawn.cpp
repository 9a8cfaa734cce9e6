/*
 * Starts an agent in a terminal pane of a mux session and records it in the registry.
 * take_pane_words first rewrites the command line into words the general spawn parser can read,
 * and run works from the parsed params. run makes its checks and passes the gate before it creates
 * anything, then places the pane, writes the row, lets go of the gate and only then types the
 * prompt. The row is the point of commitment: if it cannot be written the pane is closed again,
 * while a seed that fails later only shows in the receipt.
 */
#include "front/pane_spawn/pane_spawn.h"

#include <cstdio>
#include <filesystem>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "mail/header/mail_header.h"
#include "mail/header/system_sender.h"
#include "mux/cli/server_axis.h"
#include "mux/client/connect.h"
#include "mux/session/session.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/entropy/entropy.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"
#include "registry/identity/identity.h"
#include "registry/identity/naming.h"
#include "registry/row/registry_doc.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"
#include "spawn/dispatch/placement.h"
#include "spawn/dispatch/spawn_cwd.h"
#include "spawn/dispatch/spawn_run.h"
#include "spawn/phase/spawn_phase.h"

namespace jiv::front::pane_spawn {

namespace fs = std::filesystem;

namespace {

// The harness words a pane spawn knows; any other provider is refused before anything runs.
constexpr const char* kPaneHarnesses[] = {"pi",      "agy",    "codex",    "zcode",  "grok",
                                          "claude",  "gemini", "opencode", "jivane", "cursor-agent"};

// The bounds of the children: placing a pane waits on the server's spawn, and a
// seed's delivery polls its landing for about ten seconds at most.
constexpr uint64_t kPlaceSecs = 40;
constexpr uint64_t kSeedSecs = 60;
// Bounds the pane listing as well as the kill.
constexpr uint64_t kKillSecs = 10;

// Words from the fence on are not the spawn's own, so each scan of the words stops at it.
bool is_fence(const std::string& w) { return w == "--" || w == "--argv"; }

using spawn_run::param_nonempty;
using spawn_run::param_text;

// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool flag_of(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// Prints one line and returns the code, so a caller can write "return refuse(...)". The default 2
// stands for a refused request; callers pass another code where an operation failed.
int refuse(const std::string& text, int code = 2) {
  std::fprintf(stderr, "jiv: agents spawn: %s\n", text::visible_controls(text).c_str());
  return code;
}

// The first line of a child's complaint, for the one line a refusal prints.
std::string first_line(const bounded_cmd::Output& out, const std::string& fallback) {
  // stderr is searched before stdout, and blank lines are skipped. The fallback is used only when
  // neither holds a line with text.
  for (const std::string* s : {&out.err, &out.out}) {
    std::string_view rest = *s;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const auto line = text::trim(rest.substr(0, nl));
      if (!line.empty()) return std::string(line);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  return fallback;
}

// A value flag as "--flag v" or "--flag=v": the value, and how many words it took.
std::optional<std::pair<std::string, size_t>> flag_value(std::span<const std::string> words, size_t i,
                                                         const std::string& flag, bool& missing) {
  // There are three outcomes: a pair when the flag is here, nullopt when the word is something
  // else, and nullopt with missing set when the flag is the last word. missing is never cleared
  // here, so the caller resets it.
  const std::string& w = words[i];
  if (w == flag) {
    if (i + 1 >= words.size()) {
      missing = true;
      return std::nullopt;
    }
    return std::make_pair(words[i + 1], size_t{2});
  }
  // "--flag=" counts as a given, empty value and not as a missing one.
  if (w.rfind(flag + "=", 0) == 0) return std::make_pair(w.substr(flag.size() + 1), size_t{1});
  return std::nullopt;
}

// Eight bytes yield at most 16 digits; a larger request would be padded with NUL characters by the
// resize.
std::string random_hex(size_t digits) {
  unsigned char bytes[8] = {};
  (void)entropy::fill(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; out.size() < digits && i < sizeof bytes; ++i) {
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0xf]);
  }
  // Digits are added in pairs, so an odd request overshoots by one: 3 digits come from 2 bytes and
  // 4 digits, cut back to 3.
  out.resize(digits);
  return out;
}

// The harness's own spelling of each composed axis; a harness without one gets nothing.
void add_axes(std::vector<std::string>& argv, const std::string& harness, const std::optional<std::string>& model,
              const std::optional<std::string>& effort, const std::optional<std::string>& permission_mode) {
  // The model goes to whichever harness runs, the other two only to those listed. Given all three,
  // grok gets the model and the permission mode but no effort.
  if (model) argv.insert(argv.end(), {"--model", *model});
  if (effort && (harness == "claude" || harness == "agy")) argv.insert(argv.end(), {"--effort", *effort});
  if (permission_mode && (harness == "claude" || harness == "grok"))
    argv.insert(argv.end(), {"--permission-mode", *permission_mode});
}

// Closes a pane the road placed but could not finish; the spawn then leaves no pane behind.
void close_pane(const Programs& programs, const std::string& session, uint64_t pane) {
  // The result is dropped on purpose of the flow: the caller is already refusing, and a failed
  // kill would not change its answer.
  bounded_cmd::Command kill(programs.jiv, {"mux", "pane", "kill", "--server", session, std::to_string(pane)});
  (void)bounded_cmd::output_with_timeout_result(std::move(kill), kKillSecs);
}

// The pane's program as the server started it: the pid a stop or removal proves
// gone later. None when the listing cannot say.
std::optional<uint32_t> pane_child_pid(const Programs& programs, const std::string& session, uint64_t pane) {
  bounded_cmd::Command ls(programs.jiv, {"mux", "pane", "ls", "--server", session, "--json"});
  auto out = bounded_cmd::output_with_timeout_result(std::move(ls), kKillSecs);
  if (!out || !out->success()) return std::nullopt;
  auto v = json_text::parse(text::trim(out->out));
  if (!v || !v->is_array()) return std::nullopt;
  for (const auto& p : *v) {
    // Both ids must be unsigned numbers and the pid must fit 32 bits. A listing that falls short
    // gives no pid, not a truncated one.
    auto id = p.find("pane_id"), pid = p.find("child_pid");
    if (id != p.end() && id->is_number_unsigned() && id->get<uint64_t>() == pane && pid != p.end() &&
        pid->is_number_unsigned() && pid->get<uint64_t>() <= UINT32_MAX)
      return static_cast<uint32_t>(pid->get<uint64_t>());
  }
  return std::nullopt;
}

// The seed typed into the pane through mail's pane lane, which proves its landing
// from the harness's transcript: "submitted", else the lane's failure word.
std::string deliver_seed(const Programs& programs, const std::string& session_id, const std::string& session,
                         uint64_t pane, const std::string& seed) {
  // session_id is the agent's session, while session is the mux server's name; the pane is
  // addressed as the server and the number, such as "main:3". The seed itself goes through stdin,
  // so its length and content never meet the argument list.
  bounded_cmd::Command inject(programs.jiv_agents, {"mail-inject", "--session", session_id, "--harness", "pane",
                                                    "--pane", session + ":" + std::to_string(pane)});
  auto out = bounded_cmd::output_with_timeout_stdin(std::move(inject), kSeedSecs, seed);
  if (!out) return "io-error";
  std::string_view rest = out->out;
  // The word stands unless a line of the answer replaces it. A line with delivered true settles it
  // at once; otherwise the last reason given wins, and lines that are not JSON objects are passed
  // over.
  std::string word = "not-confirmed";
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (auto v = json_text::parse(text::trim(rest.substr(0, nl))); v && v->is_object()) {
      if (flag_of(*v, "delivered")) return "submitted";
      if (auto reason = param_text(*v, "reason")) word = *reason;
    }
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  // Reached only without a confirmed delivery, so the child's own complaint is shown just in that
  // case.
  if (!out->err.empty()) std::fputs(out->err.c_str(), stderr);
  return word;
}

// The harness a spawn's words name, before they are parsed.
std::optional<std::string> harness_word(std::span<const std::string> words) {
  // A flag without its value is not reported here; it simply names no harness, and the caller
  // falls back to "agent".
  for (size_t i = 0; i < words.size() && !is_fence(words[i]); ++i) {
    bool missing = false;
    for (const char* flag : {"--harness", "-H"})
      if (auto v = flag_value(words, i, flag, missing)) return v->first;
  }
  return std::nullopt;
}

}  // namespace

// Removes --mux-session and --prompt-file and passes the other words on in order. With a file p
// holding "hi", "--harness codex --prompt-file p -- x" becomes "--harness codex --message=hi --
// x", with "--name" and a minted name put in front.
Result<PaneWords, std::string> take_pane_words(std::span<const std::string> words, const ReadPrompt& read) {
  PaneWords out;
  std::optional<std::string> prompt_file;
  bool has_message = false;
  size_t i = 0;
  for (; i < words.size() && !is_fence(words[i]);) {
    bool missing = false;
    // A repeated --mux-session overwrites the earlier one, unlike --prompt-file, which may come
    // only once.
    if (auto v = flag_value(words, i, "--mux-session", missing)) {
      out.mux_session = v->first;
      i += v->second;
      continue;
    }
    if (auto v = flag_value(words, i, "--prompt-file", missing)) {
      if (prompt_file) return Err(std::string("--prompt-file was given twice"));
      prompt_file = v->first;
      i += v->second;
      continue;
    }
    if (missing) return Err(words[i].substr(0, words[i].find('=')) + " needs a value");
    // Only noted here and judged after the loop, so the clash with --prompt-file is found in
    // either order.
    has_message = has_message || words[i] == "--message" || words[i].rfind("--message=", 0) == 0;
    out.words.push_back(words[i++]);
  }
  // Only these two flags bring a minted name. Other spawns without a name pass through unchanged.
  const bool launch_form = prompt_file || out.mux_session;
  std::optional<std::string> prompt;
  if (prompt_file) {
    if (has_message) return Err(std::string("--prompt-file and --message both give the prompt; pass one"));
    auto text = read(*prompt_file);
    if (!text) return Err("--prompt-file " + *prompt_file + ": " + text.error());
    // Joined with "=" into one word, so a prompt that starts with a dash or is just "--" cannot be
    // read as a flag or a fence.
    out.words.push_back("--message=" + *text);
    prompt = *text;
  }
  // Added after the message, because a message behind the fence would no longer be the spawn's own
  // word.
  out.words.insert(out.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (launch_form && lacks_name(out.words)) {
    out.minted_name = mint_name(harness_word(out.words).value_or("agent"), prompt);
    // Put at the front for the same reason: at the end it could land behind the fence.
    out.words.insert(out.words.begin(), {"--name", *out.minted_name});
  }
  return out;
}

// True when the words before the fence hold neither --name nor a positional name.
bool lacks_name(std::span<const std::string> words) {
  // The value flags of a spawn, whose next word is never the name.
  static const char* const kValueFlags[] = {
      "--harness", "-H", "--provider", "-P", "--cwd", "-c", "--message", "--node", "--node-reason", "--from",
      "--from-name", "--timeout", "-t", "--model", "-m", "--mode", "--substrate", "--workspace", "--squad", "-s",
      "--split", "-x", "--portal", "--tab", "--at", "--permission-mode", "--effort", "--add-dir", "--agent",
      "--tools", "--deny-tools", "--account", "--harness-arg", "--role-level", "--role-scope", "--route",
      "--session-id", "--status", "--progress"};
  for (size_t i = 0; i < words.size() && !is_fence(words[i]); ++i) {
    const std::string& w = words[i];
    if (w == "--name" || w.rfind("--name=", 0) == 0) return false;
    bool value_flag = false;
    for (const char* f : kValueFlags) value_flag = value_flag || w == f;
    // Without this skip, "--harness codex" would make "codex" look like the name and none would be
    // minted. A new value flag therefore has to join the list; its "--flag=v" form needs no entry,
    // since it starts with a dash.
    if (value_flag) {
      ++i;
      continue;
    }
    // The first word that is neither a flag nor a flag's value is the name; an empty word is not.
    if (!w.empty() && w[0] != '-') return false;
  }
  return true;
}

// Joins harness, prompt slug and 4 hex digits, as in "codex-fix-tests-1a2b"; an empty slug drops
// out with its dash. The digits give 65536 endings, which makes a clash unlikely but not
// impossible, so run still checks the name.
std::string mint_name(const std::string& harness, const std::optional<std::string>& prompt) {
  std::string name = naming::slug_component(harness, 16);
  if (name.empty()) name = "agent";
  const std::string slug = naming::slug_component(prompt, 24);
  if (!slug.empty()) name += "-" + slug;
  return name + "-" + random_hex(4);
}

// An empty value counts as not given, so an empty flag falls through to the environment and then
// to "main".
std::string choose_session(const std::optional<std::string>& flag, const std::optional<std::string>& env_server) {
  if (flag && !flag->empty()) return *flag;
  if (env_server && !env_server->empty()) return *env_server;
  return "main";
}

// Builds the command the pane will run and decides whether the harness is given the session id.
// The result's session_id stays unset when the harness's form has no place for it.
Result<HarnessLine, std::string> harness_line(const std::string& harness, const std::string& session_id,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort,
                                              const std::optional<std::string>& permission_mode) {
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return Err(contract.error().message());
  constexpr std::string_view kForm = "interactive_create";
  // This rendering without an id does two jobs: its failure shows that the harness has no terminal
  // form, and its text is the measure for the one with the id.
  auto bare = contract->render_session_argv_composed(harness, kForm, std::nullopt, std::nullopt, false);
  if (!bare)
    return Err("the " + harness + " harness has no terminal form to run in a pane (" + bare.error().message() +
               "); spawn it with --substrate headless");
  auto with_id = contract->render_session_argv_composed(harness, kForm, session_id, std::nullopt, false);
  if (!with_id) return Err(with_id.error().message());
  HarnessLine line;
  // A form with a placeholder renders longer with the id than without it: only then
  // does the harness take the id, and only then is it the row's session.
  if (*with_id != *bare) line.session_id = session_id;
  // Moved only after the comparison with bare, which needs the rendering whole.
  line.argv = std::move(*with_id);
  add_axes(line.argv, harness, model, effort, permission_mode);
  auto pre = contract->form_pre_exec(harness, kForm);
  if (!pre) return Err(pre.error().message());
  // Comes last, so the pre-exec part is composed with the complete line, axes included.
  line.argv = harness_capabilities::HarnessContract::compose_maybe(*pre, std::move(line.argv), true);
  return line;
}

// Makes the text to type into the pane. A prompt that already carries mail framing is returned
// untouched and not recorded again; a bare one is recorded through record and gets a header with
// the same id and sender.
Result<std::string, std::string> seed_body(const std::optional<std::string>& from_name, const std::string& name,
                                           const std::string& prompt, const RecordMail& record) {
  if (mail_header::classify(prompt) != mail_header::MailFraming::Bare) return prompt;
  // Stands as the sender unless from_name holds text that guard_sender does not object to.
  std::string sender = "jiv/spawn";
  if (from_name && !text::trim(*from_name).empty() && !system_sender::guard_sender(*from_name))
    sender = std::string(text::trim(*from_name));
  const std::string id = announce::new_msg_id();
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = id;
  line["ts"] = time_text::rfc3339_seconds(time_text::now());
  line["from"] = sender;
  line["to"] = name;
  line["kind"] = "send";
  line["body"] = prompt;
  // A failed record returns before the header is rendered, so no text goes out under an id the bus
  // does not hold.
  if (auto recorded = record(line); !recorded) return Err(recorded.error());
  const bool plain = system_sender::is_system_sender(sender);
  return mail_header::render_header(plain, sender, id, std::nullopt) + "\n" + prompt;
}

// A null seed means that no prompt was given; a failed one shows as a word such as "io-error" or
// "not-confirmed".
std::string receipt_line(const std::string& name, const std::string& short_id, uint64_t pane_id,
                         const std::optional<std::string>& seed) {
  Json r = Json::object();
  r["name"] = name;
  r["short_id"] = short_id;
  r["pane_id"] = pane_id;
  r["seed"] = seed ? Json(*seed) : Json(nullptr);
  return json_text::compact_dumps(r);
}

// Returns 0 once the agent is registered, even when its seed failed, so a caller that cares about
// the prompt must read the receipt's seed.
int run(const Json& params, const std::optional<std::string>& mux_session, const Programs& programs) {
  const std::string harness = param_text(params, "provider").value_or(spawn_run::spawn_provider(params));
  bool known = false;
  for (const char* h : kPaneHarnesses) known = known || harness == h;
  if (!known)
    return refuse("unknown provider " + text::debug_quoted(harness) + "; supported: " + provider::known_providers_csv());
  if (auto refusal = spawn_placement::validate_spawn_placement(params, "pane")) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 2;
  }
  const std::string name = param_text(params, "name").value_or("");
  const paths::AgentsHome home = paths::AgentsHome::from_env();
  // An early check that spares the work of placing a pane. It cannot hold the name, so the
  // registry update tests it again.
  if (spawn_run::registry_names(home.registry_json(), name))
    return refuse("agent " + text::debug_quoted(name) + " already exists; use 'jiv agents rm " + name +
                  "' first or pick another name");

  fs::path cwd;
  if (auto given = param_nonempty(params, "cwd"))
    cwd = spawn_cwd::canonicalize_cwd(*given);
  else
    cwd = spawn_cwd::resolve_dispatch_cwd(params).path;
  std::error_code ec;
  // With the error code overload, a path that cannot be examined reads as no directory and does
  // not throw.
  if (!fs::is_directory(cwd, ec)) return refuse("project path " + cwd.string() + " is not a directory");

  // One minted id serves twice: it is the agent's jiv id and the session id offered to the
  // harness.
  auto minted = identity::mint_jiv_id();
  if (!minted) return refuse(minted.error().message(), 1);
  const auto model = param_nonempty(params, "model");
  const auto effort = param_nonempty(params, "effort");
  const auto permission = param_nonempty(params, "permission_mode");
  auto line = harness_line(harness, *minted, model, effort, permission);
  if (!line) return refuse(line.error());

  const std::string session = choose_session(mux_session, mux_cli::env_server());
  auto socket = mux_session::socket_path(session);
  if (!socket) return refuse("mux session " + text::debug_quoted(session) + ": " + socket.error());

  // The gate is the last refusal before anything is made; its admission is held
  // until the row is written.
  spawn_run::GateRequest req;
  req.name = name;
  req.substrate = "pane";
  req.force = flag_of(params, "force");
  req.no_wait = flag_of(params, "no_wait");
  req.phase_seed = spawn_phase::params_seed(params);
  req.session_phase = spawn_run::declared_session_phase();
  auto verdict = spawn_run::run_gate(spawn_cwd::caller_dir(), home.registry_json(), req);
  // The gate's receipt reaches stdout only for a caller that asked for JSON; the exit code is the
  // gate's own.
  if (auto* refused = std::get_if<spawn_run::GateRefusal>(&verdict)) {
    if (flag_of(params, "json_out") && refused->receipt)
      std::printf("%s\n", json_text::compact_dumps(*refused->receipt).c_str());
    return refused->exit_code;
  }
  // Moved into a local of the whole function, so the guard lives through the placement and the
  // registry write, and each early return destroys it.
  spawn_run::GateGuard guard = std::move(std::get<spawn_run::GateGuard>(verdict));

  // The session's server is started when none serves it, as an attach would.
  if (auto fd = mux_client::connect_or_spawn(*socket, false); !fd)
    return refuse("mux session " + text::debug_quoted(session) + ": " + fd.error(), 1);

  std::vector<std::string> run_args = {"mux", "pane", "run", "--server", session, "--worker", name,
                                       "--cwd", cwd.string()};
  if (auto tab = param_nonempty(params, "tab")) run_args.insert(run_args.end(), {"--tab", *tab});
  // A split halves the calling pane; a spawn from outside any pane has none to halve.
  if (auto split = param_nonempty(params, "split"); split && env::nonempty("JIV_PANE"))
    run_args.insert(run_args.end(), {"--split", *split});
  // --json asks for the answer from which the pane id is read below, and "--" keeps the harness's
  // flags from being taken as flags of the pane command.
  run_args.insert(run_args.end(), {"--json", "--"});
  run_args.insert(run_args.end(), line->argv.begin(), line->argv.end());
  auto placed = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(programs.jiv, run_args), kPlaceSecs);
  if (!placed) return refuse("placing the pane failed: " + placed.error().text, 1);
  std::optional<uint64_t> pane;
  if (auto v = json_text::parse(text::trim(placed->out)); v && v->is_object()) {
    auto it = v->find("pane_id");
    if (it != v->end() && it->is_number_unsigned()) pane = it->get<uint64_t>();
  }
  // Both are needed: a failed child may still have printed something, and a success without an id
  // leaves no pane to address.
  if (!placed->success() || !pane) return refuse("placement refused: " + first_line(*placed, "no pane id came back"));

  // The seed needs some session id even when the harness took none, and then uses the minted one.
  // The row itself gets only line->session_id, so it claims no session the harness was not given.
  const std::string row_session = line->session_id.value_or(*minted);
  state::RegistryEntry row = state::RegistryEntry::make(line->session_id, spawn_lineage::ambient_lineage());
  row.name = name;
  // A pane row's one live reference is its pane: it carries no worker short id,
  // and the receipt names the agent by its jiv handle.
  const std::string handle = identity::canonical_handle(*minted);
  row.jiv_id = *minted;
  row.cwd = text::utf8_lossy(cwd.string());
  row.harness = harness;
  row.created_at = time_text::rfc3339_seconds(time_text::now());
  row.status = state::AgentStatus::Live;
  row.substrate = "pane";
  row.mux = state::MuxRef{session, *pane};
  // A listing that cannot name the process does not stop the spawn; the row just has no pid. The
  // start time is stored with the pid because the system reuses pids, and the pair tells a later
  // process apart.
  if (auto pid = pane_child_pid(programs, session, *pane)) {
    row.pid = *pid;
    row.pid_start_time = process_proof::process_start_time(*pid);
  }
  row.origin = "spawn";
  row.node = param_nonempty(params, "node");
  if (model) row.requested_model = *model;
  if (effort) row.requested_effort = *effort;
  if (permission) row.requested_permission_mode = *permission;
  auto added = state::update_registry(home.registry_json(), [&](state::Registry& r) {
    // Checked inside the update because another spawn may have taken the name while this one
    // waited at the gate or placed its pane.
    if (r.find(name)) return false;
    r.agents.push_back(row);
    return true;
  });
  // No result means that the write failed and gives 12; a false result means that the name was
  // taken and gives 2. The pane is closed first in both cases, as no row would lead to it.
  if (!added || !*added) {
    close_pane(programs, session, *pane);
    if (!added) return refuse("registry write failed: " + added.error().message() + "; the pane was closed", 12);
    return refuse("agent " + text::debug_quoted(name) + " was registered concurrently; the pane was closed");
  }
  // The row now holds the agent's place, so the admission can go. Releasing it before the seed
  // keeps a delivery of up to 60 seconds from blocking the gate.
  guard.release();

  std::optional<std::string> seed;
  if (auto message = param_nonempty(params, "message")) {
    // The seed is mail from the spawn: recorded on the bus first, so the header it
    // is typed under names the sender the bus holds for its id.
    const auto bus = announce::AnnouncePaths::at(home.path());
    auto body = seed_body(param_text(params, "from_name"), name, *message, [&](const Json& line) {
      return announce::append_line(bus.bus, line, bus.chats);
    });
    if (body) {
      seed = deliver_seed(programs, row_session, session, *pane, *body);
    } else {
      std::fprintf(stderr, "jiv: agents spawn: the seed was not recorded on the mail bus: %s\n",
                   text::visible_controls(body.error()).c_str());
      // The agent stays registered and its pane open without the prompt; nothing was typed,
      // because the bus holds no record of it.
      seed = "io-error";
    }
  }
  std::printf("%s\n", receipt_line(name, handle, *pane, seed).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::front::pane_spawn
