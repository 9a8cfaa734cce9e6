#include "drivers/claude/claude_vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_vault {

using Json = json_text::Json;

namespace {

constexpr std::size_t kFileCap = 1u << 20;
constexpr std::int64_t kRenewMarginMs = 300000;
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
// A vault call waits as long as another keeps the store; the lock service wants a bound.
constexpr auto kLockWait = std::chrono::hours(24 * 365);

std::optional<std::string> read_text(const fs::path& p) {
  auto r = safe_read::read_regular(p, kFileCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Json> read_json(const fs::path& p) {
  auto t = read_text(p);
  if (!t) return std::nullopt;
  return json_text::parse(*t);
}

std::optional<std::string> nonempty(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<Principal> principal_from_meta(const Json& meta) {
  const Json* p = member(meta, "principal");
  if (!p || !p->is_object()) return std::nullopt;
  const Json* a = member(*p, "account_uuid");
  const Json* o = member(*p, "organization_uuid");
  if (!a || !a->is_string() || a->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!o || !o->is_string() || o->get_ref<const std::string&>().empty()) return std::nullopt;
  Principal who{a->get<std::string>(), o->get<std::string>(), std::nullopt};
  if (const Json* e = member(*p, "email"); e && e->is_string()) who.email = e->get<std::string>();
  return who;
}

bool ascii_path(const fs::path& p) {
  for (unsigned char c : p.native())
    if (c >= 0x80) return false;
  return true;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kMaxI64 - b ? kMaxI64 : a + b; }

Outcome done(int code, std::string_view action, std::string_view verdict, std::optional<std::string> record) {
  return Outcome{code, Receipt::make(action, verdict, std::move(record))};
}

// Tokens must never land where another user can read them, nor through a link
// into a place this call does not own.
std::optional<std::string> unsafe_store(const fs::path& store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) return "store-unavailable: " + store.string() + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "store-unavailable: " + store.string() + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "store-unavailable: " + store.string() + " is not a directory";
  if (st.st_mode & (S_IRGRP | S_IROTH)) return "store-unavailable: " + store.string() + " is readable by others";
  return std::nullopt;
}

std::optional<std::string> prepare_store(const fs::path& store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) {
    std::error_code ec;
    private_mode::create_private_directories(store, ec);
    if (ec) return "store-unavailable: " + ec.message();
  }
  return unsafe_store(store);
}

}  // namespace

std::optional<OAuth> oauth(std::string_view blob) {
  auto doc = json_text::parse(blob);
  if (!doc) return std::nullopt;
  const Json* o = member(*doc, "claudeAiOauth");
  if (!o || !o->is_object()) return std::nullopt;
  OAuth out;
  out.access_token = nonempty(member(*o, "accessToken"));
  out.refresh_token = nonempty(member(*o, "refreshToken"));
  if (const Json* e = member(*o, "expiresAt")) {
    if (e->is_number_integer() && e->is_number_unsigned()) {
      if (e->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxI64)) out.expires_at_ms = e->get<std::int64_t>();
    } else if (e->is_number_integer()) {
      out.expires_at_ms = e->get<std::int64_t>();
    } else if (e->is_string()) {
      out.expires_at_ms = text::parse_decimal<std::int64_t>(e->get_ref<const std::string&>(),
                                                            text::DecimalForm{.plus = true, .minus = true});
    }
  }
  return out;
}

bool has_credential(std::string_view blob) {
  auto o = oauth(blob);
  return o && (o->access_token || o->refresh_token);
}

