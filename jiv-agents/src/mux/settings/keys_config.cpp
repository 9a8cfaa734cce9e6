/*
 * Builds the key settings: the prefix comes from the first file that has it, while the rebinds are
 * merged over all the files of mux_keys_table. That list runs from lowest to highest precedence,
 * so a later file replaces single actions and keeps the rest. Problems become warnings and do not
 * stop the reading.
 */
#include "mux/settings/keys_config.h"

#include <algorithm>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "mux/settings/config_lookup.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_config {

KeysConfig read_keys_config(const fs::path& start) {
  KeysConfig out;
  out.prefix = mux_setting(start, "mux", "prefix");
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& file : mux_keys_table(global_config_toml(), config_roots(start))) {
    auto text = safe_read::read_regular(file, safe_read::kConfigCap);
    if (!text) {
      // A file that does not exist is normal and gets no warning.
      if (text.error().kind == safe_read::ReadError::Kind::missing) continue;
      out.warnings.push_back("keys on defaults: cannot read " + file.string() + " (" + text.error().reason + ")");
      continue;
    }
    // Parsed here only for the warning, because keys_from_toml returns an empty list for bad TOML.
    if (!agents_config::parse_document(*text)) {
      out.warnings.push_back("keys on defaults: bad TOML in " + file.string());
      continue;
    }
    for (auto& [action, key] : keys_from_toml(*text, out.warnings)) {
      std::string id = ascii_lower(text::trim(action, text::Blanks::Unicode));
      // The older entry goes first, so each action appears once; " Split " and "split" count as
      // the same.
      std::erase_if(merged, [&](const auto& r) { return r.first == id; });
      merged.emplace_back(std::move(id), std::move(key));
    }
  }
  std::sort(merged.begin(), merged.end());
  out.rebinds = std::move(merged);
  if (auto pinned = env::nonempty("JIV_CONFIG"); pinned && text::valid_utf8(*pinned)) {
    const fs::path p(*pinned);
    const std::string ext = p.extension().string();
    // The pinned file has been read all the same; this warning only goes ahead of the others.
    if (!ext.empty() && text::valid_utf8(ext) && ascii_lower(ext) != ".toml")
      out.warnings.insert(out.warnings.begin(), "keys on defaults: $JIV_CONFIG not TOML (" + p.string() + ")");
  }
  return out;
}

}  // namespace jiv::mux_config
