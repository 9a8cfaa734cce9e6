/*
 * Carries out one `jiv config paths` verb per call and returns the exit status: 0 for success, 1
 * for failed work, 2 for bad usage. `run` picks the verb and hands the remaining words to its
 * function, which does its own parsing and reports errors under the verb's name. emit-shell and
 * verify take their text from the same generator, so verify compares a file with exactly what
 * emit-shell would write now. The handoff verb only works out and prints a path; it creates
 * nothing.
 */
#include "worker/paths_lane/paths_lane.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/digest/sha256.h"
#include "base/result/result.h"
#include "base/text/text.h"
#include "checkin/records/handoff.h"
#include "config/paths_cli/paths_cli.h"
#include "config/paths_cli/paths_sh.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
#include "session/lifecycle/handoffs_dir.h"

namespace jiv::paths_cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDispatchUsage =
    "usage: jiv-agents-worker --paths-exec <emit-shell|shell-stub|verify|handoff> [args...]\n";
constexpr const char* kEmitUsage = "usage: jiv config paths emit-shell [--output P]\n";
constexpr const char* kVerifyUsage = "usage: jiv config paths verify [PATH]\n";
constexpr const char* kHandoffUsage =
    "usage: jiv config paths handoff [--session-id S | --slug S | --scope S] [--name-only]\n";

bool is_help(std::string_view a) { return a == "-h" || a == "--help"; }

// Returns the status so that a caller can report and leave in one statement. The precision in
// "%.*s" is needed because a string_view need not end in a zero.
int usage_error(std::string_view verb, const std::string& message) {
  std::fprintf(stderr, "jiv config paths %.*s: %s\n", static_cast<int>(verb.size()), verb.data(), message.c_str());
  return 2;
}

// Same wording as usage_error but status 1, for a correct command whose work failed.
int work_error(std::string_view verb, const std::string& message) {
  std::fprintf(stderr, "jiv config paths %.*s: %s\n", static_cast<int>(verb.size()), verb.data(), message.c_str());
  return 1;
}

// Quoting keeps control characters visible: an argument of "-q" and a tab is shown as "-q\t".
std::string unknown(std::string_view arg) { return "unknown argument " + text::debug_quoted(arg); }

// Empty without a repository root; the callers then ask for an explicit path.
std::optional<fs::path> default_script() {
  auto root = repo_root();
  if (!root) return std::nullopt;
  return *root / "scripts" / "lib" / "paths.sh";
}

std::string hash_hex(std::string_view bytes) { return digest::hex(digest::sha256(bytes)); }

// Words are judged from left to right and nothing is written until all have passed, so "-h
// --bogus" prints the usage while "--bogus -h" is refused.
int emit_shell(const std::vector<std::string>& args) {
  std::optional<fs::path> target;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--output") {
      if (i + 1 == args.size()) return usage_error("emit-shell", "--output needs a path");
      // The next word is taken as it stands, even "-h", and a later --output replaces an earlier
      // one.
      target = fs::path(args[++i]);
    } else if (is_help(a)) {
      std::fputs(kEmitUsage, stdout);
      return 0;
    } else {
      return usage_error("emit-shell", unknown(a));
    }
  }
  if (!target) {
    target = default_script();
    if (!target) return work_error("emit-shell", "no repo root; pass --output");
  }
  const std::string body = emit_paths_sh_defaults();
  const fs::path parent = target->parent_path();
  // A bare file name has no parent, and there is no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return work_error("emit-shell", "cannot create " + parent.string() + ": " + ec.message());
  }
  // Written beside the target so that the rename stays on one filesystem and readers see either
  // the old file or the whole new one. The process id keeps two runs at the same time apart.
  const fs::path tmp = emit_temp_path(*target, static_cast<long>(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Buffered bytes may reach the disk only here, so a full disk can show up at close; the stream
    // is tested after it.
    if (out) out.close();
    if (!out) {
      const int err = errno;
      return work_error("emit-shell", "cannot write " + tmp.string() + ": " + std::generic_category().message(err));
    }
  }
  std::error_code ec;
  fs::rename(tmp, *target, ec);
  if (ec) {
    // A second error code, so that the cleanup cannot overwrite the rename's reason, which the
    // message needs.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return work_error("emit-shell", "cannot rename into place: " + ec.message());
  }
  std::printf("wrote %zu bytes to %s\n", body.size(), target->string().c_str());
  return 0;
}

