#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text/text.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::lead_state {

namespace fs = std::filesystem;

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// The manifest's lines, a carriage return before each line feed dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string key_of(const std::string& line) {
  auto colon = line.find(':');
  return std::string(text::trim(colon == std::string::npos ? line : line.substr(0, colon)));
}

// The value of the front matter's `harness_session_id`, trimmed and unquoted.
std::string front_matter_session(const std::vector<std::string>& lines) {
  bool open = false;
  for (const auto& line : lines) {
    if (text::trim(line) == "---") {
      if (open) break;
      open = true;
      continue;
    }
    if (!open || key_of(line) != "harness_session_id") continue;
    std::string v(text::trim(line.substr(line.find(':') + 1)));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

struct LockFd {
  int fd = -1;
  ~LockFd() {
    if (fd >= 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  }
};

}  // namespace

Result<void, std::string> set_manifest_fields(const fs::path& space, std::string_view scope,
                                              const std::vector<std::pair<std::string, std::string>>& fields,
                                              const std::optional<std::string>& expected_session) {
  for (const auto& [k, v] : fields)
    if (v.find('\n') != std::string::npos)
      return tl::make_unexpected("refusing to write " + text::debug_quoted(k) +
                                 ": its value contains a newline, which the hand-rolled frontmatter cannot quote "
                                 "safely.");
  auto path = manifest_path(space, scope);
  if (!path) return tl::make_unexpected(path.error());
  const fs::path& md = *path;
  std::error_code ec;
  if (!fs::is_regular_file(md, ec))
    return tl::make_unexpected("no manifest at " + md.string() +
                               "; declare a field only on a team you have armed with `jiv agents org init --scope`.");
  fs::path lock_path = md;
  lock_path.replace_extension("md.lock");
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return tl::make_unexpected("cannot create " + lock_path.parent_path().string() + ": " + ec.message());
  LockFd lock;
  lock.fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (lock.fd < 0) return tl::make_unexpected("cannot open " + lock_path.string() + ": " + sys_error(errno));
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return tl::make_unexpected("cannot open " + lock_path.string() + ": " + sys_error(errno));

  std::ifstream in(md, std::ios::binary);
  if (!in) return tl::make_unexpected("cannot read " + md.string() + ": " + sys_error(errno));
  std::string text_in((std::istreambuf_iterator<char>(in)), {});
  if (!text::valid_utf8(text_in)) return tl::make_unexpected("manifest unreadable: " + md.string());
  auto lines = lines_of(text_in);
  if (expected_session) {
    std::string held = front_matter_session(lines);
    if (!held.empty() && held != *expected_session)
      return tl::make_unexpected("refusing to rewrite " + text::debug_quoted(text::trim(scope)) +
                                 ": the manifest names session " + held + ", not " + *expected_session +
                                 ". Re-read with `jiv agents org` before touching anything.");
  }
  std::map<std::string, std::string> lookup;
  for (const auto& [k, v] : fields) lookup[k] = v;
  std::vector<std::string> pass1;
  for (const auto& line : lines) {
    auto it = lookup.find(key_of(line));
    if (it == lookup.end()) {
      pass1.push_back(line);
      continue;
    }
    pass1.push_back(it->first + ": " + it->second);
    lookup.erase(it);
  }
  std::string out;
  bool inserted = lookup.empty();
  for (const auto& line : pass1) {
    out += line + "\n";
    if (!inserted && text::trim(line) == "---") {
      // Still-missing fields go in the caller's order, right after the opening line.
      for (const auto& [k, v] : fields)
        if (auto it = lookup.find(k); it != lookup.end()) {
          out += k + ": " + it->second + "\n";
          lookup.erase(it);
        }
      inserted = true;
    }
  }
  fs::path tmp = md;
  tmp.replace_extension("md.tmp");
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) return tl::make_unexpected("cannot create " + tmp.string() + ": " + sys_error(errno));
    o << out;
    o.flush();
    if (!o) return tl::make_unexpected("cannot write " + tmp.string() + ": " + sys_error(errno));
  }
  fs::rename(tmp, md, ec);
  if (ec) return tl::make_unexpected("cannot replace " + md.string() + ": " + ec.message());
  return {};
}

}  // namespace jiv::lead_state
