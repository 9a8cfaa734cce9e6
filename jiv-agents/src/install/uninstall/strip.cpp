/*
 * Takes the product's own entries out of JSON settings, Codex TOML, shell rc files and crontabs,
 * and can put edited text in a file's place. The three text filters share one driver, which splits
 * the text into lines and asks a predicate about them from first to last; the predicates carry
 * state between lines, so that order matters. The JSON filter edits its document in place and
 * returns a count instead. Filtering never touches the disk: writing is a separate last step that
 * swaps in a complete new file by rename.
 */
#include "install/uninstall/strip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text/text.h"

namespace jiv::uninstall {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kCodexMarker = "# Added by `jiv config setup cli-hooks`";
constexpr std::string_view kRcMarker = "# jiv: cargo build-dir";
constexpr std::string_view kCronBegin = "# BEGIN autocorrect-managed";
constexpr std::string_view kCronEnd = "# END autocorrect-managed";
// The prefix stops after the colon, so `[hooks.state."jiv@jivane:session-start"]` matches while
// `[plugins."jiv@jivane"]` does not.
constexpr std::string_view kStateTable = "[hooks.state.\"jiv@jivane:";
// Searched for as a plain substring of a value: `~/.jiv/build` and `/x/.jiv/s` match, `/tmp/build`
// does not.
constexpr std::string_view kStateDirName = ".jiv";

// The views point into `text`, which must outlive them. A final "\n" ends the last line rather
// than starting an empty one: "a\nb\n" gives two lines, "" gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Only a "\r" standing before a "\n" is part of the line ending; one at the very end of the
    // text stays as content.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Runs `keep` over the lines; no change when every line was kept.
template <class Keep>
std::optional<std::string> filter_lines(std::string_view text, Keep keep) {
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (std::string_view line : lines_of(text)) {
    if (keep(line))
      kept.push_back(line);
    else
      dropped = true;
  }
  // Rejoining would turn "\r\n" into "\n" and add a missing final newline, so a text that lost no
  // line must not come back as a changed one.
  if (!dropped) return std::nullopt;
  // With every line dropped the result is a single "\n", not an empty string.
  return text::join(kept, "\n") + "\n";
}

std::string command_of(const Json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("command");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Removes `key` from `obj`, moving the last member into its place.
void swap_remove(Json& obj, const std::string& key) {
  std::vector<std::pair<std::string, Json>> members;
  // The values are moved out, so `obj` is hollow until the rebuilt object replaces it, even when
  // `key` is absent.
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    // Removing S from {S, A, B} puts B in its slot, giving {B, A}. The condition keeps the last
    // member from being moved onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    break;
  }
  Json rebuilt = Json::object();
  for (auto& [k, v] : members) rebuilt[k] = std::move(v);
  obj = std::move(rebuilt);
}

}  // namespace

bool is_jivane_hook(const Json& entry) {
  if (entry.is_object()) {
    auto name = entry.find("name");
    // The name must match in full; commands are searched for a fragment, because variables or a
    // shell name may precede the path.
    if (name != entry.end() && name->is_string() && name->get<std::string>() == "jiv-session-start") return true;
  }
  const std::string cmd = command_of(entry);
  if (cmd.find("hooks/worktree-remove.sh") != std::string::npos) return true;
  // Another product's session-start script is left alone: only ours carries the
  // platform variable or lives in a jivane directory.
  return cmd.find("hooks/session-start.sh") != std::string::npos &&
         (cmd.find("JIV_PLATFORM=") != std::string::npos || cmd.find("/jivane/") != std::string::npos);
}

