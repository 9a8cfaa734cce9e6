/*
 * Turns the words of an update command into options and carries them out, ending in exit code 0, 1
 * or 2. Control passes through gates in a fixed order: option parsing, the loop state of the
 * project, then the source pin that names the checkout. A dry run stops after printing what would
 * happen; a real run takes the machine-wide claim before it syncs, builds and installs. Failed
 * steps gather in one list shared by the legs, and that list together with the daemon verdict
 * decides the summary line and the exit code.
 */
#include "install/doctor_update/update_command.h"

#include <cstdlib>
#include <ostream>
#include <system_error>

#include "base/text/text.h"
#include "install/doctor_update/claim.h"
#include "install/doctor_update/frontend_leg.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/paths.h"
#include "install/doctor_update/post_install.h"
#include "install/doctor_update/readiness.h"
#include "install/doctor_update/source_pin.h"
#include "install/doctor_update/verdicts.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::doctor_update {

namespace fs = std::filesystem;
using detail::kPrefix;
using json_text::Json;

namespace {

// The summary label in `run` spells this number out as text ("the 60s budget"), so the two must be
// changed together.
constexpr long kBudgetSecs = 60;

// Printed both when the pin cannot be resolved and when its answer carries no `path`; only the
// first case adds a `cause:` line.
const char* const kPinMessage =
    "the deployed jiv-agents could not answer source-pin (missing, pre-source-pin, or malformed); re-run the update "
    "with an explicit --source pointing at the canonical checkout, or rebuild the rust bins from it, so a stale "
    "helper cannot reopen the unsafe cache path";

// An absent status means the native leg was not run (--no-rust) and does not hold the marker back.
// A word outside the list, such as "partial" or "failed", does, so a new status word withholds the
// marker until it is added here.
bool allows_marker(const std::optional<std::string>& status) {
  if (!status) return true;
  static const char* const allowed[] = {"fresh",           "refreshed",        "refreshed-no-marker",
                                        "skipped-no-rev",  "skipped-no-crate", "skipped-no-binary"};
  for (const char* w : allowed)
    if (*status == w) return true;
  return false;
}

// These words come back from a leg that may have reported no failed step itself, so `run` adds one
// for them and the update ends with 1.
bool installed_nothing(const std::string& status) {
  return status == "waiting-ci" || status == "skipped-no-cargo" || status == "skipped-no-origin";
}

// An empty JIV_REPO_ROOT counts as unset. When neither the variable nor git gives a root, the
// result is nothing and `run` skips the loop check altogether.
std::optional<fs::path> project_root() {
  if (auto root = env::var("JIV_REPO_ROOT"); root && !root->empty()) return fs::path(*root);
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  if (auto top = git_in(here, {"rev-parse", "--show-toplevel"})) return fs::path(*top);
  return std::nullopt;
}

// The claim, once taken, is let go on every way out of the run: an early return
// or a leg that throws must not leave `update:jiv` held until its lease ends.
class HeldClaim {
 public:
  // Construction does not take the claim: it must already be held, because `held_` starts out
  // true.
  explicit HeldClaim(Streams io) : io_(io) {}
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() { release(); }
  void release() {
    if (!held_) return;
    // Cleared before the call, so an explicit release followed by the destructor lets the claim go
    // once.
    held_ = false;
    release_update_claim(io_);
  }

 private:
  Streams io_;
  bool held_ = true;
};

}  // namespace

std::optional<std::string> running_program() {
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  if (ec || self.empty()) return std::nullopt;
  return text::utf8_lossy(self.string());
}

// A bare `update` gives an empty list, which is a match; only nothing means that the words belong
// to another command.
std::optional<std::vector<std::string>> classify(std::span<const std::string> words) {
  if (!words.empty() && words[0] == "update") return std::vector<std::string>(words.begin() + 1, words.end());
  if (words.size() >= 2 && words[0] == "doctor" && words[1] == "update")
    return std::vector<std::string>(words.begin() + 2, words.end());
  return std::nullopt;
}

