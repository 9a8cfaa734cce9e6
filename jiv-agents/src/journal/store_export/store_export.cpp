#include "journal/store_export/store_export.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/visible.h"
#include "os/private_mode/private_mode.h"
#include "store/store_conn/identifier.h"

namespace jiv::store_export {

namespace fs = std::filesystem;
using store_remote::Remote;
using store_remote::Reply;
using store_remote::SqlValue;

namespace {

constexpr const char* kSchemaQuery =
    "SELECT type, name, sql FROM sqlite_master\n"
    "         WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'libsql_%'\n"
    "         ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' THEN 2 ELSE 3 END, name";

constexpr const char* kUsage = "Usage: claim export --out <OUT> [--url <URL>]";

constexpr const char* kHelp =
    "Copy the shared primary into a local store file\n"
    "\n"
    "Usage: claim export --out <OUT> [--url <URL>]\n"
    "\n"
    "Options:\n"
    "      --out <OUT>  The file to write. It must not exist\n"
    "      --url <URL>  The primary's URL. Defaults to store.remote_url\n"
    "  -h, --help       Print help\n";

ExportError failure(std::string text) { return ExportError{std::move(text)}; }

ExportError named(std::string_view what, std::string_view why) { return failure(fmt::format("{}: {}", what, why)); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// True when the first word of the SQL, after blanks and comments, is CREATE.
bool begins_with_create(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      std::size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string_view rest = sql.substr(i);
  if (rest.size() < 6 || upper_ascii(rest.substr(0, 6)) != "CREATE") return false;
  if (rest.size() == 6) return true;
  unsigned char next = static_cast<unsigned char>(rest[6]);
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

// The schema text comes from the remote: it runs only as one CREATE statement,
// unable to attach another file, change the connection's pragmas or write the
// schema by hand.
Result<void, std::string> run_schema_sql(store_conn::Conn& local, const std::string& sql) {
  if (!begins_with_create(sql)) return Err(std::string("only a single CREATE statement is accepted from the primary"));
  store_conn::OutsideSqlGuard guard(local);
  auto st = local.prepare_one(sql);
  if (!st) return Err(st.error().text);
  if (auto r = st->run(); !r) return Err(r.error().text);
  return {};
}

std::string text_or_empty(const store_remote::Row& row, std::size_t i) {
  if (i < row.size())
    if (const std::string* t = row[i].as_text()) return *t;
  return "";
}

Result<void, ExportError> insert_batch(store_conn::Conn& local, const std::string& table, const Reply& reply,
                                       std::size_t skip, std::uint64_t* copied) {
  std::string cols, holes;
  for (std::size_t c = skip; c < reply.cols.size(); ++c) {
    if (c > skip) {
      cols += ',';
      holes += ',';
    }
    cols += store_conn::quoted_identifier(reply.cols[c]);
    holes += fmt::format("?{}", c - skip + 1);
  }
  std::string sql =
      fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", store_conn::quoted_identifier(table), cols, holes);
  auto st = local.cached(sql);
  if (!st) return Err(named(table, st.error().text));
  store_conn::Rewind rewind(*st);
  const std::size_t params = reply.cols.size() > skip ? reply.cols.size() - skip : 0;
  for (const auto& row : reply.rows) {
    (*st)->reset();
    // Bindings outlive a run: a short row must not inherit the last row's values.
    for (std::size_t p = 0; p < params; ++p) {
      if (p + skip < row.size())
        row[p + skip].bind_to(**st, static_cast<int>(p + 1));
      else
        (*st)->bind(static_cast<int>(p + 1), nullptr);
    }
    for (std::size_t v = skip + params; v < row.size(); ++v) row[v].bind_to(**st, static_cast<int>(v - skip + 1));
    if (auto r = (*st)->run(); !r) return Err(named(table, r.error().text));
    ++*copied;
  }
  return {};
}

// The staging file, created here and so this export's own: a failed copy
// removes it, and nothing else of that name is ever removed or written.
class Staging {
 public:
  static Result<Staging, ExportError> create(const fs::path& path) {
    fs::path parent = path.parent_path();
    std::error_code ec;
    if (!parent.empty() && fs::symlink_status(parent, ec).type() == fs::file_type::not_found) {
      private_mode::create_private_directories(parent, ec);
      if (ec) return Err(named(parent.string(), ec.message()));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return Err(failure(fmt::format("{} exists; remove it or choose a new file", path.string())));
      return Err(named(path.string(), std::strerror(errno)));
    }
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    Staging s(path);
    if (rc != 0) return Err(named(path.string(), std::strerror(err)));
    s.dev_ = st.st_dev;
    s.ino_ = st.st_ino;
    return s;
  }

  Staging(Staging&& o) noexcept : path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), owned_(o.owned_) {
    o.owned_ = false;
  }
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    struct stat st {};
    // Only while the name still holds the file created here: one put in its
    // place meanwhile is someone else's.
    if (owned_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }

  const fs::path& path() const { return path_; }
  /// The copy took its final name: nothing is left here to remove.
  void published() { owned_ = false; }

 private:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool owned_ = true;
};

// Gives the finished copy its final name without ever replacing a file there:
// `out` may have appeared since it was checked.
Result<void, std::string> publish(const fs::path& staging, const fs::path& out) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Err(std::string(std::strerror(errno)));
#endif
  if (::link(staging.c_str(), out.c_str()) != 0) return Err(std::string(std::strerror(errno)));
  ::unlink(staging.c_str());
  return {};
}

struct Args {
  std::optional<std::string> out;
  std::optional<std::string> url;
};

// The parser's refusal: its text, the usage line and the pointer to --help.
std::string refusal(const std::string& what) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", what, kUsage);
}

// Nothing and *help set for --help; the arguments; or the refusal text in *error.
std::optional<Args> parse_args(std::span<const std::string> args, bool* help, std::string* error) {
  Args a;
  *help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "--help") {
      *help = true;
      return std::nullopt;
    }
    std::optional<std::string>* slot = nullptr;
    std::string flag, shown;
    for (auto [name, target, value_name] :
         {std::tuple{"--out", &a.out, "<OUT>"}, std::tuple{"--url", &a.url, "<URL>"}}) {
      if (w == name || w.starts_with(std::string(name) + "=")) {
        slot = target;
        flag = name;
        shown = fmt::format("{} {}", name, value_name);
      }
    }
    if (!slot) {
      *error = refusal(fmt::format("unexpected argument '{}' found", w));
      return std::nullopt;
    }
    if (*slot) {
      *error = refusal(fmt::format("the argument '{}' cannot be used multiple times", shown));
      return std::nullopt;
    }
    if (w.size() > flag.size()) {
      *slot = w.substr(flag.size() + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      *slot = args[++i];
    } else {
      *error = refusal(fmt::format("a value is required for '{}' but none was supplied", shown));
      return std::nullopt;
    }
  }
  if (!a.out) {
    *error = refusal("the following required arguments were not provided:\n  --out <OUT>");
    return std::nullopt;
  }
  return a;
}

}  // namespace

