// Stand-in for an agent's cargo behind its wrapper: a long-lived process named
// `cargo` that asks the admission doors with its own pid and working directory
// as the wrapper does, and then "compiles" or "runs" while it keeps what the
// doors gave it, so its pid, ancestry and command line are those of a real one.
// Every call is logged.
// Knobs (environment or knob files):
//   FAKE_CARGO_DOORS=<door>[,<door>]   the doors asked in order ("build-admit",
//                         "run-admit") through FAKE_CARGO_JIV_AGENTS; each door's
//                         exit status is appended to <fake_dir>/cargo-<pid>.doors as
//                         "<door> <status>" and its stderr to <fake_dir>/cargo-<pid>.err;
//                         a door that refuses ends this cargo with its status, as
//                         the wrapper does
//   FAKE_CARGO_COMPILE=<name>   while it works, a child whose command line is
//                         "<name> ..." (for example `rustc` or `build-script-build`)
//   FAKE_CARGO_WORK_MS    how long it works after admission (default 600000), then exit 0;
//                         "work <ns>" and "done <ns>" (CLOCK_MONOTONIC) are appended to
//                         <fake_dir>/cargo-<pid>.doors when the work begins and ends
// SIGTERM ends it and its compile child.
//
// `cargo metadata --format-version 1 --no-deps --manifest-path <m>` answers as
// cargo does, for a manifest with a [package] name and no workspace above it: the
// build directory is CARGO_BUILD_BUILD_DIR with "{workspace-path-hash}" replaced by
// "<2 hex>/<14 hex>" of the manifest's directory, else that directory's `target`;
// the target directory is always the latter. A missing manifest fails (exit 101).
//   FAKE_CARGO_METADATA_EXIT=<n>   fail with status n, nothing on stdout
//   FAKE_CARGO_OWN_BUILD_DIR=<template>   the build-dir of the user's own cargo
//                         configuration, used when CARGO_BUILD_BUILD_DIR is unset
//
// `cargo --version` prints a version line; FAKE_CARGO_VERSION_EXIT=<n> fails it with n.
// `cargo install --path P --bins --root R` installs as the update compiles: the
// programs FAKE_CARGO_INSTALL_BINS names (a comma list of stand-in paths) are
// copied into R/bin under their own names, executable. FAKE_CARGO_INSTALL_EXIT=<n>
// fails it with n and copies nothing. A missing P or another shape exits 101. The
// call log carries RUSTC_WRAPPER when JIV_FAKE_LOG_ENV names it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

