/*
 * Keeps the time of the last detach in one small file per session and turns it into a digest at
 * the next attach. `record_detach` writes the file; `reattach_digest` reads it back, compares the
 * time away with the configured threshold, runs the agents program under a time limit and passes
 * its output to `lines_from_json`. Each step that yields nothing ends the attempt with no digest.
 */
#include "mux/client/digest.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/session/session.h"
#include "mux/settings/config_lookup.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::mux_client {

namespace {

constexpr uint64_t kDefaultThresholdSecs = 600;
constexpr auto kDigestLimit = std::chrono::milliseconds(800);

// The setting is in minutes and the result in seconds. An unset or unreadable value gives the
// default, while 0 gives 0, so that any time away is long enough.
uint64_t threshold_secs(const fs::path& dir) {
  auto raw = mux_config::mux_setting(dir, "mux", "attach_digest_threshold_min");
  auto minutes = raw ? text::parse_decimal<uint64_t>(text::trim(*raw)) : std::nullopt;
  if (!minutes) return kDefaultThresholdSecs;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Multiplying a huge value would wrap round to a small threshold, so it is held at the maximum
  // instead.
  return *minutes > max / 60 ? max : *minutes * 60;
}

}  // namespace

uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

std::optional<fs::path> detach_file(std::string_view session) {
  // The name becomes part of a path, and a slash or ".." could lead out of the mux directory.
  if (session.empty() || session.find('/') != std::string_view::npos || session.find("..") != std::string_view::npos)
    return std::nullopt;
  return mux_session::mux_dir() / (std::string(session) + ".detach");
}

void record_detach(std::string_view session) {
  const auto file = detach_file(session);
  if (!file) return;
  if (!mux_session::ensure_private_dir(file->parent_path())) return;
  (void)atomic_file::write_file_atomic(*file, std::to_string(now_secs()));
}

std::optional<uint64_t> read_detach_secs(std::string_view session) {
  const auto file = detach_file(session);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::parse_decimal<uint64_t>(text::trim(body));
}

std::optional<std::string> selector_from_cwd(std::string_view cwd) {
  while (!cwd.empty() && cwd.back() == '/') cwd.remove_suffix(1);
  const auto cut = cwd.rfind('/');
  std::string_view last = cut == std::string_view::npos ? cwd : cwd.substr(cut + 1);
  // "/a/work//" gives "work", while "/" is used up by the trimming and gives none.
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::optional<std::vector<std::string>> lines_from_json(std::string_view out) {
  // With exceptions turned off, bad input comes back as a discarded value instead of a throw.
  const auto doc = nlohmann::json::parse(text::trim(out), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("lines");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> lines{"while you were gone"};
  for (const auto& l : *it)
    if (l.is_string()) lines.push_back(l.get<std::string>());
  // Only the heading is there, so no entry was a string and there is nothing to show.
  if (lines.size() == 1) return std::nullopt;
  lines.emplace_back("(any key to dismiss)");
  // Characters, not bytes: the text is valid UTF-8 by now.
  auto chars = [](const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  // Counted by skipping UTF-8 continuation bytes: "é" is two bytes but adds one to the width.
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, chars(l));
  for (auto& l : lines) l.append(width - chars(l), ' ');
  return lines;
}

std::optional<std::vector<std::string>> reattach_digest(const std::string& workspace_dir, std::string_view session,
                                                        const std::string& agents_bin, uint64_t now) {
  const fs::path dir(workspace_dir);
  if (auto on = mux_config::mux_setting(dir, "mux", "attach_digest")) {
    if (mux_config::parse_bool(*on) == false) return std::nullopt;
  }
  const auto since = read_detach_secs(session);
  if (!since) return std::nullopt;
  // A clock set back since the detach counts as no time away; plain subtraction would wrap to an
  // enormous one.
  const uint64_t away = now > *since ? now - *since : 0;
  if (away < threshold_secs(dir)) return std::nullopt;
  const auto selector = selector_from_cwd(workspace_dir);
  if (!selector) return std::nullopt;
  bounded_cmd::Command cmd;
  cmd.program = agents_bin;
  cmd.args = {"digest", "--session", *selector, "--since-epoch", std::to_string(*since), "--json"};
  auto run = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + kDigestLimit);
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  // Invalid bytes are replaced before parsing, which the character count in `lines_from_json`
  // relies on.
  return lines_from_json(text::utf8_lossy(run->out));
}

}  // namespace jiv::mux_client