fs::path staging_path(const fs::path& out) {
  fs::path p = out;
  p.replace_extension("partial");
  return p;
}

Result<std::uint64_t, ExportError> copy_rows(const Remote& remote, store_conn::Conn& local, const std::string& table) {
  const std::string q = store_conn::quoted_identifier(table);
  std::uint64_t copied = 0;

  // By rowid first: each batch costs the same however far the copy has got.
  const std::string by_rowid = fmt::format(
      "SELECT rowid AS jiv_export_rowid, * FROM {} WHERE rowid > ?1 ORDER BY rowid LIMIT {}", q, kBatchRows);
  std::int64_t after = INT64_MIN;
  while (true) {
    auto batch = remote.execute(by_rowid, {SqlValue::integer(after)});
    if (!batch) {
      // A table declared WITHOUT ROWID has no rowid column to page by.
      if (copied == 0 && batch.error().text.find("no such column: rowid") != std::string::npos) break;
      return Err(failure(batch.error().text));
    }
    if (batch->rows.empty()) return copied;
    const auto& last = batch->rows.back();
    const std::int64_t* bound = last.empty() ? nullptr : last[0].as_integer();
    if (!bound) return Err(failure("rowid is not an integer"));
    after = *bound;
    JIV_TRY(insert_batch(local, table, *batch, 1, &copied));
  }

  while (true) {
    auto batch = remote.execute(fmt::format("SELECT * FROM {} LIMIT {} OFFSET {}", q, kBatchRows, copied), {});
    if (!batch) return Err(failure(batch.error().text));
    if (batch->rows.empty()) return copied;
    JIV_TRY(insert_batch(local, table, *batch, 0, &copied));
  }
}

