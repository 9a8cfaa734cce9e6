/*
 * Runs one slash command against a selected agent and leaves a receipt, a JSON file named by the
 * request id, that says how it went. The command validates its arguments, replays a receipt
 * already stored under the id, refuses rows that cannot take input, then reserves the receipt
 * before it acts. The action goes through a provider subprocess when a recipe exists for it;
 * otherwise it is typed into a pane, which may be a view opened for this run. The result is
 * committed over the reservation, so a second run with the same id finds the file and reports what
 * it holds instead of acting twice.
 */
#include "mux/cli/harness_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "mux/cli/dispatch.h"
#include "mux/cli/selectors.h"
#include "mux/cli/server_axis.h"
#include "mux/session/session.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_cli::harness_command {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrefix = "jiv mux command: ";
// A receipt is a few kilobytes; anything near this is no receipt of ours.
constexpr std::size_t kReceiptCap = 4 * 1024 * 1024;

// The prefix is a string_view, so it is printed with an explicit length. Messages go to stderr,
// apart from the receipt line that print_receipt puts on stdout.
void say(const std::string& line) { std::fprintf(stderr, "%.*s%s\n", int(kPrefix.size()), kPrefix.data(), line.c_str()); }

// ---- The record's keys, in file order -------------------------------------------

enum class Kind { text, optional_text, any };
// The kind sets what parse_receipt accepts: `text` must be present and a string, `optional_text`
// may be absent or null, and `any` takes whatever JSON value is there.
struct Key {
  std::string_view name;
  Kind kind;
};
// The position in this table is an index used elsewhere: text_field and optional_field pick the
// struct member by it, the array form of a receipt is read by it, and receipt_json writes keys in
// this order. Moving or adding a row means changing all of these together, along with the "15
// elements" message.
constexpr std::array<Key, 15> kKeys{{{"request_id", Kind::text},
                                     {"selector", Kind::text},
                                     {"session_id", Kind::text},
                                     {"harness", Kind::text},
                                     {"transport", Kind::text},
                                     {"expected_identity", Kind::text},
                                     {"command", Kind::text},
                                     {"proof", Kind::text},
                                     {"expected_screen", Kind::optional_text},
                                     {"empty_composer", Kind::optional_text},
                                     {"provider_receipt", Kind::any},
                                     {"status", Kind::text},
                                     {"before_digest", Kind::text},
                                     {"after_digest", Kind::text},
                                     {"detail", Kind::text}}};

// Index i must be below kKeys.size(). The three nullptr slots are 8, 9 and 10, whose members are
// optionals; a null result sends the caller on to optional_field with the same index.
std::string* text_field(CommandReceipt& r, std::size_t i) {
  std::string* fields[] = {&r.request_id, &r.selector, &r.session_id, &r.harness, &r.transport,
                           &r.expected_identity, &r.command, &r.proof, nullptr, nullptr,
                           nullptr, &r.status, &r.before_digest, &r.after_digest, &r.detail};
  return fields[i];
}

// Covers exactly the slots that text_field leaves null, so for a valid index one of the two
// functions returns a member.
std::optional<std::string>* optional_field(CommandReceipt& r, std::size_t i) {
  if (i == 8) return &r.expected_screen;
  if (i == 9) return &r.empty_composer;
  if (i == 10) return &r.provider_receipt;
  return nullptr;
}

Json receipt_json(const CommandReceipt& r) {
  // text_field and optional_field need a mutable receipt because take writes through them, hence
  // the copy here, which is only read.
  CommandReceipt copy = r;
  Json j = Json::object();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string key(kKeys[i].name);
    if (const auto* t = text_field(copy, i)) {
      j[key] = *t;
      continue;
    }
    const auto* o = optional_field(copy, i);
    if (!*o) {
      j[key] = nullptr;
    } else if (kKeys[i].kind == Kind::any) {
      // The provider receipt is held as JSON text. Parsing it again nests it as a real value in
      // the file instead of an escaped string; text that does not parse is written as null.
      auto v = json_text::parse(**o);
      j[key] = v ? *v : Json(nullptr);
    } else {
      j[key] = **o;
    }
  }
  return j;
}

std::string type_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "a string";
}

// Stores one JSON value in the member that belongs to key i. On a wrong type it fills `error` and
// returns false, and parse_receipt then gives up on the whole receipt.
bool take(const Json& v, std::size_t i, CommandReceipt& out, std::string& error) {
  const Key& k = kKeys[i];
  if (k.kind == Kind::any) {
    // The value is kept as compact text, the form receipt_json parses back on writing. Null leaves
    // the member empty, which is written as null again.
    if (!v.is_null()) out.provider_receipt = json_text::compact_dumps(v, false);
    return true;
  }
  // The member keeps its empty optional, so a null and an absent key load alike.
  if (k.kind == Kind::optional_text && v.is_null()) return true;
  if (!v.is_string()) {
    error = "invalid type: " + type_of(v) + ", expected a string for `" + std::string(k.name) + "`";
    return false;
  }
  if (auto* t = text_field(out, i))
    *t = v.get<std::string>();
  else
    *optional_field(out, i) = v.get<std::string>();
  return true;
}

}  // namespace

// ---- Receipts -------------------------------------------------------------------

std::string receipt_text(const CommandReceipt& r) { return json_text::indented_dumps(receipt_json(r), 2, false); }

std::string receipt_line(const CommandReceipt& r) { return json_text::compact_dumps(receipt_json(r), false); }

