// Stand-in for `uv`, as the front end's bootstrap and the update run it (built as
// uv-bin/uv, off the other stand-ins' PATH directory). It never
// touches a package index: an install builds the tool environment of the package
// `jiv` from nothing, the way uv lays one out.
//   --version            "uv 0.5.0 (stand-in)", exit 0 (FAKE_UV_VERSION_EXIT: that status)
//   tool dir [--color never]  the tool directory on stdout: FAKE_UV_TOOL_DIR, else <fake_dir>/uv-tools;
//                        FAKE_UV_TOOL_DIR_COLOR=1 wraps it in colour escapes; the failure knobs
//                        FAKE_UV_TOOL_DIR_* apply
//   tool install --force --refresh --compile-bytecode SOURCE
//   tool install --reinstall-package jiv --refresh-package jiv --compile-bytecode SOURCE
//                        replaces {tool dir}/jiv with bin/jiv-py (a shebang to bin/python),
//                        bin/python (the python3 stand-in), lib/python3.11/site-packages/
//                        jiv-{version}.dist-info/{METADATA,direct_url.json} and one .pyc under lib
//   tool list --outdated --color never
//                        "jiv v{installed} [latest: {latest}]" and its entry point when the
//                        knob FAKE_UV_LATEST names another version than the installed
//                        FAKE_UV_JIV_VERSION (0.4.0), else nothing; failure knobs FAKE_UV_OUTDATED_*
//   tool upgrade jiv     "Updated jiv v{installed} -> v{latest}", or "Nothing to upgrade";
//                        failure knobs FAKE_UV_UPGRADE_*
// Any other words exit 2. Install knobs (environment or knob files):
//   FAKE_UV_INSTALL_EXIT/_STDERR/_STDOUT/_DELAY_MS/_CRASH   the shared failure knobs
//   FAKE_UV_RACE=N       the first N installs fail with uv's "Directory not empty (os error 66)"
//                        race, exit 2 (counted in <fake_dir>/uv/races)
//   FAKE_UV_LATE=N       the console script appears only after N more `tool dir` calls
//   FAKE_UV_NO_BYTECODE=1  no .pyc is written
//   FAKE_UV_FOREIGN=1    the package left is a foreign `jiv` (another author)
//   FAKE_UV_JIV_VERSION  the version installed (0.4.0); FAKE_UV_JIV_AUTHOR its author
//                        (the product's own by default)
//   FAKE_UV_PYTHON       the interpreter linked as bin/python (the python3 stand-in by default)
// Every call is logged (JIV_FAKE_LOG_ENV=NO_COLOR,UV_NO_COLOR shows the colour switches).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

#ifndef JIV_FRONT_END_AUTHOR
#define JIV_FRONT_END_AUTHOR "The jiv authors"
#endif

namespace f = jiv::fakes;
namespace fs = std::filesystem;

