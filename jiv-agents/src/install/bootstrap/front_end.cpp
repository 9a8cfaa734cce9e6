/*
 * Finds candidate front ends and decides whether one belongs to this product. Locating only builds
 * paths and looks at file modes; proof comes from running the interpreter beside the script, or
 * the one its shebang names, and reading the package metadata it prints. The `definitive` flag on
 * an error ties the parts together: `reask` repeats a probe until it succeeds or the answer is
 * definitive, and callers use the flag to choose between moving on and stopping. The last two
 * functions explain an install that left no usable script.
 */
#include "install/bootstrap/front_end.h"

#include <sys/stat.h>

#include "base/text/text.h"
#include "install/bootstrap/provision.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

#ifndef JIV_FRONT_END_AUTHOR
// A build may define its own author, which must be a string literal. It is matched as a substring
// of the metadata, so changing it changes which packages are accepted.
#define JIV_FRONT_END_AUTHOR "The jiv authors"
#endif

namespace jiv::bootstrap {

namespace fs = std::filesystem;

namespace {

// Prints one key=value line per field, with an empty value for a missing one. If the package is
// not installed, Python raises and exits with a failure status, which the caller reports as
// unreadable metadata.
constexpr const char* kProbe =
    "import importlib.metadata as m\n"
    "md = m.metadata('jiv')\n"
    "print('name=' + (md.get('Name') or ''))\n"
    "print('author=' + (md.get('Author') or md.get('Author-email') or ''))\n"
    "print('version=' + (md.get('Version') or ''))\n";

// Some metadata carries the literal text "None" for an absent field, so it counts as missing too.
bool present(const std::string& field) { return !field.empty() && field != "None"; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const char* expected_author() { return JIV_FRONT_END_AUTHOR; }

// stat follows links, so a link to an executable file passes and a dangling one does not. Any one
// of the three execute bits is enough; whether this user may run the file shows only at the exec.
bool is_executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Has three outcomes: no pin when JIV_PY is unset or empty, the path when it is executable, and an
// error with status 2 otherwise. A bad pin is an error so that the search does not quietly start
// some other front end.
Result<std::optional<fs::path>, BootError> env_override_python() {
  const auto value = env::var("JIV_PY");
  if (!value || value->empty()) return std::optional<fs::path>();
  if (is_executable(*value)) return std::optional<fs::path>(fs::path(*value));
  return Err(BootError{"JIV_PY is set to `" + text::utf8_lossy(*value) +
                           "`, which is not an executable file; fix or unset it",
                       2});
}

std::optional<std::pair<fs::path, fs::path>> resolve_via_sibling(const fs::path& running) {
  if (!running.has_parent_path()) return std::nullopt;
  const fs::path script = running.parent_path() / "jiv-py";
  if (!is_executable(script)) return std::nullopt;
  // Reads at most 16 MiB and wants valid UTF-8, so a binary that happens to be called jiv-py is
  // normally turned away here.
  auto text = safe_read::read_regular(script, 16 << 20);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  std::string_view line(*text);
  // Without a newline `find` gives npos and the whole text is the line. For `#!/opt/v/bin/python
  // -I` the first word, `/opt/v/bin/python`, becomes the interpreter and the option is ignored.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.rfind("#!", 0) != 0) return std::nullopt;
  auto words = text::unicode_words(line.substr(2));
  if (words.empty()) return std::nullopt;
  const fs::path interpreter{std::string(words.front())};
  const std::string name = interpreter.filename().string();
  // A shebang through env runs whatever PATH holds, which proves nothing.
  if (!text::valid_utf8(name) || name == "env" || !is_executable(interpreter)) return std::nullopt;
  return std::make_pair(script, interpreter);
}

std::optional<fs::path> resolve_via_uv_tool_dir() {
  auto uv = find_uv();
  if (!uv) return std::nullopt;
  auto tool = uv_tool_dir(*uv);
  if (!tool) return std::nullopt;
  // The path is only composed, not checked; callers must test whether anything is there.
  return *tool / "jiv" / "bin" / "jiv-py";
}

// A lookup without proof, waiting or the sentinel. A bad JIV_PY gives nothing and does not fall
// through to the other places.
std::optional<fs::path> resolved_python_script() {
  auto pinned = env_override_python();
  if (!pinned) return std::nullopt;
  if (*pinned) return *pinned;
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  if (!ec)
    if (auto sibling = resolve_via_sibling(self)) return sibling->first;
  return resolve_via_uv_tool_dir();
}

Executable executable_within_reporting(const fs::path& p) {
  if (is_executable(p)) return {true, false};
  // Up to 15 pauses of 200 ms, 3000 ms in all, with a check after each. The second field tells the
  // caller whether any of that was spent, so it need not be spent twice.
  for (int i = 0; i < 15; ++i) {
    pause_for(std::chrono::milliseconds(200));
    if (is_executable(p)) return {true, true};
  }
  return {false, true};
}

Result<void, BootError> verify_ours_with_python(const fs::path& python) {
  const uint64_t bound = seams().probe_timeout_secs;
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(python.string(), {"-c", kProbe}), bound);
  if (!r) return Err(BootError{"could not run the identity probe: " + r.error().text, 1});
  // A hung interpreter would hold every forwarded verb; at the bound its group is
  // killed and the probe counts as not run, so it is asked again.
  if (r->timed_out)
    return Err(BootError{"could not run the identity probe: timed out after " + std::to_string(bound) + "s", 1});
  // Not marked definitive, because an environment still being written can fail this way and pass a
  // moment later.
  if (!r->success())
    return Err(BootError{"the installed jiv has no readable package metadata; refusing to run an unverified jiv.", 1});
  std::string name, author, version;
  const std::string out = text::utf8_lossy(r->out);
  std::string_view rest(out);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, lf), text::Blanks::Unicode);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // Keeps the value if the line starts with the key; other lines are ignored, and a repeated key
    // overwrites the earlier value.
    auto take = [&](std::string_view key, std::string& into) {
      if (line.substr(0, key.size()) == key) into = std::string(text::trim(line.substr(key.size()), text::Blanks::Unicode));
    };
    take("name=", name);
    take("author=", author);
    take("version=", version);
  }
  const std::string expected = expected_author();
  const bool our_name = present(name) && ascii_iequal(name, "jiv");
  // The name must match entirely, apart from case, while the author need only contain the expected
  // text, so an address after the name does no harm.
  if (our_name && present(author) && author.find(expected) != std::string::npos) {
    std::fprintf(stderr, "jiv: verified jiv %s (this project's package).\n",
                 version.empty() ? "(version unreadable)" : version.c_str());
    return {};
  }
  const std::string detail = our_name ? "author=" + author : "name=" + name;
  // An author that is only the beginning of the expected one, such as "The jiv" for "The jiv
  // authors", may be a partial read. It is refused, but not as definitive, so it will be asked
  // again.
  const bool proper_prefix = author.size() < expected.size() && expected.compare(0, author.size(), author) == 0;
  BootError e{"the installed `jiv` is not this project's package (" + detail + "); refusing to run a foreign jiv.", 1};
  // Only a complete set of fields can prove a package foreign. This flag stops the repeated
  // probing and lets `run` stamp a fresh install as failed.
  e.definitive = present(name) && present(version) && present(author) && !proper_prefix;
  return Err(e);
}

