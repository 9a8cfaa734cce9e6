/*
 * Keeps a local copy of a model catalog: curl downloads it to a temporary file, the whole text
 * must parse, and a rename then puts it in place of the cache. `refresh` does this in the calling
 * thread and returns the outcome; `refresh_if_stale` does it in a detached thread, which is handed
 * its address and environment ready-made. `load` reads the cache back through the same `parse`
 * that guards the install. An atomic flag keeps background refreshes from overlapping.
 */
#include "history/model_catalog/model_catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "config/agents_config/agents_config.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::model_catalog {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The public catalog's own address, used unless the operator's global
// configuration names another.
constexpr const char* kDefaultCatalogUrl = "https://models.dev/api.json";

// A catalog is a few megabytes; a server that sends more is not serving one.
constexpr const char* kMaxFileSize = "67108864";

// True while a background refresh runs: set by the caller that starts it, cleared by its thread.
std::atomic<bool> refreshing{false};

std::string type_error(const std::string& where, const char* want) {
  return "catalog unparseable: " + where + " must be " + want;
}

// One optional member of the listed type; a member of another type fails the whole document.
Result<std::optional<std::string>, std::string> opt_string(const Json& obj, const char* key, const std::string& where,
                                                           bool null_ok) {
  // The outer Result carries a type error and the inner optional an absent value, so callers check
  // the first before they use the second. Null counts as absent only with `null_ok`.
  auto it = obj.find(key);
  if (it == obj.end() || (null_ok && it->is_null())) return std::optional<std::string>{};
  if (!it->is_string()) return Err(type_error(where + "." + key, null_ok ? "a string or null" : "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

fs::path state_dir() {
  // An empty JIV_STATE_DIR is passed over, but an empty HOME is used as it stands and gives the
  // relative `.jiv`.
  if (auto dir = env::nonempty("JIV_STATE_DIR")) return fs::path(*dir);
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv";
  return fs::path(".jiv");
}

fs::path cache_file(const fs::path& state_dir) { return state_dir / "cache" / "models-dev.json"; }

bool is_stale(const fs::path& cache, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0) return true;
  // Seconds and nanoseconds are joined before the cast, so the age is as exact as the system
  // clock's own unit.
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return false;
  // Exactly 86400 seconds still counts as fresh; the smallest step beyond is stale.
  return now - mtime > std::chrono::seconds(86400);
}

namespace {

// What a download needs from the process: the address and, for one that runs
// on a thread of its own, the environment as it stood when it was started, so
// the thread never reads the environment while the caller may be changing it.
struct FetchPlan {
  std::string url;
  // Unset leaves the command's environment settings alone; set, it makes `fetch_with` clear the
  // environment and pass this map instead.
  std::optional<std::map<std::string, std::optional<std::string>>> env;
};

// Reads the configuration and, for a snapshot, `environ`, so it has to run on the caller's thread.
// `refresh_if_stale` calls it in the lambda's capture, which is evaluated before the thread
// starts.
FetchPlan plan_here(bool snapshot) {
  FetchPlan plan{catalog_url(), std::nullopt};
  if (snapshot) {
    plan.env.emplace();
    for (char** e = environ; e && *e; ++e) {
      const std::string_view kv(*e);
      // Split at the first `=`, since a value may contain more of them: `A=b=c` becomes `A` with
      // `b=c`. Entries without one are skipped.
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos) (*plan.env)[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  return plan;
}

// `-f` makes curl fail on an HTTP error status, so an error page sent with 503 ends as exit 22 and
// not as a download; `-sS` hides the progress display but keeps error messages. With `max_seconds`
// 20, curl gives up at 20 seconds and the outer limit applies at 30.
Result<void, std::string> fetch_with(const fs::path& temporary, int max_seconds, const FetchPlan& plan) {
  // "--" keeps a configured address from ever being read as an option.
  bounded_cmd::Command cmd("curl", {"--max-filesize", kMaxFileSize, "-fsS", "--max-time", std::to_string(max_seconds),
                                    "-o", temporary.string(), "--", plan.url});
  if (plan.env) {
    cmd.clear_env = true;
    cmd.env = *plan.env;
  }
  cmd.keep_cap = 64 * 1024;
  // curl's own bound decides; this one only catches a curl that ignores it.
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), static_cast<uint64_t>(max_seconds) + 10);
  if (!run) return Err("curl failed: " + run.error().message());
  if (run->success()) return {};
  // A process ended by a signal has no exit code, so the signal's number is reported, or 0 when
  // that is unknown too.
  const std::string code = run->exit_code() ? std::to_string(*run->exit_code())
                                            : "signal " + std::to_string(run->signal().value_or(0));
  return Err("curl exited " + code + " fetching the model catalog");
}

Result<void, std::string> refresh_with(const fs::path& state_dir, const FetchPlan& plan) {
  const fs::path dir = state_dir / "cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("cache dir unwritable: " + ec.message());
  // Placed beside the cache so that the later rename stays within one directory. The process id
  // keeps two processes from writing to the same temporary file.
  const fs::path temporary = dir / ("models-dev.json.tmp." + std::to_string(::getpid()));
  auto out = fetch_with(temporary, 20, plan);
  if (out) out = install_from(temporary, cache_file(state_dir));
  // Clears what a failed fetch may have left. After an install the file has already moved, and
  // removing a missing file is no error; `ec` is ignored so that the result stays that of the
  // fetch or install.
  fs::remove(temporary, ec);
  return out;
}

}  // namespace

bool refresh_if_stale(const fs::path& state_dir) {
  if (!is_stale(cache_file(state_dir), std::chrono::system_clock::now())) return false;
  // `exchange` tests and sets in one step, so of two callers arriving together only one sees false
  // and goes on. The age check comes first, so a fresh copy never touches the flag.
  if (refreshing.exchange(true)) return false;
  // Nobody waits for the outcome: a failed refresh leaves the old copy, and the
  // next due check tries again.
  std::thread([dir = state_dir, plan = plan_here(true)] {
    (void)refresh_with(dir, plan);
    // Reached after failure as well, because `refresh_with` returns its errors as values. If the
    // flag stayed set, no further background refresh could start in this process.
    refreshing = false;
  }).detach();
  return true;
}

Result<void, std::string> refresh(const fs::path& state_dir) { return refresh_with(state_dir, plan_here(false)); }

std::string catalog_url() {
  // A missing entry, a value that is no string and an empty string all lead to the default
  // address.
  if (auto v = agents_config::config_lookup_global({"model_catalog", "url"}))
    if (const std::string* s = v->as_string(); s && !s->empty()) return *s;
  return kDefaultCatalogUrl;
}

// The temporary file is left to the caller whatever the outcome, unlike in `refresh`, which
// removes it.
Result<void, std::string> fetch_to(const fs::path& temporary, int max_seconds) {
  return fetch_with(temporary, max_seconds, plan_here(false));
}

Result<void, std::string> install_from(const fs::path& download, const fs::path& cache) {
  std::error_code ec;
  // Every failing exit goes through here, so a refused download does not stay behind. The removal
  // overwrites `ec`, so a message that uses it must be built before the call, as the argument
  // below is.
  const auto fail = [&](std::string why) -> Result<void, std::string> {
    fs::remove(download, ec);
    return Err(std::move(why));
  };
  // Uses the same size cap as `load`, so a file too large to be read back is not installed.
  auto text = safe_read::read_regular(download, safe_read::kStoreDocCap);
  if (!text) return fail("catalog fetch unreadable: " + text.error().reason);
  if (auto parsed = parse(*text); !parsed) return fail(parsed.error());
  // Comes last, once the text has parsed: the cache name switches from the old document to the new
  // one in a single step, and a reader never meets a half-written file.
  fs::rename(download, cache, ec);
  if (ec) return fail("cache write failed: " + ec.message());
  return {};
}

// Follows the order of the map's keys, not of the ids: key `a` with id `z` and key `b` without an
// id give `z`, `b`. Two models with the same id give it twice.
std::vector<std::string> CatalogProvider::model_ids() const {
  std::vector<std::string> out;
  for (const auto& [key, m] : models) out.push_back(m.id && !m.id->empty() ? *m.id : key);
  return out;
}

// All or nothing: the first member of a wrong type ends the parse with an error naming its place,
// such as `p.models.m.name`. Unknown members are ignored and missing ones leave their field empty.
Result<Catalog, std::string> parse(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Err("catalog unparseable: " + std::string(e.what()));
  }
  if (!doc.is_object()) return Err(type_error("the document", "an object"));
  Catalog out;
  for (const auto& [id, p] : doc.items()) {
    if (!p.is_object()) return Err(type_error(id, "an object"));
    CatalogProvider prov;
    // `name` and `env` may be missing but not null, while `api`, `npm` and a model's `id` and
    // `name` accept null as absent.
    if (auto it = p.find("name"); it != p.end()) {
      if (!it->is_string()) return Err(type_error(id + ".name", "a string"));
      prov.name = it->get<std::string>();
    }
    if (auto it = p.find("env"); it != p.end()) {
      if (!it->is_array()) return Err(type_error(id + ".env", "an array of strings"));
      for (const auto& e : *it) {
        if (!e.is_string()) return Err(type_error(id + ".env", "an array of strings"));
        prov.env.push_back(e.get<std::string>());
      }
    }
    auto api = opt_string(p, "api", id, true);
    if (!api) return Err(api.error());
    prov.api = *api;
    auto npm = opt_string(p, "npm", id, true);
    if (!npm) return Err(npm.error());
    prov.npm = *npm;
    if (auto it = p.find("models"); it != p.end()) {
      if (!it->is_object()) return Err(type_error(id + ".models", "an object"));
      for (const auto& [key, m] : it->items()) {
        if (!m.is_object()) return Err(type_error(id + ".models." + key, "an object"));
        CatalogModel model;
        auto mid = opt_string(m, "id", id + ".models." + key, true);
        if (!mid) return Err(mid.error());
        auto mname = opt_string(m, "name", id + ".models." + key, true);
        if (!mname) return Err(mname.error());
        model.id = *mid;
        model.name = *mname;
        prov.models.emplace(key, std::move(model));
      }
    }
    out.emplace(id, std::move(prov));
  }
  return out;
}

Result<Catalog, std::string> load(const fs::path& state_dir) {
  const fs::path path = cache_file(state_dir);
  auto text = safe_read::read_regular(path, safe_read::kStoreDocCap);
  // Every read failure gets this same note, whether the file is missing or cannot be read.
  if (!text) return Err("model catalog not fetched yet; reopen to retry (" + path.string() + ")");
  auto parsed = parse(*text);
  if (!parsed) return Err(parsed.error() + " (" + path.string() + ")");
  return std::move(*parsed);
}

std::string host_of(std::string_view address) {
  if (auto at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  return text::unicode_lower(address);
}

}  // namespace jiv::model_catalog
