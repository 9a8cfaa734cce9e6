/*
 * Works out where hold files live and which keys may name them. state_root picks the base
 * directory, hold_dir adds the hold folder, and the two path functions add a file name only after
 * key_is_storable accepts the key. Nothing is cached here, so a change of environment or
 * configuration shows up on the next call.
 */
#include "mail/inject/hold_store.h"

#include "base/text/lower.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "feed/operator_witness/operator_witness.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_hold {

namespace fs = std::filesystem;

namespace {

// A configuration file larger than this is not a configuration file.
constexpr std::size_t kConfigCap = 1 << 20;

std::optional<fs::path> configured_state_dir(const fs::path& base) {
  auto text = safe_read::read_regular(base / "config.toml", kConfigCap);
  if (!text) return std::nullopt;
  auto doc = agents_config::parse_document(*text);
  if (!doc) return std::nullopt;
  const auto* table = doc->get("paths");
  const auto* value = table ? table->get("state_dir") : nullptr;
  const std::string* dir = value ? value->as_string() : nullptr;
  if (!dir) return std::nullopt;
  fs::path candidate(*dir);
  if (dir->starts_with("~/")) {
    // Without HOME the text stays "~/...", which is not absolute and is refused below. Both
    // leading characters are dropped because joining a path that starts with a slash would replace
    // HOME.
    if (auto home = env::var("HOME")) candidate = fs::path(*home) / dir->substr(2);
  }
  if (!candidate.is_absolute()) return std::nullopt;
  return candidate;
}

}  // namespace

fs::path state_root() {
  // The configuration is not read at all when JIV_HOME is non-empty.
  if (auto jiv_home = env::nonempty("JIV_HOME")) return fs::path(*jiv_home);
  auto home = env::var("HOME");
  const fs::path base = home ? paths::state_root_in(fs::path(*home)) : fs::path(".jiv");
  if (auto configured = configured_state_dir(base)) return *configured;
  return base;
}

std::string identity_key(std::string_view token) { return operator_witness::session_key(token); }

bool key_is_storable(std::string_view key) {
  if (key.empty() || key.front() == '.' || !text::valid_utf8(key)) return false;
  for (std::size_t i = 0; i < key.size();) {
    const auto cp = text::decode_lenient(key, i);
    const char32_t c = cp.cp;
    // Steps by whole decoded characters, so "élan" is judged as four letters and not as five
    // bytes.
    i += cp.len;
    if (c == '-' || c == '_' || c == '.') continue;
    // ASCII is limited to digits and letters here, which rules out slashes, spaces and NUL; other
    // characters need only be alphanumeric.
    if (c < 0x80 ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                 : !text::is_alphanumeric(c))
      return false;
  }
  return true;
}

fs::path hold_dir() { return state_root() / "mail-hold"; }

std::optional<fs::path> hold_sidecar_path(std::string_view key) {
  if (!key_is_storable(key)) return std::nullopt;
  return hold_dir() / (std::string(key) + ".json");
}

std::optional<fs::path> parked_dir(std::string_view key) {
  if (!key_is_storable(key)) return std::nullopt;
  return hold_dir() / (std::string(key) + ".parked");
}

}  // namespace jiv::mail_hold
