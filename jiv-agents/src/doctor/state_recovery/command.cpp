/*
 * Runs the state recovery command, from its arguments to an exit status. Without --apply it prints
 * the audit; with it, the run goes through one of two gated paths that both end in the same apply
 * call. One path takes a copy under a temporary directory, the other needs a packet file and an
 * operator decision that names it. Every check in a path comes before its apply call, and the
 * first failure returns a text that is printed as a refusal. What varies by machine, such as the
 * operator root, the executable and the time bounds, comes in through RunInputs.
 */
#include "doctor/state_recovery/command.h"

#include <cstdio>
#include <system_error>

#include <sys/stat.h>

#include <cerrno>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "doctor/state_recovery/apply.h"
#include "doctor/state_recovery/audit.h"
#include "doctor/state_recovery/inventory.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/live_store_fence.h"

namespace jiv::event_cli::recovery {

namespace fs = std::filesystem;

namespace {

// Without --apply the run is an audit whether or not --dry-run is given.
constexpr const char* kUsage =
    "jiv doctor event recover --root PATH [--dry-run]\n"
    "Copy proof: --apply --copy-proof --packet-digest SHA256 [--sidecar PATH]...\n"
    "Approved apply: --apply --packet-digest SHA256 --packet FILE --approval d-ID\n"
    "Approval must be a live operator law naming the root, audit digest and packet file hash. Packet must carry "
    "verified consumer proof and sidecars. Backups are never pruned.\n";

// Refusals go to stderr, so stdout holds either a whole JSON result or nothing. Status 1 is shared
// with a run that completes but reports errors.
int refuse(const std::string& why) {
  std::fprintf(stderr, "recovery refused: %s\n", why.c_str());
  return 1;
}

// Status 2 is kept for arguments the scan can't accept. A missing --packet-digest is found later,
// in run, and gives 1.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

// The scan; an answer is the exit status of --help or a usage error.
std::optional<int> scan(std::span<const std::string> args, RecoverOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The message leaves out the argument, because its bytes aren't printable text. Option values
    // are consumed below and don't pass through this check, so a path may hold any bytes.
    if (!text::valid_utf8(a)) return usage_error("unknown recovery argument ");
    const bool last = i + 1 >= args.size();
    if (a == "--root" || a == "--packet") {
      // As the last argument, --root or --packet has no value and the option is left empty, which
      // also clears an earlier value. For --root, run then uses default_root().
      std::optional<fs::path> value;
      if (!last) value = fs::path(args[++i]);
      (a == "--root" ? o.root : o.packet) = std::move(value);
    } else if (a == "--approval" || a == "--packet-digest") {
      std::optional<std::string> value;
      // A value that isn't UTF-8 is treated as not given. It is still skipped on the next line, so
      // it isn't taken for an option of its own.
      if (!last && text::valid_utf8(args[i + 1])) value = args[i + 1];
      if (!last) ++i;
      (a == "--approval" ? o.approval : o.packet_digest) = std::move(value);
    } else if (a == "--sidecar") {
      if (last) return usage_error("--sidecar requires a path");
      // Repeated --sidecar options add up in the order given, while a repeated --root or --packet
      // replaces the earlier one.
      o.sidecars.emplace_back(args[++i]);
    } else if (a == "--apply") {
      o.apply = true;
    } else if (a == "--copy-proof") {
      o.copy_proof = true;
    } else if (a == "--dry-run") {
    } else if (a == "--help") {
      // Help ends the scan at once, so a bad argument before it still gives status 2, and whatever
      // follows it isn't looked at.
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
      return 0;
    } else {
      return usage_error("unknown recovery argument " + a);
    }
  }
  // No answer means the scan went through and run should carry on.
  return std::nullopt;
}


// The names a packet's consumer inventory must hold. They may come in any order and among other
// entries, but one absent name refuses the packet.
constexpr const char* kConsumers[] = {"subscribe",          "status_fanout",  "lead_answer_wake",    "attention_reply",
                                      "question_lifecycle", "question_sweep", "other_action_readers"};

// True when `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps /tmpx/root from counting as below /tmp, which a plain text prefix
  // would allow. Nothing is resolved here, so callers pass canonical paths.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return within(a, b) && within(b, a); }

// Whether the root is the operator's live root (Part's rule: unknown twice means live).
bool is_live_root(const fs::path& root, const fs::path& operator_root) {
  // Both paths are resolved first, so a symlink to the live root counts as the live root.
  std::error_code e1, e2;
  const fs::path a = fs::canonical(root, e1), b = fs::canonical(operator_root, e2);
  if (!e1 && !e2) return same_path(a, b);
  // If just one of the two resolves, they can't be the same directory and the answer is false.
  return e1 && e2;
}

// Gives null for a value that isn't an object as well as for an absent key, so packet fields can
// be tested without exceptions. The pointer refers into `o` and lasts only as long as it does.
const json_text::Json* member(const json_text::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Accepts the null that member may return, so one call covers an absent field, a wrong type and a
// different text.
bool string_is(const json_text::Json* v, const std::string& want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// Applies to a copy of the state root without an operator decision. In its place, the root must
// physically lie under a temporary directory and share no store file with the operator's root.
Result<json_text::Json, std::string> copy_proof(const fs::path& root, const RecoverOptions& o, const RunInputs& in) {
  std::error_code ec;
  const fs::path canon = fs::canonical(root, ec);
  if (ec) return Err(ec.message());
  const fs::path temp = fs::canonical(in.temp_dir, ec);
  if (ec) return Err(ec.message());
  const fs::path tmp = fs::canonical("/tmp", ec);
  if (ec) return Err(ec.message());
  // Either directory will do, since the configured temporary directory may differ from /tmp. The
  // root is canonical here, so a link under /tmp that points elsewhere is judged by its target.
  if (!within(canon, temp) && !within(canon, tmp))
    return Err(std::string("--copy-proof requires a physical root under the OS temporary directory"));
  // Without the operator root, the inode comparison below has nothing to compare with, so the run
  // is refused.
  if (!in.operator_root) return Err(std::string("cannot identify operator state root for copy proof"));
  for (auto family : RECOVERY_FAMILIES) {
    const std::string name = std::string(family) + ".db";
    struct stat copy {}, live {};
    if (::stat((canon / "db" / name).c_str(), &copy) != 0) return Err(std::generic_category().message(errno));
    // A hard link or symlink to a live store has the same device and inode, and writing to it
    // would change the live data. A live store that can't be read by stat passes this test, but a
    // copy that is absent has already been refused.
    if (::stat((*in.operator_root / "db" / name).c_str(), &live) == 0 && copy.st_dev == live.st_dev &&
        copy.st_ino == live.st_ino)
      return Err(std::string(family) + " is a live inode, not a copy");
  }
  std::vector<Sidecar> sidecars;
  for (const auto& p : o.sidecars) {
    JIV_ASSIGN_OR_RETURN(auto s, read_sidecar(p));
    sidecars.push_back(std::move(s));
  }
  // The digest is present here because run refuses an apply without one before choosing a path.
  return apply(root, *o.packet_digest, sidecars, in.executable, in.snapshot_bound);
}

// Applies on the strength of a packet file and an operator decision. The packet's own claims are
// checked first, then the files it lists, then the decision, and last the fence on each store.
Result<json_text::Json, std::string> approved_apply(const fs::path& root, const RecoverOptions& o,
                                                    const RunInputs& in) {
  if (!o.packet || !o.approval)
    return Err(std::string(
        "live apply is held. Obtain an exact user-approved packet and verified deployed consumer coverage"));
  std::error_code ec;
  const fs::path canon = fs::canonical(root, ec);
  if (ec) return Err(ec.message());
  // The file is read once, and the same bytes are parsed and hashed. The hash in the approval
  // therefore covers exactly the content checked below.
  auto bytes = safe_read::read_regular(*o.packet, safe_read::kStateDocCap);
  if (!bytes) return Err(bytes.error().message());
  std::string why;
  auto packet = json_text::parse(*bytes, &why);
  if (!packet) return Err(why);
  const std::string packet_hash = digest::hex(digest::sha256(*bytes));
  JIV_ASSIGN_OR_RETURN(const std::string root_text, utf8_path(canon));
  const json_text::Json* effects = member(*packet, "historical_effects");
  const json_text::Json* once = member(*packet, "controls_once");
  // Types are checked before values, so 0.0 or false for historical_effects is refused just as 1
  // is, and controls_once must be the boolean true.
  if (!string_is(member(*packet, "root"), root_text) || !string_is(member(*packet, "audit_digest"), *o.packet_digest) ||
      !effects || !effects->is_number_integer() || *effects != 0 || !once || !once->is_boolean() ||
      !once->get<bool>())
    return Err(std::string("packet root, audit or replay proof is invalid"));
  const json_text::Json* consumers = member(*packet, "consumer_inventory");
  if (!consumers || !consumers->is_array()) return Err(std::string("missing consumer inventory"));
  for (const char* name : kConsumers)
    if (std::find(consumers->begin(), consumers->end(), json_text::Json(name)) == consumers->end())
      return Err("consumer proof missing: " + std::string(name));
  // At least one artifact is required. The sidecar list further down must exist but may be empty.
  const json_text::Json* artifacts = member(*packet, "artifacts");
  if (!artifacts || !artifacts->is_array() || artifacts->empty())
    return Err(std::string("missing verified proof artifacts"));
  for (const auto& a : *artifacts) {
    const json_text::Json* path = member(a, "path");
    if (!path || !path->is_string()) return Err(std::string("artifact path missing"));
    // Each artifact is hashed again now, so one edited after the packet was written stops the
    // apply.
    JIV_ASSIGN_OR_RETURN(auto hash, source_hash(fs::path(path->get<std::string>())));
    if (!string_is(member(a, "sha256"), hash)) return Err("proof artifact changed: " + path->get<std::string>());
  }
  const json_text::Json* listed = member(*packet, "sidecars");
  if (!listed || !listed->is_array()) return Err(std::string("missing sidecar inventory"));
  std::vector<Sidecar> sidecars;
  for (const auto& entry : *listed) {
    const json_text::Json* path = member(entry, "path");
    if (!path || !path->is_string()) return Err(std::string("sidecar path missing"));
    JIV_ASSIGN_OR_RETURN(auto s, read_sidecar(fs::path(path->get<std::string>())));
    // The hash is taken from the bytes held in the sidecar object, and that same object goes on to
    // apply, so the file isn't read again after the check.
    if (!string_is(member(entry, "sha256"), digest::hex(digest::sha256(s.bytes))))
      return Err("consumer sidecar changed: " + path->get<std::string>());
    sidecars.push_back(std::move(s));
  }

  // The operator's law, read through the running program's own decisions verb.
  bounded_cmd::Command cmd(in.executable.string(), {"inbox", "decisions", *o.approval, "--json"});
  // The deadline is counted from this point, so time spent on the packet checks doesn't shorten
  // the wait for the answer.
  auto ran = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + in.decisions_bound);
  if (!ran) return Err(ran.error().message());
  if (ran->timed_out)
    return Err("operator approval read failed: the decisions verb did not answer within " +
               std::to_string(in.decisions_bound.count() / 1000) + "s");
  if (!ran->success()) return Err(std::string("operator approval read failed"));
  auto answer = json_text::parse(ran->out, &why);
  if (!answer) return Err("approval unreadable: " + why);
  const json_text::Json* damaged = member(*answer, "damaged");
  const json_text::Json* truncated = member(*answer, "truncated");
  // Both fields must be present and show a complete index. Otherwise a matching row might be shown
  // while other rows are left out, so the answer isn't relied on.
  if (!damaged || !damaged->is_number_integer() || *damaged != 0 || !truncated || !truncated->is_boolean() ||
      truncated->get<bool>())
    return Err(std::string("operator approval index is incomplete"));
  // The decision must equal this sentence exactly: the fixed words, then the canonical root, the
  // audit digest and the hash of the packet file, one space between each. A change to any of the
  // three needs a new decision.
  const std::string statement =
      "approve state recovery " + path_text(canon) + " " + *o.packet_digest + " " + packet_hash;
  bool approved = false;
  if (const json_text::Json* rows = member(*answer, "decisions"); rows && rows->is_array())
    for (const auto& row : *rows) {
      const json_text::Json* source = member(row, "authority_source");
      // One single row has to meet all of these conditions. A live row with the wrong text and a
      // retired row with the right one don't add up to an approval.
      if (string_is(member(row, "decision_id"), *o.approval) && string_is(member(row, "lifecycle"), "live") &&
          string_is(member(row, "lane"), "law") &&
          (string_is(source, "operator") || string_is(source, "chat_attested")) &&
          string_is(member(row, "decision"), statement)) {
        approved = true;
        break;
      }
    }
  if (!approved) return Err("operator approval must state exactly: " + statement);
  // The fence is asked about every family's store before apply starts, so a refusal for the last
  // one still comes before any call to apply. If no fence is set, the step is skipped.
  for (auto family : RECOVERY_FAMILIES)
    if (in.fence)
      if (auto refused = in.fence(canon / "db" / (std::string(family) + ".db"))) return Err(*refused);
  return apply(root, *o.packet_digest, sidecars, in.executable, in.snapshot_bound);
}

}  // namespace

// Builds the inputs for a real run. If no home is found, operator_root stays empty and copy_proof
// refuses. The time bounds keep the defaults of RunInputs.
RunInputs live_inputs() {
  RunInputs in;
  if (auto home = paths::passwd_home()) in.operator_root = *home / ".jiv";
  // On Linux this link leads to the binary that is running, even if the file at its original path
  // has since been replaced.
  in.executable = "/proc/self/exe";
  std::error_code ec;
  in.temp_dir = fs::temp_directory_path(ec);
  if (ec) in.temp_dir = "/tmp";
  in.fence = [](const fs::path& store) { return live_store_fence::refuse_worktree_build_on_operator_store(store); };
  return in;
}

fs::path default_root() {
  if (auto agents = env::var("JIV_AGENTS_HOME")) {
    const fs::path p(*agents);
    // The state root is the parent of the agents directory: /srv/x/agents gives /srv/x. A bare
    // name such as agents has no parent, and / has no relative part, so both fall through to HOME.
    if (p.has_relative_path() && !p.parent_path().empty()) return p.parent_path();
  }
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv";
  return ".jiv";
}

// Scans, picks the audit or an apply path, prints the result as JSON and derives the exit status
// from it.
int run(std::span<const std::string> args, const RunInputs& in) {
  RecoverOptions o;
  if (auto stop = scan(args, o)) return *stop;
  const fs::path root = o.root.value_or(default_root());
  json_text::Json result;
  if (o.apply) {
    if (!o.packet_digest) return refuse("--packet-digest is required for apply");
    const bool live = in.operator_root && is_live_root(root, *in.operator_root);
    // --copy-proof aimed at the live root doesn't take the copy path. It goes to approved_apply
    // and needs the packet and approval like any other live apply.
    auto applied = o.copy_proof && (!in.operator_root || !live) ? copy_proof(root, o, in) : approved_apply(root, o, in);
    if (!applied) return refuse(applied.error());
    result = std::move(*applied);
  } else {
    auto a = audit(root, in.executable);
    if (!a) return refuse(a.error());
    result = audit_json(*a);
  }
  std::string out;
  try {
    // Strict handling throws on text that isn't UTF-8. The whole text is built before anything is
    // written, so a refusal leaves no partial JSON on stdout.
    out = result.dump(2, ' ', false, json_text::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  const json_text::Json* remaining = member(result, "remaining");
  // When the result holds a "remaining" member, the status is taken from it; otherwise it is taken
  // from the result itself, as for an audit.
  const json_text::Json& b = remaining ? *remaining : result;
  const json_text::Json* errors = member(b, "errors");
  const bool has_errors = errors && errors->is_array() && !errors->empty();
  // In an audit, missing rows are a finding and not a failure, so just the errors decide the
  // status.
  if (!o.apply) return has_errors ? 1 : 0;
  const json_text::Json* zero = member(b, "zero_missing");
  // An apply must also end with zero_missing true. If the field is absent, that counts as failure.
  return has_errors || !zero || *zero != true ? 1 : 0;
}

}  // namespace jiv::event_cli::recovery
