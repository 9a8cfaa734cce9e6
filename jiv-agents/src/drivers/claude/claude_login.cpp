#include "drivers/claude/claude_login.h"

#include <unistd.h>

#include <fstream>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_supervisor.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_login {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kTruncateChars = 200;
constexpr std::size_t kRecordCap = 16u << 20;

}  // namespace

std::vector<std::string> probe_args() {
  return {"-p",       "--output-format",       "json",          "--max-turns",
          "1",        "--model",               "haiku",         "--system-prompt",
          "Reply with one word.",              "--tools",       "",
          "--strict-mcp-config",               "--no-session-persistence",
          "--settings", R"({"disableAllHooks":true})", "ok"};
}

std::string truncate(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < kTruncateChars) {
    i += text::decode_lenient(text, i).len;
    ++count;
  }
  if (i < text.size()) return std::string(text.substr(0, i)) + "...";
  return std::string(text::trim(text, text::Blanks::Unicode));
}

Login classify(bool exit_ok, std::string_view stdout_text) {
  auto doc = json_text::parse(text::trim(stdout_text, text::Blanks::Unicode));
  if (!doc) return Inconclusive{"output was not one JSON object: " + truncate(stdout_text)};
  std::optional<bool> is_error;
  std::string result;
  if (doc->is_object()) {
    if (auto it = doc->find("is_error"); it != doc->end() && it->is_boolean()) is_error = it->get<bool>();
    if (auto it = doc->find("result"); it != doc->end() && it->is_string()) result = it->get<std::string>();
  }
  if (exit_ok && is_error == false) return LoggedIn{};
  if (!exit_ok && is_error == true) {
    if (result.find("another Claude Code process") != std::string::npos) {
      return Inconclusive{"transient refresh race: " + result};
    }
    for (const char* marker : {"Please run /login", "Not logged in", "OAuth session expired", "OAuth token revoked",
                               "Login expired", "Invalid API key"}) {
      if (result.find(marker) != std::string::npos) return LoggedOut{result};
    }
    return Inconclusive{"error with no dead-login marker: " + truncate(result)};
  }
  const std::string shown = !is_error ? "None" : *is_error ? "Some(true)" : "Some(false)";
  return Inconclusive{"exit status and is_error disagree (success=" + std::string(exit_ok ? "true" : "false") +
                      ", is_error=" + shown + "): " + truncate(result)};
}

Login probe_config_dir_within(const fs::path& config_dir, std::uint64_t timeout_secs) {
  bounded_cmd::Command cmd("claude", probe_args());
  for (const auto& key : claude_supervisor::held_poison_keys()) cmd.env[key] = std::nullopt;
  cmd.env["CLAUDE_CONFIG_DIR"] = config_dir.string();
  std::error_code ec;
  cmd.cwd = fs::temp_directory_path(ec);
  if (ec) cmd.cwd = "/tmp";
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  if (!run) return Inconclusive{"claude not runnable: " + run.error().message()};
  if (run->signal()) return Inconclusive{"probe timed out after " + std::to_string(timeout_secs) + "s"};
  return classify(run->success(), text::utf8_lossy(run->out));
}

Login probe_config_dir(const fs::path& config_dir) { return probe_config_dir_within(config_dir, kProbeTimeoutSecs); }

void record_verdict(const fs::path& agents_home, const std::string& account, const fs::path& config_dir,
                    const Login& login) {
  if (std::holds_alternative<Inconclusive>(login)) return;
  const fs::path file = agents_home / "login-probes.json";
  Json doc = Json::object();
  if (auto text = safe_read::read_regular(file, kRecordCap)) {
    if (auto parsed = json_text::parse(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  if (!doc.contains("probes") || !doc["probes"].is_object()) doc["probes"] = Json::object();
  Json entry = Json::object();
  const auto* out = std::get_if<LoggedOut>(&login);
  entry["verdict"] = out ? "logged_out" : "logged_in";
  entry["config_dir"] = config_dir.string();
  entry["at_epoch"] = time_text::now_epoch_secs();
  if (out) entry["detail"] = out->detail;
  doc["probes"][account] = std::move(entry);  // an existing key keeps its place
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  fs::path tmp = file;
  tmp.replace_extension("tmp-" + std::to_string(::getpid()));
  {
    std::ofstream w(tmp, std::ios::binary | std::ios::trunc);
    w << json_text::compact_dumps(doc, false);
    w.close();
    if (!w) return;
  }
  fs::rename(tmp, file, ec);
}

}  // namespace jiv::claude_login
