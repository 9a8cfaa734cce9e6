/*
 * Renders a launchd plist for the PR watcher, asks on the given streams whether to write it, and
 * can then reload the agent through `launchctl`. `install_verb` drives the run: the interval is
 * resolved, the text rendered and shown, the answer read, the file written, the agent bounced, and
 * after that the legacy agents are retired. `launchctl` and `ps` run under a deadline taken from
 * `internal::child_limit_ms`, and the waits between tries go through `internal::pause` when it is
 * set; both are shared by the whole process. A failed bounce is only a warning, since the plist is
 * already in place by then.
 */
#include "pr_watch/install/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "pr_watch/install/internal/process_state.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::install {

namespace fs = std::filesystem;
using json_text::Json;
using refresh::replace_all;

namespace {

constexpr std::size_t kParentChars = 160;
constexpr std::string_view kLegacyPrefix = "legacy.jiv.postmerge";
constexpr std::string_view kLegacySuffix = ".plist";

std::string home_text() { return text::utf8_lossy(env::var("HOME").value_or("/")); }

// Puts the program's own directory first, then cargo's, `~/.local/bin` and the fixed ones. `add`
// skips a repeat and keeps the earlier place, so a program in `/usr/local/bin` moves that
// directory to the front, and the fixed list then adds only the other three.
std::string agent_path(std::string_view program) {
  const std::string home = home_text();
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  // A bare name has no parent directory and would add an empty PATH entry, which stands for the
  // current directory.
  if (program.find('/') != std::string_view::npos)
    add(text::utf8_lossy(fs::path(std::string(program)).parent_path().string()));
  auto cargo = env::nonempty("CARGO_HOME");
  add(text::utf8_lossy(cargo ? (fs::path(*cargo) / "bin").string() : (fs::path(home) / ".cargo" / "bin").string()));
  add((fs::path(home) / ".local" / "bin").string());
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) add(d);
  return augment_path(text::join(dirs, ":"));
}

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// Counted from the moment of the call, so each child gets the full limit and not a share of one; a
// steady clock isn't moved by changes of the wall time.
std::chrono::steady_clock::time_point deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(internal::child_limit_ms.load());
}

// `command=` suppresses the `ps` heading, which leaves the parent's command line alone. The text
// is made valid UTF-8 and trimmed before the cut, which counts code points and so can't split a
// character. A failure or a timeout gives an empty string, and the bounce goes on.
std::string parent_command() {
  auto out = bounded_cmd::output_until(
      bounded_cmd::Command("ps", {"-o", "command=", "-p", std::to_string(::getppid())}), deadline());
  if (!out || out->timed_out) return {};
  return std::string(text::first_code_points(text::trim(text::utf8_lossy(out->out), text::Blanks::Unicode), kParentChars));
}

// A clock set before 1970 gives 0, not a negative stamp.
double unix_seconds_now() {
  auto d = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return d < 0 ? 0 : d;
}

