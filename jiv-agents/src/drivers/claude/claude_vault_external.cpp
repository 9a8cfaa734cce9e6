// The vault's outside world through real programs. Tokens reach `curl` only on
// its standard input; nothing here prints, logs or keeps an error text that could
// carry one.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_vault.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::claude_vault {

using Json = json_text::Json;

namespace {

constexpr const char* kBetaHeader = "oauth-2025-04-20";
// curl limits the transfer itself; the runner's own deadline only catches a curl that hangs past it.
constexpr std::uint64_t kCurlDeadlineSecs = 15;
constexpr std::uint64_t kKeychainDeadlineSecs = 5;
constexpr int kItemNotFound = 44;

std::optional<std::string> setting(const char* variable, const char* key) {
  if (auto v = env::operator_switch(variable); v && !v->empty()) return v;
  if (auto v = agents_config::config_lookup_global({"claude_vault", key});
      v && v->is_string() && !v->as_string()->empty())
    return *v->as_string();
  return std::nullopt;
}

bool ascii_text(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

Endpoints endpoints_from_settings() {
  return Endpoints{setting("JIV_CLAUDE_OAUTH_PROFILE_URL", "profile_url"),
                   setting("JIV_CLAUDE_OAUTH_TOKEN_URL", "token_url"),
                   setting("JIV_CLAUDE_OAUTH_CLIENT_ID", "client_id")};
}

std::optional<std::string> scoped_service(const fs::path& dir) {
  const std::string& text = dir.native();
  if (!ascii_text(text)) return std::nullopt;
  return std::string(kUnscopedService) + "-" + digest::hex(digest::sha256(text)).substr(0, 8);
}

bool looks_like_claude(std::string_view command) {
  std::size_t seen = 0, i = 0;
  while (i < command.size() && seen < 4) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::size_t start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    if (i == start) break;
    ++seen;
    if (fs::path(std::string(command.substr(start, i - start))).filename() == "claude") return true;
  }
  return false;
}

std::string curl_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string percent_encode(std::string_view value) { return text::percent_encode(value); }

std::variant<CurlReply, CurlFailure> parse_curl_output(std::string_view raw) {
  const std::string out = text::utf8_lossy(raw);
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return CurlFailure::malformed;
  const auto status = text::parse_decimal<std::uint32_t>(text::trim(std::string_view(out).substr(nl + 1)),
                                                         text::DecimalForm{.plus = false});
  if (!status || *status > 0xffff) return CurlFailure::malformed;
  auto body = json_text::parse(std::string_view(out).substr(0, nl));
  if (!body) return CurlFailure::malformed;
  return CurlReply{static_cast<std::uint16_t>(*status), json_text::compact_dumps(*body, false)};
}

std::variant<CurlReply, CurlFailure> curl_json(std::string_view config_text) {
  bounded_cmd::Command cmd("curl", {"-sS", "--max-time", "10", "-K", "-", "-w", "\n%{http_code}"});
  auto run = bounded_cmd::output_with_timeout_stdin(std::move(cmd), kCurlDeadlineSecs, config_text);
  if (!run || !run->success()) return CurlFailure::unavailable;
  return parse_curl_output(run->out);
}

ProfileResult principal_from_profile_reply(const CurlReply& reply) {
  if (reply.status == 401 || reply.status == 403) return ProfileFailure::rejected;
  if (reply.status != 200) return ProfileFailure::unavailable;
  auto body = json_text::parse(reply.body);
  auto text_at = [&](const char* outer, const char* inner) -> std::optional<std::string> {
    if (!body || !body->is_object()) return std::nullopt;
    auto o = body->find(outer);
    if (o == body->end() || !o->is_object()) return std::nullopt;
    auto v = o->find(inner);
    if (v == o->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto account = text_at("account", "uuid");
  auto org = text_at("organization", "uuid");
  if (!account || account->empty() || !org || org->empty()) return ProfileFailure::malformed;
  return Principal{*account, *org, text_at("account", "email")};
}

RefreshResult refresh_from_reply(const CurlReply& reply) {
  if (reply.status == 200) return reply.body;
  if (reply.status == 400 || reply.status == 401) {
    auto body = json_text::parse(reply.body);
    if (body && body->is_object()) {
      auto e = body->find("error");
      if (e != body->end() && e->is_string() && e->get<std::string>() == "invalid_grant") return RefreshFailure::dead;
    }
  }
  return RefreshFailure::unavailable;
}

std::vector<LiveClaude> SystemExternal::live_claude() {
  std::vector<LiveClaude> out;
  for (const auto& row : census::process_table()) {
    if (!looks_like_claude(row.command)) continue;
    auto dir = census::environ_var(row.pid, "CLAUDE_CONFIG_DIR");
    out.push_back(LiveClaude{dir ? std::optional<fs::path>(*dir) : std::nullopt});
  }
  return out;
}

bool SystemExternal::login(const std::optional<fs::path>& config_dir, const std::optional<std::string>& email) {
  // The operator signs in on this terminal, so the child shares its streams and has no deadline.
  std::vector<std::string> args = {"claude", "auth", "login", "--claudeai"};
  if (email) {
    args.push_back("--email");
    args.push_back(*email);
  }
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("CLAUDE_CONFIG_DIR=")) continue;
    env_text.emplace_back(kv);
  }
  if (config_dir) env_text.push_back("CLAUDE_CONFIG_DIR=" + config_dir->string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "claude", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProfileResult SystemExternal::profile(const std::string& access_token) {
  if (!endpoints_.profile_url) return ProfileFailure::unavailable;
  const std::string config = "url = \"" + curl_quote(*endpoints_.profile_url) + "\"\n" +
                             "header = \"Authorization: Bearer " + curl_quote(access_token) + "\"\n" +
                             "header = \"anthropic-beta: " + kBetaHeader + "\"\n";
  auto reply = curl_json(config);
  if (auto* f = std::get_if<CurlFailure>(&reply))
    return *f == CurlFailure::malformed ? ProfileFailure::malformed : ProfileFailure::unavailable;
  return principal_from_profile_reply(std::get<CurlReply>(reply));
}

RefreshResult SystemExternal::refresh(const std::string& refresh_token) {
  if (!endpoints_.token_url || !endpoints_.client_id) return RefreshFailure::unavailable;
  const std::string body = "grant_type=refresh_token&refresh_token=" + percent_encode(refresh_token) +
                           "&client_id=" + percent_encode(*endpoints_.client_id);
  const std::string config = "url = \"" + curl_quote(*endpoints_.token_url) + "\"\n" + "request = \"POST\"\n" +
                             "header = \"Content-Type: application/x-www-form-urlencoded\"\n" + "data = \"" +
                             curl_quote(body) + "\"\n";
  auto reply = curl_json(config);
  if (auto* f = std::get_if<CurlFailure>(&reply))
    return *f == CurlFailure::malformed ? RefreshFailure::malformed : RefreshFailure::unavailable;
  return refresh_from_reply(std::get<CurlReply>(reply));
}

KeychainRead SystemExternal::keychain(const std::string& service) {
  if (!has_keychain_) return KeychainRead{KeychainRead::Kind::absent, {}};
  std::string account = "user";
  if (auto u = env::var("USER")) {
    account = *u;
  } else if (auto n = env::var("USERNAME")) {
    account = *n;
  }
  bounded_cmd::Command cmd("security", {"find-generic-password", "-s", service, "-a", account, "-w"});
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kKeychainDeadlineSecs);
  if (!run || run->timed_out || run->signal()) return KeychainRead{KeychainRead::Kind::failure, {}};
  if (run->exit_code() == kItemNotFound) return KeychainRead{KeychainRead::Kind::absent, {}};
  if (!run->success()) return KeychainRead{KeychainRead::Kind::failure, {}};
  std::string item(text::trim(run->out));
  if (!has_credential(item)) return KeychainRead{KeychainRead::Kind::absent, {}};
  return KeychainRead{KeychainRead::Kind::item, std::move(item)};
}

}  // namespace jiv::claude_vault