int strip_json(Json& root) {
  if (!root.is_object()) return 0;
  int count = 0;
  if (auto hooks = root.find("hooks"); hooks != root.end() && hooks->is_object()) {
    // Names are gathered and erased after the loop, since erasing an event during the iteration
    // would invalidate `ev`.
    std::vector<std::string> emptied;
    for (auto ev = hooks->begin(); ev != hooks->end(); ++ev) {
      Json& groups = ev.value();
      if (!groups.is_array() || groups.empty()) continue;
      int event_count = 0;
      Json kept_groups = Json::array();
      for (auto& group : groups) {
        bool drop_group = false;
        if (group.is_object()) {
          auto inner = group.find("hooks");
          // A group whose list was already empty skips this and is kept. Past this test, an empty
          // `kept` means the list held product hooks and nothing else.
          if (inner != group.end() && inner->is_array() && !inner->empty()) {
            Json kept = Json::array();
            for (auto& h : *inner) {
              if (is_jivane_hook(h))
                ++event_count;
              else
                kept.push_back(std::move(h));
            }
            drop_group = kept.empty();
            *inner = std::move(kept);
          }
        }
        if (!drop_group) kept_groups.push_back(std::move(group));
      }
      groups = std::move(kept_groups);
      count += event_count;
      // The count tells an event emptied here from one whose groups went for no reason of ours.
      if (groups.empty() && event_count > 0) emptied.push_back(ev.key());
    }
    for (const auto& e : emptied) hooks->erase(e);
  }
  if (auto env = root.find("env"); env != root.end() && env->is_object()) {
    for (const char* var : {"CARGO_BUILD_BUILD_DIR", "SCCACHE_DIR"}) {
      auto it = env->find(var);
      if (it == env->end() || !it->is_string()) continue;
      if (it->get<std::string>().find(kStateDirName) == std::string::npos) continue;
      swap_remove(*env, var);
      ++count;
    }
  }
  return count;
}

std::optional<std::string> strip_codex_toml(std::string_view text) {
  // `block` runs from the marker through its command line; `state_table` runs from a matching
  // table header to the next header.
  bool block = false, state_table = false;
  return filter_lines(text, [&](std::string_view line) {
    std::string_view t = text::trim(line);
    if (block) {
      if (t.starts_with("command")) {
        block = false;
        return false;
      }
      if (t.empty() || t.starts_with("#") || t == "type = \"command\"" || t == "[[hooks.SessionStart]]" ||
          t == "[[hooks.SessionStart.hooks]]")
        return false;
      block = false;  // the block ended early: judge this line as any other
    }
    if (t.starts_with(kCodexMarker)) {
      block = true;
      return false;
    }
    // A header sets the rule for itself and the lines below it, so a state table's own header is
    // dropped by the last return.
    if (t.starts_with("[") && t.ends_with("]")) state_table = t.starts_with(kStateTable);
    if (t.starts_with("CARGO_BUILD_BUILD_DIR") && t.find(kStateDirName) != std::string_view::npos) return false;
    if (t.starts_with("SCCACHE_DIR") && (t.find(kStateDirName) != std::string_view::npos || state_table)) return false;
    return !state_table;
  });
}

std::optional<std::string> strip_rc(std::string_view text) {
  bool after_marker = false;
  return filter_lines(text, [&](std::string_view line) {
    if (line == kRcMarker) {
      after_marker = true;
      return false;
    }
    // The flag survives a matching export, so both may follow one marker in either order. Any
    // other line, even a blank one, clears it, and later exports count as the user's.
    if (after_marker && (line.starts_with("export CARGO_BUILD_BUILD_DIR=") || line.starts_with("export SCCACHE_DIR=")))
      return false;
    after_marker = false;
    return true;
  });
}

std::optional<std::string> strip_crontab(std::string_view text) {
  // A begin line without an end line drops the rest of the text; an end line alone loses only
  // itself.
  bool inside = false;
  return filter_lines(text, [&](std::string_view line) {
    if (line == kCronBegin) {
      inside = true;
      return false;
    }
    if (line == kCronEnd) {
      inside = false;
      return false;
    }
    return !inside;
  });
}

Result<std::string, std::string> rewrite(const fs::path& path, std::string_view text) {
  auto fail = [&](const std::string& err) -> Result<std::string, std::string> { return Err(path.string() + ": " + err); };
  std::error_code ec;
  // A linked settings file is edited at its target; the link stays.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(std::strerror(errno));
  // The temporary sits beside the target because rename works only within one filesystem.
  const fs::path tmp = target.parent_path() / (target.filename().string() + ".jiv-uninstall.tmp");
  // A stale temporary goes first, and the new one is created exclusively, so a
  // link planted under its name is never followed.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return fail(std::strerror(errno));
  (void)::fchmod(fd, st.st_mode & 07777);  // the umask does not narrow the file it replaces
  // A write may take fewer bytes than asked, so the loop resumes from `done`.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close, so it is checked before the rename replaces the old
  // file.
  if (::close(fd) != 0) return fail(std::strerror(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  return "edited " + path.string();
}

}  // namespace jiv::uninstall
