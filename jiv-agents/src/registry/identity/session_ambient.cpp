#include "registry/identity/session_ambient.h"

#include <signal.h>
#include <unistd.h>

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/text/text.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::spawn_context {

namespace {

using Table = AncestryTable;

constexpr std::string_view kStampHarnesses[] = {"agy", "codex", "claude", "gemini", "opencode", "cursor-agent"};
// The parent of the start row and 24 further ancestors: the bound is the only
// guard against a loop in the parent links besides a self-parent.
constexpr int kMaxRows = 25;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Full Unicode lower case, for texts that may hold more than ASCII.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || (s[j] >= '\t' && s[j] <= '\r'))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A usable pid stamp: decimal, one leading "+", not 0, within 32 bits, naming a live process.
std::optional<std::uint32_t> usable_stamp_pid() {
  auto raw = env::var("JIV_SESSION_PID");
  if (!raw || !text::valid_utf8(*raw)) return std::nullopt;
  auto pid = text::parse_decimal<std::uint32_t>(text::trim(*raw, text::Blanks::Unicode));
  if (!pid || *pid == 0) return std::nullopt;
  // Ids past the signed range are no process ids: kill() would read them as process groups.
  if (*pid > 2147483647U) return std::nullopt;
  if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

// The nearest row from `start` itself upward whose command names a harness.
const census::ProcessRow* nearest_harness_row(const Table& table, std::uint32_t start,
                                              std::optional<std::string>* harness) {
  std::uint32_t cur = start;
  for (int rows = 0; rows < kMaxRows; ++rows) {
    auto it = table.find(cur);
    if (it == table.end()) return nullptr;
    if (auto h = harness_name_of_command(it->second.command)) {
      *harness = std::move(h);
      return &it->second;
    }
    std::uint32_t parent = it->second.ppid;
    if (parent == 0 || parent == cur) return nullptr;
    cur = parent;
  }
  return nullptr;
}

// The harness row's pid, unless that row is a helper of the harness rather than a session.
std::optional<std::uint32_t> table_session_pid(const census::ProcessRow* row) {
  if (!row) return std::nullopt;
  auto w = words(row->command);
  if (w.size() >= 2 && lower(w[0]).find("claude") != std::string::npos && w[1] == "daemon") return std::nullopt;
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i] == "--bg-pty-host" || w[i] == "--bg-spare") return std::nullopt;
  return row->pid;
}

std::string first_word(std::string_view command) {
  auto w = words(command);
  return w.empty() ? std::string() : std::string(w[0]);
}

}  // namespace

std::string_view marker_harness(std::string_view variable) {
  for (std::size_t i = 0; i < kHarnessMarkerRows; ++i)
    if (variable == kSessionMarkers[i].variable) return kSessionMarkers[i].harness;
  return {};
}

EnvLookup process_env_lookup() {
  return [](const char* name) { return env::var(name); };
}

std::vector<PresentMarker> present_markers(const EnvLookup& env) {
  std::vector<PresentMarker> out;
  for (const auto& row : kSessionMarkers) {
    auto v = env(row.variable);
    if (!v || !text::valid_utf8(*v)) continue;
    auto t = text::trim(*v, text::Blanks::Unicode);
    if (t.empty()) continue;
    out.push_back({row.variable, row.harness, std::string(t)});
  }
  return out;
}

std::string session_identity_key(std::string_view session_id) {
  // OpenCode's ses_ ids are case-sensitive; every other harness's ids are not.
  if (session_id.size() >= 4 && session_id.substr(0, 4) == "ses_") return std::string(session_id);
  return unicode_lower(session_id);
}

AncestryTable ancestry_table() {
  Table t;
  for (auto& row : census::process_table()) t.emplace(row.pid, std::move(row));
  return t;
}

AncestryTable ancestry_of(std::uint32_t start) {
  Table t;
  for (auto& row : census::ancestor_rows(start, kMaxRows)) t.emplace(row.pid, std::move(row));
  return t;
}