// Reads both shapes a receipt may take: an object with named keys or an array in kKeys order.
// Every failure comes back as a message, which load_receipt prefixes before passing it on.
Result<CommandReceipt, std::string> parse_receipt(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().message());
  const Json& v = parsed->value;
  CommandReceipt out;
  std::string error;
  // In the array form position is the only name: element 0 must be a string for request_id, while
  // element 8 may be null for expected_screen. A different length is refused because the positions
  // would no longer be certain.
  if (v.is_array()) {
    if (v.size() != kKeys.size())
      return Err("invalid length " + std::to_string(v.size()) + ", expected struct CommandReceipt with 15 elements");
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (!take(v[i], i, out, error)) return Err(error);
    return out;
  }
  if (!v.is_object()) return Err("invalid type: " + type_of(v) + ", expected struct CommandReceipt");
  std::array<bool, kKeys.size()> seen{};
  // Keys that are not in the table match no row and are passed over, so they do not make a receipt
  // malformed.
  for (auto it = v.begin(); it != v.end(); ++it)
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (it.key() != kKeys[i].name) continue;
      if (!take(it.value(), i, out, error)) return Err(error);
      seen[i] = true;
    }
  // Only text keys are mandatory. An object without "proof" fails with "missing field `proof`",
  // while one without "expected_screen" loads with that member empty.
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (!seen[i] && kKeys[i].kind == Kind::text) return Err("missing field `" + std::string(kKeys[i].name) + "`");
  return out;
}

// Creates the directory when needed and returns its path. The parents come from
// create_directories, but the last level uses mkdir so that it has its narrow mode from the moment
// it exists.
Result<fs::path, std::string> receipt_dir() {
  const fs::path dir = mux_session::mux_dir() / "command-receipts";
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // Owner-only like the rest of the mux directory: a receipt names agents and what they were told.
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  // EEXIST is accepted above, so this catches a plain file that sits where the directory should
  // be. The second `!ec` keeps an error from is_directory itself from being replaced by
  // not_a_directory.
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return Err("cannot create command receipt directory: " + ec.message());
  return dir;
}

// The id becomes part of a file name as it stands, so it must have passed valid_request_id first;
// command checks that before it calls anything that leads here. Asking for a path also creates the
// directory.
Result<fs::path, std::string> receipt_path(std::string_view request_id) {
  JIV_ASSIGN_OR_RETURN(fs::path dir, receipt_dir());
  return dir / (std::string(request_id) + ".json");
}

// Keeps three results apart: an empty optional when no file exists, an error when the file is
// unreadable or malformed, and the receipt otherwise. Callers depend on this, since absence lets
// command go on to act while an error stops it.
Result<std::optional<CommandReceipt>, std::string> load_receipt(std::string_view request_id) {
  JIV_ASSIGN_OR_RETURN(fs::path path, receipt_path(request_id));
  auto text = safe_read::read_regular(path, kReceiptCap);
  if (!text) {
    if (text.error().kind == safe_read::ReadError::Kind::missing) return std::optional<CommandReceipt>{};
    return Err("cannot read command receipt: " + text.error().reason);
  }
  auto r = parse_receipt(*text);
  if (!r) return Err("command receipt is malformed: " + r.error());
  return std::optional<CommandReceipt>(std::move(*r));
}

namespace {

// One exclusive creation: `exists` when the file was there, else the error in
// the caller's words; a file this call created and could not fill is removed.
struct Exclusive {
  // When this is true `error` is set as well, so a caller that treats an existing file as normal
  // must test `exists` first.
  bool exists = false;
  std::optional<std::string> error;
};
Exclusive create_exclusive(const fs::path& path, const std::string& text, std::string_view open_words,
                           std::string_view write_words) {
  // O_EXCL makes the creation itself the lock: of two runs with the same id, one open succeeds and
  // the other gets EEXIST. A check followed by a plain open would let both through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {true, std::string(open_words) + ": " + std::strerror(EEXIST)};
    return {false, std::string(open_words) + ": " + std::strerror(errno)};
  }
  int err = atomic_file::write_all(fd, text);
  // The data is flushed before success is reported, because the caller starts its action on the
  // strength of this file. The error is saved in `err` before close, which may change errno.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    std::error_code ignored;
    // A half-written file would later load as malformed and would keep the id occupied, so it is
    // taken away again.
    fs::remove(path, ignored);
    return {false, std::string(write_words) + ": " + std::strerror(err)};
  }
  return {};
}

// Compares the members that define what is to be done and where. The status, detail, digests and
// provider receipt are left out because they differ between a reservation and its result.
bool same_action(const CommandReceipt& a, const CommandReceipt& b) {
  return a.selector == b.selector && a.session_id == b.session_id && a.harness == b.harness &&
         a.transport == b.transport && a.expected_identity == b.expected_identity && a.command == b.command &&
         a.proof == b.proof && a.expected_screen == b.expected_screen && a.empty_composer == b.empty_composer;
}

}  // namespace

// Claims the id before the action starts. An existing file is an ordinary answer here, not an
// error, and is tested first because create_exclusive sets `error` in that case too.
Result<Reserved, std::string> reserve_receipt(const CommandReceipt& r) {
  JIV_ASSIGN_OR_RETURN(fs::path path, receipt_path(r.request_id));
  auto made = create_exclusive(path, receipt_text(r), "cannot reserve command receipt",
                               "write command receipt reservation");
  if (made.exists) return Reserved::exists;
  if (made.error) return Err(*made.error);
  return Reserved::created;
}

// A refusal comes before any reservation, so it creates the file itself. An existing file is an
// error here, which keeps a refusal from replacing the receipt of another run.
Result<void, std::string> write_refused_receipt(const CommandReceipt& r) {
  JIV_ASSIGN_OR_RETURN(fs::path path, receipt_path(r.request_id));
  auto made = create_exclusive(path, receipt_text(r), "cannot record refusal receipt", "write refusal receipt");
  if (made.error) return Err(*made.error);
  return {};
}

// Turns a reservation into a final receipt. The stored file must still be an untouched reservation
// for the same action; once a commit has replaced its detail, a second commit is turned down.
Result<void, std::string> write_receipt(const CommandReceipt& r) {
  JIV_ASSIGN_OR_RETURN(auto stored, load_receipt(r.request_id));
  if (!stored) return Err(std::string("command receipt was not reserved before submission"));
  if (stored->detail != kReservedDetail || stored->status != "unknown" || !same_action(*stored, r))
    return Err(std::string("command receipt reservation does not match the submitted action"));
  JIV_ASSIGN_OR_RETURN(fs::path path, receipt_path(r.request_id));
  // The file is replaced in one step, so another run that reads it meanwhile gets either the
  // reservation or the full result, not a mix.
  if (auto w = atomic_file::write_file_atomic(path, receipt_text(r), 0600); !w)
    return Err("commit command receipt: " + w.error().message());
  return {};
}