Result<void, BootError> verify_ours(const fs::path& script) {
  // Scripts in a virtual environment sit beside their interpreter, so `bin/jiv-py` is proven by
  // `bin/python`.
  const fs::path python = script.parent_path() / "python";
  if (script.has_parent_path() && is_executable(python)) return verify_ours_with_python(python);
  return Err(BootError{
      "cannot verify the installed jiv: its tool venv python is missing; refusing to run an unverified jiv.", 1});
}

Result<void, BootError> reask(const std::function<Result<void, BootError>()>& probe) {
  auto answer = probe();
  // One probe and up to 15 more, each after 200 ms. The 3000 ms in the message counts the pauses
  // only; the probes take their own time on top.
  for (int again = 0; again < 15 && !answer && !answer.error().definitive; ++again) {
    pause_for(std::chrono::milliseconds(200));
    answer = probe();
  }
  if (!answer && !answer.error().definitive) {
    BootError e = answer.error();
    e.message += " (still failing after re-asking for 3000ms)";
    return Err(e);
  }
  return answer;
}

Result<void, BootError> verify_ours_within(const fs::path& script) {
  return reask([&] { return verify_ours(script); });
}

std::optional<std::string> diagnose_locate_failure() {
  auto uv = find_uv();
  if (!uv) return std::nullopt;
  auto tool = uv_tool_dir(*uv);
  if (!tool) return std::nullopt;
  const fs::path bin = *tool / "jiv" / "bin";
  std::error_code ec;
  // Looks at the link itself, so an old `jiv` entry is noticed even when its target is gone.
  const bool old_script = fs::exists(fs::symlink_status(bin / "jiv", ec));
  std::optional<std::string> version;
  // The version is a bonus: if the interpreter is missing, fails, times out or prints nothing, the
  // diagnosis goes on without it.
  if (is_executable(bin / "python")) {
    bounded_cmd::Command cmd((bin / "python").string(),
                             {"-c", "import importlib.metadata as m; print(m.version('jiv'))"});
    auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), seams().probe_timeout_secs);
    if (r && r->success() && !r->timed_out) {
      const std::string v(text::trim(text::utf8_lossy(r->out), text::Blanks::Unicode));
      if (!v.empty()) version = v;
    }
  }
  std::string detail;
  if (old_script) {
    detail = version ? "the published jiv wheel (" + *version + ") predates this shim"
                     : "the published jiv wheel predates this shim";
  } else {
    // The trailing dot makes these whole components: "0.2.7" matches, while "0.20.0" and "0.3.0"
    // do not. With neither an old script nor an early version there is no explanation to give.
    const bool early = version && (version->rfind("0.0.", 0) == 0 || version->rfind("0.1.", 0) == 0 ||
                                   version->rfind("0.2.", 0) == 0);
    if (!early) return std::nullopt;
    detail = "the published jiv wheel (" + *version + ") predates this shim";
  }
  return detail +
         " - it has no jiv-py script.\nA newer jiv release must be published; meanwhile install from source:\nuv tool "
         "install --force --compile-bytecode --from <repo>/cli jiv";
}

std::string locate_failure_message(const std::optional<fs::path>& script, bool something_there,
                                   const std::string& source, const std::optional<std::string>& explanation) {
  // The source passes through `redact_source` first, since this text is printed and, in `run`,
  // also goes into the failure stamp.
  std::string m = "provisioned the wheel but could not locate the installed jiv.\n  installed from: " +
                   redact_source(source);
  // `something_there` matters only when a path could be built; without one the message blames `uv
  // tool dir` instead.
  if (script) {
    m += "\n  looked for: " + script->string();
    m += something_there ? "\n  rejected because: something is there but it is not an executable file"
                         : "\n  rejected because: nothing exists at that path";
  } else {
    m += "\n  looked for: (no path built - `uv tool dir` failed or printed nothing)";
  }
  // A known cause replaces the general advice, because reinstalling the same wheel by hand would
  // not help there.
  if (explanation)
    m += "\n" + *explanation;
  else
    m += "\nInstall it manually to see uv's own error: `uv tool install --force --compile-bytecode jiv`, or from a "
         "checkout: `uv tool install --force --compile-bytecode --from <repo>/cli jiv`";
  return m;
}

}  // namespace jiv::bootstrap