namespace {

pid_t compile_child = -1;

void end_child(int sig) {
  if (compile_child > 0) ::kill(compile_child, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    const auto comma = s.find(',', at);
    const auto end = comma == std::string::npos ? s.size() : comma;
    if (end > at) out.push_back(s.substr(at, end - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

int ask(const std::string& jiv_agents, const std::string& door, const std::filesystem::path& err_file) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return 127;
  const std::string me = std::to_string(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::execl(jiv_agents.c_str(), jiv_agents.c_str(), "test-run", door.c_str(), "--cargo-pid", me.c_str(), "--worktree",
            cwd, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stamp(const std::filesystem::path& file, const char* what) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::ofstream(file, std::ios::app) << what << " " << (static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec)
                                     << "\n";
}

}  // namespace

// What real cargo keys a workspace's build directory by: a stable hash of its path.
std::string path_hash(const std::string& path) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 2) + "/" + std::string(buf + 2);
}

int metadata(const std::vector<std::string>& args) {
  if (const auto code = f::knob("FAKE_CARGO_METADATA_EXIT")) return std::atoi(code->c_str());
  std::string manifest;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--manifest-path") manifest = args[i + 1];
  std::ifstream in(manifest);
  if (manifest.empty() || !in) {
    std::fprintf(stderr, "error: manifest path `%s` does not exist\n", manifest.c_str());
    return 101;
  }
  std::string line, name;
  bool in_package = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') in_package = line == "[package]";
    if (in_package && line.rfind("name", 0) == 0) {
      const auto q = line.find('"'), e = line.rfind('"');
      if (q != std::string::npos && e > q) name = line.substr(q + 1, e - q - 1);
    }
  }
  const std::filesystem::path root = std::filesystem::absolute(manifest).parent_path();
  const std::string target = (root / "target").string();
  std::string build = target;
  const char* t = std::getenv("CARGO_BUILD_BUILD_DIR");
  const auto own = f::knob("FAKE_CARGO_OWN_BUILD_DIR");
  if (!t && own) t = own->c_str();
  if (t) {
    build = t;
    const std::string key = "{workspace-path-hash}";
    if (const auto at = build.find(key); at != std::string::npos) build.replace(at, key.size(), path_hash(root.string()));
  }
  nlohmann::json doc = {{"packages", nlohmann::json::array()},
                        {"workspace_members", nlohmann::json::array()},
                        {"target_directory", target},
                        {"build_directory", build},
                        {"version", 1},
                        {"workspace_root", root.string()}};
  if (!name.empty()) doc["packages"].push_back({{"name", name}, {"manifest_path", manifest}});
  std::printf("%s\n", doc.dump().c_str());
  return 0;
}

int install(const std::vector<std::string>& args) {
  if (args.size() != 6 || args[1] != "--path" || args[3] != "--bins" || args[4] != "--root") {
    std::fprintf(stderr, "error: expected install --path P --bins --root R\n");
    return 101;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(args[2], ec)) {
    std::fprintf(stderr, "error: `%s` is not a directory\n", args[2].c_str());
    return 101;
  }
  if (const auto code = f::knob("FAKE_CARGO_INSTALL_EXIT")) {
    std::fprintf(stderr, "error: could not compile (stand-in)\n");
    return std::atoi(code->c_str());
  }
  const std::filesystem::path bin = std::filesystem::path(args[5]) / "bin";
  std::filesystem::create_directories(bin, ec);
  for (const std::string& from : split(f::knob("FAKE_CARGO_INSTALL_BINS").value_or(""))) {
    const auto to = bin / std::filesystem::path(from).filename();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "error: failed to install %s: %s\n", to.c_str(), ec.message().c_str());
      return 101;
    }
    std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
  }
  std::fprintf(stderr, "  Installed package from `%s`\n", args[2].c_str());
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("cargo", args);
  if (!args.empty() && args[0] == "metadata") return metadata(args);
  if (args == std::vector<std::string>{"--version"}) {
    if (const auto code = f::knob("FAKE_CARGO_VERSION_EXIT")) return std::atoi(code->c_str());
    std::printf("cargo 1.80.0 (stand-in)\n");
    return 0;
  }
  if (!args.empty() && args[0] == "install") return install(args);
  const auto dir = f::fake_dir();
  const std::string me = std::to_string(::getpid());
  if (const auto doors = f::knob("FAKE_CARGO_DOORS")) {
    const std::string jiv_agents = f::knob("FAKE_CARGO_JIV_AGENTS").value_or("jiv-agents");
    for (const std::string& door : split(*doors)) {
      const int status = ask(jiv_agents, door, dir / ("cargo-" + me + ".err"));
      std::ofstream(dir / ("cargo-" + me + ".doors"), std::ios::app) << door << " " << status << "\n";
      if (status != 0) return status;
    }
  }
  ::signal(SIGTERM, end_child);
  ::signal(SIGINT, end_child);
  if (const auto name = f::knob("FAKE_CARGO_COMPILE")) {
    compile_child = ::fork();
    if (compile_child == 0) {
      ::execl("/bin/sleep", name->c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  const auto doors_file = dir / ("cargo-" + me + ".doors");
  stamp(doors_file, "work");
  f::sleep_ms(f::knob_ms("FAKE_CARGO_WORK_MS", 600000));
  if (compile_child > 0) {
    ::kill(compile_child, SIGKILL);
    ::waitpid(compile_child, nullptr, 0);
  }
  stamp(doors_file, "done");
  return 0;
}