// Decides whether a retry asks for the same thing as the stored receipt. The transport is not
// compared, since a request does not carry one, and the session id must match in both session_id
// and expected_identity.
bool receipt_matches_request(const CommandReceipt& s, const Request& q) {
  return s.selector == q.selector && s.session_id == q.session_id && s.expected_identity == q.session_id &&
         s.harness == q.harness && s.command == q.command && s.proof == q.proof && s.expected_screen == q.expect &&
         s.empty_composer == q.empty_composer;
}

// The code 20 is kept apart from 1 so a caller can tell "may have happened" from "refused". A
// status other than the two named here gives 1.
int command_status_exit_code(std::string_view status) {
  if (status == "verified") return 0;
  if (status == "unknown") return 20;
  return 1;
}

std::string digest(std::string_view text) { return digest::hex(digest::blake3(text)); }

// Leaving out '/' keeps the id a single file name inside the receipt directory. Dots are allowed:
// the id ".." becomes the plain name "...json". The loop variable is unsigned because isalnum is
// undefined for negative values.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Removes entries older than kReceiptMaxAge on a best-effort basis: failures are ignored, and an
// error while listing ends the loop. Without a usable clock nothing is removed, as no age could be
// worked out.
void prune_receipts(const fs::path& dir, std::optional<int64_t> now) {
  if (!now) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is aged by its own time and not by that
    // of its target.
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    // A file time ahead of the clock counts as age 0 instead of a negative age. An entry whose age
    // equals the limit exactly is kept.
    const int64_t age = st.st_mtim.tv_sec > *now ? 0 : *now - st.st_mtim.tv_sec;
    // Reservations and commit temporaries go by the same clock as receipts.
    if (age > kReceiptMaxAge) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// ---- Provider actions ------------------------------------------------------------

std::optional<std::string> action_name(std::string_view text, std::string_view proof) {
  // Text and proof must both fit. "/compact" with proof "screen" gives no action, so that command
  // is typed into a pane instead.
  if (proof == "compact" && text == "/compact") return "compact";
  if (proof != "goal-active") return std::nullopt;
  // This test has to come before the prefix test below, because "/goal status" also starts with
  // "/goal " and would otherwise become a goal_set. "/goal ship it" passes on and becomes one,
  // while "/goalx" gives nothing.
  if (text == "/goal" || text == "/goal status") return "goal_get";
  if (text.size() >= 6 && text.starts_with("/goal ")) return "goal_set";
  return std::nullopt;
}

// Looks the action up in the packaged capability contract. An unreadable contract, an unlisted
// harness and an unlisted action all give an empty result, which command treats as having no
// provider route.
std::optional<ProviderRecipe> provider_recipe(std::string_view harness, std::string_view action) {
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) return std::nullopt;
  const auto& rows = contract->get().harness;
  auto row = rows.find(std::string(harness));
  if (row == rows.end()) return std::nullopt;
  auto a = row->second.provider_actions.find(std::string(action));
  if (a == row->second.provider_actions.end()) return std::nullopt;
  return ProviderRecipe{a->second.transport, a->second.method, a->second.proof};
}

std::optional<ProviderRecipe> action_for(std::string_view harness, std::string_view text, std::string_view proof) {
  auto action = action_name(text, proof);
  if (!action) return std::nullopt;
  return provider_recipe(harness, *action);
}

// Builds the command line for the agents program. The text is a single argument, so its spaces
// need no quoting, and run_provider_action later checks the reply against the same session, scope
// and text.
std::vector<std::string> provider_args(const ProviderRun& run) {
  std::vector<std::string> args = {"loop", "command", "--session", run.session_id, "--cwd", run.cwd,
                                   "--method", run.recipe.method, "--text", run.text};
  if (run.scope) {
    args.push_back("--scope");
    args.push_back(*run.scope);
  }
  return args;
}

std::optional<std::string> provider_deadline_ms(const ProviderRun& run) {
  // A long compaction outlives the agent program's own response deadline unless
  // it is told; one the caller set is the caller's.
  if (run.recipe.method != "thread/compact/start" || run.timeout_seconds <= 120) return std::nullopt;
  if (env::var("JIV_AGENTS_RESPONSE_DEADLINE_MS")) return std::nullopt;
  // The inner deadline ends five seconds before the outer timeout: 600 seconds gives "595000".
  // That leaves the child time to report its own failure before it is stopped. The guard above,
  // which requires more than 120 seconds, keeps the subtraction well above zero.
  return std::to_string((run.timeout_seconds - 5) * 1000);
}

// Success takes more than a clean exit: the output must parse as JSON and pass
// provider_receipt_matches. Each earlier failure returns its own message, which command stores in
// the receipt as an unconfirmed result.
Result<ProviderOutcome, std::string> run_provider_action(const ProviderRun& run) {
  if (run.recipe.transport != "app-server" || run.cwd.empty() || text::trim(run.session_id).empty())
    return Err(std::string("provider action needs an app-server transport, exact session and cwd"));
  bounded_cmd::Command cmd(run.agents_bin, provider_args(run));
  if (auto ms = provider_deadline_ms(run)) cmd.env["JIV_AGENTS_RESPONSE_DEADLINE_MS"] = *ms;
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), run.timeout_seconds);
  if (!ran) return Err("provider lane could not start jiv-agents: " + ran.error().text);
  if (ran->timed_out) return Err("provider action timed out after " + std::to_string(run.timeout_seconds) + "s");
  if (!ran->success()) {
    // What the child wrote to stderr is the better explanation, so the bare exit status or signal
    // is reported only when stderr is blank.
    std::string err(text::trim(text::utf8_lossy(ran->err)));
    if (!err.empty()) return Err(std::move(err));
    const std::string status = ran->exit_code() ? "exit status: " + std::to_string(*ran->exit_code())
                                                : "signal: " + std::to_string(ran->signal().value_or(0));
    return Err("provider action exited " + status + " without a receipt");
  }
  std::string parse_error;
  auto readback = json_text::parse(ran->out, &parse_error);
  if (!readback) return Err("provider action returned unreadable JSON: " + parse_error);
  const std::string compact = json_text::compact_dumps(*readback, false);
  if (!provider_receipt_matches(run.recipe.method, run.recipe.proof, run.session_id, run.scope, run.text, compact))
    return Err(std::string("provider action readback did not prove the requested postcondition"));
  // The compact form is the one that was just checked, and it goes into the receipt. The trimmed
  // raw output is returned beside it for the after digest.
  return ProviderOutcome{compact, std::string(text::trim(text::utf8_lossy(ran->out)))};
}