Result<RowCounts, ExportError> export_store(const Remote& primary, const fs::path& out,
                                            std::chrono::steady_clock::duration budget) {
  std::error_code ec;
  if (fs::symlink_status(out, ec).type() != fs::file_type::not_found && !ec)
    return Err(failure(fmt::format("{} exists; choose a new file", out.string())));
  Remote remote = primary;
  remote.deadline = std::chrono::steady_clock::now() + budget;
  JIV_ASSIGN_OR_RETURN(Staging staging, Staging::create(staging_path(out)));

  auto schema = remote.execute(kSchemaQuery, {});
  if (!schema) return Err(failure(schema.error().text));

  std::optional<store_conn::Conn> local;
  {
    auto opened = store_conn::open_write(staging.path());
    if (!opened) return Err(failure(opened.error().text));
    local.emplace(std::move(*opened));
  }
  if (auto r = local->exec("BEGIN DEFERRED"); !r) return Err(failure(r.error().text));

  RowCounts counts;
  for (const auto& row : schema->rows) {
    if (text_or_empty(row, 0) != "table") continue;
    const std::string name = text_or_empty(row, 1), sql = text_or_empty(row, 2);
    // A virtual table creates its shadow tables itself; their own CREATE then
    // finds them there, and their rows are still copied. In defensive mode SQLite
    // refuses such a name as reserved before it can say it exists.
    if (auto r = run_schema_sql(*local, sql);
        !r && r.error().find("already exists") == std::string::npos &&
        r.error().find("object name reserved for internal use") == std::string::npos)
      return Err(named(name, r.error()));
    if (upper_ascii(sql).starts_with("CREATE VIRTUAL TABLE")) continue;
    JIV_ASSIGN_OR_RETURN(std::uint64_t n, copy_rows(remote, *local, name));
    counts.emplace_back(name, n);
  }
  // Indexes, views and triggers after the data.
  for (const auto& row : schema->rows) {
    if (text_or_empty(row, 0) == "table") continue;
    if (auto r = run_schema_sql(*local, text_or_empty(row, 2)); !r) return Err(named(text_or_empty(row, 1), r.error()));
  }

  if (auto r = local->exec("COMMIT"); !r) {
    if (!local->autocommit()) (void)local->exec("ROLLBACK");
    return Err(failure(r.error().text));
  }
  if (auto r = local->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"); !r)
    return Err(failure(r.error().text));
  local.reset();
  if (auto r = publish(staging.path(), out); !r) return Err(named(out.string(), r.error()));
  staging.published();
  return counts;
}

int run_store_export(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  bool help = false;
  std::string refused;
  auto a = parse_args(args, &help, &refused);
  if (help) {
    out << kHelp;
    return 0;
  }
  if (!a) {
    err << refused;
    return 2;
  }

  // The texts name the URL as given and carry what the primary said.
  auto fail = [&](const std::string& why) {
    err << "claim export: " << text::visible_controls(why) << "\n";
    return 1;
  };
  std::optional<Remote> remote;
  if (a->url) {
    // A URL given here is used without the configured token: the token belongs
    // to the configured store.
    auto parsed = Remote::parse(*a->url);
    if (!parsed) return fail(parsed.error().text);
    remote = std::move(*parsed);
  } else {
    auto configured = store_remote::configured();
    if (!configured) return fail(configured.error().text);
    if (!*configured) return fail("store.remote_url is unset; pass --url");
    remote = std::move(**configured);
  }

  auto counts = export_store(*remote, *a->out);
  if (!counts) return fail(counts.error().text);
  json_text::Json rows = json_text::Json::object();
  for (const auto& [table, n] : *counts) rows[table] = n;
  json_text::Json outcome = json_text::Json::object();
  outcome["out"] = *a->out;
  outcome["from"] = remote->url;
  outcome["rows"] = std::move(rows);
  out << json_text::compact_dumps(outcome, false) << "\n";
  return 0;
}

int run_store_export(std::span<const std::string> args) {
  int rc = run_store_export(args, jiv::std_streams::out(), jiv::std_streams::err());
  jiv::std_streams::out().flush();
  return rc;
}

}  // namespace jiv::store_export
