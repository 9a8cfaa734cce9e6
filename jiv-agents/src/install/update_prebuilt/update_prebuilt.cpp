/*
 * Downloads published builds of the native programs, checks them and puts them in place.
 * deploy_prebuilt installs one given revision, while install_newest_published_arm picks the newest
 * listed build, installs it, copies the triad to the other places it runs from and asks for a
 * restart. Both go through fetch, which verifies the digest, unpacks and proves the revision, and
 * then swap_into, so the install directory is not touched until those checks have passed. Work
 * files carry the process id, which keeps separate processes apart but not two runs inside one
 * process.
 */
#include "install/update_prebuilt/update_prebuilt.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <system_error>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "history/model_catalog/model_catalog.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/frontend_leg.h"
#include "install/doctor_update/paths.h"
#include "install/doctor_update/post_install.h"
#include "install/update_prebuilt/internal/bases.h"
#include "install/update_prebuilt/release_source.h"
#include "os/env/env.h"

namespace jiv::update_prebuilt {

namespace fs = std::filesystem;
using doctor_update::Streams;
using json_text::Json;

namespace {

// Both the download address and the release listing are built from this tag.
constexpr const char* kTag = "bin-cache";
constexpr const char* kPrefix = "jiv doctor update: ";
// curl bounds the transfer itself; this only catches a curl that never ends.
constexpr uint64_t kCurlBackstopSecs = 90;
constexpr uint64_t kTarLimitSecs = 300;
// A downloaded program is not trusted to end on its own.
constexpr uint64_t kProofLimitSecs = 30;

// The programs an archive must contain, in the order they are renamed into place. swap_into relies
// on this order to match its staged copies by index.
const std::vector<std::string>& swap_names() {
  static const std::vector<std::string> names = {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker", "jiv"};
  return names;
}

// Used on the error output of other programs, which need not be valid UTF-8.
std::string trimmed_lossy(const std::string& s) { return std::string(text::trim(text::utf8_lossy(s))); }

std::string path_error(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

// Follows symbolic links, so a link to a regular file counts; a missing path or any error gives
// false instead of throwing.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Errors are dropped on purpose: this is cleanup, and the result or error already in hand matters
// more.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Accepts both letter cases and refuses the empty string. The unsigned char keeps isxdigit from
// being given a negative value.
bool all_hex(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return !s.empty();
}

// Holds the whole file in memory. An empty file gives an empty string, while nullopt means it
// could not be opened or read.
std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return body;
}

// "scheme://authority" of an address, for the refusal of one that is not https.
std::string origin_of(const std::string& url) {
  // The search for the path starts 3 characters on, past "://", so the slashes of the scheme are
  // not taken for it. Text without a scheme is returned whole.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto path_at = url.find('/', scheme_end + 3);
  return path_at == std::string::npos ? url : url.substr(0, path_at);
}

// A plain http address is accepted only on this machine's loopback, where a test serves it.
bool loopback_http(const std::string& url) {
  // The character after the host must be the end, a colon or a slash; a plain prefix match would
  // also accept a longer host name that merely starts with localhost.
  for (const char* base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const std::string b = base;
    if (url.rfind(b, 0) == 0 && (url.size() == b.size() || url[b.size()] == ':' || url[b.size()] == '/')) return true;
  }
  return false;
}

std::string staging_dir(const fs::path& root) { return (root / ("prebuilt-" + std::to_string(::getpid()))).string(); }

// The downloaded program learns nothing of this machine: no JIV_* settings, no
// harness tokens, no home; only a plain PATH.
doctor_update::RunPlace scrubbed(const fs::path& cwd) {
  return {cwd.string(), std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"}};
}

// fetch returns the bin directory inside its staging directory, so the parent is what has to be
// removed. The swap's result is kept first, so the cleanup happens whether the swap worked or not.
Result<void, std::string> fetch_and_swap(const std::string& rev, const fs::path& bindir) {
  JIV_ASSIGN_OR_RETURN(const fs::path unpacked, fetch(rev, model_catalog::state_dir() / "install"));
  auto swapped = swap_into(unpacked, bindir);
  remove_tree(unpacked.parent_path());
  return swapped;
}

}  // namespace

// A setting that is not valid UTF-8 is ignored in favour of the built-in default.
std::string release_repo() {
  if (auto v = env::var("JIV_RELEASE_REPO"); v && text::valid_utf8(*v)) return *v;
  return JIV_RELEASE_REPO_DEFAULT;
}

std::string api_base() { return detail::bases().api; }

// newest_published takes names of this same shape apart and fetch repeats it for the local file,
// so the three must change together.
std::string asset_url(const std::string& rev, const std::string& platform) {
  return detail::bases().web + "/" + release_repo() + "/releases/download/" + kTag + "/jiv-bin-" + rev + "-" +
         platform + ".tar.gz";
}

Result<void, std::string> curl_to(const std::string& url, const fs::path& dest) {
  // `-f` turns an HTTP error into a failing exit code instead of saving the error page as if it
  // were the file. The 45 seconds lie below the 90 of the backstop, so a slow transfer normally
  // ends with curl's own message.
  std::vector<std::string> args = {"-fsSL", "--max-time", "45"};
  if (url.rfind("https://", 0) == 0) {
    // A redirect must not carry the download off https either.
    args.insert(args.end(), {"--proto", "=https", "--proto-redir", "=https"});
  } else if (!loopback_http(url)) {
    return Err("the release address is not https: " + origin_of(url));
  }
  args.insert(args.end(), {"-o", dest.string(), url});
  JIV_ASSIGN_OR_RETURN(const auto run, doctor_update::run_bounded("curl", args, kCurlBackstopSecs));
  if (run.code != 0)
    return Err("curl exited " + std::to_string(run.code) + " for " + url + ": " + trimmed_lossy(run.err));
  return {};
}

// There are three outcomes: an error when the listing cannot be fetched or understood, an empty
// optional when it names no build for this platform, and otherwise the revision of the newest one.
Result<std::optional<std::string>, std::string> newest_published(const std::string& platform) {
  const std::string url = detail::bases().api + "/repos/" + release_repo() + "/releases/tags/" + kTag;
  const fs::path listing = fs::temp_directory_path() / ("jiv-prebuilt-assets-" + std::to_string(::getpid()) + ".json");
  std::error_code ec;
  fs::remove(listing, ec);
  auto got = curl_to(url, listing);
  // An unreadable file becomes an empty body, which then fails as not being JSON.
  const std::string body = got ? read_bytes(listing).value_or("") : "";
  fs::remove(listing, ec);
  if (!got) return Err(got.error());
  std::string why;
  const auto doc = json_text::parse(body, &why);
  if (!doc) return Err("the bin-cache release listing is not JSON: " + why);
  const auto assets = doc->is_object() ? doc->find("assets") : doc->end();
  // The order of the tests matters: `assets` is only dereferenced once it is known not to be the
  // end.
  if (!doc->is_object() || assets == doc->end() || !assets->is_array())
    return Err(std::string("the bin-cache release listing carries no assets array"));
  const std::string head = "jiv-bin-", tail = "-" + platform + ".tar.gz";
  std::optional<std::string> best_rev, best_at;
  for (const Json& asset : *assets) {
    const auto name = json_text::str_member(asset, "name");
    const auto at = json_text::str_member(asset, "created_at");
    // The length test has to come first. For macos-x64 the head has 8 characters and the tail 17,
    // and "jiv-bin-macos-x64.tar.gz" with its 24 passes both text tests by sharing one hyphen; the
    // length computed below would then wrap around.
    if (!name || !at || name->size() < head.size() + tail.size() || name->rfind(head, 0) != 0 ||
        name->compare(name->size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string rev = name->substr(head.size(), name->size() - head.size() - tail.size());
    // Drops names with nothing between head and tail, and names with other text there. What is
    // kept goes into an address and a file name.
    if (!all_hex(rev)) continue;
    // The times are compared as text, which gives their order as long as they are written year
    // first in one fixed format. Of two equal times the first listed wins.
    if (!best_at || *at > *best_at) {
      best_at = at;
      best_rev = rev;
    }
  }
  return best_rev;
}

// Returns the directory with the unpacked programs, and the caller must then remove its parent.
// Once the staging directory exists, each failure goes through `fail`, which removes it.
Result<fs::path, std::string> fetch(const std::string& rev, const fs::path& staging_root) {
  const fs::path staging = staging_dir(staging_root);
  // An earlier process with the same id may have left files here, and they must not mix with this
  // download.
  remove_tree(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Err(path_error(staging, ec));
  auto fail = [&](std::string why) -> Result<fs::path, std::string> {
    remove_tree(staging);
    return Err(std::move(why));
  };
  const std::string url = asset_url(rev, kPlatform);
  const fs::path archive = staging / ("jiv-bin-" + rev + "-" + kPlatform + ".tar.gz");
  const fs::path digest_file = staging / "tarball.sha256";
  // The small digest file is fetched first, so an unpublished revision is noticed before the
  // archive is requested.
  if (auto got = curl_to(url + ".sha256", digest_file); !got) return fail(got.error());
  if (auto got = curl_to(url, archive); !got) return fail(got.error());

  std::string want;
  if (const auto text = read_bytes(digest_file)) {
    const auto begin = text->find_first_not_of(" \t\r\n\v\f");
    // Only the first word is the digest, as sha256sum writes the file name after it. If nothing
    // follows the word, the end position is npos and substr simply takes the rest.
    if (begin != std::string::npos) want = text->substr(begin, text->find_first_of(" \t\r\n\v\f", begin) - begin);
  }
  // A digest published in capitals still compares equal.
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // SHA-256 has 32 bytes, hence 64 hex digits. An unreadable or blank file leaves `want` empty and
  // also ends here.
  if (want.size() != 64 || !all_hex(want)) return fail("the .sha256 file holds no digest");
  const auto bytes = read_bytes(archive);
  if (!bytes) return fail(archive.string() + ": cannot be read");
  const std::string got = digest::hex(digest::sha256(*bytes));
  // The comparison comes before tar, so an archive with the wrong content is never unpacked.
  if (got != want) return fail("sha256 mismatch: want " + want + ", got " + got);

  const fs::path bin = staging / "bin";
  fs::create_directories(bin, ec);
  if (ec) return fail(path_error(bin, ec));
  auto tar = doctor_update::run_bounded("tar", {"-xzf", archive.string(), "-C", bin.string()}, kTarLimitSecs);
  if (!tar) return fail("tar: " + tar.error());
  if (tar->code != 0) return fail("tar exited " + std::to_string(tar->code) + ": " + trimmed_lossy(tar->err));
  // Runs last, so a directory handed to the caller has already shown the wanted revision.
  if (auto proven = proves_rev(bin, rev); !proven) return fail(proven.error());
  return bin;
}

// Asks the program itself which revision it was built from. Both the exact revision and an
// explicit `dirty: false` are required, so `rev` has to be written just as the program reports it;
// a shortened hash fails.
Result<void, std::string> proves_rev(const fs::path& dir, const std::string& rev) {
  // The staging directory is the working directory: the program sees only what it came with.
  auto run = doctor_update::run_bounded_in((dir / "jiv-agents").string(), {"version", "--json"}, kProofLimitSecs,
                                           scrubbed(dir.parent_path()));
  if (!run) return Err("the downloaded jiv-agents did not run: " + run.error());
  std::string why;
  const auto doc = json_text::parse(run->out, &why);
  if (!doc) return Err("the downloaded jiv-agents version --json is not JSON: " + why);
  const auto found = json_text::str_member(*doc, "crates_rev");
  // Null stands for a missing or non-boolean member, which is kept apart from false and shown as
  // "unknown". The pointer leads into `doc`, so `doc` must outlive it.
  const Json* dirty = nullptr;
  if (doc->is_object())
    if (auto it = doc->find("dirty"); it != doc->end() && it->is_boolean()) dirty = &*it;
  // An absent crates_rev is an empty optional, which never equals a string.
  if (found == rev && dirty && !dirty->get<bool>()) return {};
  const std::string state = !dirty ? "unknown" : dirty->get<bool>() ? "true" : "false";
  return Err("the downloaded jiv-agents reports crates_rev " + found.value_or("none") + " dirty " + state + ", want " +
             rev + " clean");
}

// Works in two passes: first all programs are copied beside their targets, then each is renamed
// over its target. A full disk or a failed copy therefore shows up while the installed programs
// are still untouched.
Result<void, std::string> swap_into(const fs::path& unpacked, const fs::path& bindir) {
  // Collects all the missing names, so one message lists them together.
  std::string missing;
  for (const auto& name : swap_names())
    if (!regular(unpacked / name)) missing += (missing.empty() ? "" : ", ") + name;
  if (!missing.empty()) return Err("the tarball lacks " + missing);
  std::error_code ec;
  fs::create_directories(bindir, ec);
  if (ec) return Err(path_error(bindir, ec));
  const std::string pid = std::to_string(::getpid());
  std::vector<fs::path> staged;
  // Removes the staged copies from index `from` on. It writes to the outer `ec`, so the error held
  // in `step` is still intact for the message.
  auto drop_staged = [&](std::size_t from) {
    for (std::size_t i = from; i < staged.size(); ++i) fs::remove(staged[i], ec);
  };
  for (const auto& name : swap_names()) {
    // The copy lies in the target directory itself because a rename replaces a file in one step
    // only within one file system.
    const fs::path tmp = bindir / ("." + name + ".prebuilt-" + pid);
    // Recorded before the copy starts, so that a half-written file is removed as well.
    staged.push_back(tmp);
    std::error_code step;
    fs::copy_file(unpacked / name, tmp, fs::copy_options::overwrite_existing, step);
    if (!step) fs::permissions(tmp, fs::perms(0755), step);
    if (step) {
      drop_staged(0);
      return Err(path_error(tmp, step));
    }
  }
  for (std::size_t i = 0; i < swap_names().size(); ++i) {
    const fs::path final_path = bindir / swap_names()[i];
    std::error_code step;
    // If this fails at index 2, jiv-agents and jiv-agents-daemon are already new, and the copies
    // of jiv-agents-worker and jiv are removed.
    fs::rename(staged[i], final_path, step);
    if (step) {
      // The programs already renamed stay new; the copies not yet renamed would only litter the directory.
      drop_staged(i);
      return Err(path_error(final_path, step));
    }
  }
  return {};
}

// A dry run returns before any download or file change. A real failure is handed back and not
// printed, which leaves the fallback and its wording to the caller.
Result<void, std::string> deploy_prebuilt(const std::string& rev, const fs::path& bindir, bool dry_run, Streams io) {
  const std::string url = asset_url(rev, kPlatform);
  if (dry_run) {
    io.out << "Would download: " << url << " (cargo install only when it is absent)\n";
    return {};
  }
  io.out << kPrefix << "downloading the CI build: " << url << "\n";
  JIV_TRY(fetch_and_swap(rev, bindir));
  io.out << kPrefix << "installed the CI build for crates rev " << rev.substr(0, 12) << " into " << bindir.string()
         << "\n";
  return {};
}

std::string install_newest_published_arm(const std::string& source_rev, const fs::path& cargo_home,
                                         const std::string& observed_rev, std::vector<std::string>& failed_steps,
                                         Streams io) {
  const std::string s12 = source_rev.substr(0, 12);
  // Ending for the cases where the installed programs are left to the next update. It adds nothing
  // to `failed_steps`, so waiting for CI is not counted as a failure.
  auto stay = [&](const std::string& reason) {
    io.err << kPrefix << reason << "; the bins stay as installed; the next update retries; NOT compiling\n";
    return std::string("waiting-ci");
  };
  auto newest = newest_published(kPlatform);
  if (!newest) return stay("cannot list the published builds (" + newest.error() + ")");
  // The outer Result was checked above; this tests the optional inside it, which is empty when the
  // listing has no build for the platform.
  if (!*newest) return stay(std::string("no published build for ") + kPlatform + " at all");
  const std::string n = **newest, n12 = n.substr(0, 12);
  // An empty `observed_rev` means the installed revision is not known, and then the build is
  // installed rather than assumed present.
  if (!observed_rev.empty() && observed_rev == n)
    return stay("the newest published build (" + n12 + ") is already installed; waiting for CI to publish " + s12);
  io.out << kPrefix << "the source rev " << s12
         << " has no published tarball yet; installing the newest published build " << n12 << "; never compiles\n";
  const fs::path bindir = cargo_home / "bin";
  if (auto done = fetch_and_swap(n, bindir); !done)
    return stay("the newest published build failed to deploy (" + done.error() + ")");
  // A returned text means failure here. The new programs are already in `bindir` by now, so this
  // is a failed step and not a wait.
  if (auto broken = sync_triad(bindir, false, io)) {
    io.err << *broken << "\n";
    failed_steps.push_back("triad sync");
    return "failed";
  }
  // Comes after the sync, so that the other locations hold the new programs by the time a restart
  // is asked for.
  doctor_update::chained_restart_if_drifted((bindir / "jiv-agents").string(), false, io);
  io.out << kPrefix << "installed the newest published build (rev " << n12 << "); the source rev " << s12
         << " is not published yet; the next update retries once CI publishes; NOT compiling\n";
  return "installed-newest-published";
}

// Returns an error text, or nullopt when there is nothing to report. A source without the full
// triad also gives nullopt, with nothing copied.
std::optional<std::string> sync_triad(const fs::path& source_dir, bool dry_run, Streams io) {
  const auto names = doctor_update::triad_names();
  for (const auto& name : names)
    if (!regular(source_dir / name)) return std::nullopt;
  std::error_code ec;
  // Resolves links so that the comparison with each location works on real paths; if that fails,
  // the path is used as given.
  fs::path source = fs::canonical(source_dir, ec);
  if (ec) source = source_dir;
  std::vector<fs::path> candidates;
  if (auto uv = doctor_update::uv_tool_dir()) candidates.emplace_back(*uv);
  if (auto agents = doctor_update::on_path(names.front())) candidates.push_back(agents->parent_path());
  std::vector<fs::path> locations;
  for (const auto& c : candidates) {
    std::error_code step;
    const fs::path real = fs::canonical(c, step);
    if (step || !fs::is_directory(real, step)) continue;
    bool holds = false;
    // One triad program is enough to make a directory a location, and it then gets the whole set.
    // A directory with none is left alone.
    for (const auto& name : names) holds = holds || regular(real / name);
    if (!holds) continue;
    bool seen = false;
    // Both candidates can resolve to the same real directory, which must be handled only once.
    for (const auto& l : locations) seen = seen || l == real;
    if (!seen) locations.push_back(real);
  }
  const std::string pid = std::to_string(::getpid());
  for (const auto& location : locations) {
    if (location == source) continue;
    bool identical = true;
    for (const auto& name : names) {
      const auto a = read_bytes(source / name), b = read_bytes(location / name);
      // A missing or unreadable file counts as different, so an incomplete location is filled up
      // instead of skipped.
      identical = identical && a && b && *a == *b;
    }
    if (identical) continue;
    if (dry_run) {
      io.out << "Would sync leg -> " << location.string() << "\n";
      continue;
    }
    std::string copied;
    for (const auto& name : names) {
      const fs::path tmp = location / ("." + name + "." + pid + ".tmp");
      std::error_code step;
      fs::copy_file(source / name, tmp, fs::copy_options::overwrite_existing, step);
      // Takes the mode from the source file before the rename, so the program is never visible
      // under its final name with other permissions.
      if (!step) fs::permissions(tmp, fs::status(source / name).permissions(), step);
      if (step) {
        fs::remove(tmp, ec);
        return std::string(kPrefix) + "ERROR: triad sync FAILED at " + location.string() + " (" + step.message() +
               "). Copied " + (copied.empty() ? "none" : copied) +
               " before the failure; this location may now hold a MIXED-VERSION jiv-agents triad. Fix the location "
               "and re-run `jiv doctor update` (or set JIV_AGENTS_DAEMON_BIN to a coherent triad dir).";
      }
      fs::rename(tmp, location / name, step);
      if (step) {
        fs::remove(tmp, ec);
        return "triad rename failed at " + location.string() + ": " + step.message();
      }
      // A name is added only after its rename, so the failure message lists just the programs that
      // are really in place.
      copied += (copied.empty() ? "" : ", ") + name;
    }
    io.out << kPrefix << "synced jiv-agents triad -> " << location.string() << "\n";
  }
  return std::nullopt;
}

}  // namespace jiv::update_prebuilt