bool valid_record_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.front() != '-' && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<std::vector<std::string>, std::string> slot_blobs(External& ext, const fs::path& dir) {
  auto scoped = scoped_service(dir);
  if (!scoped) return Err(std::string("non-ascii-slot-dir"));
  std::vector<std::string> found;
  for (const std::string& service : {*scoped, std::string(kUnscopedService)}) {
    KeychainRead r = ext.keychain(service);
    if (r.kind == KeychainRead::Kind::failure) return Err(std::string("keychain-unavailable"));
    if (r.kind == KeychainRead::Kind::item) found.push_back(std::move(r.text));
  }
  if (auto file = read_text(dir / ".credentials.json")) found.push_back(std::move(*file));
  std::vector<std::string> out;
  for (auto& t : found) {
    if (!has_credential(t) || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::size_t newest_blob(std::span<const std::string> blobs) {
  std::size_t best = 0;
  std::optional<std::int64_t> best_exp;
  if (auto o = oauth(blobs[0])) best_exp = o->expires_at_ms;
  for (std::size_t i = 1; i < blobs.size(); ++i) {
    auto o = oauth(blobs[i]);
    if (!o || !o->expires_at_ms) continue;
    if (!best_exp || *best_exp < *o->expires_at_ms) {
      best = i;
      best_exp = o->expires_at_ms;
    }
  }
  return best;
}

std::optional<Principal> principal_from_meta_text(std::string_view meta) {
  auto doc = json_text::parse(meta);
  if (!doc) return std::nullopt;
  return principal_from_meta(*doc);
}

std::optional<Principal> record_principal(const fs::path& store, const std::string& id) {
  auto meta = read_json(store / id / "meta.json");
  if (!meta) return std::nullopt;
  return principal_from_meta(*meta);
}

std::vector<std::string> matching_records(const fs::path& store, const Principal& who) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(store, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = text::utf8_lossy(it->path().filename().native());
    if (name.empty() || name.front() == '.') continue;
    std::error_code dir_ec;
    if (!fs::is_directory(it->path(), dir_ec)) continue;
    auto meta = read_json(it->path() / "meta.json");
    if (!meta) continue;
    const Json* harness = member(*meta, "harness");
    if (!harness || !harness->is_string() || harness->get_ref<const std::string&>() != "claude") continue;
    auto p = principal_from_meta(*meta);
    if (p && p->same_account(who)) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::string> merge_refresh(std::string_view stored, std::string_view answer, std::int64_t now) {
  auto doc = json_text::parse(stored);
  auto reply = json_text::parse(answer);
  if (!doc || !doc->is_object() || !reply || !reply->is_object()) return std::nullopt;
  auto o = doc->find("claudeAiOauth");
  if (o == doc->end() || !o->is_object()) return std::nullopt;
  const Json* access = member(*reply, "access_token");
  const Json* expires = member(*reply, "expires_in");
  if (!access || !access->is_string() || access->get_ref<const std::string&>().empty()) return std::nullopt;
  if (!expires || !expires->is_number_integer()) return std::nullopt;
  std::int64_t lifetime_ms = kMaxI64;
  if (expires->is_number_unsigned()) {
    const auto secs = expires->get<std::uint64_t>();
    if (secs < 1) return std::nullopt;
    if (secs <= static_cast<std::uint64_t>(kMaxI64 / 1000)) lifetime_ms = static_cast<std::int64_t>(secs) * 1000;
  } else {
    const auto secs = expires->get<std::int64_t>();
    if (secs < 1) return std::nullopt;
    if (secs <= kMaxI64 / 1000) lifetime_ms = secs * 1000;
  }
  (*o)["accessToken"] = access->get<std::string>();
  if (auto r = nonempty(member(*reply, "refresh_token"))) (*o)["refreshToken"] = *r;
  if (auto s = nonempty(member(*reply, "scope"))) {
    Json scopes = Json::array();
    std::string_view rest = *s;
    while (!rest.empty()) {
      rest = text::trim(rest);
      std::size_t end = 0;
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
      if (end > 0) scopes.push_back(std::string(rest.substr(0, end)));
      rest.remove_prefix(end);
    }
    (*o)["scopes"] = std::move(scopes);
  }
  (*o)["expiresAt"] = saturating_add(now, lifetime_ms);
  return json_text::compact_dumps(*doc, false);
}

Result<void, std::string> atomic_write(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return Err(std::string("path has no parent"));
  std::error_code ec;
  private_mode::create_private_directories(path.parent_path(), ec);
  if (ec) return Err(ec.message());
  auto w = atomic_file::write_file_atomic(path, bytes, 0600);
  if (!w) return Err(w.error().message());
  if (::chmod(path.c_str(), 0600) != 0) return Err(std::string(std::strerror(errno)));
  return {};
}

fs::path normalized_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool live_owner(External& ext, const fs::path& config_dir) {
  const fs::path target = normalized_path(config_dir);
  for (const auto& live : ext.live_claude()) {
    if (!live.config_dir) return true;
    if (normalized_path(*live.config_dir) == target) return true;
  }
  return false;
}

Outcome refresh_stored(External& ext, const fs::path& store, const std::string& id) {
  constexpr std::string_view a = "refresh";
  const fs::path blob_path = store / id / "blob";
  auto stored = read_text(blob_path);
  if (!stored) return done(4, a, "record-missing", id);
  auto parsed = oauth(*stored);
  if (!parsed || !parsed->refresh_token) return done(4, a, "unproven", id);
  if (parsed->expires_at_ms && *parsed->expires_at_ms > saturating_add(now_ms(), kRenewMarginMs))
    return done(0, a, "fresh", id);
  RefreshResult answer = ext.refresh(*parsed->refresh_token);
  if (auto* f = std::get_if<RefreshFailure>(&answer)) {
    return *f == RefreshFailure::dead ? done(3, a, "dead", id) : done(1, a, "unavailable", id);
  }
  auto merged = merge_refresh(*stored, std::get<std::string>(answer), now_ms());
  if (!merged) return done(1, a, "unavailable", id);
  if (!atomic_write(blob_path, *merged)) return done(1, a, "store-write-failed", id);
  return done(0, a, "refreshed", id);
}

Outcome sync(External& ext, const Options& opts, std::ostream&) {
  constexpr std::string_view a = "sync";
  if (!ascii_path(opts.slot_dir)) return done(4, a, "non-ascii-slot-dir", std::nullopt);
  auto blobs = slot_blobs(ext, opts.slot_dir);
  if (!blobs) return done(4, a, blobs.error(), std::nullopt);
  if (blobs->empty()) return done(4, a, "empty-slot", std::nullopt);
  std::size_t chosen = 0;
  Principal live;
  if (blobs->size() == 1) {
    auto o = oauth((*blobs)[0]);
    if (!o || !o->access_token) return done(4, a, "credential-rejected", std::nullopt);
    ProfileResult p = ext.profile(*o->access_token);
    if (auto* f = std::get_if<ProfileFailure>(&p)) {
      const char* v = *f == ProfileFailure::rejected      ? "credential-rejected"
                      : *f == ProfileFailure::unavailable ? "profile-unavailable"
                                                          : "malformed-profile";
      return done(4, a, v, std::nullopt);
    }
    live = std::get<Principal>(p);
  } else {
    std::vector<Principal> principals;
    for (const auto& b : *blobs) {
      auto o = oauth(b);
      if (!o || !o->access_token) return done(4, a, "ambiguous-slot", std::nullopt);
      ProfileResult p = ext.profile(*o->access_token);
      if (!std::holds_alternative<Principal>(p)) return done(4, a, "ambiguous-slot", std::nullopt);
      principals.push_back(std::get<Principal>(p));
      if (!principals.back().same_account(principals.front())) return done(4, a, "ambiguous-slot", std::nullopt);
    }
    chosen = newest_blob(*blobs);
    live = principals[chosen];
  }
  const std::string& text = (*blobs)[chosen];
  auto ids = matching_records(opts.store, live);
  if (ids.empty()) return done(4, a, "unproven", std::nullopt);
  if (ids.size() > 1) return done(4, a, "ambiguous-record", std::nullopt);
  const std::string& id = ids[0];
  const fs::path blob_path = opts.store / id / "blob";
  auto stored = read_text(blob_path);
  if (!stored) return done(4, a, "record-missing", id);
  auto chosen_oauth = oauth(text);
  if (!chosen_oauth || !chosen_oauth->refresh_token) return done(4, a, "empty-refresh-token", id);
  if (auto s = oauth(*stored); s && s->expires_at_ms) {
    if (!chosen_oauth->expires_at_ms || *chosen_oauth->expires_at_ms < *s->expires_at_ms)
      return done(4, a, "stale-slot", id);
  }
  if (*stored == text) return done(0, a, "unchanged", id);
  if (!atomic_write(blob_path, text)) return done(1, a, "store-write-failed", id);
  return done(0, a, "written", id);
}

std::string no_keychain_line(const fs::path& slot) {
  const std::string dir = text::visible_controls(slot.string());
  return "provider-cap vault login: this machine has no keychain, so the two keychain items a login captures "
         "cannot be read; Claude Code keeps the login of a config dir in its .credentials.json here: run "
         "`CLAUDE_CONFIG_DIR=" +
         dir + " claude /login`, then `jiv-agents provider-cap vault sync --slot-dir " + dir +
         "` copies it into the record of an account the vault knows, and an [[accounts.records]] entry with that "
         "config_dir spawns on it directly";
}

Outcome login(External& ext, const Options& opts, std::ostream& err) {
  constexpr std::string_view a = "login";
  const std::string id = opts.id.value_or("");
  const std::optional<Principal> expected = record_principal(opts.store, id);
  const std::optional<std::string> expected_email = expected ? expected->email : std::nullopt;
  const auto scoped = scoped_service(opts.slot_dir);
  if (!scoped) return done(4, a, "non-ascii-slot-dir", id);
  // Both sign-ins end in a keychain read: without a keychain the operator would
  // sign in twice for a login that can never be read back.
  if (!ext.has_keychain()) {
    err << no_keychain_line(opts.slot_dir) << "\n";
    err.flush();
    return done(4, a, "keychain-unavailable", id);
  }
  Outcome pre = sync(ext, opts, err);
  const std::string& pv = pre.receipt.verdict;
  if (pv != "written" && pv != "unchanged" && pv != "unproven" && pv != "empty-slot") {
    pre.receipt.action = std::string(a);
    return pre;
  }
  struct Step {
    const char* label;
    std::string service;
    std::optional<fs::path> dir;
  };
  const Step steps[] = {{"unscoped", kUnscopedService, std::nullopt}, {"scoped", *scoped, opts.slot_dir}};
  std::vector<std::string> completed;
  std::vector<std::string> kept;
  std::vector<Principal> kept_who;
  for (std::size_t n = 0; n < 2; ++n) {
    const Step& step = steps[n];
    if (expected_email) {
      err << "Sign in as " << *expected_email << " (step " << n + 1 << " of 2)\n";
    } else {
      err << "Sign in as the " << id << " account (step " << n + 1 << " of 2)\n";
    }
    err.flush();
    if (!ext.login(step.dir, expected_email)) {
      std::string finished;
      for (const auto& l : completed) finished += (finished.empty() ? "" : ", ") + l;
      return done(1, a, "login-aborted (finished: " + (finished.empty() ? std::string("none") : finished) + ")", id);
    }
    KeychainRead item = ext.keychain(step.service);
    std::optional<OAuth> o;
    if (item.kind == KeychainRead::Kind::item) o = oauth(item.text);
    if (!o || !o->access_token) return done(1, a, std::string("login-aborted (") + step.label + " unread)", id);
    ProfileResult p = ext.profile(*o->access_token);
    if (!std::holds_alternative<Principal>(p))
      return done(1, a, std::string("login-aborted (") + step.label + " unproven)", id);
    const Principal who = std::get<Principal>(p);
    if (expected) {
      if (!who.same_account(*expected))
        return done(4, a, "wrong-account (" + who.email.value_or(who.account_uuid) + ")", id);
    } else {
      auto others = matching_records(opts.store, who);
      std::erase(others, id);
      if (!others.empty()) return done(4, a, "claimed-by-" + others.front(), id);
    }
    completed.push_back(step.label);
    kept.push_back(std::move(item.text));
    kept_who.push_back(who);
  }
  const std::size_t chosen = newest_blob(kept);
  const fs::path record = opts.store / id;
  std::error_code ec;
  private_mode::create_private_directories(record, ec);
  if (ec || ::chmod(record.c_str(), 0700) != 0) return done(1, a, "store-unavailable", id);
  if (!atomic_write(record / "blob", kept[chosen])) return done(1, a, "store-write-failed", id);
  const Principal& who = kept_who[chosen];
  const std::string at = time_text::rfc3339_seconds(time_text::Clock::now());
  Json meta = Json::object();
  meta["harness"] = "claude";
  meta["account_id"] = id;
  meta["captured_at"] = at;
  meta["kind"] = "keychain";
  Json principal = Json::object();
  principal["account_uuid"] = who.account_uuid;
  principal["organization_uuid"] = who.organization_uuid;
  if (who.email) principal["email"] = *who.email;
  meta["principal"] = std::move(principal);
  meta["principal_at"] = at;
  if (!atomic_write(record / "meta.json", json_text::indented_dumps(meta, 2, false)))
    return done(1, a, "store-write-failed", id);
  if (!atomic_write(opts.store / ".active-claude", id)) return done(1, a, "stamp-write-failed", id);
  const std::optional<std::string> email = who.email ? who.email : expected_email;
  if (email) {
    err << "Both keychain items hold " << id << " (" << *email
        << "). Check usage: jiv config accounts usage --refresh\n";
  } else {
    err << "Both keychain items hold " << id << ". Check usage: jiv config accounts usage --refresh\n";
  }
  return done(0, a, "logged-in", id);
}

Outcome execute(External& ext, const std::string& action, const Options& opts, std::ostream& err) {
  if (action == "sync") return sync(ext, opts, err);
  if (action == "login") return login(ext, opts, err);
  constexpr std::string_view a = "refresh";
  const std::string id = opts.id.value_or("");
  if (!ascii_path(opts.config_dir)) return done(4, a, "non-ascii-config-dir", id);
  const auto expected = record_principal(opts.store, id);
  if (!expected) return done(4, a, "unproven", id);
  if (auto blobs = slot_blobs(ext, opts.slot_dir); blobs && blobs->size() == 1) {
    if (auto o = oauth((*blobs)[0]); o && o->access_token) {
      ProfileResult p = ext.profile(*o->access_token);
      if (auto* who = std::get_if<Principal>(&p); who && who->same_account(*expected))
        return done(4, a, "live-owner", id);
    }
  }
  if (live_owner(ext, opts.config_dir)) return done(4, a, "live-owner", id);
  return refresh_stored(ext, opts.store, id);
}

int run_with(External& ext, std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  const std::string action = words.empty() ? std::string() : words[0];
  if (action != "sync" && action != "login" && action != "refresh") {
    err << "usage: provider-cap vault sync|refresh|login --json [options]\n";
    return 2;
  }
  auto usage = [&](const std::string& message) {
    err << "provider-cap vault " << action << ": " << message << "\n";
    return 2;
  };
  const auto home = env::var("HOME");
  if (!home) return usage("HOME is not set");
  const fs::path default_slot =
      env::var("CLAUDE_CONFIG_DIR") ? fs::path(*env::var("CLAUDE_CONFIG_DIR")) : fs::path(*home) / ".claude";
  Options opts{fs::path(*home) / ".jiv" / "providers", default_slot, default_slot, std::nullopt, false, false};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w == "-J") {
      opts.json = true;
    } else if (w == "--lock-held") {
      opts.lock_held = true;
    } else if (w == "--id" || w == "--store" || w == "--slot-dir" || w == "--config-dir") {
      if (i + 1 >= words.size() || words[i + 1].empty()) return usage(w + " requires a value");
      const std::string& v = words[++i];
      if (w == "--id") {
        opts.id = v;
      } else if (w == "--store") {
        opts.store = v;
      } else if (w == "--slot-dir") {
        opts.slot_dir = v;
      } else {
        opts.config_dir = v;
      }
    } else {
      return usage("unknown option " + w);
    }
  }
  // The id names a directory in the store: a path of its own would put a record outside it.
  if (opts.id && !valid_record_id(*opts.id))
    return usage("--id must be one plain name, not " + text::visible_controls(*opts.id));
  if ((action == "login" || action == "refresh") && !opts.id) return usage("--id is required for " + action);

  Outcome result;
  if (auto bad = prepare_store(opts.store)) {
    result = done(1, action, *bad, std::nullopt);
  } else if (opts.lock_held) {
    result = execute(ext, action, opts, err);
  } else {
    const fs::path lock_path = opts.store / ".switch.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      result = done(1, action, std::string("lock-unavailable: ") + std::strerror(errno), std::nullopt);
    } else {
      ::close(fd);
      auto lock = file_lock::lock_exclusive(lock_path, kLockWait);
      result = lock ? execute(ext, action, opts, err) : done(1, action, "lock-unavailable", std::nullopt);
    }
  }
  if (opts.json) {
    Json j = Json::object();
    j["action"] = result.receipt.action;
    j["verdict"] = result.receipt.verdict;
    j["record"] = result.receipt.record ? Json(*result.receipt.record) : Json(nullptr);
    out << json_text::compact_dumps(j, false) << "\n";
  } else {
    out << "provider-cap vault " << result.receipt.action << ": " << result.receipt.verdict << "\n";
  }
  out.flush();
  return result.exit_code;
}

int run(std::span<const std::string> words) {
  SystemExternal ext(endpoints_from_settings());
  return run_with(ext, words, std::cout, std::cerr);
}

}  // namespace jiv::claude_vault