// The bounce file keeps its own temporary name beside it; private, synced, renamed.
void write_bounce_file(const fs::path& root, const std::string& content) {
  std::error_code ec;
  fs::create_directories(root, ec);
  // The same directory keeps the rename within one file system, so a reader sees the old record or
  // the new one, not a part. The process id keeps two installs from sharing the name.
  const fs::path tmp = root / (".pr-watch-bounce.json.tmp-" + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = atomic_file::write_all(fd, content) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // A short write or a failed sync skips the rename and leaves the earlier record in place.
  if (ok) ::rename(tmp.c_str(), (root / "pr-watch-bounce.json").c_str());
}

void wait_for(std::chrono::milliseconds ms) {
  if (internal::pause) internal::pause(ms);
  else std::this_thread::sleep_for(ms);
}

// The interactive install's bounce: recorded, then bootout, bootstrap (four tries), kickstart.
std::pair<bool, std::string> bounce(const fs::path& plist, const fs::path& root) {
  const std::string domain = fmt::format("gui/{}", ::getuid());
  const std::string target = fmt::format("{}/{}", domain, status::kLabel);
  Json record = Json::object();
  record["caller"] = "install";
  record["pid"] = ::getpid();
  record["ppid"] = ::getppid();
  record["parent"] = parent_command();
  record["deferred"] = false;
  std::string compact = json_text::compact_dumps(record, false);
  // `ts` is formatted by hand to fix it at six decimals. `substr(1)` drops the dump's opening
  // brace so the parts form one object: `{"caller":...}` becomes `{"ts": 1.250000, "caller":...}`.
  write_bounce_file(root, fmt::format("{{\"ts\": {:.6f}, {}", unix_seconds_now(), compact.substr(1)));
  Json env = Json::object();
  env["ts"] = time_text::rfc3339_micros(time_text::now());
  env["type"] = "pr_watch_bounce";
  env["source"] = "daemon";
  env["data"] = record;
  std::error_code ec;
  fs::create_directories(root, ec);
  (void)event_store::append_envelope(root / "events.jsonl", json_text::compact_dumps(env, false));

  // Only a timeout stops the bounce here. The exit code is ignored because `bootout` also fails
  // when the agent isn't loaded, as on a first install.
  if (run_launchctl_timed({"bootout", target}).second)
    return {false, fmt::format("`launchctl bootout {}` timed out after 10s", target)};
  int last = 0;
  const int pauses[] = {250, 500, 750};
  // The pauses come before tries two, three and four, 1.5 s in all. A timeout isn't retried, and
  // `last` keeps the final try's code for the message.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) wait_for(std::chrono::milliseconds(pauses[attempt - 1]));
    auto [code, timed_out] = run_launchctl_timed({"bootstrap", domain, plist.string()});
    if (timed_out) return {false, fmt::format("`launchctl bootstrap {}` timed out after 10s", domain)};
    last = code;
    if (code == 0) break;
  }
  if (last != 0) return {false, fmt::format("`launchctl bootstrap {} {}` failed (rc={})", domain, plist.string(), last)};
  // `-k` kills a running instance before starting it again, so the agent runs now with the new
  // plist.
  auto [code, timed_out] = run_launchctl_timed({"kickstart", "-k", target});
  if (timed_out) return {false, fmt::format("`launchctl kickstart -k {}` timed out after 10s", target)};
  if (code != 0) return {false, fmt::format("`launchctl kickstart -k {}` failed (rc={})", target, code)};
  return {true, fmt::format("bounced {}; awaiting first tick", target)};
}

// Keeps an empty line apart from the end of input: a lone line feed gives an empty string, which
// the caller takes as a no, while nothing read gives nullopt, which aborts. A last line without a
// line feed still counts, but a read error discards what was read.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  if (!any || std::ferror(in)) return std::nullopt;
  return line;
}

}  // namespace

// Each step runs over the whole text so far, so a value that holds a later placeholder gets filled
// too; reordering the steps can change the result.
std::string render_plist(const fs::path& launch_agents_dir, std::string_view program, std::int64_t interval) {
  const std::string home = home_text();
  const fs::path logs = fs::path(home) / ".jiv" / "logs";
  std::string out(refresh::kPlistTemplate);
  out = replace_all(std::move(out), "{label}", xml_escape(status::kLabel));
  out = replace_all(std::move(out), "{jiv_binary}", xml_escape(program));
  out = replace_all(std::move(out), "{path}", xml_escape(agent_path(program)));
  out = replace_all(std::move(out), "{home}", xml_escape(home));
  out = replace_all(std::move(out), "{interval}", std::to_string(interval));
  out = replace_all(std::move(out), "{log_out}", xml_escape(text::utf8_lossy((logs / "pr-watcher.out.log").string())));
  out = replace_all(std::move(out), "{log_err}", xml_escape(text::utf8_lossy((logs / "pr-watcher.err.log").string())));
  return replace_all(std::move(out), "{plist_path}",
                     xml_escape(text::utf8_lossy((launch_agents_dir / kPlistName).string())));
}

std::int64_t resolve_interval(std::int64_t given, const fs::path& cwd) {
  if (given >= 1) return given;
  if (auto v = agents_config::config_lookup(cwd, {"pr_watch", "interval_seconds"}))
    if (auto i = v->as_integer(); i && *i >= 1) return *i;
  return 600;
}

// The flag tells the -1 results apart: `{-1, true}` is a timeout, `{-1, false}` a child that
// couldn't run or left no exit code.
std::pair<int, bool> run_launchctl_timed(const std::vector<std::string>& words) {
  auto out = bounded_cmd::output_until(bounded_cmd::Command("launchctl", words), deadline());
  if (!out) return {-1, false};
  if (out->timed_out) return {-1, true};
  return {out->exit_code().value_or(-1), false};
}

