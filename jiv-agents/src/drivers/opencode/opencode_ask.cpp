/*
 * Wraps prompts with their sender and edits the per-model effort in OpenCode's JSON state file.
 * Setting and restoring an effort both pass an edit function to with_locked_state, which takes an
 * exclusive lock, reads the state, applies the edit and publishes the result. The PriorVariant
 * returned by a set is what a later restore needs, together with the variant that was written.
 * Only writers that take the same lock file are kept apart.
 */
#include "drivers/opencode/opencode_ask.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "base/json_text/json_text.h"
#include "harness/provider/provider.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::opencode_ask {

namespace fs = std::filesystem;
using json_text::Json;

// Only the first word is tested. In "  $jiv:land now" the word spans b = 2 to e = 11, and the
// prompt is returned with its leading blanks intact.
std::string opencode_envelope(std::string_view prompt, std::string_view from_name) {
  std::string_view rest = prompt;
  size_t b = 0;
  while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
  size_t e = b;
  while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
  // A command goes first so the harness sees it as one.
  if (provider::parse_verb_token(rest.substr(b, e - b))) return std::string(prompt);
  std::string out = "[from: ";
  out.append(from_name);
  out += "]\n\n";
  out.append(prompt);
  return out;
}

std::optional<fs::path> opencode_model_state_path() {
  auto home = env::var("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".local/state/opencode/model.json";
}

Result<PriorVariant, std::string> apply_opencode_variant(std::string_view model, std::string_view variant) {
  auto path = opencode_model_state_path();
  if (!path) return Err(std::string("HOME is unavailable; cannot set OpenCode effort"));
  return apply_opencode_variant_at(*path, model, variant);
}

namespace {

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Holds the writers' lock on the model state for one change: read, edit, replace.
Result<void, std::string> with_locked_state(const fs::path& path,
                                            const std::function<Result<bool, std::string>(Json&)>& edit) {
  if (!path.has_parent_path()) return Err(std::string("OpenCode model path has no parent"));
  const fs::path parent = path.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err("cannot create OpenCode model state directory " + parent.string() + ": " + ec.message());
  // The lock is a separate file because the state file is replaced on publish: a lock held on the
  // old file would not stop a writer that opens the new one.
  const fs::path locks = parent / "locks";
  fs::create_directories(locks, ec);
  if (ec) return Err("cannot create OpenCode model lock directory " + locks.string() + ": " + ec.message());
  int lock = ::open((locks / "model.json.lock").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return Err("cannot open OpenCode model lock: " + sys_error(errno));
  // Closing the descriptor drops the lock, so every return below releases it, and on success only
  // after the new state is published.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  // A signal can interrupt the wait for the lock, which is no failure; the wait simply starts
  // again.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return Err("cannot lock OpenCode model state: " + sys_error(errno));
  }

  // A temporary left by a writer that died with this pid would make the exclusive
  // create fail for good; under the lock no live writer of ours owns it.
  const std::string fname = path.filename().empty() ? std::string("model.json") : path.filename().string();
  // For model.json and pid 4242 this is ".model.json.4242.tmp" beside the state file.
  const fs::path stale = parent / ("." + fname + "." + std::to_string(::getpid()) + ".tmp");
  fs::remove(stale, ec);

  // These defaults serve a state file that does not exist yet: an empty object, published with
  // mode 0644.
  Json state = Json::object();
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing file's permission bits are carried over to its replacement.
    mode = st.st_mode & 07777;
    // Reads at most 64 MiB (64 << 20 bytes).
    auto text = safe_read::read_regular(path, 64u << 20);
    if (!text) return Err("cannot read OpenCode model state: " + text.error().reason);
    std::string perr;
    auto parsed = json_text::parse(*text, &perr);
    if (!parsed) return Err("OpenCode model state is invalid JSON: " + perr);
    if (!parsed->is_object()) return Err(std::string("OpenCode model state is not an object"));
    state = std::move(*parsed);
  }
  JIV_ASSIGN_OR_RETURN(bool changed, edit(state));
  // An edit that returns false has succeeded with nothing to change, so the file is not rewritten.
  if (!changed) return {};
  std::string bytes;
  try {
    // The strict handler throws on text that is not UTF-8, such as a malformed model name, which
    // turns into an error before the file is touched.
    bytes = state.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(std::string("cannot encode OpenCode model state: ") + e.what());
  }
  auto w = atomic_file::write_file_atomic(path, bytes, mode);
  if (!w) return Err("cannot publish OpenCode model state: " + w.error().message());
  return {};
}

}  // namespace

Result<PriorVariant, std::string> apply_opencode_variant_at(const fs::path& path, std::string_view model,
                                                            std::string_view variant) {
  // Both checks come before the lock is taken, so a refused call creates neither directory nor
  // lock file.
  if (model.empty()) return Err(std::string("OpenCode model is empty; cannot set effort"));
  if (variant.empty()) return Err(std::string("--effort must be non-empty"));
  PriorVariant prior;
  auto r = with_locked_state(path, [&](Json& state) -> Result<bool, std::string> {
    if (!state.contains("variant")) state["variant"] = Json::object();
    Json& v = state["variant"];
    if (!v.is_object()) return Err(std::string("OpenCode model state variant is not an object"));
    const std::string key(model);
    // Must run before the assignment below overwrites the entry. Keeping JSON text rather than a
    // string lets a restore bring back a value of any type.
    if (v.contains(key)) prior.json = v[key].dump();
    v[key] = std::string(variant);
    return true;
  });
  if (!r) return Err(r.error());
  return prior;
}

Result<void, std::string> restore_opencode_variant_at(const fs::path& path, std::string_view model,
                                                      std::string_view variant, const PriorVariant& prior) {
  // Returning false in this edit counts as success: a state without the entry, or with another
  // value in it, is left as it stands.
  return with_locked_state(path, [&](Json& state) -> Result<bool, std::string> {
    auto it = state.find("variant");
    if (it == state.end() || !it->is_object()) return false;
    const std::string key(model);
    auto cur = it->find(key);
    // Another writer's later effort is theirs to keep.
    if (cur == it->end() || !cur->is_string() || cur->get<std::string>() != variant) return false;
    if (prior.json) {
      auto old = json_text::parse(*prior.json);
      if (!old) return false;
      *cur = std::move(*old);
    } else {
      // No prior text means the model had no entry before, so the entry is removed instead of
      // being set to null.
      it->erase(key);
    }
    return true;
  });
}

}  // namespace jiv::opencode_ask
