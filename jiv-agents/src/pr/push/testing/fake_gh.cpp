/*
 * Puts a shell script in place of gh that answers from files, so a test sets replies from C++
 * while the code under test still starts a real child process. answer and fail write files named
 * after the endpoint, and the script works out the same name with tr when it runs. Each run also
 * adds to two logs, which calls and endpoints read back.
 */
#include "pr/push/testing/fake_gh.h"

#include <sstream>

#include "base/testkit/test_env.h"

namespace jiv::pr_push::testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;

namespace {

// Has to match the tr rule in the script, or the script would not find the file: "repos/a?b=1"
// becomes "repos_a_b_1" on both sides.
std::string file_name(const std::string& endpoint) {
  std::string s;
  for (char c : endpoint) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

}  // namespace

FakeGh::FakeGh(const fs::path& dir) : dir_(dir), program_((dir / "gh").string()) {
  fs::create_directories(dir / "answers");
  // The endpoint is the first argument that is not "api" or a flag; its answer
  // file is named by the endpoint with every other character than letters and
  // digits made "_".
  t::write_file(dir / "gh",
                "#!/bin/sh\n"
                "echo \"$*\" >> '" + (dir / "gh.log").string() + "'\n"
                "ep=''\n"
                "for a in \"$@\"; do case \"$a\" in api|-*) ;; *) ep=\"$a\"; break;; esac; done\n"
                "echo \"$ep\" >> '" + (dir / "endpoints.log").string() + "'\n"
                "f='" + (dir / "answers").string() + "'/$(printf '%s' \"$ep\" | tr -c 'A-Za-z0-9' '_')\n"
                "if [ -f \"$f.err\" ]; then cat \"$f.err\" >&2; exit 1; fi\n"
                "if [ -f \"$f\" ]; then cat \"$f\"; exit 0; fi\n"
                "echo \"gh: Not Found (HTTP 404): $ep\" >&2; exit 1\n");
  fs::permissions(dir / "gh", fs::perms::owner_all);
}

void FakeGh::answer(const std::string& endpoint, const std::string& body) const {
  // The script looks for the ".err" file first, so one left by an earlier fail would hide this
  // answer.
  fs::remove(dir_ / "answers" / (file_name(endpoint) + ".err"));
  t::write_file(dir_ / "answers" / file_name(endpoint), body);
}

void FakeGh::fail(const std::string& endpoint, const std::string& err) const {
  // An earlier answer may stay in place, as the ".err" file wins until answer removes it.
  t::write_file(dir_ / "answers" / (file_name(endpoint) + ".err"), err);
}

static std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(t::read_file(p));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> FakeGh::calls() const { return lines_of(dir_ / "gh.log"); }
std::vector<std::string> FakeGh::endpoints() const { return lines_of(dir_ / "endpoints.log"); }

std::string sha_of(char c) { return std::string(40, c); }

}  // namespace jiv::pr_push::testing