std::string ambient_cwd() {
  if (auto pwd = env::var("PWD"); pwd && text::valid_utf8(*pwd) && !text::trim(*pwd, text::Blanks::Unicode).empty())
    return *pwd;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return text::utf8_lossy(cwd.native());
}

std::optional<std::string> ancestor_env_marker(std::uint32_t pid, std::string_view variable) {
  return census::environ_var(pid, variable);
}

std::vector<AncestorFacts> attester_chain_from(const AncestryTable& table, std::uint32_t start,
                                               std::string_view variable) {
  std::string_view harness = marker_harness(variable);
  std::vector<AncestorFacts> chain;
  std::uint32_t cur = start;
  for (int depth = 0; depth < kMaxRows; ++depth) {
    auto it = table.find(cur);
    if (it == table.end()) break;
    std::string name = first_word(it->second.command);
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    name = unicode_lower(name);
    chain.push_back({name, ancestor_env_marker(cur, variable)});
    if (!harness.empty() && name.find(harness) != std::string::npos) break;
    cur = it->second.ppid;
    if (cur == 0) break;
  }
  return chain;
}

std::vector<AncestorFacts> attester_chain(const AncestryTable& table, std::string_view variable) {
  return attester_chain_from(table, static_cast<std::uint32_t>(::getppid()), variable);
}

AttesterVerdict witness_from_chain(std::string_view variable, std::string_view claimed,
                                   const std::vector<AncestorFacts>& chain) {
  std::string_view harness = marker_harness(variable);
  for (const auto& a : chain) {
    if (!a.marker_value) continue;
    if (!harness.empty() && a.command_name.find(harness) == std::string::npos) continue;
    if (*a.marker_value == claimed) return {AttesterVerdict::Kind::Attested, std::nullopt};
    return {AttesterVerdict::Kind::Contradicted,
            AttesterWitness{std::string(variable), *a.marker_value, std::string(claimed)}};
  }
  return {};
}

bool stamp_pid_is_live() { return usable_stamp_pid().has_value(); }

std::optional<std::string> stamp_pair_harness() {
  auto raw = env::var("JIV_SESSION_HARNESS");
  std::string name = raw && text::valid_utf8(*raw) ? lower(text::trim(*raw, text::Blanks::Unicode)) : std::string();
  if (!stamp_pid_is_live()) return std::nullopt;
  for (auto h : kStampHarnesses)
    if (name == h) return std::string(h);
  return std::nullopt;
}

std::optional<std::string> harness_name_of_command(std::string_view command) {
  return census::harness_of_command(command);
}

std::optional<std::string> resolve_session_harness_ambient() {
  if (auto h = stamp_pair_harness()) return h;
  const auto parent = static_cast<std::uint32_t>(::getppid());
  Table table = ancestry_of(parent);
  std::optional<std::string> harness;
  nearest_harness_row(table, parent, &harness);
  return harness;
}

std::optional<TableSession> session_identity_from_table(const AncestryTable& table, std::uint32_t start) {
  std::optional<std::string> harness;
  const census::ProcessRow* row = nearest_harness_row(table, start, &harness);
  auto pid = table_session_pid(row);
  if (!pid || !harness) return std::nullopt;
  return TableSession{*pid, *harness};
}

AmbientSession session_identity_ambient(std::uint32_t pid) {
  auto stamp_pid = usable_stamp_pid();
  auto stamp_harness = stamp_pair_harness();
  AmbientSession out;
  if (stamp_pid && stamp_harness) {
    out.pid = stamp_pid;
    out.harness = std::move(stamp_harness);
  } else {
    Table table = ancestry_of(pid);
    const census::ProcessRow* row = nearest_harness_row(table, pid, &out.harness);
    out.pid = stamp_pid ? stamp_pid : table_session_pid(row);
  }
  out.found = out.pid.has_value() || out.harness.has_value();
  return out;
}

}  // namespace jiv::spawn_context
