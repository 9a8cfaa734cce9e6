#include "daemon/role_migrate/role_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "base/json_text/equal.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/lost_rows.h"
#include "journal/event_store/role_migration.h"
#include "journal/event_store/schema.h"
#include "registry/state/registry_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::role_migration::startup {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kGrownRetries = 5;

std::string os_text(int e) { return std::strerror(e); }

RoleError named(const fs::path& p, const std::string& why) { return RoleError{p.string() + ": " + why}; }

// An exclusive flock on `lock` for the scope; the file stays for later runs.
struct Flock {
  int fd = -1;
  ~Flock() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void, RoleError> take(Flock& l, const fs::path& lock) {
  l.fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (l.fd < 0) return Err(named(lock, os_text(errno)));
  int rc;
  do rc = ::flock(l.fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(named(lock, os_text(errno)));
  return {};
}

enum class Format { none, markdown, json, jsonl, toml };

Format format_of(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.rfind("events.jsonl", 0) == 0) return Format::jsonl;
  std::string ext = p.extension().string();
  if (ext == ".md") return Format::markdown;
  if (ext == ".json") return Format::json;
  if (ext == ".jsonl") return Format::jsonl;
  if (ext == ".toml") return Format::toml;
  return Format::none;
}

std::string migrate_markdown(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::string line = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    i = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    bool keylike = colon != std::string::npos && colon > 0;
    for (std::size_t k = 0; keylike && k < colon; ++k) {
      unsigned char c = static_cast<unsigned char>(line[k]);
      keylike = std::isalnum(c) || c == '_';
    }
    // Only key-like prefixes (front matter, "key: value" lines) change; prose does not.
    if (keylike) line = role_migration::vocabulary(line.substr(0, colon)) + line.substr(colon);
    out += line;
    out += '\n';
  }
  if (out.empty()) out = "\n";
  return out;
}

Result<std::string, RoleError> migrate_jsonl(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    bool has_nl = nl != std::string::npos;
    std::string raw = text.substr(i, has_nl ? nl - i + 1 : std::string::npos);
    i = has_nl ? nl + 1 : text.size();
    std::string_view body(raw);
    if (has_nl) body.remove_suffix(1);
    // A line too deep to read safely is kept as it is, like one that does not parse.
    auto parsed = json_text::parse(body);
    if (!parsed) {
      out += raw;
      continue;
    }
    const Json& v = *parsed;
    Json m = v;
    if (auto r = role_migration::migrate_value(m, ""); !r) return Err(RoleError{r.error().message()});
    // Member order is no change: migration sorts members, and a line it only
    // reordered is kept as it was written.
    if (json_text::json_equal(m, v))
      out += raw;
    else
      out += m.dump() + (has_nl ? "\n" : "");
  }
  return out;
}

// Registries written before schema 15 may name a row's harness only as its
// provider; the row loader of schema 40 requires the harness, so it is filled in
// before the document is raised.
void backfill_legacy_harness(Json& doc) {
  if (!doc["agents"].is_array()) return;
  for (auto& row : doc["agents"]) {
    if (!row.is_object() || !row.contains("provider") || !row["provider"].is_string()) continue;
    bool has = row.contains("harness") && row["harness"].is_string() && !row["harness"].get<std::string>().empty();
    if (!has) row["harness"] = row["provider"];
  }
}

// A row a rewrite leaves out: which one, and its bytes as they stood.
struct AsideRow {
  std::string what, bytes;
};

// The new content of a file, when it changes, and what the rewrite leaves out.
struct Rewrite {
  std::optional<std::string> text;
  std::vector<AsideRow> set_aside;  ///< rows too deep to read
  std::optional<std::string> kept;  ///< why the file stays as it is, to be reported
};

Rewrite changed_to(std::string text) { return Rewrite{std::move(text), {}, std::nullopt}; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && json_space(t[i])) ++i;
  return i;
}

// One past the closing quote of the string that opens at `i`.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return t.size();
}

// One past the value that starts at `i` of a valid text. It counts brackets
// instead of descending, since the value may nest deeper than a walk could follow.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '[' && t[i] != '{') {
    while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return t.size();
}

// Where the rows of a registry document stand in its valid text: the brackets of
// its "agents" array (the last member of that name, as the parser keeps) and each
// element's bytes.
struct RowSpans {
  std::size_t open = 0, close = 0;
  std::vector<std::pair<std::size_t, std::size_t>> rows;
};

