#include "session/start_bytes/start_bytes.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_drive.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::session_start_bytes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "jiv-agents session-start-bytes: ";

// The size of what `p` names (links followed), 0 when it cannot be examined.
std::uint64_t size_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The first word after the "@" of an import line.
std::optional<std::string_view> import_target(std::string_view line) {
  std::string_view rest = text::trim(line.substr(1), text::Blanks::Unicode);
  if (rest.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size()) {
    auto cp = text::decode_lenient(rest, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return rest.substr(0, i);
}

// CLAUDE.md in the user's Claude directory and every file it imports, one level
// deep. An import may name any absolute path: only its size is read, never its bytes.
std::uint64_t user_part() {
  const auto home = env::var("HOME");
  const fs::path claude_dir = fs::path(home ? *home : std::string(".")) / ".claude";
  auto text = safe_read::read_regular(claude_dir / "CLAUDE.md", safe_read::kStateDocCap);
  if (!text || !text::valid_utf8(*text)) return 0;
  std::uint64_t total = text->size();
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() != '@') continue;
    // An absolute target replaces the directory; "~" is not expanded.
    if (auto target = import_target(line)) total += size_of(claude_dir / fs::path(std::string(*target)));
  }
  return total;
}

}  // namespace

int run_session_start_bytes(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> gate;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--cwd") {
      if (i + 1 >= args.size()) {
        err << kPrefix << "--cwd needs a path\n";
        return 2;
      }
      cwd = args[++i];
    } else if (a == "--gate-bytes") {
      std::optional<std::uint64_t> n;
      if (i + 1 < args.size()) n = text::parse_decimal<std::uint64_t>(args[++i]);
      if (!n) {
        err << kPrefix << "--gate-bytes needs a non-negative integer\n";
        return 2;
      }
      gate = n;
    } else {
      err << kPrefix << "unknown flag " << a << "\n";
      return 2;
    }
  }
  if (!gate) {
    err << kPrefix << "--gate-bytes is required\n";
    return 2;
  }
  if (!cwd) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    cwd = ec ? std::string(".") : here.string();
  }
  const std::uint64_t user = user_part();
  const std::uint64_t memory =
      size_of(claude_drive::claude_projects_dir() / claude_ask::claude_cwd_slug(*cwd) / "memory" / "MEMORY.md");
  // A gate size near the top of the range saturates instead of wrapping round.
  std::uint64_t sum = *gate;
  for (std::uint64_t part : {user, memory}) sum = sum > UINT64_MAX - part ? UINT64_MAX : sum + part;
  out << "preamble: jiv gate " << *gate << " B + user CLAUDE.md and imports " << user << " B + project memory index "
      << memory << " B = " << sum << " B (~" << sum / 4 << " tok per session start)\n";
  return 0;
}

int run_session_start_bytes(std::span<const std::string> args) {
  return run_session_start_bytes(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::session_start_bytes