std::variant<UpdateOptions, ParseRefusal> parse_options(const std::vector<std::string>& args) {
  UpdateOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Tested word by word as the loop gets there, so an earlier unknown flag is reported before a
    // later non-UTF-8 word.
    if (!text::valid_utf8(w)) return ParseRefusal{std::string(kPrefix) + "non-UTF-8 argument"};
    if (w == "--dry-run" || w == "-N") {
      o.dry_run = true;
    } else if (w == "--force" || w == "-F") {
      o.force = true;
    } else if (w == "--rust") {
      o.force_native_leg = true;
    } else if (w == "--no-rust") {
      o.skip_native_leg = true;
    } else if (w == "--check") {
      o.check = true;
    } else if (w == "--source") {
      if (i + 1 >= args.size()) return ParseRefusal{std::string(kPrefix) + "--source requires a value"};
      // The next word is taken as it stands, even if it looks like a flag, and stepping `i` keeps
      // it from being parsed again. A repeated --source overwrites the earlier value.
      o.source = args[++i];
    } else {
      return ParseRefusal{std::string(kPrefix) + "unknown flag: " + w};
    }
  }
  // --no-rust is left out of this test, so it may accompany --check. This rule comes before the
  // next one, so `--check --rust --no-rust` gets this message.
  if (o.check && (o.dry_run || o.force || o.force_native_leg))
    return ParseRefusal{"--check cannot be combined with --dry-run, --rust, or --force"};
  if (!o.check && o.force_native_leg && o.skip_native_leg)
    return ParseRefusal{std::string(kPrefix) + "--rust and --no-rust are mutually exclusive"};
  return o;
}

TargetState target_state(const fs::path& root) {
  const fs::path path = root / ".jiv" / "target-state.md";
  auto body = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!body) {
    // No file means no loop; any other read error falls through and counts as in progress, with a
    // warning.
    if (body.error().kind == safe_read::ReadError::Kind::missing) return {};
    return {true, std::string(kPrefix) + "target-state.md at " + path.string() + " could not be read (" +
                      body.error().reason + "); assuming IN_PROGRESS for safety"};
  }
  const std::string& text = *body;
  const auto first = text.find("---");
  if (first == std::string::npos) return {};
  // Searching from `first + 3` steps over the opening dashes. For "---\nstatus: DONE\n---\n" the
  // finds are 0 and 17, and the front matter is the 14 characters from 3 on. Without a closing
  // "---" the file counts as having no front matter.
  const auto second = text.find("---", first + 3);
  if (second == std::string::npos) return {};
  const std::string front = text.substr(first + 3, second - first - 3);
  return {front.find("status: IN_PROGRESS") != std::string::npos, std::nullopt};
}

int run_check(const std::optional<std::string>& source, Streams io) {
  const Json report = update_readiness(source);
  std::string line;
  // The line is built in full before printing, so a report that cannot be serialised leaves the
  // output empty.
  try {
    line = json_text::compact_dumps(report);
  } catch (const std::exception&) {
    return 1;
  }
  io.out << line << '\n' << std::flush;
  return 0;
}

