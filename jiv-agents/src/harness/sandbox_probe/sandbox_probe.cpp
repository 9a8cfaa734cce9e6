/*
 * Finds out which everyday operations still work for a command run inside the Codex sandbox, and
 * answers as JSON. A request becomes a working directory, a mode and state directories; these give
 * the writable roots and the command prefix that puts a child inside the sandbox. Two controls
 * come first, an echo that must work and a write outside the roots that must fail, because without
 * them later results prove nothing. The gh and git checks then run inside, and again outside just
 * when they fail, so that a broken tool is not mistaken for a blocked one.
 */
#include "harness/sandbox_probe/sandbox_probe.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "cli/door/door.h"
#include "drivers/codex/codex_posture.h"
#include "harness/provider/codex_roots.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::sandbox_probe {

namespace fs = std::filesystem;
using codex_posture::CodexApprovalPolicy;
using codex_posture::CodexSandboxMode;

namespace {

// Every child run, and the git common dir lookup, is bounded: a hung tool gives
// a failed check, never a hung probe.
constexpr std::uint64_t kCallSecs = 15;
constexpr std::size_t kWhyChars = 160;

// Only the resolver's fixed words and a JSON array of the roots reach the
// wrapper, so nothing in the request can add an override or an argument.
std::vector<std::string> build_wrapper(CodexSandboxMode sandbox, CodexApprovalPolicy approval,
                                       const std::vector<std::string>& roots) {
  std::vector<std::string> w = {"codex", "sandbox", "-c", "sandbox_mode=\"" + std::string(codex_posture::sandbox_text(sandbox)) + "\""};
  // Just the workspace-write mode takes writable roots and an approval policy here; the other
  // modes are passed by name alone.
  if (sandbox == CodexSandboxMode::WorkspaceWrite) {
    json_text::Json arr = json_text::Json::array();
    for (const auto& r : roots) arr.push_back(text::utf8_lossy(r));
    w.push_back("-c");
    // The roots "/a" and "/b" become writable_roots=["/a","/b"]. Quoting by the JSON writer keeps
    // a quote or comma inside a path from ending its element.
    w.push_back("sandbox_workspace_write.writable_roots=" + json_text::compact_dumps(arr, false));
    w.push_back("-c");
    w.push_back("approval_policy=\"" + std::string(codex_posture::approval_text(approval)) + "\"");
  }
  // The separator ends the wrapper's own options, so flags of the probed command, such as -c for
  // sh, are not taken by codex.
  w.push_back("--");
  return w;
}

// The nonce is the sub-second part of the clock in hexadecimal, at most eight digits; 255
// nanoseconds give "ff". It marks the files and the ref of one run, but it can repeat, so it is no
// unique id.
std::string make_nonce() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return "0";
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos));
  return buf;
}

// Each failure to get a normal exit becomes code -1 with the reason in err, so callers can test
// the code and pass err to why() without a separate error path. The wrapper is put in front of the
// command just when `inside` is true.
ChildResult run_child(const std::vector<std::string>& wrapper, const std::vector<std::string>& command, bool inside,
                      const std::string& cwd, const std::optional<std::string>& input) {
  std::vector<std::string> words;
  if (inside) {
    words = wrapper;
    words.insert(words.end(), command.begin(), command.end());
  } else {
    words = command;
  }
  if (words.empty()) return {-1, "", "io error: nothing to run"};
  bounded_cmd::Command cmd(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  cmd.cwd = fs::path(cwd);
  auto r = input ? bounded_cmd::output_with_timeout_stdin(std::move(cmd), kCallSecs, *input)
                 : bounded_cmd::output_with_timeout_result(std::move(cmd), kCallSecs);
  if (!r) {
    const auto& e = r.error();
    return {-1, "", "io error: " + (e.os_error ? std::string(std::strerror(e.os_error)) : e.text)};
  }
  if (r->timed_out) return {-1, "", "probe call timed out"};
  // A child that ended without an exit code also gives -1. The output is made valid UTF-8 here
  // because parts of it end up in the JSON answer.
  return {r->exit_code().value_or(-1), text::utf8_lossy(r->out), text::utf8_lossy(r->err)};
}

// Components of `p` without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal())
    if (!c.empty()) out.push_back(c.string());
  return out;
}

