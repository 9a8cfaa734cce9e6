#include <fcntl.h>
#include <unistd.h>

#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_vault.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_vault {

namespace {

std::optional<fs::path> home_dir() {
  if (auto h = env::var("HOME")) return fs::path(*h);
  return std::nullopt;
}

fs::path live_config_dir() {
  if (auto d = env::var("CLAUDE_CONFIG_DIR")) return fs::path(*d);
  if (auto h = home_dir()) return *h / ".claude";
  return ".claude";
}

}  // namespace

fs::path health_state_root(const fs::path& config_root) {
  if (auto s = env::nonempty("JIV_STATE_DIR")) return fs::path(*s);
  if (auto v = agents_config::config_lookup(config_root, {"state_dir"}))
    if (const auto* text = v->as_string(); text && !text->empty()) {
      if (text->starts_with("~/")) {
        const std::string rest = text->substr(2);
        if (auto h = home_dir()) return *h / rest;
        return fs::path(rest);
      }
      return fs::path(*text);
    }
  if (auto h = home_dir()) return *h / ".jiv";
  return ".jiv";
}

std::optional<std::string> stored_health_with(External& ext, const fs::path& config_root, const std::string& id) {
  if (!valid_record_id(id)) return std::nullopt;
  const fs::path providers = health_state_root(config_root) / "providers";
  const fs::path lock_path = providers / ".switch.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::nullopt;
  auto lock = file_lock::try_lock_descriptor(fd, lock_path);
  if (!lock) return std::nullopt;
  auto live = slot_blobs(ext, live_config_dir());
  if (!live) return std::nullopt;
  std::optional<std::string> stored_token;
  if (auto blob = safe_read::read_regular(providers / id / "blob", std::size_t{1} << 20))
    if (auto o = oauth(*blob)) stored_token = o->refresh_token;
  if (stored_token)
    for (const auto& b : *live)
      if (auto o = oauth(b); o && o->refresh_token == stored_token) return std::string("slot-owner");
  return refresh_stored(ext, providers, id).receipt.verdict;
}

std::optional<std::string> stored_health_for(const fs::path& config_root, const std::string& id) {
  SystemExternal ext(endpoints_from_settings());
  return stored_health_with(ext, config_root, id);
}

}  // namespace jiv::claude_vault
