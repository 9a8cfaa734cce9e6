/*
 * Builds a report on the Codex daemon by comparing the version the installed program prints with
 * the one the running daemon gives. The installed version comes from running the program, the live
 * one from the control socket and a daemon version command that must not contradict each other.
 * codex_daemon_readiness joins these with the recorded process state, and readiness_json turns
 * part of the result into JSON. A step that fails leaves its field empty, and the verdict stays
 * Unknown unless both versions can be read and compared.
 */
#include "drivers/codex/codex_readiness.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_inject.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::codex_daemon_readiness {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kVersionSecs = 5;
// The daemon-version run asks the running daemon; it gets the same bound as the
// probe rather than none, so a wedged daemon cannot hang the report.
constexpr std::uint64_t kDaemonVersionSecs = 10;

// Each word found replaces the one before, so "codex 1.2.3\n" ends with "1.2.3". Output that is
// empty or all whitespace gives nothing.
std::optional<std::string> last_word(const std::string& out) {
  std::string text = text::utf8_lossy(out);
  std::optional<std::string> word;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) word = text.substr(i, j - i);
    i = j;
  }
  return word;
}

// A run that fails to complete or does not succeed gives nothing, even if it printed something.
std::optional<std::string> run_for_word(const std::string& program, std::vector<std::string> args, std::uint64_t secs) {
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(program, std::move(args)), secs);
  if (!r || !r->success()) return std::nullopt;
  return last_word(r->out);
}

// Reads the leading run of digits and dots: "v1.2" gives 1, 2, 0 and "1.10.0-beta" gives 1, 10, 0.
// Numbers rather than text are compared later, so 1.10 ranks above 1.9.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  std::vector<std::uint64_t> nums;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && v[j] != '.') ++j;
    // Empty parts are skipped, so "1..2" reads like "1.2".
    if (j > i) {
      auto x = text::parse_decimal<std::uint64_t>(v.substr(i, j - i), {.plus = false});
      if (!x) return std::nullopt;
      nums.push_back(*x);
    }
    i = j + 1;
  }
  // Reached with no numbers when the run was dots alone. The padding after it makes "1.2" equal to
  // "1.2.0".
  if (nums.empty()) return std::nullopt;
  while (nums.size() < 3) nums.push_back(0);
  return nums;
}

}  // namespace

std::string_view verdict_word(VersionVerdict v) {
  switch (v) {
    case VersionVerdict::Current:
      return "current";
    case VersionVerdict::Stale:
      return "stale";
    case VersionVerdict::Ahead:
      return "ahead";
    case VersionVerdict::Unknown:
      break;
  }
  return "unknown";
}

std::string codex_program() {
  if (auto bin = env::var("JIV_CODEX_BIN")) return *bin;
  return "codex";
}

std::optional<fs::path> codex_cli_path() {
  if (auto bin = env::var("JIV_CODEX_BIN")) return fs::path(*bin);
  auto path = env::var("PATH");
  if (!path || !text::valid_utf8(*path)) return std::nullopt;
  std::size_t i = 0;
  // The bound includes the end so that an empty last entry is still visited: for "a:" the second
  // pass has i = 2 = size. An empty entry gives the relative path "codex".
  while (i <= path->size()) {
    std::size_t j = path->find(':', i);
    if (j == std::string::npos) j = path->size();
    fs::path candidate = fs::path(path->substr(i, j - i)) / "codex";
    std::error_code ec;
    // The error-code form lets a missing or unreadable directory count as no match instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    i = j + 1;
  }
  return std::nullopt;
}

std::optional<std::string> cli_version_of(const std::string& program) {
  return run_for_word(program, {"--version"}, kVersionSecs);
}

std::optional<std::string> installed_cli_version() {
  auto p = codex_cli_path();
  if (!p) return std::nullopt;
  return cli_version_of(p->string());
}

// The two readings are taken independently, so one that fails leaves the other usable.
LiveReadings live_version_readings() {
  LiveReadings r;
  auto adapter = codex_daemon::CodexDaemonAdapter::from_environment();
  if (auto info = codex_inject::initialize_server_info_inner(adapter.control_socket())) {
    if (info->is_object()) {
      auto it = info->find("version");
      if (it != info->end() && it->is_string()) r.initialize = it->get<std::string>();
    }
  }
  if (auto p = codex_cli_path())
    r.daemon_version = run_for_word(p->string(), {"app-server", "daemon", "version"}, kDaemonVersionSecs);
  return r;
}

std::optional<std::string> live_app_server_version() {
  auto r = live_version_readings();
  std::vector<std::string> seen;
  for (const auto* v : {&r.initialize, &r.daemon_version}) {
    // Adds a reading unless it equals the one before. Two equal readings leave one entry; "1.2.0"
    // and "1.2.1" leave two, and then no version is reported. The comparison is by text, so
    // "v1.2.0" and "1.2.0" also disagree.
    if (*v && (seen.empty() || seen.back() != **v)) seen.push_back(**v);
  }
  if (seen.size() == 1) return seen.front();
  return std::nullopt;
}

std::optional<Order> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  if (*x < *y) return Order::Less;
  if (*x == *y) return Order::Equal;
  return Order::Greater;
}

CodexDaemonReadiness codex_daemon_readiness() {
  CodexDaemonReadiness r;
  auto adapter = codex_daemon::CodexDaemonAdapter::from_environment();
  r.codex_home = text::utf8_lossy(codex_daemon::daemon_codex_home().native());
  r.socket = text::utf8_lossy(adapter.control_socket().native());
  if (auto st = adapter.provider_state()) {
    // The process id and start token are reported as a pair or not at all.
    if (st->pid && st->process_start) {
      r.pid = st->pid;
      r.start_token = st->process_start;
      std::error_code ec;
      bool socket_there = fs::exists(fs::status(adapter.control_socket(), ec)) && !ec;
      // Probes once the recorded process is alive and the socket exists; otherwise answering keeps
      // its default of false.
      if (codex_daemon::state_is_alive(*st) && socket_there) r.answering = adapter.probe(adapter.control_socket());
    }
  }
  r.installed = installed_cli_version();
  r.live = live_app_server_version();
  if (r.installed && r.live) {
    if (auto o = compare_versions(*r.installed, *r.live)) {
      // The verdict describes the live daemon, while the order is that of installed against live.
      // Installed 1.2.0 with live 1.3.0 compares Less, so the daemon is Ahead; the reverse makes
      // it Stale.
      r.verdict = *o == Order::Less    ? VersionVerdict::Ahead
                  : *o == Order::Equal ? VersionVerdict::Current
                                       : VersionVerdict::Stale;
    }
  }
  return r;
}

// An absent value is written as null, so the five keys are present in every report. The socket,
// the home directory and the answering flag are not included.
nlohmann::ordered_json readiness_json(const CodexDaemonReadiness& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pid"] = r.pid ? nlohmann::ordered_json(*r.pid) : nlohmann::ordered_json();
  j["start_token"] = r.start_token ? nlohmann::ordered_json(*r.start_token) : nlohmann::ordered_json();
  j["installed"] = r.installed ? nlohmann::ordered_json(*r.installed) : nlohmann::ordered_json();
  j["live"] = r.live ? nlohmann::ordered_json(*r.live) : nlohmann::ordered_json();
  j["verdict"] = std::string(verdict_word(r.verdict));
  return j;
}

}  // namespace jiv::codex_daemon_readiness
