#include "daemon/remove/rm_codex_rollback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/blocking/blocking_bound.h"
#include "home/paths/codex_home.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "registry/cleanup/codex_index.h"

namespace jiv::daemon::rm_codex_rollback {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> index_path() {
  auto home = paths::codex_home();
  if (!home) return std::nullopt;
  return *home / "session_index.jsonl";
}

}  // namespace

std::vector<std::string> read_matching_lines(const std::string& text, const std::string& session_id) {
  std::vector<std::string> out;
  for (auto line : codex_index::split_lines(text))
    if (blocking_bound::read_matching_lines(line, session_id)) out.emplace_back(line);
  return out;
}

CodexIndexCapture CodexIndexCapture::before_cascade(const state::RegistryEntry& row) {
  std::string harness = row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
  if (harness != "codex" || !row.harness_session_id) return {};
  auto index = index_path();
  if (!index) return {};
  auto text = safe_read::read_regular(*index, safe_read::kStoreDocCap);
  if (!text) return {};
  return CodexIndexCapture{read_matching_lines(*text, *row.harness_session_id)};
}

std::vector<std::string> CodexIndexCapture::restore_inner(const std::string& current) const {
  std::vector<std::string> missing;
  for (const auto& line : lines)
    if (current.find(line) == std::string::npos) missing.push_back(line);
  return missing;
}

void CodexIndexCapture::restore() const {
  if (lines.empty()) return;
  auto index = index_path();
  if (!index) return;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr,
                 "jiv-agents: codex index rollback failed for %s: %s; the session record may need `jiv agents adopt` "
                 "or a manual re-add\n",
                 index->c_str(), why.c_str());
  };
  // The same lock the cascade's rewrite holds: an append here never lands in a
  // file that is about to be replaced.
  auto lock = file_lock::lock_exclusive(codex_index::index_lock_path(*index), std::chrono::seconds(10),
                                        std::chrono::milliseconds(25));
  if (!lock) return fail(lock.error().message());
  std::string current;
  if (auto text = safe_read::read_regular(*index, safe_read::kStoreDocCap)) current = std::move(*text);
  auto missing = restore_inner(current);
  if (missing.empty()) return;
  std::string block;
  for (const auto& l : missing) block += l + "\n";
  // A file whose last line has no newline must not swallow the first restored line.
  if (!current.empty() && current.back() != '\n') block.insert(block.begin(), '\n');
  int fd = ::open(index->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  int err = atomic_file::write_all(fd, block);
  ::close(fd);
  if (err) fail(std::strerror(err));
}

}  // namespace jiv::daemon::rm_codex_rollback