std::optional<RowSpans> registry_rows(std::string_view t) {
  std::size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<RowSpans> found;
  for (++i;;) {
    i = skip_space(t, i);
    if (i >= t.size() || t[i] == '}') return found;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    std::size_t key_end = string_end(t, i);
    auto key = json_text::parse(t.substr(i, key_end - i));
    i = skip_space(t, key_end);
    i = skip_space(t, i + 1);  // past the colon
    std::size_t end = value_end(t, i);
    if (key && *key == "agents") {
      found.reset();
      if (i < t.size() && t[i] == '[') {
        RowSpans spans;
        spans.open = i;
        for (std::size_t j = i + 1;;) {
          j = skip_space(t, j);
          if (j >= t.size() || t[j] == ']') {
            spans.close = j;
            break;
          }
          if (t[j] == ',') {
            ++j;
            continue;
          }
          std::size_t row_end = value_end(t, j);
          spans.rows.emplace_back(j, row_end);
          j = row_end;
        }
        found = std::move(spans);
      }
    }
    i = end;
  }
}

// A registry that only one row makes too deep to read loses that row and keeps
// the rest; the row's bytes go to `set_aside`. Nothing when the depth lies
// elsewhere or no row is too deep.
std::optional<Json> without_deep_rows(const std::string& text, std::vector<AsideRow>& set_aside) {
  auto spans = registry_rows(text);
  if (!spans) return std::nullopt;
  std::string rest = text.substr(0, spans->open + 1);
  std::vector<AsideRow> deep;
  bool first = true;
  for (std::size_t n = 0; n < spans->rows.size(); ++n) {
    const auto& [from, to] = spans->rows[n];
    std::string row = text.substr(from, to - from);
    // The row stands two levels down in its document; it is read at that depth.
    if (!json_text::parse("[[" + row + "]]")) {
      deep.push_back(AsideRow{"agents row " + std::to_string(n + 1), std::move(row)});
      continue;
    }
    if (!first) rest += ',';
    rest += row;
    first = false;
  }
  rest += text.substr(spans->close);
  if (deep.empty()) return std::nullopt;
  auto doc = json_text::parse(rest);
  if (doc) set_aside = std::move(deep);
  return doc;
}

Result<Rewrite, RoleError> migrate_json(const fs::path& p, const std::string& text) {
  Rewrite out;
  std::string why;
  std::optional<Json> parsed = json_text::parse(text, &why);
  if (!parsed) {
    // Valid text that nests too deep is not a broken file: what can be read
    // is migrated, and the start goes on.
    if (!Json::accept(text)) return Err(named(p, why));
    if (p.filename() == "registry.json") parsed = without_deep_rows(text, out.set_aside);
    if (!parsed) {
      out.kept = why;
      return out;
    }
  }
  const Json& v = *parsed;
  if (v.is_object() && v.contains("agents") && v.contains("schema_version") &&
      v["schema_version"].is_number_unsigned() && v["schema_version"].get<std::uint64_t>() > 40)
    return Rewrite{};
  Json m = v;
  if (auto r = role_migration::migrate_value(m, ""); !r) return Err(RoleError{r.error().message()});
  if (p.filename() == "registry.json" && m.is_object() && m.contains("agents") && m.contains("schema_version")) {
    if (m["schema_version"].is_number_unsigned() && m["schema_version"].get<std::uint64_t>() < 15)
      backfill_legacy_harness(m);
    m["schema_version"] = std::uint64_t{40};
    std::uint64_t mwv = 40;
    if (m.contains("min_writer_version") && m["min_writer_version"].is_number_unsigned())
      mwv = std::max<std::uint64_t>(mwv, m["min_writer_version"].get<std::uint64_t>());
    m["min_writer_version"] = mwv;
  }
  if (json_text::json_equal(m, v) && out.set_aside.empty()) return out;
  out.text = m.dump(2) + "\n";
  return out;
}

Json toml_to_json(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = toml_to_json(v);
    return o;
  }
  if (auto a = n.as_array()) {
    Json arr = Json::array();
    for (const auto& v : *a) arr.push_back(toml_to_json(v));
    return arr;
  }
  if (auto s = n.as_string()) return Json(s->get());
  if (auto i = n.as_integer()) return Json(i->get());
  if (auto f = n.as_floating_point()) return Json(f->get());
  if (auto b = n.as_boolean()) return Json(b->get());
  std::ostringstream os;
  if (auto d = n.as_date()) os << d->get();
  if (auto t = n.as_time()) os << t->get();
  if (auto dt = n.as_date_time()) os << dt->get();
  return Json(os.str());
}

