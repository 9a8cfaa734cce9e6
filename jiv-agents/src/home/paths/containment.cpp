#include "home/paths/containment.h"

#include <sys/stat.h>

#include <deque>
#include <string>
#include <system_error>

#include "home/paths/paths.h"

namespace jiv::paths {

namespace {

// As many links as the kernel follows in one lookup before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;

void push_names_front(std::deque<std::string>& todo, const fs::path& p) {
  std::deque<std::string> names;
  for (const auto& e : p.relative_path())
    if (!e.native().empty()) names.push_back(e.native());
  todo.insert(todo.begin(), names.begin(), names.end());
}

}  // namespace

std::optional<fs::path> normalised(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  fs::path in = p;
  if (in.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    in = cwd / in;
  }
  std::deque<std::string> todo;
  push_names_front(todo, in);
  fs::path cur = "/";
  // Names appended past the last existing directory: no link can hide among them.
  size_t missing = 0;
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // `cur` holds no link, so its lexical parent is its real parent.
      cur = cur.parent_path();
      if (missing > 0) --missing;
      continue;
    }
    fs::path next = cur / name;
    struct stat st;
    if (missing == 0 && ::lstat(next.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        if (++hops > kMaxLinkHops) return std::nullopt;
        std::error_code ec;
        fs::path target = fs::read_symlink(next, ec);
        if (ec) return std::nullopt;
        // A dangling link still leads where a writer through it would create the file.
        if (target.is_absolute()) cur = "/";
        push_names_front(todo, target);
        continue;
      }
    } else {
      ++missing;
    }
    cur = std::move(next);
  }
  return cur;
}

bool same_place(const fs::path& a, const fs::path& b) {
  auto na = normalised(a);
  auto nb = normalised(b);
  return na && nb && components_equal(*na, *nb);
}

bool lies_within(const fs::path& p, const fs::path& root) {
  auto np = normalised(p);
  auto nr = normalised(root);
  return np && nr && starts_with(*np, *nr);
}

}  // namespace jiv::paths