namespace {

fs::path tool_dir() { return f::knob("FAKE_UV_TOOL_DIR").value_or((f::fake_dir() / "uv-tools").string()); }

fs::path state(const std::string& name) {
  fs::create_directories(f::fake_dir() / "uv");
  return f::fake_dir() / "uv" / name;
}

long read_count(const fs::path& p) {
  std::ifstream in(p);
  long n = 0;
  in >> n;
  return in ? n : 0;
}

void write_count(const fs::path& p, long n) { std::ofstream(p, std::ios::trunc) << n << "\n"; }

long knob_count(const std::string& name) {
  auto v = f::knob(name);
  if (!v || v->empty()) return 0;
  try {
    return std::stol(*v);
  } catch (...) {
    return 0;
  }
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

fs::path pending_script(const fs::path& env) { return env / ".pending-jiv-py"; }

// A late console script lands once its count of `tool dir` calls has run out.
void settle_late_script() {
  const fs::path counter = f::fake_dir() / "uv" / "late";
  if (!fs::exists(counter)) return;
  // The first N calls still find no script; the call after them lands it.
  if (long left = read_count(counter); left > 0) {
    write_count(counter, left - 1);
    return;
  }
  const fs::path env = tool_dir() / "jiv";
  fs::remove(counter);
  std::error_code ec;
  fs::rename(pending_script(env), env / "bin" / "jiv-py", ec);
}

int tool_dir_call() {
  if (auto code = f::apply_failure_knobs("FAKE_UV_TOOL_DIR")) return *code;
  settle_late_script();
  const std::string dir = tool_dir().string();
  if (f::knob("FAKE_UV_TOOL_DIR_COLOR") == std::optional<std::string>("1"))
    std::cout << "\x1b[36m" << dir << "\x1b[0m\n";
  else
    std::cout << dir << "\n";
  return 0;
}

std::string installed_version() { return f::knob("FAKE_UV_JIV_VERSION").value_or("0.4.0"); }

int outdated_call() {
  if (auto code = f::apply_failure_knobs("FAKE_UV_OUTDATED")) return *code;
  const auto latest = f::knob("FAKE_UV_LATEST");
  if (latest && *latest != installed_version()) std::cout << "jiv v" << installed_version() << " [latest: " << *latest << "]\n- jiv-py\n";
  return 0;
}

int upgrade_call() {
  if (auto code = f::apply_failure_knobs("FAKE_UV_UPGRADE")) return *code;
  const auto latest = f::knob("FAKE_UV_LATEST");
  if (!latest || *latest == installed_version()) {
    std::cout << "Nothing to upgrade\n";
    return 0;
  }
  std::cout << "Updated jiv v" << installed_version() << " -> v" << *latest << "\n - jiv-py\n";
  std::cerr << "Installed 1 executable: jiv-py\n";
  return 0;
}

std::string own_dir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

int install(const std::string& source) {
  if (auto code = f::apply_failure_knobs("FAKE_UV_INSTALL")) return *code;
  const fs::path env = tool_dir() / "jiv";
  if (long races = knob_count("FAKE_UV_RACE"); races > 0) {
    const fs::path counter = state("races");
    const long seen = read_count(counter);
    if (seen < races) {
      write_count(counter, seen + 1);
      std::cerr << "error: failed to remove directory `" << env.string()
                << "`: Directory not empty (os error 66)\n";
      return 2;
    }
  }
  std::error_code ec;
  fs::remove_all(env, ec);
  const std::string version = f::knob("FAKE_UV_JIV_VERSION").value_or("0.4.0");
  const bool foreign = f::knob("FAKE_UV_FOREIGN") == std::optional<std::string>("1");
  const std::string author =
      foreign ? "Somebody Else <else@example.org>" : f::knob("FAKE_UV_JIV_AUTHOR").value_or(JIV_FRONT_END_AUTHOR);
  const fs::path site = env / "lib" / "python3.11" / "site-packages";
  const fs::path dist = site / ("jiv-" + version + ".dist-info");
  write_text(dist / "METADATA", "Metadata-Version: 2.1\nName: jiv\nVersion: " + version + "\nAuthor: " + author + "\n");
  std::string url = source;
  if (source.find("://") == std::string::npos) url = "file://" + fs::absolute(source).lexically_normal().string();
  write_text(dist / "direct_url.json", "{\"url\": \"" + url + "\", \"dir_info\": {}}\n");
  write_text(site / "jiv" / "__init__.py", "");
  if (f::knob("FAKE_UV_NO_BYTECODE") != std::optional<std::string>("1"))
    write_text(site / "jiv" / "__pycache__" / "__init__.cpython-311.pyc", "pyc");
  fs::create_directories(env / "bin");
  const std::string python = f::knob("FAKE_UV_PYTHON").value_or(own_dir() + "/../venv/python3");
  fs::create_symlink(python, env / "bin" / "python");
  const long late = knob_count("FAKE_UV_LATE");
  const fs::path script = late > 0 ? pending_script(env) : env / "bin" / "jiv-py";
  write_text(script, "#!" + (env / "bin" / "python").string() + "\n# the jiv front end\n");
  ::chmod(script.c_str(), 0755);
  if (late > 0) write_count(state("late"), late);
  std::cout << "Installed 1 executable: jiv-py\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call("uv", args);
  if (args.size() == 1 && args[0] == "--version") {
    if (auto code = f::knob("FAKE_UV_VERSION_EXIT")) return std::atoi(code->c_str());
    std::cout << "uv 0.5.0 (stand-in)\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "tool" && args[1] == "dir") return tool_dir_call();
  if (args == std::vector<std::string>{"tool", "dir", "--color", "never"}) return tool_dir_call();
  if (args == std::vector<std::string>{"tool", "list", "--outdated", "--color", "never"}) return outdated_call();
  if (args == std::vector<std::string>{"tool", "upgrade", "jiv"}) return upgrade_call();
  const std::vector<std::string> first = {"tool", "install", "--force", "--refresh", "--compile-bytecode"};
  const std::vector<std::string> update = {"tool",          "install",          "--reinstall-package", "jiv",
                                           "--refresh-package", "jiv", "--compile-bytecode"};
  for (const auto* form : {&first, &update})
    if (args.size() == form->size() + 1 && std::equal(form->begin(), form->end(), args.begin()))
      return install(args.back());
  std::cerr << "uv (stand-in): unexpected arguments\n";
  return 2;
}