namespace {

// A missing key, a value of another type and a non-object all read as empty. An empty optional
// does not equal any string, so the comparisons in provider_receipt_matches fail in those cases
// without a separate check.
std::optional<std::string> str_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The library reports unsigned values as integers too, so the two cases are split to read each in
// its own type. 0 and INT64_MAX pass; -1, 1.0 and INT64_MAX + 1 do not.
bool non_negative_integer(const Json& v) {
  return (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) ||
         (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0);
}

// All three keys must be present, but token_budget alone may be null. The presence checks come
// first because operator[] on a const object must not be given a key that is absent.
bool goal_usage_is_valid(const Json& readback) {
  if (!readback.contains("usage") || !readback["usage"].is_object()) return false;
  const Json& u = readback["usage"];
  for (const char* k : {"token_budget", "tokens_used", "time_used_seconds"})
    if (!u.contains(k)) return false;
  if (!u["token_budget"].is_null() && !non_negative_integer(u["token_budget"])) return false;
  return non_negative_integer(u["tokens_used"]) && non_negative_integer(u["time_used_seconds"]);
}

}  // namespace

bool provider_receipt_matches(std::string_view method, std::string_view proof, std::string_view session_id,
                              const std::optional<std::string>& scope, std::string_view command_text,
                              std::string_view readback_text) {
  // Judges whether the provider's reply proves what was asked. The first checks hold for every
  // method: an object, `verified` set to the boolean true, and the exact session as thread_id.
  // Anything unrecognised returns false.
  auto parsed = json_text::parse(readback_text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& r = *parsed;
  if (!r.contains("verified") || !r["verified"].is_boolean() || !r["verified"].get<bool>()) return false;
  if (str_member(r, "thread_id") != std::string(session_id)) return false;
  // A compaction is settled here by action and status; scope and command text play no part in it.
  if (method == "thread/compact/start" && proof == "context-compaction")
    return str_member(r, "action") == std::string("compact") && str_member(r, "status") == std::string("completed");
  const bool get = method == "thread/goal/get", set = method == "thread/goal/set";
  if (!(get || set) || proof != "goal-active") return false;
  const auto objective = str_member(r, "objective"), owner = str_member(r, "continuation_owner");
  if (str_member(r, "status") != std::string("active") || !goal_usage_is_valid(r)) return false;
  if (!objective || text::trim(*objective).empty() || !owner || text::trim(*owner).empty()) return false;
  if (str_member(r, "action") != std::string(get ? "goal_get" : "goal_set")) return false;
  // A blank scope counts as none, so it does not demand an owner of "lead:" with nothing after it.
  const std::optional<std::string> lead =
      scope && !text::trim(*scope).empty() ? std::optional<std::string>(std::string(text::trim(*scope))) : std::nullopt;
  if (lead && *owner != "lead:" + *lead) return false;
  // A read changes nothing, so an active goal with valid usage, and the right owner when a scope
  // is given, is enough. The command text is compared only for a set.
  if (get) return true;
  const std::string_view text = text::trim(command_text);
  // "/goal resume" does not carry the objective, so the expected one is rebuilt from the scope:
  // the scope "api" gives "$jiv:lead api". Without a scope there is nothing to compare with, and
  // the proof fails.
  const bool resume = text == "/goal resume";
  std::string expected;
  if (resume) {
    if (!lead) return false;
    expected = "$jiv:lead " + *lead;
  } else {
    if (!text.starts_with("/goal")) return false;
    // Drops the five characters of "/goal" and trims the rest, so "/goal ship it" expects the
    // objective "ship it".
    expected = std::string(text::trim(text.substr(5)));
    if (expected.empty()) return false;
  }
  // The expected owner follows from the scope first, then from the objective. With no scope,
  // "$jiv:lead api" loses its 10-character lead-in and gives "lead:api"; any other objective
  // belongs to "target:" and the session id.
  std::string want_owner;
  if (lead)
    want_owner = "lead:" + *lead;
  else if (expected.size() >= 10 && expected.starts_with("$jiv:lead "))
    want_owner = "lead:" + std::string(text::trim(std::string_view(expected).substr(10)));
  else
    want_owner = "target:" + std::string(session_id);
  if (*objective != expected || *owner != want_owner) return false;
  // A resume must also show that the goal was paused before. An already active goal would
  // otherwise look the same as one just resumed.
  return !resume || str_member(r, "previous_status") == std::string("paused");
}

// ---- Screen proof matchers -------------------------------------------------------

Result<regex::Regex, std::string> caller_pattern(std::string_view pattern) {
  // Caller-given patterns run over outside text: bounded in size here, in steps by the engine.
  if (pattern.size() > kMaxPattern) return Err("pattern is longer than " + std::to_string(kMaxPattern) + " bytes");
  auto re = regex::Regex::compile(pattern);
  if (!re) return Err(re.error().message());
  return std::move(*re);
}

// Having both anchors somewhere in the pattern is only a first filter: "^.*$" has them and still
// matches every line. The probe texts below reject such patterns.
Result<regex::Regex, std::string> empty_composer_pattern(std::string_view pattern) {
  if (pattern.find('^') == std::string_view::npos || pattern.find('$') == std::string_view::npos)
    return Err(std::string("--empty-composer must be an anchored line regex"));
  auto re = caller_pattern(pattern);
  if (!re) return Err("--empty-composer regex is invalid: " + re.error());
  // A search the engine cannot decide counts as a match here, so the pattern is rejected. That is
  // the opposite default to found, and in both places the undecided case falls on the side of no
  // proof.
  for (std::string_view probe : {"ordinary screen text", "drafted prompt text", "contextCompaction output"})
    if (re->search(probe).value_or(true)) return Err(std::string("--empty-composer regex also matches ordinary screen text"));
  return std::move(*re);
}

namespace {

// The views point into `screen`, which must outlive them. A final newline adds no extra line:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view screen) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < screen.size()) {
    auto nl = screen.find('\n', at);
    std::string_view line = screen.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// A match that cannot be decided (the engine's step limit) proves nothing.
bool found(const regex::Regex& re, std::string_view text) { return re.search(text).value_or(false); }

}  // namespace

// Finds the one line that matches the pattern and then tests it with text appended. With "^> $"
// the line "> " matches and "> draft" does not, so the composer counts as empty. With "^>.*$" both
// match, so the result is false even though that pattern passes the probes in
// empty_composer_pattern.
bool empty_composer_marker_matches(std::string_view screen, const regex::Regex& pattern) {
  std::optional<std::string_view> marker;
  for (auto line : lines_of(screen)) {
    if (text::trim(line).empty() || !found(pattern, line)) continue;
    // The marker must be unique: two composer-like lines prove neither empty.
    if (marker) return false;
    marker = line;
  }
  if (!marker) return false;
  // Typed text after the marker must break the match, or the match proves nothing.
  return !found(pattern, std::string(*marker) + "draft");
}

bool screen_postcondition_matches(std::string_view before, std::string_view after, const regex::Regex& expect) {
  // What was visible before typing proves nothing about the command.
  if (found(expect, before) || !found(expect, after)) return false;
  // An expectation that can match empty text would otherwise be met by a blank screen.
  if (text::trim(after).empty()) return false;
  return before != after;
}

// ---- View panes -----------------------------------------------------------------

namespace {

// For error messages: a reply that cannot be written out in full is at least named by its variant.
std::string reply_text(const proto::ServerMsg& m) {
  std::string out;
  if (!proto::append_message(out, m)) return std::string(proto::variant_name(m.variant));
  return out;
}

// A missing field and one that is not a string both give an empty string, so the messages built
// from it still read.
std::string field_text(const proto::ServerMsg& m, std::string_view key) {
  const auto* v = m.get(key);
  const auto* s = v ? std::get_if<std::string>(&v->data) : nullptr;
  return s ? *s : std::string();
}

}  // namespace

// Builds the three view operations on top of control requests to the mux server. The lambdas copy
// the socket and session because they outlive this call: OwnedView keeps them until its destructor
// runs.
ViewDoors socket_doors(const fs::path& socket, const std::string& session) {
  ViewDoors d;
  d.pane_infos = [socket, session]() -> Result<std::vector<PaneIdentity>, std::string> {
    auto verb = verb_from_json(R"("PaneLs")");
    if (!verb) return Err(verb.error());
    auto reply = control_roundtrip_with_timeouts(socket, session, *verb, standard_timeouts());
    if (!reply) return Err("portal pane list unreadable: " + reply.error().text);
    if (reply->variant == proto::ServerVariant::Err) return Err("portal pane list refused: " + field_text(*reply, "msg"));
    if (reply->variant != proto::ServerVariant::PaneList)
      return Err("unexpected portal pane-list reply: " + reply_text(*reply));
    // Only entries that hold a PaneInfo record are taken. A reply without a pane list gives an
    // empty vector, not an error.
    std::vector<PaneIdentity> out;
    if (const auto* v = reply->get("panes"))
      if (const auto* list = std::get_if<proto::List>(&v->data))
        for (const auto& item : list->items)
          if (const auto* p = item.record<proto::PaneInfo>()) out.push_back({p->pane_id, p->jiv_id});
    return out;
  };
  d.open_view = [socket, session](const std::string& name) -> Result<std::string, std::string> {
    // The wording separates a refusal by the server from a result that is unknown, since a lost
    // reply does not show whether the view was opened.
    Json v;
    v["ThreadPane"] = {{"name", name}, {"portal", nullptr}, {"placement", {{"view", true}}}};
    auto verb = verb_from_json(json_text::compact_dumps(v, false));
    if (!verb) return Err("view open result unknown: " + verb.error());
    auto reply = control_roundtrip_with_timeouts(socket, session, *verb, standard_timeouts());
    if (!reply) return Err("view open result unknown: " + reply.error().text);
    if (reply->variant == proto::ServerVariant::Err) return Err("view open refused: " + field_text(*reply, "msg"));
    if (reply->variant != proto::ServerVariant::Notice) return Err("unexpected view open reply: " + reply_text(*reply));
    return field_text(*reply, "text");
  };
  // Returns nothing on success and otherwise a finished line. The caller is a destructor, which
  // has no way to return an error and prints the line instead.
  d.kill = [socket, session](uint64_t pane) -> std::optional<std::string> {
    auto verb = verb_from_json("{\"PaneKill\":{\"pane\":" + std::to_string(pane) + "}}");
    if (!verb) return "owned view pane " + std::to_string(pane) + " cleanup failed: " + verb.error();
    auto reply = control_roundtrip_with_timeouts(socket, session, *verb, standard_timeouts());
    const std::string head = "owned view pane " + std::to_string(pane) + " cleanup ";
    if (!reply) return head + "failed: " + reply.error().text;
    if (reply->variant == proto::ServerVariant::Ok) return std::nullopt;
    if (reply->variant == proto::ServerVariant::Err) return head + "refused: " + field_text(*reply, "msg");
    return head + "returned " + reply_text(*reply);
  };
  return d;
}

OwnedView::OwnedView(ViewDoors doors, fs::path socket, std::string session, std::string identity, uint64_t pane)
    : doors_(std::move(doors)), socket_(std::move(socket)), session_(std::move(session)),
      identity_(std::move(identity)), pane_(pane) {}

OwnedView::OwnedView(OwnedView&& o) noexcept
    : doors_(std::move(o.doors_)), socket_(std::move(o.socket_)), session_(std::move(o.session_)),
      identity_(std::move(o.identity_)), pane_(o.pane_), armed_(o.armed_) {
  // The pane must have a single owner. If the moved-from object stayed armed, its destructor would
  // close the pane while the new owner is still using it.
  o.armed_ = false;
}

OwnedView::~OwnedView() {
  if (!armed_) return;
  // A pane that no longer shows the agent is someone else's now: never killed.
  auto panes = doors_.pane_infos();
  bool ours = false;
  // An unreadable pane list leaves `ours` false, so the pane stays open in that case too. Both the
  // pane id and the agent it shows have to match.
  if (panes)
    for (const auto& p : *panes) ours = ours || (p.pane_id == pane_ && p.jiv_id == identity_);
  if (!ours) {
    say("leaving view pane " + std::to_string(pane_) + " open because its identity changed");
    return;
  }
  if (auto line = doors_.kill(pane_)) say(*line);
}

Result<OwnedView, std::string> open_view_with(ViewDoors doors, const fs::path& socket, const std::string& session,
                                              const std::string& name, const std::string& session_id) {
  // The pane list is taken before and after opening, and the difference shows which pane this run
  // created. A row that already shows in a pane is refused, since that pane belongs to someone
  // else.
  JIV_ASSIGN_OR_RETURN(auto before, doors.pane_infos());
  for (const auto& p : before)
    if (p.jiv_id == session_id) return Err(std::string("paneless row already has a pane view; refusing to repoint it"));
  JIV_ASSIGN_OR_RETURN(std::string notice, doors.open_view(name));
  if (notice.find("view pane ->") == std::string::npos) return Err("view open did not confirm a landing: " + notice);
  JIV_ASSIGN_OR_RETURN(auto after, doors.pane_infos());
  // Collects panes that show the session and were not listed before. With pane 3 before and panes
  // 3 and 9 after, where 9 shows the session, the result is just 9.
  std::vector<uint64_t> fresh;
  for (const auto& p : after) {
    if (p.jiv_id != session_id) continue;
    bool old = false;
    for (const auto& b : before) old = old || b.pane_id == p.pane_id;
    if (!old) fresh.push_back(p.pane_id);
  }
  // With none or several candidates it is not certain which pane is ours, so no OwnedView is made
  // and nothing will be closed on a guess.
  if (fresh.size() != 1)
    return Err("view pane landed without exactly one new pane joined to session " + session_id);
  return OwnedView(std::move(doors), socket, session, session_id, fresh.front());
}

// An explicit server takes precedence over the one from the environment. When `doors` is given it
// replaces the socket operations, but the socket path must still resolve, because the view hands
// it on to pane_path.
Result<OwnedView, std::string> open_command_view(const std::string& name, const std::string& session_id,
                                                 const std::optional<std::string>& server,
                                                 const std::optional<ViewDoors>& doors) {
  const std::string session = resolve_session(std::nullopt, server ? server : env_server());
  JIV_ASSIGN_OR_RETURN(fs::path socket, mux_session::socket_path(session));
  return open_view_with(doors ? *doors : socket_doors(socket, session), socket, session, name, session_id);
}

// ---- The verb ---------------------------------------------------------------------

namespace {

// A clock set before the epoch gives an empty result, which makes prune_receipts skip its work.
std::optional<int64_t> now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The nanosecond count makes each run's id differ in practice, and the form "mux-" plus digits
// meets valid_request_id. Where two ids did coincide, the exclusive reservation would still let
// only one run act.
std::string generated_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "mux-" + std::to_string(ns < 0 ? 0 : ns);
}

// The line is flushed at once because work may follow it: with a temporary view, the pane is
// closed only after the receipt has been printed.
void print_receipt(const CommandReceipt& r) {
  std::string line = receipt_line(r);
  if (line.empty()) line = "{}";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The stored receipt of a retry: printed and its status's code, or the refusal of another action.
int replay(const CommandReceipt& stored, const Request& q, const std::string& id) {
  if (!receipt_matches_request(stored, q)) {
    say("request id " + text::debug_quoted(id) + " already belongs to a different action");
    return 1;
  }
  print_receipt(stored);
  return command_status_exit_code(stored.status);
}

// `before` and `after` are screen digests, not screen text, and stay empty when no screen could be
// read.
struct Outcome {
  std::string status, detail, before, after;
};

// Commits an outcome over the reservation: the receipt printed and its code, or
// the commit's error (1) when `report_failed_commit`.
int commit(CommandReceipt r, const Outcome& o, bool report_failed_commit, int code) {
  r.status = o.status;
  r.detail = o.detail;
  r.before_digest = o.before;
  r.after_digest = o.after;
  // Without `report_failed_commit` a failed write does not change the result: the receipt is still
  // printed and the caller's code returned, while the file on disk stays as it was.
  if (auto w = write_receipt(r); !w && report_failed_commit) {
    say(w.error());
    return 1;
  }
  print_receipt(r);
  return code;
}

// The pane path: types into a pane proven to show the agent with an empty composer.
int pane_path(const CommandReceipt& reserved, const front::cli_args::MuxCommandArgs& args, const fs::path& socket,
              const std::string& session, uint64_t pane) {
  const std::optional<std::string> identity = reserved.session_id;
  // This one reading serves twice: it must prove that the composer is empty, and it is the
  // baseline against which the later screens are judged. It therefore has to be taken before
  // anything is typed.
  auto before = pane_text(socket, session, pane);
  if (!before)
    return commit(reserved, {"refused", "refused before typing: cannot read before screen: " + before.error().text, "", ""},
                  true, 1);
  const std::string before_digest = digest(*before);
  auto composer = empty_composer_pattern(args.empty_composer.value_or(""));
  if (!composer || !empty_composer_marker_matches(*before, *composer)) {
    const Outcome o{"refused", "refused before typing: screen did not prove the composer empty; screen unchanged",
                    before_digest, before_digest};
    CommandReceipt r = reserved;
    r.status = o.status;
    r.detail = o.detail;
    // Nothing was typed, so both digests are the same and the receipt itself shows an unchanged
    // screen.
    r.before_digest = r.after_digest = before_digest;
    if (auto w = write_receipt(r); !w) {
      say(w.error());
      return 1;
    }
    say(o.detail);
    print_receipt(r);
    return 1;
  }
  if (auto typed = send_pane_bytes(socket, session, pane, args.text, true, identity); !typed) {
    // A lost reply leaves open whether the text arrived, so the outcome is unknown and the code
    // 20. Any other error is recorded as a refusal before typing, with code 1.
    if (typed.error().kind == SubmitError::Kind::no_reply)
      return commit(reserved,
                    {"unknown", "text submission reply lost; command outcome is unknown: " + typed.error().text,
                     before_digest, before_digest},
                    false, 20);
    return commit(reserved, {"refused", "refused before typing: " + typed.error().text, before_digest, before_digest},
                  false, 1);
  }
  // The text is already in the composer at this point, so any failure to send Enter is recorded as
  // unknown; the command may still have been submitted.
  if (auto enter = send_pane_bytes(socket, session, pane, "\r", false, identity); !enter)
    return commit(reserved, {"unknown", "submission reply lost: " + enter.error().text, before_digest, before_digest},
                  false, 20);
  auto expect = caller_pattern(args.expect.value_or(""));
  // The steady clock keeps the wait at its full length even if the system time is changed
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.timeout_seconds);
  bool held = false;
  std::string last_screen;
  std::optional<std::string> last_error;
  // Polls until the expected screen appears or time runs out. A failed read does not end the wait,
  // and a later good read clears its error, so the final detail speaks of an unreadable screen
  // only if the last read failed.
  for (;;) {
    if (auto now = pane_text(socket, session, pane)) {
      last_error.reset();
      last_screen = std::move(*now);
      if (expect && screen_postcondition_matches(*before, last_screen, *expect)) {
        held = true;
        break;
      }
    } else {
      last_error = now.error().text;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The sleep is cut to the time left: with 30 ms remaining it sleeps 30 ms, and the loop reads
    // the screen once more before it stops.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 100ms));
  }
  Outcome o;
  o.before = before_digest;
  // This is the last screen that could be read, which may be older than a failed final read. If no
  // read succeeded, it is the digest of empty text.
  o.after = digest(last_screen);
  if (held) {
    o.status = "verified";
    o.detail = "identity-pinned pane postcondition observed";
  } else {
    o.status = "unknown";
    o.detail = last_error ? "screen postcondition unreadable before timeout: " + *last_error
                          : "screen postcondition not observed within " + std::to_string(args.timeout_seconds) + "s";
  }
  return commit(reserved, o, true, held ? 0 : 20);
}

// Reads the row's pane twice for a refusal's screen note: both digests, or none.
std::pair<std::string, std::string> refusal_screens(const agents_view::RegistryAgent& row) {
  // A row without a pane, an unavailable socket or a failed read gives two empty strings, and
  // command then reports the screen state as unverified.
  if (!row.mux) return {};
  auto socket = mux_session::socket_path(row.mux->session);
  if (!socket) return {};
  auto a = pane_text(*socket, row.mux->session, row.mux->pane_id);
  auto b = pane_text(*socket, row.mux->session, row.mux->pane_id);
  if (!a || !b) return {};
  return {digest(*a), digest(*b)};
}

}  // namespace

// Checks run from cheap to binding: arguments first, then the receipt directory, the row, a stored
// receipt, refusals, the reservation and last the action. Code 0 means verified, 20 an unknown
// outcome, 1 a refusal or local failure, and 2 a bad argument or a missing route to the agent.
int command(const front::cli_args::MuxCommandArgs& args, const std::optional<std::string>& server,
            const std::string& agents_bin) {
  // Without this, writing to a socket whose other end has closed could end the process by signal
  // before the outcome is recorded.
  ignore_sigpipe();
  if (args.proof != "compact" && args.proof != "goal-active" && args.proof != "screen") {
    say("--proof must be compact|goal-active|screen, got " + text::debug_quoted(args.proof));
    return 2;
  }
  if (args.timeout_seconds == 0) {
    say("--timeout-seconds must be positive");
    return 2;
  }
  if (args.proof == "screen" && !args.expect) {
    say("--proof screen requires --expect <regex>");
    return 2;
  }
  if (args.proof == "screen" && !args.empty_composer) {
    say("--proof screen requires --empty-composer <regex>");
    return 2;
  }
  // The patterns are compiled here only to reject bad ones before anything is touched; pane_path
  // compiles them again for use. They are checked and stored even for proofs that do not need
  // them.
  if (args.expect)
    if (auto re = caller_pattern(*args.expect); !re) {
      say("--expect is not a valid regex: " + re.error());
      return 2;
    }
  if (args.empty_composer)
    if (auto re = empty_composer_pattern(*args.empty_composer); !re) {
      say(re.error());
      return 2;
    }
  // The id names the receipt file: checked before any file is touched.
  const std::string id = args.request_id.value_or(generated_id());
  if (!valid_request_id(id)) {
    say("--request-id must be 1-128 ASCII letters, digits, '.', '_' or '-'");
    return 2;
  }
  // Pruning comes before the stored receipt is looked up, so an id whose receipt has passed the
  // age limit counts as new and can act again. A directory that cannot be created is not reported
  // here; load_receipt meets the same error and stops.
  if (auto dir = receipt_dir()) prune_receipts(*dir, now_secs());

  auto resolved = resolve_row_or_print("jiv mux command", args.selector);
  if (auto* code = std::get_if<int>(&resolved)) return *code;
  const auto& row = std::get<agents_view::RegistryAgent>(resolved);
  // The harness's own session id is preferred and jiv_id is the fallback. An empty string counts
  // as absent in both, because this value becomes the identity that the receipt and the sends rely
  // on.
  const std::optional<std::string> session_id =
      row.harness_session_id && !row.harness_session_id->empty() ? row.harness_session_id
      : row.jiv_id && !row.jiv_id->empty()                       ? row.jiv_id
                                                                 : std::nullopt;
  if (!session_id) {
    say("live row has no full harness session id");
    return 1;
  }
  const std::string harness = row.harness.value_or("");
  const Request request{args.selector, *session_id, harness, args.text, args.proof, args.expect, args.empty_composer};
  {
    // The lookup comes before the checks on the row's state, so a retry gets its earlier result
    // even if the agent has since become busy or exited.
    auto stored = load_receipt(id);
    if (!stored) {
      say(stored.error());
      return 1;
    }
    if (*stored) return replay(**stored, request, id);
  }
  const auto recipe = action_for(harness, args.text, args.proof);

  CommandReceipt base;
  base.request_id = id;
  base.selector = args.selector;
  base.session_id = base.expected_identity = *session_id;
  base.harness = harness;
  base.command = args.text;
  base.proof = args.proof;
  base.expected_screen = args.expect;
  base.empty_composer = args.empty_composer;
  // Records a refusal as a receipt of its own, without a reservation. This uses up the id: a retry
  // with the same one replays the refusal and does not try again, so a new attempt needs a new id.
  const auto refuse = [&](std::string transport, std::string detail, std::string before, std::string after) {
    CommandReceipt r = base;
    r.transport = std::move(transport);
    r.status = "refused";
    r.detail = std::move(detail);
    r.before_digest = std::move(before);
    r.after_digest = std::move(after);
    if (auto w = write_refused_receipt(r); !w) {
      say(w.error());
      return 1;
    }
    say(r.detail);
    print_receipt(r);
    return 1;
  };

  // The first condition that holds supplies the reason, so an exited row is reported as exited
  // even if it also looks busy. These checks apply to provider actions as well as to typing.
  std::optional<std::string> reason;
  if (row.exited)
    reason = "selected row is exited";
  else if (row.bus_only)
    reason = "selected row is held by DND";
  else if (row.answerable)
    reason = "selected row has a pending composer";
  else if (row.state == agents_view::WorkState::Working)
    reason = "selected row is busy";
  if (reason) {
    auto [a, b] = refusal_screens(row);
    // Two equal digests support "unchanged". The test for an empty digest matters because two
    // failed reads would also compare equal.
    const std::string note = !a.empty() && a == b ? "unchanged" : "unchanged state unverified";
    return refuse(recipe ? recipe->transport : row.mux ? "pane" : "portal",
                  "refused before typing: " + *reason + "; screen " + note, a, b);
  }
  const bool attach_form = row.attach_id.has_value();
  if (!recipe && !row.mux && !attach_form)
    return refuse("portal",
                  "refused before typing: this paneless row has no interactive attach; a read-only portal is not a "
                  "command transport",
                  "", "");
  // The proofs "compact" and "goal-active" are read from a provider receipt, which the pane path
  // does not produce. No receipt is written here, so the id stays free.
  if (!recipe && args.proof != "screen") {
    say(text::debug_quoted(args.proof) + " proof requires a declared provider action");
    return 2;
  }
  base.transport = recipe ? recipe->transport : row.mux ? "pane" : "portal";

  // The reservation already has the status "unknown". If the process dies after this point, a
  // retry finds that receipt and returns 20 without repeating an action that may have run.
  CommandReceipt reserved = base;
  reserved.status = "unknown";
  reserved.detail = std::string(kReservedDetail);
  auto made = reserve_receipt(reserved);
  if (!made) {
    say(made.error());
    return 1;
  }
  if (*made == Reserved::exists) {
    // Another run with this id got there first: what it stored decides.
    auto stored = load_receipt(id);
    if (!stored) {
      say(stored.error());
      return 20;
    }
    // The file was there a moment ago and is now gone. The other run may still be acting, so this
    // one stops with the unknown code instead of reserving again.
    if (!*stored) {
      say("request id " + text::debug_quoted(id) + " is already reserved");
      return 20;
    }
    return replay(**stored, request, id);
  }

  if (recipe) {
    ProviderRun run{agents_bin, *session_id, row.cwd, row.role_scope, args.text, *recipe, args.timeout_seconds};
    auto done = run_provider_action(run);
    CommandReceipt r = reserved;
    if (done) {
      r.status = "verified";
      r.after_digest = digest(done->output);
      r.provider_receipt = done->readback;
      r.detail = "provider receipt confirmed by " + recipe->method;
    } else {
      // A failure here is recorded as unknown and not as refused, because the child may have
      // carried out the action before it timed out or its reply was rejected.
      r.status = "unknown";
      r.detail = "provider action result is unconfirmed: " + done.error();
    }
    if (auto w = write_receipt(r); !w) {
      say(w.error());
      return 1;
    }
    print_receipt(r);
    return done ? 0 : 20;
  }
  if (row.mux) {
    auto socket = mux_session::socket_path(row.mux->session);
    if (!socket)
      return commit(reserved, {"refused", "refused before typing: mux socket is unavailable: " + socket.error(), "", ""},
                    true, 2);
    return pane_path(reserved, args, *socket, row.mux->session, row.mux->pane_id);
  }
  auto view = open_command_view(row.name, *session_id, server);
  // The view may have been opened even though this failed, for instance when the reply was lost,
  // so the outcome is committed as unknown.
  if (!view) return commit(reserved, {"unknown", "paneless portal result unknown: " + view.error(), "", ""}, true, 20);
  // The view closes when this returns, whatever the outcome.
  return pane_path(reserved, args, view->socket(), view->session(), view->pane());
}

}  // namespace jiv::mux_cli::harness_command
