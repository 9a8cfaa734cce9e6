#include "daemon/reconcile/roster_progress.h"

#include <map>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::roster_progress {

namespace {

using Json = json_text::Json;

// git and the pull-request query are bounded: a checkout on a hung network
// mount must not hold the reconcile pass (and its start-up task) forever.
std::optional<std::string> git_capture(const std::filesystem::path& cwd, std::vector<std::string> args, uint64_t secs) {
  bounded_cmd::Command cmd("git", std::move(args));
  cmd.cwd = cwd;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), secs);
  if (!out || !out->success()) return std::nullopt;
  std::string s = text::utf8_lossy(out->out);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

std::optional<uint64_t> gh_pr_number(const std::filesystem::path& cwd, uint64_t secs) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"do", "pr", "info"});
  cmd.cwd = cwd;
  auto out = bounded_cmd::output_with_timeout(std::move(cmd), secs);
  if (!out || !out->success()) return std::nullopt;
  auto v = json_text::parse(text::utf8_lossy(out->out));
  if (!v || !v->is_object()) return std::nullopt;
  std::optional<uint64_t> n;
  for (const char* key : {"pr", "number"}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    if (it->is_number_unsigned()) n = it->get<uint64_t>();
    if (n) break;
  }
  auto url = v->find("url");
  if (!n || url == v->end() || !url->is_string() || text::trim(url->get<std::string>()).empty()) return std::nullopt;
  return n;
}

std::optional<std::string> opt_str(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}
std::optional<uint64_t> opt_u64(const Json& v) {
  return v.is_number_unsigned() ? std::optional<uint64_t>(v.get<uint64_t>()) : std::nullopt;
}

std::optional<RosterProgress> decode_entry(const Json& v) {
  RosterProgress p;
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    p.last_commit_sha = opt_str(v[0]);
    p.last_commit_at = opt_str(v[1]);
    p.branch_ahead_of_origin = opt_u64(v[2]);
    p.pr_number = opt_u64(v[3]);
    p.computed_at = opt_str(v[4]).value_or("");
    return p;
  }
  if (!v.is_object()) return std::nullopt;
  auto get = [&](const char* k) { return v.contains(k) ? v.at(k) : Json(nullptr); };
  p.last_commit_sha = opt_str(get("last_commit_sha"));
  p.last_commit_at = opt_str(get("last_commit_at"));
  p.branch_ahead_of_origin = opt_u64(get("branch_ahead_of_origin"));
  p.pr_number = opt_u64(get("pr_number"));
  p.computed_at = opt_str(get("computed_at")).value_or("");
  return p;
}

}  // namespace

RosterProgressStore load(const std::filesystem::path& store) {
  RosterProgressStore s;
  auto text = safe_read::read_regular(store, safe_read::kStateDocCap);
  if (!text) return s;
  auto v = json_text::parse(*text);
  if (!v || !v->is_object()) return s;
  auto rows = v->find("rows");
  if (rows == v->end()) return s;
  if (!rows->is_object()) return s;
  RosterProgressStore out;
  for (auto it = rows->begin(); it != rows->end(); ++it) {
    auto e = decode_entry(it.value());
    if (!e) return s;
    out.rows[it.key()] = std::move(*e);
  }
  return out;
}

RosterProgress compute(const std::filesystem::path& cwd, const std::string& computed_at, uint64_t child_secs) {
  RosterProgress p;
  p.computed_at = computed_at;
  std::error_code ec;
  // A worktree's .git is a file; both count as a checkout.
  if (!std::filesystem::exists(cwd / ".git", ec)) return p;
  if (auto log = git_capture(cwd, {"log", "-1", "--format=%H%x1f%cI"}, child_secs)) {
    auto sep = log->find('\x1f');
    std::string sha = sep == std::string::npos ? *log : log->substr(0, sep);
    if (!sha.empty()) p.last_commit_sha = sha;
    if (sep != std::string::npos) p.last_commit_at = log->substr(sep + 1);
  }
  auto upstream = git_capture(cwd, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}, child_secs);
  if (!upstream || upstream->empty()) return p;
  if (auto count = git_capture(cwd, {"rev-list", "--count", *upstream + "..HEAD"}, child_secs))
    p.branch_ahead_of_origin = text::parse_decimal<uint64_t>(text::trim(*count));
  p.pr_number = gh_pr_number(cwd, child_secs);
  return p;
}