void json_into_array(toml::array& out, const Json& v);

void json_into_table(toml::table& out, const Json& o) {
  for (const auto& [k, v] : o.items()) {
    if (v.is_object()) {
      toml::table t;
      json_into_table(t, v);
      out.insert_or_assign(k, std::move(t));
    } else if (v.is_array()) {
      toml::array a;
      json_into_array(a, v);
      out.insert_or_assign(k, std::move(a));
    } else if (v.is_string()) {
      out.insert_or_assign(k, v.get<std::string>());
    } else if (v.is_boolean()) {
      out.insert_or_assign(k, v.get<bool>());
    } else if (v.is_number_integer()) {
      out.insert_or_assign(k, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      out.insert_or_assign(k, v.get<double>());
    }
  }
}

void json_into_array(toml::array& out, const Json& v) {
  for (const auto& e : v) {
    if (e.is_object()) {
      toml::table t;
      json_into_table(t, e);
      out.push_back(std::move(t));
    } else if (e.is_array()) {
      toml::array a;
      json_into_array(a, e);
      out.push_back(std::move(a));
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_boolean()) {
      out.push_back(e.get<bool>());
    } else if (e.is_number_integer()) {
      out.push_back(e.get<std::int64_t>());
    } else if (e.is_number_float()) {
      out.push_back(e.get<double>());
    }
  }
}

Result<std::optional<std::string>, RoleError> migrate_toml(const fs::path& p, const std::string& text) {
  Json v;
  try {
    toml::table t = toml::parse(text);
    v = toml_to_json(t);
  } catch (const std::exception& e) {
    return Err(named(p, e.what()));
  }
  Json m = v;
  fold_legacy_tables(m);
  if (auto r = role_migration::migrate_value(m, ""); !r) return Err(RoleError{r.error().message()});
  if (m == v) return std::optional<std::string>{};
  toml::table out;
  json_into_table(out, m);
  std::ostringstream os;
  os << out << "\n";
  return std::optional<std::string>{os.str()};
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino;
}

Result<std::string, RoleError> read_fd(int fd, const fs::path& p, off_t from) {
  std::string text;
  char buf[65536];
  off_t at = from;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(named(p, os_text(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

fs::path temp_for(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("role-upgrade-" + std::to_string(::getpid()) + ".tmp");
  return tmp;
}

Result<void, RoleError> write_temp(const fs::path& target, const fs::path& tmp, const std::string& text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(named(target, os_text(errno)));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(named(target, os_text(e)));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Err(named(target, os_text(errno)));
  }
  return {};
}

// The first free "<name><suffix>" (then "<name><suffix>.1", ...) beside `path`.
fs::path first_free(const fs::path& path, const std::string& suffix) {
  std::string name = path.filename().string();
  if (name.empty() || !text::valid_utf8(name)) name = "store";
  fs::path dir = path.parent_path();
  fs::path cand = dir / (name + suffix);
  for (unsigned n = 1;; ++n) {
    struct stat st {};
    if (::lstat(cand.c_str(), &st) != 0) return cand;
    cand = dir / (name + suffix + "." + std::to_string(n));
  }
}

// Saves `text` in a new file `<name><suffix>` beside `p` and returns its path.
Result<fs::path, RoleError> copy_aside(const fs::path& p, const std::string& text, const std::string& suffix) {
  fs::path backup = first_free(p, suffix);
  int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(named(backup, os_text(errno)));
  bool ok = true;
  for (std::size_t off = 0; ok && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Err(named(backup, "cannot save the copy set aside"));
  return backup;
}

constexpr const char* kSetAside = ".set-aside";

void report_set_aside(const std::string& row, const fs::path& from, const fs::path& to) {
  std::fprintf(stderr, "role migration: set aside %s of %s, too deep to migrate, in %s\n", row.c_str(), from.c_str(),
               to.c_str());
}

Result<Rewrite, RoleError> transform(Format f, const fs::path& p, const std::string& text) {
  switch (f) {
    case Format::markdown: {
      std::string m = migrate_markdown(text);
      return m == text ? Rewrite{} : changed_to(std::move(m));
    }
    case Format::jsonl: {
      JIV_ASSIGN_OR_RETURN(auto m, migrate_jsonl(text));
      return m == text ? Rewrite{} : changed_to(std::move(m));
    }
    case Format::json:
      return migrate_json(p, text);
    case Format::toml: {
      JIV_ASSIGN_OR_RETURN(auto m, migrate_toml(p, text));
      return m ? changed_to(std::move(*m)) : Rewrite{};
    }
    case Format::none:
      break;
  }
  return Rewrite{};
}

// Appends the lines that reached the old file past `consumed` to `into`, in
// today's vocabulary; only whole lines unless `all`. True when any were moved.
bool catch_up(int fd, const fs::path& path, const fs::path& into, off_t& consumed, bool all) {
  auto more = read_fd(fd, path, consumed);
  if (!more || more->empty()) return false;
  std::size_t take = all ? more->size() : more->rfind('\n') + 1;
  if (!all && more->rfind('\n') == std::string::npos) return false;
  std::string chunk = more->substr(0, take);
  auto migrated = migrate_jsonl(chunk);
  const std::string& out = migrated ? *migrated : chunk;
  int tfd = ::open(into.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (tfd < 0) return false;
  bool ok = ::write(tfd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ok = ::fsync(tfd) == 0 && ok;
  ::close(tfd);
  if (ok) consumed += static_cast<off_t>(take);
  return ok;
}

}  // namespace

fs::path superseded_backup(const fs::path& path) { return first_free(path, ".superseded"); }

Result<void, RoleError> atomic_write(const fs::path& target, const std::string& text) {
  fs::path tmp = temp_for(target);
  JIV_TRY(write_temp(target, tmp, text));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(named(target, os_text(e)));
  }
  return {};
}

Result<void, RoleError> migrate_file(const fs::path& path) {
  // The lock writers of a shared file take (its path with ".lock"), and for the
  // registry also the registry's own lock.
  Flock registry_lock, file_lock;
  if (path.filename() == "registry.json") {
    std::error_code ec;
    fs::create_directories(path.parent_path() / "locks", ec);
    if (ec) return Err(RoleError{ec.message()});
    JIV_TRY(take(registry_lock, path.parent_path() / "locks" / "_registry.lock"));
  }
  JIV_TRY(take(file_lock, fs::path(path.string() + ".lock")));
  Format f = format_of(path);
  if (f == Format::none) return {};
  bool saved_aside = false;
  for (int attempt = 0; attempt < kGrownRetries; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(named(path, os_text(errno)));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0) return Err(named(path, os_text(errno)));
    JIV_ASSIGN_OR_RETURN(std::string text, read_fd(fd, path, 0));
    if (!text::valid_utf8(text)) return Err(named(path, "stream did not contain valid UTF-8"));
    JIV_ASSIGN_OR_RETURN(auto fresh, transform(f, path, text));
    if (fresh.kept) {
      // Every reader refuses it the same way; the rest of the state is still migrated.
      std::fprintf(stderr, "role migration: left %s as it is: %s\n", path.c_str(), fresh.kept->c_str());
      return {};
    }
    if (!fresh.text) return {};
    // A rewrite drops the comments and layout an operator wrote; the file as it
    // was stays beside it.
    if (f == Format::toml && !saved_aside) {
      JIV_TRY(copy_aside(path, text, ".superseded"));
      saved_aside = true;
    }
    fs::path tmp = temp_for(path);
    JIV_TRY(write_temp(path, tmp, *fresh.text));
    // Writers that do not take the lock may append meanwhile; their lines would
    // vanish with the rename. A journal is caught up line by line, before the
    // rename and again from the old file afterwards (appenders open the file per
    // line, so they move to the new one); any other file is rewritten afresh.
    off_t consumed = static_cast<off_t>(text.size());
    if (f == Format::jsonl) {
      for (int round = 0; round < 8; ++round)
        if (!catch_up(fd, path, tmp, consumed, false)) break;
    } else {
      struct stat now {};
      if (::stat(path.c_str(), &now) != 0 || !same_file_state(before, now)) {
        ::unlink(tmp.c_str());
        continue;
      }
    }
    // A row the new text leaves out is safe on disk before the file loses it.
    std::vector<fs::path> saved;
    for (const auto& row : fresh.set_aside) {
      auto copy = copy_aside(path, row.bytes, kSetAside);
      if (!copy) {
        ::unlink(tmp.c_str());
        return Err(copy.error());
      }
      saved.push_back(*copy);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return Err(named(path, os_text(e)));
    }
    for (std::size_t n = 0; n < saved.size(); ++n) report_set_aside(fresh.set_aside[n].what, path, saved[n]);
    if (f == Format::jsonl) {
      // Until the old file stays quiet for a few looks, a writer may still hold it open.
      for (int quiet = 0, looks = 0; quiet < 3 && looks < 2000; ++looks) {
        if (catch_up(fd, path, path, consumed, false)) {
          quiet = 0;
        } else {
          ++quiet;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      (void)catch_up(fd, path, path, consumed, true);
    }
    return {};
  }
  return Err(named(path, "kept changing while it was migrated; retry once its writers are quiet"));
}

void merge_under(Json& target, const Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [k, v] : source.items()) {
    if (target.contains(k))
      merge_under(target[k], v);
    else
      target[k] = v;
  }
}

void fold_legacy_tables(Json& value) {
  if (!value.is_object()) return;
  for (auto& [k, v] : value.items()) fold_legacy_tables(v);
  for (;;) {
    std::optional<std::string> legacy;
    for (const auto& [k, v] : value.items()) {
      std::string fresh = role_migration::vocabulary(k);
      if (fresh != k && value.contains(fresh)) {
        legacy = k;
        break;
      }
    }
    if (!legacy) return;
    // Removal moves the object's last member into the removed one's place.
    Json moved = value[*legacy];
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    auto at = std::find(keys.begin(), keys.end(), *legacy);
    *at = keys.back();
    keys.pop_back();
    Json rebuilt = Json::object();
    for (const auto& k : keys) rebuilt[k] = value[k];
    value = std::move(rebuilt);
    merge_under(value[role_migration::vocabulary(*legacy)], moved);
  }
}

Result<void, RoleError> migrate_registry_table(const fs::path& root) {
  for (const fs::path& candidate : {root / "registry.json", root / "agents" / "registry.json"}) {
    auto db = registry_read::database_path(candidate);
    if (!db || !registry_read::table_owns(candidate)) continue;
    std::error_code ec;
    if (!fs::exists(*db, ec)) continue;
    auto c = store_conn::open_write(*db);
    if (!c) return Err(RoleError{c.error().text});
    auto txn = store_conn::Txn::begin_immediate(*c);
    if (!txn) return Err(RoleError{txn.error().text});
    auto has = c->query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='registry')");
    if (!has) return Err(RoleError{has.error().text});
    if (has->value_or(0) == 0) continue;
    auto st = c->prepare("SELECT identity, payload FROM registry");
    if (!st) return Err(RoleError{st.error().text});
    std::vector<std::pair<std::string, std::string>> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return Err(RoleError{more.error().text});
      if (!*more) break;
      rows.emplace_back(st->col_text(0), st->col_text(1));
    }
    bool changed = false;
    std::vector<std::pair<std::string, fs::path>> saved;
    for (const auto& [identity, payload] : rows) {
      auto v = json_text::parse(payload);
      if (!v && Json::accept(payload)) {
        // The registry's loader refuses a row this deep, and with it every
        // other row: the row leaves the table, kept as it was beside the store.
        JIV_ASSIGN_OR_RETURN(fs::path copy, copy_aside(*db, payload, kSetAside));
        saved.emplace_back(identity, copy);
        if (auto u = c->run("DELETE FROM registry WHERE identity=?1", identity); !u)
          return Err(RoleError{u.error().text});
        changed = true;
        continue;
      }
      if (!v) return Err(RoleError{"registry row " + identity + ": invalid JSON payload"});
      std::vector<Json> one{std::move(*v)};
      if (!role_migration::upgrade_registry_rows(one)) continue;
      if (auto u = c->run("UPDATE registry SET payload=?1 WHERE identity=?2", one[0].dump(), identity); !u)
        return Err(RoleError{u.error().text});
      changed = true;
    }
    if (changed)
      if (auto u = c->exec("UPDATE registry_meta SET value=CAST(value AS INTEGER)+1 WHERE key='revision'"); !u)
        return Err(RoleError{u.error().text});
    if (auto done = txn->commit(); !done) return Err(RoleError{done.error().text});
    for (const auto& [identity, copy] : saved) report_set_aside("registry row " + identity, *db, copy);
  }
  return {};
}

Result<void, RoleError> upgrade_role_store(const fs::path& store) {
  auto c = event_store::open_store(store);
  if (c) return {};
  const std::string& text = c.error().text;
  for (const char* corrupt :
       {"database disk image is malformed", "file is not a database", "malformed database schema"})
    if (text.find(corrupt) != std::string::npos) return Err(RoleError{event_store::refuse_corrupt_store(store, text)});
  return Err(RoleError{text});
}

}  // namespace jiv::role_migration::startup