// Comparing whole components keeps "/a/b" from counting as a prefix of "/a/bc", which a plain
// string comparison would accept. Equal paths count as prefixes of each other.
bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first ancestor of cwd that is not "/" and neither lies inside a probe root
// nor holds one; the system's temporary directory when the walk reaches "/".
fs::path outside_dir(const std::string& cwd, const std::vector<std::string>& roots) {
  std::vector<std::vector<std::string>> root_parts;
  // An empty root has no components and would be a prefix of each path, so the walk would reject
  // every ancestor; it is left out.
  for (const auto& r : roots)
    if (!r.empty()) root_parts.push_back(components(r));
  // With cwd "/w/p/sub" and the root "/w/p/.git", both "/w/p" and "/w" hold the root, so the walk
  // reaches "/" and the temporary directory is used. With the root "/s" instead, the first
  // ancestor "/w/p" is returned.
  fs::path at(cwd);
  while (true) {
    fs::path up = at.parent_path();
    // A relative cwd such as "." has no parent path, so it ends the walk at once and also gets the
    // temporary directory.
    if (up.empty() || up == at) break;
    at = up;
    if (at == at.root_path()) break;
    auto parts = components(at);
    bool touches = false;
    for (const auto& rp : root_parts)
      if (is_prefix(rp, parts) || is_prefix(parts, rp)) touches = true;
    if (!touches) return at;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

// Exit status 0 is not enough: the output must be a whole number above zero. "5000" passes, while
// empty output, "0" and "null" do not.
bool gh_works(const ChildResult& r) {
  if (r.code != 0) return false;
  std::string_view t = text::trim(r.out);
  if (t.empty()) return false;
  bool nonzero = false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// The proof is the line "prepare: ok" in the output, not the exit status. It means git could take
// the lock for the new ref, which is the write that a sandbox may refuse.
bool update_ref_works(const ChildResult& r) {
  std::string_view rest = r.out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (text::trim(rest.substr(0, nl)) == "prepare: ok") return true;
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return false;
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : "; ") + n;
  return out;
}

}  // namespace

// Takes the first line of the error text that is not blank, trimmed and shortened. Blank error
// text with code 3 gives "exit 3", so the reason is not empty.
std::string why(const std::string& err, int code) {
  std::string_view rest = err;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    if (!line.empty()) {
      // Cut at a character boundary: 160 characters, not bytes.
      std::size_t chars = 0, at = 0;
      // Each round takes one leading byte, and the inner loop takes the continuation bytes after
      // it, so a two-byte letter counts once and is not split.
      while (at < line.size() && chars < kWhyChars) {
        ++at;
        while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
        ++chars;
      }
      return std::string(line.substr(0, at));
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return "exit " + std::to_string(code);
}

ChildResult run_wrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& command,
                        bool inside, const std::string& cwd) {
  return run_child(wrapper, command, inside, cwd, std::nullopt);
}

ChildResult run_wrapped_stdin(const std::vector<std::string>& wrapper, const std::vector<std::string>& command,
                              bool inside, const std::string& cwd, const std::string& input) {
  return run_child(wrapper, command, inside, cwd, input);
}

// The status of the write is kept in s before rm runs, since rm would otherwise replace it. The
// path is quoted because it becomes part of a shell script.
ChildResult probe_write(const std::vector<std::string>& wrapper, const fs::path& path, const std::string& cwd) {
  const std::string q = shell_quote::shlex_quote(path.string());
  const std::string script = "printf x > " + q + "; s=$?; rm -f " + q + "; exit $s";
  ChildResult r = run_wrapped(wrapper, {"/bin/sh", "-c", script}, true, cwd);
  std::error_code ec;
  // This second removal runs in the probe's own process and covers a child that was stopped before
  // its rm. The file is usually gone already, so the error is ignored.
  fs::remove(path, ec);
  return r;
}

// Git keeps refs and objects in the common directory, which for a linked worktree lies outside
// cwd, so it has to be writable too. It is added unless the same string is already listed; without
// a repository the state directories stand alone.
std::vector<std::string> probe_roots(const std::string& cwd, const std::vector<std::string>& state_dirs) {
  std::vector<std::string> roots = state_dirs;
  if (auto git = provider::git_common_dir(cwd, kCallSecs)) {
    bool listed = false;
    for (const auto& r : roots)
      if (r == *git) listed = true;
    if (!listed) roots.push_back(*git);
  }
  return roots;
}

SandboxProbeResult probe_codex_sandbox(const std::string& cwd, const std::optional<std::string>& mode,
                                       const std::vector<std::string>& state_dirs) {
  SandboxProbeResult res;
  CodexSandboxMode sandbox = CodexSandboxMode::WorkspaceWrite;
  CodexApprovalPolicy approval = CodexApprovalPolicy::Never;
  std::string label(mode ? text::trim(*mode) : std::string_view());
  // A missing or blank mode means workspace-write with the approval policy Never.
  if (label.empty()) {
    res.posture = "workspace-write";
  } else {
    res.posture = label;
    // A label that does not resolve leaves those same defaults in place, while posture still
    // reports the label as given.
    if (auto p = codex_posture::resolve_thread_posture(std::nullopt, std::string_view(label))) {
      sandbox = p->sandbox;
      approval = p->approval;
    }
  }
  const auto roots = probe_roots(cwd, state_dirs);
  const auto wrapper = build_wrapper(sandbox, approval, roots);
  const std::string nonce = make_nonce();

  // If even an echo does not return the nonce, the wrapper itself does not work, and the later
  // failures would say nothing about single tools. The probe therefore stops with "unknown".
  ChildResult echo = run_wrapped(wrapper, {"/bin/echo", nonce}, true, cwd);
  if (echo.code != 0 || text::trim(echo.out) != nonce) {
    res.verdict = "unknown";
    res.note = why(echo.err, echo.code);
    return res;
  }

  std::vector<std::string> notes;
  // A failure here is recorded and the probe goes on, because the remaining checks still tell the
  // caller what else is blocked.
  ChildResult inside = probe_write(wrapper, fs::path(cwd) / ("jiv-probe-canary-" + nonce), cwd);
  if (inside.code != 0)
    res.blocked.emplace_back("canary-write", "write inside the granted roots failed: " + why(inside.err, inside.code));

  const fs::path outside = outside_dir(cwd, roots) / ("jiv-probe-outside-" + nonce);
  // A refused write is the expected result. If it succeeds, the sandbox is not holding writes
  // back, and a pass of the other checks would be meaningless, so the verdict is "unknown" even
  // when the canary was blocked.
  if (probe_write(wrapper, outside, cwd).code == 0) {
    res.verdict = "unknown";
    res.note = "a write outside the granted roots succeeded (" + outside.string() +
               "); the probe cannot fail, so it judges nothing";
    return res;
  }

  const std::vector<std::string> gh = {"gh", "api", "rate_limit", "--jq", ".resources.core.limit"};
  ChildResult gh_in = run_wrapped(wrapper, gh, true, cwd);
  // The second run outside is the control. Failing inside and working outside blames the sandbox;
  // failing in both places gives a note, since the cause may be a missing login or network.
  if (!gh_works(gh_in)) {
    ChildResult gh_out = run_wrapped(wrapper, gh, false, cwd);
    if (gh_works(gh_out))
      res.blocked.emplace_back("gh", why(gh_in.err, gh_in.code));
    else
      notes.push_back("gh fails outside the sandbox too (" + why(gh_out.err, gh_out.code) + ")");
  }

  // This runs outside because it just supplies a commit id for the input below. Without a
  // repository or a first commit the git check is left out and adds no note.
  ChildResult head = run_wrapped(wrapper, {"git", "rev-parse", "HEAD"}, false, cwd);
  if (head.code == 0) {
    // The transaction goes as far as prepare, which locks the ref, and then aborts, so the
    // repository gets no new ref whether the check succeeds or not.
    const std::string input = "start\ncreate refs/jiv-probe/" + nonce + " " + std::string(text::trim(head.out)) +
                              "\nprepare\nabort\n";
    const std::vector<std::string> update = {"git", "update-ref", "--stdin"};
    ChildResult git_in = run_wrapped_stdin(wrapper, update, true, cwd, input);
    if (!update_ref_works(git_in)) {
      ChildResult git_out = run_wrapped_stdin(wrapper, update, false, cwd, input);
      if (update_ref_works(git_out))
        res.blocked.emplace_back("git", why(git_in.err, git_in.code));
      else
        notes.push_back("git fails outside the sandbox too (" + why(git_out.err, git_out.code) + ")");
    }
  }

  // One blocked entry outweighs any notes, and notes outweigh success. If gh is blocked and git
  // fails in both places, the verdict is "blocked" and the note still tells about git.
  res.verdict = !res.blocked.empty() ? "blocked" : !notes.empty() ? "unknown" : "reachable";
  res.note = join_notes(notes);
  return res;
}

// Exit status 2 means the payload could not be read or parsed. A finished probe returns 0 whatever
// its verdict, so callers have to read the answer.
int run_sandbox_probe(std::span<const std::string> args) {
  auto text = door::read_payload(args);
  std::optional<json_text::Json> req;
  if (text) req = json_text::parse(*text);
  if (!req) {
    std::fputs("sandbox-probe: bad payload\n", stderr);
    return 2;
  }
  std::string cwd;
  std::optional<std::string> mode;
  std::vector<std::string> state_dirs;
  bool have_cwd = false;
  // Valid JSON that is not an object is accepted and runs with the defaults. Fields of the wrong
  // type are passed over in the same way, and so are entries of state_dirs that are not strings.
  if (req->is_object()) {
    if (auto it = req->find("cwd"); it != req->end() && it->is_string()) {
      cwd = it->get<std::string>();
      have_cwd = true;
    }
    if (auto it = req->find("mode"); it != req->end() && it->is_string()) mode = it->get<std::string>();
    if (auto it = req->find("state_dirs"); it != req->end() && it->is_array())
      for (const auto& d : *it)
        if (d.is_string()) state_dirs.push_back(d.get<std::string>());
  }
  // The flag, not an empty string, decides whether the current directory is used, so a cwd given
  // as "" is kept as it stands.
  if (!have_cwd) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    cwd = ec ? "." : here.string();
  }
  SandboxProbeResult r = probe_codex_sandbox(cwd, mode, state_dirs);
  json_text::Json blocked = json_text::Json::array();
  // Each entry becomes a two-element array, for example ["gh", "exit 1"], which keeps the order in
  // which the checks ran.
  for (const auto& [label, reason] : r.blocked) blocked.push_back(json_text::Json::array({label, reason}));
  json_text::Json answer = json_text::Json::object();
  answer["verdict"] = r.verdict;
  answer["blocked"] = std::move(blocked);
  answer["note"] = r.note;
  answer["posture"] = r.posture;
  door::print_answer(answer);
  return 0;
}

}  // namespace jiv::sandbox_probe
