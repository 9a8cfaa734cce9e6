#include "gc/inventory/harness_store_index.h"

#include <functional>
#include <system_error>

#include "base/text/text.h"
#include "drivers/claude/config_dirs.h"
#include "home/paths/codex_home.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"
#include "registry/state/validate.h"

namespace jiv::gc_inventory {

namespace fs = std::filesystem;

namespace {

// The tree walk stops here: the Codex sessions tree nests a few date folders
// deep, and a deeper tree is no store of its.
constexpr int kMaxTreeDepth = 5;

StoreEntry store_entry(const fs::path& path) { return {text::utf8_lossy(path.filename().string()), path}; }

// Visits each entry of `dir` with its own type (links not followed), in reading
// order, while `visit` answers true; false when the directory, an entry or its
// type cannot be read, or `visit` gave up.
bool each_entry(const fs::path& dir, const std::function<bool(const fs::path&, fs::file_status)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    auto status = it->symlink_status(ec);
    if (ec || !visit(it->path(), status)) return false;
  }
  return !ec;
}

void build_store_index(const HarnessStoreIndex& index, std::string_view harness, StoreIndexState& state) {
  const bool claude = harness == "claude";
  std::vector<fs::path> roots;
  if (auto r = index.root(harness)) roots.push_back(*r);
  if (claude && !index.skip_isolated_accounts)
    for (const auto& account : claude_roster::isolated_account_dirs()) {
      fs::path candidate = account.second / "projects";
      bool known = false;
      for (const auto& r : roots) known = known || r == candidate;
      if (!known) roots.push_back(std::move(candidate));
    }
  state = {StoreIndexState::Kind::built, {}};
  for (size_t i = 0; i < roots.size(); ++i) {
    std::error_code ec;
    if (!fs::is_directory(roots[i], ec)) {
      // The harness's own store must be there for any answer; an account's may be missing.
      if (i == 0) {
        state = {StoreIndexState::Kind::unavailable, {}};
        return;
      }
      continue;
    }
    auto listed = claude ? index_claude_store(roots[i]) : index_tree(roots[i], 0);
    if (!listed) {
      state = {StoreIndexState::Kind::unavailable, {}};
      return;
    }
    for (auto& e : *listed) state.listing.push_back(std::move(e));
  }
}

}  // namespace

// One shape for a session id across the agent library: the identity code's test
// agrees with the store's on every case, so it is the single form.
bool is_uuid_like(std::string_view text) { return identity::is_uuid_shaped(text); }

std::optional<StoreListing> index_tree(const fs::path& dir, int depth) {
  if (depth > kMaxTreeDepth) return StoreListing{};
  StoreListing out;
  bool read = each_entry(dir, [&](const fs::path& path, fs::file_status status) {
    if (!fs::is_directory(status)) {
      out.push_back(store_entry(path));
      return true;
    }
    auto sub = index_tree(path, depth + 1);
    if (!sub) return false;
    for (auto& e : *sub) out.push_back(std::move(e));
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

std::optional<StoreListing> index_claude_store(const fs::path& projects) {
  StoreListing out;
  bool read = each_entry(projects, [&](const fs::path& project, fs::file_status status) {
    if (!fs::is_directory(status)) return true;
    return each_entry(project, [&](const fs::path& file, fs::file_status type) {
      if (fs::is_regular_file(type)) out.push_back(store_entry(file));
      return true;
    });
  });
  if (!read) return std::nullopt;
  return out;
}

std::optional<fs::path> HarnessStoreIndex::root(std::string_view harness) const {
  if (harness != "claude" && harness != "codex") return std::nullopt;
  if (harness == "claude" && claude_root) return claude_root;
  if (harness == "codex" && codex_root) return codex_root;
  auto home = env::var("HOME");
  if (!home || !text::valid_utf8(*home)) return std::nullopt;
  if (harness == "claude") return fs::path(*home) / ".claude" / "projects";
  auto codex = paths::codex_home();
  if (!codex) return std::nullopt;
  return *codex / "sessions";
}

std::optional<std::vector<fs::path>> HarnessStoreIndex::matches(const state::RegistryEntry& row) {
  if (!row.harness_session_id || row.harness_session_id->empty()) return std::nullopt;
  const std::string& session = *row.harness_session_id;
  const std::string harness = state::effective_harness(row);
  if (harness != "claude" && harness != "codex") return std::nullopt;
  const bool claude = harness == "claude";
  StoreIndexState& state = claude ? claude_index : codex_index;
  // Built once per index and never refreshed: one pass answers from one listing.
  if (state.kind == StoreIndexState::Kind::not_built) build_store_index(*this, harness, state);
  if (state.kind == StoreIndexState::Kind::unavailable) return std::nullopt;
  std::vector<fs::path> out;
  for (const auto& e : state.listing) {
    const std::string_view name = e.name;
    bool fits = claude ? name.rfind(session, 0) == 0 && name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl"
                       : name.rfind("rollout-", 0) == 0 && name.find(session) != std::string_view::npos;
    if (fits) out.push_back(e.path);
  }
  return out;
}

}  // namespace jiv::gc_inventory