std::string encode(const RosterProgressStore& s) {
  // The text a two-space dump of the document gives, written straight out: a
  // pass rewrites every row's entry, and a document built only to be printed
  // costs more than the printing. Each text is quoted by the same printer, so
  // escapes (and the refusal of text that is not UTF-8) are its own.
  if (s.rows.empty()) return "{\n  \"rows\": {}\n}";
  std::string out = "{\n  \"rows\": {";
  out.reserve(out.size() + s.rows.size() * 96);
  auto quoted = [&out](const std::string& text) {
    // Printable ASCII without a quote or a backslash prints as itself; any
    // other text goes through the printer.
    bool plain = true;
    for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (!plain) {
      out += Json(text).dump();
      return;
    }
    out += '"';
    out += text;
    out += '"';
  };
  bool first_row = true;
  for (const auto& [name, p] : s.rows) {
    out += first_row ? "\n    " : ",\n    ";
    first_row = false;
    quoted(name);
    out += ": {";
    bool first = true;
    auto key = [&](const char* k) {
      out += first ? "\n      \"" : ",\n      \"";
      first = false;
      out += k;
      out += "\": ";
    };
    if (p.last_commit_sha) {
      key("last_commit_sha");
      quoted(*p.last_commit_sha);
    }
    if (p.last_commit_at) {
      key("last_commit_at");
      quoted(*p.last_commit_at);
    }
    if (p.branch_ahead_of_origin) {
      key("branch_ahead_of_origin");
      out += std::to_string(*p.branch_ahead_of_origin);
    }
    if (p.pr_number) {
      key("pr_number");
      out += std::to_string(*p.pr_number);
    }
    key("computed_at");
    quoted(p.computed_at);
    out += "\n    }";
  }
  out += "\n  }\n}";
  return out;
}

Result<void, IoError> refresh_row(const std::filesystem::path& store, const std::string& name,
                                  const std::filesystem::path& cwd, const std::string& computed_at) {
  auto s = load(store);
  s.rows[name] = compute(cwd, computed_at);
  auto w = atomic_file::write_file_atomic(store, encode(s));
  if (!w) return Err(IoError{w.error().message()});
  return {};
}

Result<void, BatchError> refresh_rows(const std::filesystem::path& store,
                                      const std::vector<std::pair<std::string, std::filesystem::path>>& rows,
                                      const std::string& computed_at, const std::function<bool()>& spent) {
  auto s = load(store);
  std::vector<std::string> names;
  // Rows that work in one checkout share its summary: it is read once per
  // batch (its git runs are the slow part), all under the same computed-at.
  std::map<std::filesystem::path, RosterProgress> by_checkout;
  // Rows of one checkout mostly come together: the same text as the row
  // before is the same path, found without a search of the paths.
  const std::filesystem::path* last_cwd = nullptr;
  const RosterProgress* last = nullptr;
  for (const auto& [name, cwd] : rows) {
    if (spent()) break;
    if (!last_cwd || last_cwd->native() != cwd.native()) {
      auto it = by_checkout.find(cwd);
      if (it == by_checkout.end()) it = by_checkout.emplace(cwd, compute(cwd, computed_at)).first;
      last_cwd = &cwd;
      last = &it->second;
    }
    s.rows[name] = *last;
    names.push_back(name);
  }
  if (names.empty()) return {};
  auto w = atomic_file::write_file_atomic(store, encode(s));
  if (!w) return Err(BatchError{std::move(names), w.error().message()});
  return {};
}

}  // namespace jiv::roster_progress