int run(const std::vector<std::string>& args, const UpdateSeams& seams, Streams io) {
  // Read before the arguments are parsed, so time spent waiting for the claim or syncing counts
  // against the budget.
  const auto started_at = seams.now();
  auto parsed = parse_options(args);
  if (auto* refusal = std::get_if<ParseRefusal>(&parsed)) {
    io.err << refusal->message << '\n';
    return refusal->code;
  }
  const UpdateOptions o = std::get<UpdateOptions>(parsed);
  if (o.check) return run_check(o.source, io);

  if (const auto root = project_root()) {
    const TargetState state = target_state(*root);
    if (state.warning) io.err << *state.warning << '\n';
    if (state.in_progress && !o.force) {
      io.err << "[jiv doctor update] refused: target-state.md shows status: IN_PROGRESS. Updating mid-loop risks "
                "binary skew across subprocesses. Pass --force to override.\n";
      return 1;
    }
  }

  auto answer = resolve_source_pin(o.source);
  if (!answer) {
    io.err << kPinMessage << '\n' << "cause: " << answer.error() << '\n';
    return 1;
  }
  const Json pin = *answer;
  // A refusal is an answer, not an error: the resolver worked and rejected the checkout, so its
  // own text is shown.
  if (json_text::str_member(pin, "decision") == "refuse") {
    io.err << json_text::str_member(pin, "refusal").value_or("source checkout refused") << '\n';
    return 1;
  }
  if (auto warning = json_text::str_member(pin, "warning")) io.err << *warning << '\n';
  const auto path_text = json_text::str_member(pin, "path");
  if (!path_text) {
    io.err << kPinMessage << '\n';
    return 1;
  }
  const fs::path path(*path_text);
  io.out << "Reinstalling jiv from " << *path_text << '\n' << std::flush;
  // The revision before the sync, which is what the claim is taken with. It is read again once the
  // sync may have moved HEAD.
  auto new_rev = git_in(path, {"rev-parse", "HEAD"});

  if (o.dry_run) {
    (void)sync_source_checkout(path, true, io);
    if (!o.skip_native_leg && seams.native_leg) {
      // Failed steps and the status word of a dry leg are thrown away; only the lack of an
      // installer makes a dry run end with 1.
      std::vector<std::string> dropped;
      (void)seams.native_leg(path, o.force_native_leg, true, dropped, io);
    }
    if (auto line = front_end_dry_line(path)) {
      io.out << *line << '\n';
      return 0;
    }
    io.err << "Neither `uv` nor `pip` is available on PATH.\n";
    return 1;
  }

  for (const auto& line : live_tool_env_processes()) io.err << line << '\n';
  // A value here is the exit code of a run that must not go on, for instance one that joined
  // another update. `HeldClaim` is built after this return, so such a run never releases a claim
  // it does not hold.
  if (auto stop = acquire_update_claim(new_rev, io)) return *stop;
  HeldClaim claim(io);

  if (auto synced = sync_source_checkout(path, false, io); !synced) {
    claim.release();
    io.err << synced.error() << '\n';
    return 1;
  }
  new_rev = git_in(path, {"rev-parse", "HEAD"});
  // Read before the marker is overwritten below, so that the closing journal entry can name both
  // revisions.
  const auto old_rev = read_marker(installed_rev_file());
  {
    std::vector<std::pair<std::string, std::string>> fields;
    if (new_rev) fields.emplace_back("new_rev", *new_rev);
    if (old_rev) fields.emplace_back("old_rev", *old_rev);
    fields.emplace_back("source_path", text::utf8_lossy(path.string()));
    journal_call("started", fields);
  }
  ::setenv("JIV_INSTALL_BUILD", "1", 1);

  std::vector<std::string> failed;
  std::optional<std::string> status;
  if (!o.skip_native_leg) {
    status = seams.native_leg ? seams.native_leg(path, o.force_native_leg, false, failed, io) : "failed";
    if (installed_nothing(*status)) failed.push_back("rust bins installed nothing (" + *status + ")");
    std::vector<std::pair<std::string, std::string>> fields;
    if (auto rev = rust_subtree_rev(path)) fields.emplace_back("rust_rev", *rev);
    // Judged on the steps up to now: a front-end failure later on leaves this entry at "ok" and
    // shows in the closing entry.
    fields.emplace_back("outcome", failed.empty() ? "ok" : "failed");
    journal_call("built", fields);
  }

  if (!on_path("uv") && !on_path("pip")) {
    io.err << "Neither `uv` nor `pip` is available on PATH.\n";
    claim.release();
    journal_call("failed", {{"rc", "1"}});
    return 1;
  }
  // Marker, pin record and post-install steps depend on a front end that was installed; on failure
  // the old marker stays as it was.
  if (reinstall_front_end(path, failed, io, seams.pause)) {
    if (allows_marker(status)) {
      if (new_rev) {
        if (auto wrote = write_marker(installed_rev_file(), *new_rev); !wrote)
          io.err << kPrefix << "WARNING: marker write failed: " << wrote.error() << '\n';
      }
    } else {
      // `status` holds a value here, since `allows_marker` accepts an absent one.
      io.err << kPrefix << "marker not written: rust bins did not prove current (" << *status << ")\n";
    }
    std::error_code ec;
    // The error code is ignored on purpose: a file that is already gone is the normal case.
    fs::remove(retired_rust_marker_file(), ec);
    // Unlike a marker that cannot be written, which only warns, a lost pin record is a failed
    // step.
    if (auto recorded = record_source_pin(pin); !recorded) {
      io.err << kPrefix << "ERROR: " << recorded.error() << '\n';
      failed.emplace_back("source-pin record");
    }
    post_install_steps(path, failed, io, seams.pause);
  }

  claim.release();
  const DaemonVerdict verdict = daemon_verdict();
  int code = 0;
  if (!failed.empty()) {
    // Journaled before the budget is judged, so a slow but complete install is recorded as
    // installed even though the command ends with 1.
    journal_call("failed", {{"rc", "1"}});
    code = 1;
  } else {
    std::vector<std::pair<std::string, std::string>> fields;
    if (new_rev) fields.emplace_back("new_rev", *new_rev);
    if (old_rev) fields.emplace_back("old_rev", *old_rev);
    journal_call("installed", fields, seams.mail_sender ? seams.mail_sender() : std::nullopt);
  }
  // The cast drops fractions: 60.9 s becomes 60 and passes, and 61 s is the first value over the
  // budget.
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(seams.now() - started_at).count();
  if (took > kBudgetSecs) failed.push_back("the 60s budget (took " + std::to_string(took) + "s)");

  if (failed.empty() && !verdict.problem) {
    io.out << "jiv update: done; " << verdict.text << ".\n" << std::flush;
  } else if (failed.empty()) {
    // The installation itself succeeded; only the daemon verdict makes this run end with 1.
    io.err << "jiv update: FAILED: installed, but " << verdict.text << ".\n";
  } else {
    std::string labels;
    for (const auto& l : failed) labels += (labels.empty() ? "" : ", ") + l;
    io.err << "jiv update: FAILED step(s): " << labels << "; " << verdict.text << ".\n";
  }
  return (verdict.problem || !failed.empty()) ? 1 : code;
}

}  // namespace jiv::doctor_update
