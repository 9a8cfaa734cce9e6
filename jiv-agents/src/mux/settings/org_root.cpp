/*
 * Finds the directory that holds the org views' state. The state_dir setting is looked up from the
 * current directory, trimmed, has its environment references expanded and is then turned into a
 * path; without a usable setting the legacy root is returned.
 */
#include "mux/settings/org_root.h"

#include "base/text/text.h"
#include "mux/settings/config_lookup.h"
#include "mux/wire/places.h"
#include "os/env/env.h"

namespace jiv::org_root {

namespace fs = std::filesystem;

// Scans left to right and does not rescan inserted values, so a value that itself contains $X
// stays as it is. With A=1, "$A/${B" becomes "1/${B": the unclosed brace leaves the reference
// unformed.
std::string expand_references(const std::string& value) {
  auto is_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '$') {
      out += value[i++];
      continue;
    }
    std::string name;
    std::size_t after = i + 1;
    bool formed = false;
    if (i + 1 < value.size() && value[i + 1] == '{') {
      const auto close = value.find('}', i + 2);
      if (close != std::string::npos) {
        name = value.substr(i + 2, close - i - 2);
        after = close + 1;
        formed = true;
      }
    } else {
      std::size_t j = i + 1;
      while (j < value.size() && is_name(value[j])) ++j;
      name = value.substr(i + 1, j - i - 1);
      after = j;
      formed = true;
    }
    const auto set = formed && !name.empty() ? env::configured(name.c_str()) : std::nullopt;
    if (set && text::valid_utf8(*set)) {
      out += *set;
      i = after;
    } else {
      // Copies just the dollar sign; the next passes copy the rest as plain text.
      out += '$';
      ++i;
    }
  }
  return out;
}

// The flag is false in one case: a state_dir is configured but cannot be expanded. Having no
// setting counts as followed.
LeadStateRoot lead_state_root() {
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) start = ".";
  auto value = mux_config::resolve_config_key(
      start, [](const fs::path& file) { return mux_config::config_top_str(file, "state_dir"); });
  if (!value) {
    proto::warn_once_legacy_yaml_state_dir();
    return {proto::legacy_state_root(), true};
  }
  const std::string expanded = expand_references(std::string(text::trim(*value)));
  if (auto followed = proto::expand_state_dir(expanded)) return {*followed, true};
  proto::warn_once_unexpandable_state_dir(*value);
  return {proto::legacy_state_root(), false};
}

}  // namespace jiv::org_root
