/*
 * Stores JSON rows in files, one for each mix of repository, kind and optional PR number, and
 * serves them through run, which handles a single read or write request. Reads and writes both get
 * their file from row_path, so they agree on its name. write_row stamps the time into ts, and
 * read_row measures the age of a row against it. run returns 0 when it has answered, 1 when a
 * write failed and 2, with nothing printed, when the request cannot be used.
 */
#include "github/facts_cache/facts_cache.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::gh_cache {

namespace fs = std::filesystem;

namespace {

// A cached row is a few hundred bytes; a file far larger is not one of ours.
constexpr std::size_t kRowCap = std::size_t{4} << 20;

// A negative, fractional or too large number reads the same as an absent key. The unsigned case is
// checked before the cast, which could otherwise turn a huge value negative.
std::optional<std::int64_t> non_negative_int(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

std::string string_or_empty(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void print_line(const Json& doc) { std::fputs((doc.dump() + "\n").c_str(), stdout); }

}  // namespace

// The environment variable is used as it stands, without the cache/gh-facts suffix that the state
// directory gets.
std::optional<fs::path> rows_root(const fs::path& cwd) {
  if (auto dir = env::nonempty("JIV_GH_FACTS_DIR")) return fs::path(*dir);
  if (auto root = agents_config::state_dir(cwd)) return *root / "cache" / "gh-facts";
  return std::nullopt;
}

// Slug "acme/site.git" with PR 7 and kind "k" gives k/acme--site-pr7.json under the root.
std::optional<fs::path> row_path(const fs::path& root, std::string_view kind, std::string_view slug,
                                 std::optional<std::int64_t> pr) {
  // The kind becomes a directory name, so a slash or ".." in it could lead out of the root.
  if (kind.empty() || kind.find("..") != std::string_view::npos || kind.find('/') != std::string_view::npos)
    return std::nullopt;
  // Trimming comes first so that a trailing space cannot hide the suffix. A slug of just ".git"
  // ends up empty and is refused below.
  std::string s(text::trim(slug));
  // acme/site.git.git and acme/site are one repository.
  while (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  std::string name;
  for (char c : s) name += c == '/' ? std::string("--") : std::string(1, c);
  // The slug is outside text: a NUL or a ".." never reaches a file name.
  if (name.empty() || name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  if (pr) name += "-pr" + std::to_string(*pr);
  return root / std::string(kind) / (name + ".json");
}

// A bad name, an unreadable file, broken JSON and a stale row all give the same {"row": null}.
Json read_row(const fs::path& root, std::string_view slug, std::string_view kind, std::optional<std::int64_t> pr,
              std::optional<double> max_age_secs, double now) {
  Json none = Json::object({{"row", nullptr}});
  auto file = row_path(root, kind, slug, pr);
  if (!file) return none;
  auto text = safe_read::read_regular(*file, kRowCap);
  if (!text) return none;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return none;
  // Without an age limit ts is not looked at, so a row of any age is served.
  if (max_age_secs) {
    auto ts = doc->find("ts");
    if (ts == doc->end() || !ts->is_number()) return none;
    double t = ts->get<double>();
    // A row exactly at the limit is stale: with ts 100 and a limit of 60 it is served at 159 but
    // not at 160. The negated test also turns away NaN.
    if (!(t > 0) || now - t >= *max_age_secs) return none;
  }
  return Json::object({{"row", std::move(*doc)}});
}

bool write_row(const fs::path& root, std::string_view slug, std::string_view kind, std::optional<std::int64_t> pr,
               const Json& doc, double now) {
  if (!doc.is_object()) return false;
  auto file = row_path(root, kind, slug, pr);
  if (!file) return false;
  Json stored = doc;
  // Replaces any ts the caller sent, so ages rest on the time of writing.
  stored["ts"] = now;  // an ordered object keeps an existing key where it was
  // The temporary name is this writer's own (process and call), so two writers
  // of one row never write into each other's file; the rename stays last.
  return atomic_file::write_file_atomic(*file, json_text::compact_dumps(stored)).has_value();
}

double now_secs() {
  using namespace std::chrono;
  const double s = duration<double>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0, and read_row refuses a row stamped 0 whenever an age limit is
  // set.
  return s < 0 ? 0.0 : s;
}

int run() {
  auto text = safe_read::read_request("read failed");
  if (!text) return 2;
  auto request = json_text::parse(*text);
  if (!request) return 2;
  fs::path cwd = ".";
  if (request->is_object() && request->contains("cwd") && (*request)["cwd"].is_string()) {
    cwd = (*request)["cwd"].get<std::string>();
  } else {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) cwd = here;
  }
  // Comes before the object check, so without a root any request that parses, a write included,
  // gets a null row and exit 0.
  auto root = rows_root(cwd);
  if (!root) {
    print_line(Json::object({{"row", nullptr}}));
    return 0;
  }
  if (!request->is_object()) return 2;
  const std::string slug = string_or_empty(*request, "slug");
  const std::string kind = string_or_empty(*request, "kind");
  const std::optional<std::int64_t> pr = non_negative_int(*request, "pr");
  const std::string op = string_or_empty(*request, "op");
  if (op == "read") {
    std::optional<double> ttl;
    // A missing or unusable ttl_s leaves the limit unset.
    if (auto t = non_negative_int(*request, "ttl_s")) ttl = static_cast<double>(*t);
    print_line(read_row(*root, slug, kind, pr, ttl, now_secs()));
    return 0;
  }
  if (op == "write") {
    auto row = request->find("row");
    if (row == request->end() || !row->is_object()) return 2;
    const bool written = write_row(*root, slug, kind, pr, *row, now_secs());
    print_line(Json::object({{"written", written}}));
    // The answer is printed in both cases, so a failed write shows in the line as well as in the
    // exit code.
    return written ? 0 : 1;
  }
  return 2;
}

}  // namespace jiv::gh_cache
