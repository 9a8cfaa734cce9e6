/*
 * Brings the installed Rust binaries up to the source tree's crates/ revision, preferring a
 * published build and compiling only when git shows the revision is not upstream. Control first
 * passes a row of skip checks, then splits: binaries that already prove current get only a
 * front-door check, a sync and a restart check, while stale ones are deployed or compiled,
 * verified, synced and verified again. The outcome is a status word for the caller. A "failed"
 * given by the code here also adds the step's name to the shared list, while a skip adds none.
 */
#include "install/update_prebuilt/native_leg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/paths.h"
#include "install/doctor_update/post_install.h"
#include "install/doctor_update/verdicts.h"
#include "install/update_prebuilt/update_prebuilt.h"

namespace jiv::update_prebuilt {

namespace fs = std::filesystem;
namespace du = doctor_update;
using json_text::Json;

namespace {

constexpr const char* kLegPrefix = "jiv doctor update: ";
// Resolving two refs in a local repository; far beyond what it takes.
constexpr uint64_t kGitLimitSecs = 120;

using ComponentMap = std::map<std::string, Json>;

// No verdict gives an empty map, in which nothing counts as current. A verdict that is present
// must carry `components`; entries without a string name are passed over, and a repeated name
// keeps its last entry.
ComponentMap component_map(const std::optional<Json>& verdict) {
  ComponentMap map;
  if (!verdict) return map;
  for (const Json& c : (*verdict)["components"])
    if (auto name = json_text::str_member(c, "component")) map[*name] = c;
  return map;
}

// A missing status compares unequal to both words, so it counts as not current.
bool current(const Json& component) {
  const auto status = json_text::str_member(component, "status");
  return status == "updated" || status == "fresh";
}

bool current_in(const ComponentMap& map, const std::string& name) {
  const auto it = map.find(name);
  return it != map.end() && current(it->second);
}

bool converged(const Json& verdict) {
  const auto it = verdict.find("converged");
  return it != verdict.end() && it->is_boolean() && it->get<bool>();
}

bool leg_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool a_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A cargo home placed by someone else (a link to a shared directory, another
// user's tree) must not receive this user's build.
bool owned_by_me(const fs::path& dir) {
  // stat follows links, so a link is judged by the owner of the directory it leads to. A missing
  // directory answers false.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The exit code is git's answer: 0 when `rev` is an ancestor of `ref`, 1 when it is not, anything
// else an error such as an unknown ref. Nothing means the run itself gave no result.
std::optional<int> ancestor_code(const fs::path& root, const std::string& rev, const std::string& ref) {
  auto run = du::run_bounded("git", {"-C", text::utf8_lossy(root.string()), "merge-base", "--is-ancestor", rev, ref},
                             kGitLimitSecs);
  if (!run) return std::nullopt;
  return run->code;
}

// Goes up two levels from the binary, so `/home/u/.cargo/bin/jiv-agents` gives `/home/u/.cargo`. A
// refresh thus lands where the binary already is, not in the default home.
fs::path cargo_home_of(const std::optional<fs::path>& installed) {
  if (installed)
    if (auto bin = du::parent_dir(*installed))
      if (auto home = du::parent_dir(*bin)) return *home;
  return du::cargo_default_home();
}

void print_lines(std::ostream& os, const std::optional<Json>& verdict) {
  for (const auto& line : du::component_lines(verdict)) os << line << "\n";
}

}  // namespace

Ancestry upstream_ancestry(const fs::path& root, const std::string& rev) {
  const auto first = ancestor_code(root, rev, "origin/main");
  if (!first) return Ancestry::Unknown;
  if (*first == 0) return Ancestry::OnUpstream;
  if (*first == 1) return Ancestry::Local;
  // Reached only when git ran but could not judge `origin/main`, as when that ref is absent. A
  // clear yes or no above is final and is not asked again here.
  const auto second = ancestor_code(root, rev, "origin/HEAD");
  if (second == 0) return Ancestry::OnUpstream;
  if (second == 1) return Ancestry::Local;
  return Ancestry::Unknown;
}

std::string refresh_rust_bins(const fs::path& src, bool force, bool dry_run, std::vector<std::string>& failed_steps,
                              du::Streams io) {
  const auto root = du::parent_dir(src);
  if (!root || !a_directory(*root / "crates/jiv-agents")) {
    io.out << kLegPrefix << "no crates/jiv-agents directory found; skipping rust leg\n";
    return "skipped-no-crate";
  }
  const fs::path crate = *root / "crates/jiv-agents";
  const auto installed = du::cargo_bin(du::triad_names().front());
  if (!installed && !force) {
    io.out << kLegPrefix << "no cargo-installed jiv-agents binary; skipping rust leg (pass --rust to install)\n";
    return "skipped-no-binary";
  }
  // Past this check a missing `rev` implies `force`, and the code below has to allow for it.
  const auto rev = du::rust_subtree_rev(src);
  if (!rev && !force) {
    io.out << kLegPrefix << "could not determine crates/ subtree rev; skipping rust leg\n";
    return "skipped-no-rev";
  }
  const fs::path installed_dir = installed ? du::parent_dir(*installed).value_or(*installed) : fs::path();

  // Stays empty under `force` or without an installed binary, which makes `fresh` false and sends
  // the run on to deploy.
  ComponentMap map;
  if (rev && !force && installed)
    map = component_map(
        du::component_verdict(src, *rev, installed_dir, *installed, false, du::MuxInclusion::Always, io.err));
  const std::string observed = [&] {
    const auto it = map.find("jiv-agents");
    return it == map.end() ? std::string() : json_text::str_member(it->second, "observed_rev").value_or("");
  }();
  // `fresh` also guarantees that `rev` and `installed` hold values, which the branch below
  // dereferences unchecked.
  bool fresh = installed && rev && !map.empty();
  for (const auto& name : du::triad_names()) fresh = fresh && current_in(map, name);
  const fs::path cargo_home = cargo_home_of(installed);
  const fs::path bindir = cargo_home / "bin";

  if (fresh) {
    io.out << kLegPrefix << "rust bins fresh (rev " << observed.substr(0, 12)
           << " from binary); skipping cargo install\n";
    // The front door is looked at separately, so it can be repaired while the other binaries stay.
    // Compiling it is the fallback for a failed deploy.
    if (!current_in(map, "jiv")) {
      if (auto deployed = deploy_prebuilt(*rev, bindir, dry_run, io); !deployed) {
        io.out << kLegPrefix << "no CI build to install (" << deployed.error() << "); compiling the front door\n";
        du::install_mux_front_door(src, cargo_home, io);
      }
    }
    // Asked again because the deploy or compile above may have changed what is installed.
    const auto after =
        du::component_verdict(src, *rev, installed_dir, *installed, !dry_run, du::MuxInclusion::WhenPresent, io.err);
    if (!after) {
      io.err << du::install_exec_dead(*installed) << "\n";
      failed_steps.push_back("rust bins verdict");
      return "failed";
    }
    // Falling short of convergence is not a failure here: the details are printed, the sync still
    // runs and the status becomes "partial".
    const bool done = converged(*after);
    if (!done) print_lines(io.out, after);
    if (auto broken = sync_triad(installed_dir, dry_run, io)) {
      io.err << *broken << "\n";
      failed_steps.push_back("triad sync");
      return "failed";
    }
    du::chained_restart_if_drifted(installed->string(), dry_run, io);
    return done ? "fresh" : "partial";
  }

  bool prebuilt = false;
  // Stands when there is no `rev` to look up; a failed deploy replaces it with its own error.
  std::string reason = "the crates/ rev is unknown";
  if (rev) {
    auto deployed = deploy_prebuilt(*rev, bindir, dry_run, io);
    if (deployed && dry_run) return "dry-run";
    if (deployed)
      prebuilt = true;
    else
      reason = deployed.error();
  }
  if (!prebuilt) {
    io.out << kLegPrefix << "no CI build to install (" << reason << ")\n";
    // Without a `rev` the line is Unknown, so even a forced run ends below as "skipped-no-origin".
    // Only Local gets as far as cargo, which means `rev` is set whenever a compile starts.
    const Ancestry line = rev ? upstream_ancestry(*root, *rev) : Ancestry::Unknown;
    // An upstream revision is not compiled here even though its own build could not be deployed;
    // the newest published one is tried instead.
    if (line == Ancestry::OnUpstream) return install_newest_published_arm(*rev, cargo_home, observed, failed_steps, io);
    if (line == Ancestry::Unknown) {
      io.err << kLegPrefix
             << "cannot prove the crates rev is CI-built (origin line unreadable); NOT compiling; the bins stay as "
                "installed; force a local build by hand with `cargo install --path <src>/crates/jiv-agents`\n";
      du::render_component_evidence(src, rev, cargo_home, io.err);
      return "skipped-no-origin";
    }
    if (!du::on_path("cargo")) {
      io.err << kLegPrefix << "WARNING: rust bins need refresh but cargo is not on PATH; skipping\n";
      du::render_component_evidence(src, rev, cargo_home, io.err);
      return "skipped-no-cargo";
    }
    const std::vector<std::string> args = {"install", "--path", text::utf8_lossy(crate.string()),
                                           "--bins",  "--root", text::utf8_lossy(cargo_home.string())};
    std::string shown;
    // The joined string is for the log only; cargo receives the separate arguments, so a path with
    // spaces stays whole.
    for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
    // Starts as a failure, so a cargo home that belongs to someone else is reported like a failed
    // install without cargo being run.
    int code = 1;
    // The second test lets a first install through: a home that does not exist yet has no owner to
    // match.
    if (owned_by_me(cargo_home) || !fs::exists(cargo_home)) {
      io.out << kLegPrefix << "refreshing rust bins: cargo " << shown << "\n";
      code = du::run_cargo_install(src, args);
    }
    if (code != 0) {
      io.err << kLegPrefix << "WARNING: cargo install failed; rust bins NOT refreshed; continuing with the install\n";
      du::render_component_evidence(src, rev, cargo_home, io.err);
      failed_steps.push_back("rust bins refresh");
      return "failed";
    }
  }

  fs::path program = bindir / du::triad_names().front();
  // Falls back to the binary found at the start when the bin directory has no regular file of that
  // name.
  if (!leg_regular(program) && installed) program = *installed;
  // Dereferences `rev`, so it may be called only where `rev` is known to be set. Nothing comes
  // back when the program is not a regular file or gives no verdict.
  auto verify = [&]() -> std::optional<Json> {
    if (!leg_regular(program)) return std::nullopt;
    return du::component_verdict(src, *rev, bindir, program, true, du::MuxInclusion::WhenPresent, io.err);
  };
  if (rev) {
    const auto proof = verify();
    if (!proof) {
      io.err << du::install_exec_dead(program) << "\n";
      failed_steps.push_back("rust bins post-deploy verify");
      return "failed";
    }
    // Only `jiv-agents` has to prove current at this point. Other components that lag do not stop
    // the run; they can still turn the final status into "partial".
    if (!current_in(component_map(proof), "jiv-agents")) {
      print_lines(io.err, proof);
      io.err << kLegPrefix
             << "ERROR: post-deploy verify FAILED - the deployed jiv-agents did not prove current (details above). "
                "NOT continuing.\n";
      failed_steps.push_back("rust bins post-deploy verify");
      return "failed";
    }
  }
  if (!prebuilt) du::install_mux_front_door(src, cargo_home, io);
  // Comes before the restart check, so a broken sync returns without restarting anything.
  if (auto broken = sync_triad(bindir, false, io)) {
    io.err << *broken << "\n";
    failed_steps.push_back("triad sync");
    return "failed";
  }
  du::chained_restart_if_drifted(program.string(), false, io);
  std::string status;
  if (rev) {
    // The earlier proof predates the front door, the sync and the restart check, so the final
    // status rests on a new verdict.
    const auto last = verify();
    if (!last) {
      io.err << du::install_exec_dead(program) << "\n";
      failed_steps.push_back("rust bins post-deploy verify");
      return "failed";
    }
    if (!converged(*last)) print_lines(io.err, last);
    io.out << kLegPrefix << "rust bins refreshed (rev " << rev->substr(0, 12) << ")\n";
    status = converged(*last) ? "refreshed" : "partial";
  } else {
    io.out << kLegPrefix << "rust bins refreshed (marker not written: rev undeterminable)\n";
    status = "refreshed-no-marker";
  }
  // These notes only inform: the servers are left running and the status does not change.
  for (const auto& name : du::stale_mux_servers())
    io.err << kLegPrefix << "note: mux server '" << name
           << "' speaks an OLD wire version (a new client can't attach it); run 'jiv agents restart' to heal "
              "pane-less servers, or use 'jiv agents restart --mux' to force-kill and end live panes\n";
  return status;
}

}  // namespace jiv::update_prebuilt
