// The watcher's plist: the template, its escaping and PATH, and the write
// that leaves an unchanged file alone.

#include <fmt/format.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "pr_watch/refresh/refresh.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::refresh {

namespace fs = std::filesystem;

// render_plist fills each name in braces, so a new placeholder needs its own replacement there.
// The tests pin the size at 1739 bytes and 58 newlines and expect no opening brace to remain after
// rendering.
const std::string_view kPlistTemplate = R"PLIST(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!--
  Global PR-state watcher LaunchAgent.  ONE agent polls ~/.jiv/graph.json
  for open-PR backlog nodes and fires /jiv:ship pr check or /jiv:ship pr merged.
  RunAtLoad is false: review the rendered plist and run
    launchctl load {plist_path}
  yourself (human gate).
-->
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>{label}</string>

  <key>ProgramArguments</key>
  <array>
    <string>{jiv_binary}</string>
    <string>do</string>
    <string>pr</string>
    <string>watch</string>
    <string>tick</string>
  </array>

  <!-- launchd launches with a minimal PATH.  Capture install-time PATH so
       gh / claude / uv are resolvable without a login shell. -->
  <key>EnvironmentVariables</key>
  <dict>
    <key>PATH</key>
    <string>{path}</string>
    <key>HOME</key>
    <string>{home}</string>
  </dict>

  <!-- Poll every N seconds.  Default 600 (10 min). -->
  <key>StartInterval</key>
  <integer>{interval}</integer>

  <!-- Do NOT fire on agent load; wait for the first StartInterval. -->
  <key>RunAtLoad</key>
  <false/>

  <key>ProcessType</key>
  <string>Standard</string>

  <!-- Belt-and-suspenders: set cwd to $HOME so any code that constructs a
       relative path at least lands somewhere writable rather than in /.
       The primary fix is that _emit_event now anchors to state_dir()
       explicitly, but WorkingDirectory is a cheap additional safety net. -->
  <key>WorkingDirectory</key>
  <string>{home}</string>

  <key>StandardOutPath</key>
  <string>{log_out}</string>

  <key>StandardErrorPath</key>
  <string>{log_err}</string>
</dict>
</plist>
)PLIST";

namespace {

// The plist is launchd's to read: the user's own file, readable as launchd expects.
constexpr mode_t kPlistMode = 0644;

// Without HOME the root stands in, which gives paths such as /.jiv/logs and /.local/bin.
std::string home_text() { return env::var("HOME").value_or("/"); }

}  // namespace

// The search resumes behind the inserted text, so a replacement that contains `from`, as "&amp;"
// contains "&", does not loop. `from` must not be empty: an empty text is found at every position
// and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string xml_escape(std::string_view s) {
  std::string out(s);
  // The ampersand has to go first; later, it would also escape the ampersands of the entities
  // added below and turn "&lt;" into "&amp;lt;". Text that is already escaped is escaped once
  // more.
  out = replace_all(std::move(out), "&", "&amp;");
  out = replace_all(std::move(out), "<", "&lt;");
  out = replace_all(std::move(out), ">", "&gt;");
  out = replace_all(std::move(out), "\"", "&quot;");
  return replace_all(std::move(out), "'", "&apos;");
}

// The order is the search order, so the program's own directory comes before all others.
std::string default_agent_path(std::string_view program) {
  const std::string home = home_text();
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    // Duplicates are found by exact text and the first position wins; "/usr/bin/" and "/usr/bin"
    // would count as two directories.
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  // A bare name such as "jiv-py" has no directory to add. "/usr/local/bin/jiv-py" puts
  // /usr/local/bin in front, and the fixed list below then skips it.
  if (program.find('/') != std::string_view::npos) {
    fs::path parent = fs::path(std::string(program)).parent_path();
    if (!parent.empty()) dirs.push_back(parent.string());
  }
  // CARGO_HOME, when set, takes the place of ~/.cargo: "/c" gives /c/bin.
  auto cargo = env::var("CARGO_HOME");
  add(cargo ? (fs::path(*cargo) / "bin").string() : (fs::path(home) / ".cargo" / "bin").string());
  add((fs::path(home) / ".local" / "bin").string());
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) add(d);
  return text::join(dirs, ":");
}

std::string augment_path(std::string_view path) {
  std::vector<std::string> dirs;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // An empty PATH entry means the current directory, so it is dropped: "/usr/bin::/bin" keeps
    // only its two named directories.
    if (!piece.empty()) dirs.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // The additions go to the end and leave the given order in force. A path from default_agent_path
  // holds both already and passes through unchanged.
  for (std::string d : {(fs::path(home_text()) / ".local" / "bin").string(), std::string("/opt/homebrew/bin")})
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  return text::join(dirs, ":");
}

// The result depends only on the arguments, HOME, CARGO_HOME and constants, with no time or
// counter in it. write_if_changed relies on that: bytes that varied from run to run would make
// every refresh bounce the agent.
std::string render_plist(const fs::path& launch_agents_dir, std::string_view program,
                         const std::optional<std::string>& path_override, std::int64_t interval) {
  const std::string home = home_text();
  const fs::path plist = launch_agents_dir / status::kPlistName;
  const std::string path = augment_path(path_override ? *path_override : default_agent_path(program));
  const std::string log_dir = (fs::path(home) / ".jiv" / "logs").string();
  std::string out(kPlistTemplate);
  // The braces are part of the search text, so "{path}" does not match inside "{plist_path}". Text
  // values are escaped before they go in, because a path may hold characters such as "&" that
  // would break the XML.
  out = replace_all(std::move(out), "{plist_path}", xml_escape(paths::display_lossy(plist)));
  out = replace_all(std::move(out), "{label}", xml_escape(status::kLabel));
  out = replace_all(std::move(out), "{jiv_binary}", xml_escape(program));
  out = replace_all(std::move(out), "{path}", xml_escape(path));
  out = replace_all(std::move(out), "{home}", xml_escape(home));
  out = replace_all(std::move(out), "{interval}", std::to_string(interval));
  out = replace_all(std::move(out), "{log_out}", xml_escape(log_dir + "/pr-watcher.out.log"));
  return replace_all(std::move(out), "{log_err}", xml_escape(log_dir + "/pr-watcher.err.log"));
}

// False means the file was left untouched, and leaf_output uses that to skip the bounce. A file
// that is missing, cannot be read or is not valid UTF-8 counts as different and is written anew.
Result<bool, std::string> write_if_changed(const fs::path& path, std::string_view content) {
  if (auto now = safe_read::read_regular(path, 16u << 20); now && text::valid_utf8(*now) && *now == content) return false;
  // Renamed into place whole: launchd never reads a torn plist.
  std::error_code ec;
  // A bare file name has no parent to create; `ec` then stays clear and the write goes ahead.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(ec.message());
  auto w = atomic_file::write_file_atomic(path, content, kPlistMode);
  if (!w) return tl::unexpected(w.error().code.message());
  return true;
}

}  // namespace jiv::pr_watch::refresh