// Paths are gathered before any is removed, so the directory doesn't change while it is read. A
// missing directory sets `ec`, which skips the loop and gives an empty result.
std::vector<std::string> retire_legacy_postmerge_agents(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !name.starts_with(kLegacyPrefix) || !name.ends_with(kLegacySuffix) ||
        name.size() < kLegacyPrefix.size() + kLegacySuffix.size())
      continue;
    found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  std::vector<std::string> lines;
  for (const auto& p : found) {
    // The file name without `.plist` serves as the launchd label. The bootout's result is ignored,
    // so the file of an agent that isn't loaded is removed as well.
    const std::string stem = p.stem().string();
    (void)run_launchctl_timed({"bootout", fmt::format("gui/{}/{}", ::getuid(), stem)});
    std::error_code rm;
    // `remove` returns false with no error when the file is already gone, so that message is
    // supplied by hand.
    if (fs::remove(p, rm) && !rm)
      lines.push_back("retired legacy post-merge watcher: " + stem);
    else
      lines.push_back(fmt::format("could not remove legacy watcher plist {}: {}", p.string(),
                                  rm ? rm.message() : std::string("No such file or directory")));
  }
  return lines;
}

std::string heal_status_line(const fs::path& cwd) {
  if (!status::as_bool(agents_config::config_lookup(cwd, {"auto_heal", "enabled"}), false))
    return status::heal_readout(false, {});
  return status::heal_readout(true, status::state_root(cwd) / "events.jsonl");
}

int install_verb(const fs::path& launch_agents_dir, std::string_view program, std::int64_t interval, bool dry_run,
                 bool activate, const fs::path& cwd, std::FILE* in, std::FILE* out, std::FILE* err) {
  interval = resolve_interval(interval, cwd);
  const std::string plist_text = render_plist(launch_agents_dir, program, interval);
  const fs::path plist = launch_agents_dir / kPlistName;
  put(out, "--- Rendered plist ---\n" + plist_text + "\n");
  // Returns before the prompt, so a dry run reads no input and creates no directory.
  if (dry_run) {
    put(out, fmt::format("[dry-run] Would write to: {}\n[dry-run] Then run: launchctl load {}\n[dry-run] Nothing written.\n",
                         plist.string(), plist.string()));
    put(out, heal_status_line(cwd) + "\n");
    return 0;
  }
  while (true) {
    put(out, fmt::format("Write plist to {}? [y/N]: ", plist.string()));
    // The prompt ends without a line feed, so a buffered stream could hold it back while the read
    // waits.
    std::fflush(out);
    auto line = read_line(in);
    if (!line) {
      put(err, "Aborted.\n");
      return 1;
    }
    std::string_view answer = text::trim(*line, text::Blanks::Unicode);
    if (answer.empty() || text::ascii_iequals(answer, "n") || text::ascii_iequals(answer, "no")) {
      put(out, "Not installed.\n");
      return 1;
    }
    if (text::ascii_iequals(answer, "y") || text::ascii_iequals(answer, "yes")) break;
  }
  std::error_code ec;
  fs::create_directories(launch_agents_dir, ec);
  std::string failure;
  if (ec) failure = ec.message();
  else if (auto w = atomic_file::write_file_atomic(plist, plist_text, 0644); !w) failure = w.error().code.message();
  if (!failure.empty()) {
    put(err, fmt::format("ERROR: could not write plist {}: {}\n", plist.string(), failure));
    return 1;
  }
  put(out, fmt::format("Written: {}\n", plist.string()));
  // The outcome of the bounce doesn't change the exit code: 0 means the plist was written, and a
  // failure prints the command to load it by hand.
  if (activate) {
    auto [ok, detail] = bounce(plist, status::state_root(cwd));
    if (ok)
      put(out, fmt::format("Activated: {}\n", detail));
    else
      put(out, fmt::format("WARNING: activation failed ({}); load it manually: launchctl bootstrap gui/$(id -u) {}\n",
                           detail, plist.string()));
  } else {
    put(out, fmt::format("To activate: launchctl bootstrap gui/$(id -u) {}\n", plist.string()));
  }
  for (const auto& l : retire_legacy_postmerge_agents(launch_agents_dir)) put(out, l + "\n");
  put(out, "The canonical pr-watch daemon now owns merge detection; no per-repo watcher install is needed.\n");
  put(out, heal_status_line(cwd) + "\n");
  return 0;
}

}  // namespace jiv::pr_watch::install