int verify(const std::vector<std::string>& args) {
  fs::path path;
  if (args.empty()) {
    auto found = default_script();
    if (!found) return work_error("verify", "no repo root; pass PATH");
    path = *found;
  } else {
    // Only the first two arguments are looked at: a third never changes the answer.
    for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
      // Help and dash checks come before the count, so "a --help" prints the usage and "a -x"
      // names the argument, while "a b" is refused as one too many.
      const std::string& a = args[i];
      if (is_help(a)) {
        std::fputs(kVerifyUsage, stdout);
        return 0;
      }
      if (a.starts_with("-")) return usage_error("verify", unknown(a));
      if (i == 1) return usage_error("verify", "takes at most one PATH");
    }
    path = fs::path(args[0]);
  }
  // Only asks whether the path leads somewhere. A directory passes and is turned down by the read
  // below.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    std::fprintf(stderr, "error: %s does not exist. Generate it with: jiv config paths emit-shell\n",
                 path.string().c_str());
    return 1;
  }
  // A paths script is a few KiB; the cap only keeps a huge file from being read whole.
  auto bytes = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!bytes) return work_error("verify", "cannot read " + path.string() + ": " + bytes.error().reason);
  // The expected text is generated afresh on each run, so a changed default makes an old script
  // fail here until it is emitted again.
  const std::string schema = hash_hex(emit_paths_sh_defaults());
  const std::string file = hash_hex(*bytes);
  if (schema == file) {
    std::printf("paths.sh is in sync with schema (hash: %s...)\n", schema.substr(0, 12).c_str());
    return 0;
  }
  std::fprintf(stderr,
               "--- expected (from schema)\n+++ checked-in\nschema hash:  %s\nfile hash:    %s\n\nHashes differ. "
               "Regenerate with:\n  jiv config paths emit-shell\n",
               schema.c_str(), file.c_str());
  return 1;
}

}  // namespace

fs::path emit_temp_path(const fs::path& target, long pid) {
  fs::path tmp = target;
  // Cuts from the last dot, or appends when there is none: "a/b.txt" with pid 7 gives
  // "a/b.sh.tmp.7", and "out" gives "out.sh.tmp.7".
  tmp.replace_extension("sh.tmp." + std::to_string(pid));
  return tmp;
}

std::string render_handoff(const fs::path& dir, std::string_view name, bool name_only) {
  if (name_only) return std::string(name);
  return (dir / fs::path(std::string(name))).string();
}

std::string local_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Eight digits and the terminator fit with room to spare.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

int handoff_out(const std::vector<std::string>& args) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a readable current directory the lookup goes on from ".".
  if (ec) cwd = ".";
  std::optional<fs::path> home;
  if (auto h = env::var("HOME")) home = fs::path(*h);

  // Only the three value options accept an attached "=value".
  std::vector<std::pair<std::string, std::optional<std::string>>> split;
  for (const std::string& a : args) {
    bool done = false;
    for (std::string_view opt : {"--slug", "--scope", "--session-id"}) {
      // The length test comes first so that the index stays inside the string. "--slug=" passes
      // neither as missing nor as unknown: it yields an empty value.
      if (a.size() > opt.size() && a.starts_with(opt) && a[opt.size()] == '=') {
        split.emplace_back(std::string(opt), a.substr(opt.size() + 1));
        done = true;
        break;
      }
    }
    if (!done) split.emplace_back(a, std::nullopt);
  }

  std::optional<std::string> session, slug, scope;
  bool name_only = false;
  for (std::size_t i = 0; i < split.size(); ++i) {
    const auto& [a, inline_value] = split[i];
    if (is_help(a) && !inline_value) {
      std::fputs(kHandoffUsage, stdout);
      return 0;
    }
    if (a == "--slug" || a == "--scope" || a == "--session-id") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < split.size()) {
        // Read from `args`, not `split`: both have one entry per word, so the index matches, and
        // "--scope --slug=x" gets the whole word "--slug=x" as its value.
        value = args[++i];
      } else {
        return usage_error("handoff", a + " needs a value");
      }
      (a == "--slug" ? slug : a == "--scope" ? scope : session) = value;
    } else if (a == "--name-only") {
      name_only = true;
    } else {
      return usage_error("handoff", unknown(a));
    }
  }

  const fs::path dir = finalize::resolve_handoffs_dir(std::nullopt, std::nullopt, cwd, home);
  std::string name;
  if (scope) {
    // Checked after all words are read, so the order of the options does not matter.
    if (session || slug) return usage_error("handoff", "--scope cannot be combined with --session-id/--slug");
    const std::string key = lead_checkin::sanitize_scope_key(*scope);
    if (key.empty()) return usage_error("handoff", "a role scope is required (--scope)");
    // An existing document for the scope wins, whatever date its name carries; today's name is
    // used only when there is none.
    auto found = lead_checkin::team_handoff_doc(dir, *scope);
    name = found ? found->filename().string() : local_date() + "-role-" + key + ".md";
  } else {
    if (!session) return usage_error("handoff", "a session id is required (--session-id), or a role scope (--scope)");
    const std::string_view trimmed = text::trim(*session);
    if (trimmed.empty()) return usage_error("handoff", "--session-id needs a value");
    // A slug replaces the handle but not the need for a session id. It is used untrimmed, so " My
    // Slug " keeps its spaces, while a blank one falls back to the handle.
    const std::string key =
        slug && !text::trim(*slug).empty() ? *slug : identity::canonical_handle(trimmed);
    name = local_date() + "-" + key + ".md";
  }
  std::printf("%s\n", render_handoff(dir, name, name_only).c_str());
  return 0;
}

// Verbs match exactly, case included. "--help" in the verb's place is not a verb, so it gets the
// usage on stderr and status 2.
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kDispatchUsage, stderr);
    return 2;
  }
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "emit-shell") return emit_shell(rest);
  if (verb == "verify") return verify(rest);
  if (verb == "handoff") return handoff_out(rest);
  if (verb == "shell-stub") {
    if (!rest.empty()) return usage_error("shell-stub", "takes no arguments");
    return run_shell_stub();
  }
  std::fputs(kDispatchUsage, stderr);
  return 2;
}

}  // namespace jiv::paths_cli
