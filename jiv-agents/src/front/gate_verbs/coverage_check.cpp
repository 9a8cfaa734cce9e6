#include "front/gate_verbs/coverage_check.h"

#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "loopcheck/engine/coverage_status.h"
#include "loopcheck/engine/review_coverage_verb.h"
#include "loopcheck/reads/bounded_run.h"
#include "merge/authorized_merge/wording.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::front::gate_verbs::coverage_check {

namespace {

using Json = json_text::Json;

constexpr const char* kUsage = "usage: jiv do pr coverage-check <pr-number> [--recompute]";

std::string text_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string head8(const Json& doc) { return text_of(doc, "head_sha").substr(0, 8); }

Answer said(int exit, std::string err, std::string out = {}) { return {exit, std::move(out), std::move(err)}; }

// The gate reads a refusal's whole standard error as its message and a pass's
// whole standard output as its note, so the reads' own diagnostic lines are
// held aside while they run and printed where the gate does not read them.
class HeldStderr {
 public:
  HeldStderr() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = file_ ? ::dup(STDERR_FILENO) : -1;
    if (saved_ >= 0 && ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  HeldStderr(const HeldStderr&) = delete;
  HeldStderr& operator=(const HeldStderr&) = delete;
  ~HeldStderr() { (void)release(); }

  /// Puts standard error back; what was written meanwhile.
  std::string release() {
    std::string out;
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    if (file_) {
      std::rewind(file_);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace

Answer judge(std::uint64_t pr, int code, const Json& doc, const WaiverOf& waiver) {
  const std::string n = std::to_string(pr);
  if (code == 3) return said(4, "coverage-check: PR #" + n + " is not a pull request of this checkout");
  if (code != 0 || !doc.is_object()) {
    std::string why = text_of(doc, "error");
    if (why.empty()) why = "the review reads failed (exit " + std::to_string(code) + ")";
    return said(4, "coverage-check: review coverage of PR #" + n + " is unknown: " + text::visible_controls(why));
  }
  const std::string coverage = text_of(doc, "coverage");
  if (coverage == "unknown" || (coverage != "covered" && coverage != "uncovered"))
    return said(4, "coverage-check: review coverage of PR #" + n + " is unknown at " + head8(doc));
  // The verb's pass must hold beside the author: a review the PR's own author
  // session attested covers nothing, whatever the row counts.
  if (coverage == "covered" && authorized_merge::reviewed_beside_the_author(doc)) return said(0, {}, doc.dump());
  if (auto reason = waiver ? waiver(doc) : std::nullopt) return said(0, {}, "override: " + *reason);
  const std::string at = "PR #" + n + " at " + head8(doc);
  if (coverage == "covered")
    return said(3, "coverage-check: " + at + " is reviewed only by its author's own session");
  // A required reviewer that refused this head, or review rounds all spent,
  // leave no way to cover it without a new head.
  if (text_of(doc, "review_state") == "reviewer_refused")
    return said(5, "coverage-check: a required reviewer refused " + at + "; push a new head");
  if (auto spent = doc.find("rounds_exhausted"); spent != doc.end() && *spent == Json(true))
    return said(5, "coverage-check: the review rounds of " + at + " are exhausted without a covering review");
  return said(3, "coverage-check: no review covers " + at);
}

int run(std::span<const std::string> tail) {
  std::optional<std::uint64_t> pr;
  for (const auto& w : tail) {
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
    if (w == "--recompute") continue;
    auto n = pr ? std::nullopt : text::parse_decimal<std::uint64_t>(w);
    if (!n || *n == 0) {
      std::fprintf(stderr, "coverage-check: unexpected argument %s\n%s\n", text::debug_quoted(w).c_str(), kUsage);
      return 2;
    }
    pr = n;
  }
  if (!pr) {
    std::fprintf(stderr, "coverage-check: a PR number is required\n%s\n", kUsage);
    return 2;
  }
  char buf[4096];
  const char* here = ::getcwd(buf, sizeof buf);
  if (!here) {
    std::fprintf(stderr, "coverage-check: the working directory cannot be read\n");
    return 4;
  }
  // Every run recomputes: the answer is the reads' own, never a row an earlier
  // run (or another process) left in the journal.
  const std::string cwd = here;
  std::vector<std::string> args = {"--cwd", cwd, "--pr", std::to_string(*pr)};
  // The reads go through the coverage adapter where one is installed (or the
  // configured program); without either, GitHub's own `gh` answers the same views.
  if (!env::var("JIV_LOOPCHECK_GH_BIN") && !bounded_cmd::search_env_path("jiv-gh-coverage"))
    args.insert(args.end(), {"--gh-bin", "gh"});
  HeldStderr held;
  const auto [code, text] = loopcheck::review_coverage_verb::decide_review_coverage(args);
  const Json doc = json_text::parse(text).value_or(Json());
  const auto waiver = [&](const Json& row) -> std::optional<std::string> {
    return loopcheck::coverage_status::operator_waiver(loopcheck::loopcheck_jiv_bin(), cwd, text_of(row, "repo"),
                                                       static_cast<std::int64_t>(*pr), text_of(row, "head_sha"))
        .text;
  };
  const Answer a = judge(*pr, code, doc, waiver);
  const std::string diagnostics = held.release();
  if (!a.out.empty()) std::printf("%s\n", a.out.c_str());
  if (!a.err.empty()) std::fprintf(stderr, "%s\n", a.err.c_str());
  std::fflush(stdout);
  std::fputs(diagnostics.c_str(), a.exit == 0 ? stderr : stdout);
  return a.exit;
}

}  // namespace jiv::front::gate_verbs::coverage_check
