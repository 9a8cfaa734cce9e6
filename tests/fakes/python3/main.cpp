// Stand-in for the Python interpreter of a front-end tree (a test links or copies
// it to `cli/.venv/bin/python3`; it is built as venv/python3 beside the other
// stand-ins, off their PATH), for the front-end modules the end of a session
// runs. No real interpreter runs. Every call is logged under the path it was started as
// (so a test sees which tree's interpreter ran), with its arguments from "-m" on;
// JIV_FAKE_LOG_ENV=PYTHONPATH adds the sources it was given.
//   -m jiv.cost._session_cost --json <key>
//                         prints FAKE_PYTHON_COST_JSON, else {"cost_usd": 1.5}, exit 0
//   -m jiv.cost._register <manifest> <key> --termination-reason <r> [--cost-json <j>]
//   -m jiv.verify_advise <flags>, -m jiv.cli do plan validate <plan>
//                         exit 0
//   -m pip install --user --force-reinstall <path>
//                         the update's pip form: "Successfully installed jiv", exit 0
//                         (FAKE_PYTHON_PIP_* are the failure knobs); other pip words exit 2
//   -m <any other module> "No module named <module>" on stderr, exit 1
// Knobs (environment or knob files), per module, named after its last part
// without a leading "_" (SESSION_COST, REGISTER, VERIFY_ADVISE, CLI):
//   FAKE_PYTHON_<MODULE>_DELAY_MS / _CRASH / _EXIT / _STDOUT / _STDERR / _GARBAGE
//                         the shared failure knobs (a register's exit status and stderr)
//   FAKE_PYTHON_HANG=<module> (or "all")
//                         the call never exits: it leaves a grandchild in its process
//                         group that never exits either, and appends both pids to
//                         <fake_dir>/python3-hang.pids before it waits
// As the interpreter of a tool environment (linked as `{env}/bin/python`):
//   -c <identity probe>   the program that prints the package's metadata: "name=",
//                         "author=" and "version=" lines from the METADATA of the
//                         jiv-*.dist-info under {env}/lib/python*/site-packages; knobs
//                         FAKE_PYTHON_JIV_NAME, _AUTHOR, _VERSION replace a field,
//                         FAKE_PYTHON_NO_VERSION_LINE=1 leaves that line out; without
//                         metadata or knobs Python's PackageNotFoundError, exit 1
//   -c <version probe>    the program that prints m.version('jiv'): the version alone
//   FAKE_PYTHON_PROBE_EXIT/_STDERR/_DELAY_MS/_CRASH   the shared failure knobs of both
//                         probes; FAKE_PYTHON_HANG=probe makes them hang as above
//   <script> <words>      a console script run through its shebang: the front end's
//                         stand-in (jiv-py) is started with the words in its place
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/fake_support.h"

namespace f = jiv::fakes;

namespace {

std::string knob_tag(const std::string& module) {
  std::string last = module.substr(module.rfind('.') == std::string::npos ? 0 : module.rfind('.') + 1);
  while (!last.empty() && last.front() == '_') last.erase(0, 1);
  for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return last;
}

[[noreturn]] void hang() {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  std::ofstream(f::fake_dir() / "python3-hang.pids", std::ios::app) << ::getpid() << "\n"
                                                                    << child << "\n"
                                                                    << std::flush;
  for (;;) ::pause();
}

struct Metadata {
  std::optional<std::string> name, author, version;
};

// The METADATA fields of the environment this interpreter belongs to.
Metadata installed_metadata(const std::string& argv0) {
  namespace fs = std::filesystem;
  Metadata md;
  std::error_code ec;
  const fs::path lib = fs::path(argv0).parent_path() / ".." / "lib";
  for (fs::recursive_directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string dir = p.parent_path().filename().string();
    if (p.filename() != "METADATA" || dir.rfind("jiv-", 0) != 0) continue;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
      auto field = [&](const char* key, std::optional<std::string>& out) {
        const std::string prefix = std::string(key) + ": ";
        if (line.rfind(prefix, 0) == 0) out = line.substr(prefix.size());
      };
      field("Name", md.name);
      field("Author", md.author);
      field("Version", md.version);
    }
    break;
  }
  return md;
}

int probe(const std::string& argv0, const std::string& program) {
  if (auto which = f::knob("FAKE_PYTHON_HANG"); which && (*which == "probe" || *which == "all")) hang();
  if (auto code = f::apply_failure_knobs("FAKE_PYTHON_PROBE")) return *code;
  Metadata md = installed_metadata(argv0);
  if (auto v = f::knob("FAKE_PYTHON_JIV_NAME")) md.name = *v;
  if (auto v = f::knob("FAKE_PYTHON_JIV_AUTHOR")) md.author = *v;
  if (auto v = f::knob("FAKE_PYTHON_JIV_VERSION")) md.version = *v;
  if (!md.name) {
    std::cerr << "importlib.metadata.PackageNotFoundError: No package metadata was found for jiv\n";
    return 1;
  }
  if (program.find("m.version('jiv')") != std::string::npos) {
    std::cout << md.version.value_or("") << "\n";
    return 0;
  }
  std::cout << "name=" << *md.name << "\nauthor=" << md.author.value_or("") << "\n";
  if (f::knob("FAKE_PYTHON_NO_VERSION_LINE") != std::optional<std::string>("1"))
    std::cout << "version=" << md.version.value_or("") << "\n";
  return 0;
}

// A console script started through its shebang: the front end's stand-in takes over.
int run_script(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path front = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "jiv-py";
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execv(front.c_str(), argv.data());
  std::cerr << "python3 (stand-in): cannot start " << front.string() << "\n";
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  f::log_call(argv[0], args);
  if (args.size() == 2 && args[0] == "-c") {
    const std::string& program = args[1];
    if (program.find("importlib.metadata") != std::string::npos) return probe(argv[0], program);
  }
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') return run_script(args);
  if (args.size() < 2 || args[0] != "-m") {
    std::cerr << "python3 (stand-in): only -m <module> is supported\n";
    return 2;
  }
  const std::string& module = args[1];
  if (auto which = f::knob("FAKE_PYTHON_HANG"); which && (*which == module || *which == "all")) hang();
  if (auto code = f::apply_failure_knobs("FAKE_PYTHON_" + knob_tag(module))) return *code;
  if (module == "jiv.cost._session_cost") {
    std::cout << f::knob("FAKE_PYTHON_COST_JSON").value_or(R"({"cost_usd": 1.5})") << "\n" << std::flush;
    return 0;
  }
  if (module == "jiv.cost._register" || module == "jiv.verify_advise" || module == "jiv.cli") return 0;
  if (module == "pip") {
    if (args.size() == 6 && args[2] == "install" && args[3] == "--user" && args[4] == "--force-reinstall") {
      std::cout << "Successfully installed jiv\n";
      return 0;
    }
    std::cerr << "python3 (stand-in): pip takes install --user --force-reinstall <path>\n";
    return 2;
  }
  std::cerr << "No module named " << module << "\n";
  return 1;
}
