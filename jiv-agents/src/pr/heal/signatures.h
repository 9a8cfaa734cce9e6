#pragma once
// What heal makes of one failing check: the ordered table of failure
// signatures, the remedy each builds, and the small readers of CI logs, check
// rows and PR bodies the table and the heal run share. Pure functions of text.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::heal {

/// One shell step of a remedy: `argv` run in `dir` (relative to the checkout;
/// empty is the checkout itself).
struct Cmd {
  std::string dir;
  std::vector<std::string> argv;
  /// argv joined by blanks, after "cd {dir} && " when dir is set.
  std::string render() const;
  bool operator==(const Cmd&) const = default;
};

struct Auto {
  std::vector<Cmd> fix, verify;
  bool operator==(const Auto&) const = default;
};
struct EditBody {
  std::vector<std::string> nodes;
  bool operator==(const EditBody&) const = default;
};
struct Rerun {
  std::string run_id;
  bool operator==(const Rerun&) const = default;
};
struct RerunFailed {
  std::string run_id;
  bool operator==(const RerunFailed&) const = default;
};
struct Escalate {
  std::string text;
  bool operator==(const Escalate&) const = default;
};
struct Inherited {
  bool operator==(const Inherited&) const = default;
};
using Remedy = std::variant<Auto, EditBody, Rerun, RerunFailed, Escalate, Inherited>;

/// "auto", "edit-body", "rerun", "escalate" or "inherited".
std::string_view kind_word(const Remedy& r);

/// The closure-trailer command for `nodes` (the placeholder command with none).
std::string edit_body_cmd(const std::vector<std::string>& nodes);

/// The text of an `Inherited` remedy.
extern const std::string_view kInheritedDetail;

/// One failing check as heal sees it.
struct Finding {
  std::string check;
  std::string link;
  Remedy remedy;
  std::string cls;  ///< a signature's name, "inherited" or "unknown"
  /// The remedy as one text (commands, the trailer command, the message).
  std::string detail() const;
};

/// The facts of one failing check row a signature reads.
struct Ctx {
  std::string_view name, log, bucket, link;
};

struct Signature {
  std::string_view name;
  std::string_view description;
  bool (*matches)(const Ctx&);
  Remedy (*remedy)(const Ctx&);
  bool rerunnable;
};

/// The failure signatures in match order; the first that matches decides.
extern const std::array<Signature, 12> SIGNATURES;

/// How many log lines an unknown failure quotes.
inline constexpr std::size_t kUnknownTailLines = 40;

/// The class and remedy of one failing check: "inherited" when its name is red
/// on main, else the first matching signature, else "unknown" with the log's tail.
Finding classify(const Ctx& ctx, const std::vector<std::string>& main_red);

/// The signature table and the two classes outside it, as the playbook prints them.
std::string playbook();

/// Whether a failure of this class may pass on a rerun of the same commit.
bool rerunnable_class(std::string_view cls);

// ---- log readers ----

/// The log without each line's leading runner timestamp; no line end after the last line.
std::string strip_timestamps(std::string_view log);
/// The crate directories whose files a rustfmt diff names, each once, in order.
std::optional<std::vector<std::string>> fmt_crates(std::string_view log);
/// "{shard} ({outcome})" of the failed shards of the first rollup line, joined by ", ".
std::optional<std::string> shard_rollup_shards(std::string_view log);
/// The step of the first "smoke: step failed, stopping (fail-fast): " line.
std::optional<std::string> smoke_failed_step(std::string_view log);
/// The last guard script ("check-...: ") before the first "##[error]".
std::optional<std::string> guard_script(std::string_view log);
/// The pieces of a closure message split at commas and blanks.
std::vector<std::string> closure_nodes(std::string_view text);

// ---- rows, findings and bodies ----

/// The rows whose bucket, lower-cased, is "fail" or "cancel", in order.
std::vector<json_text::Json> failing_rows(const json_text::Json& rows);
/// The rows whose link names the workflow run `run_id`, in order.
std::vector<json_text::Json> detect_flakes(const json_text::Json& rows, std::string_view run_id);
/// The nodes of every EditBody finding, concatenated in finding order.
std::vector<std::string> edit_body_nodes(const std::vector<Finding>& findings);
/// The body's lines except closure lines that name at least one node, in order.
std::vector<std::string> body_without_trailer_lines(std::string_view body);
/// The findings whose remedy is not Inherited, in order.
std::vector<Finding> actionable(const std::vector<Finding>& findings);

/// The text after the first "files: " up to ")" or the next "files: ", trimmed.
std::string conflict_files(std::string_view err);
/// The first line of a text (no "\r"), trimmed.
std::string first_line(std::string_view text);
/// The word after "behind-before=" and after "behind-after=" ("?" when missing).
std::pair<std::string, std::string> behind_numbers(std::string_view out);
/// The texts that are unsigned 64-bit decimals (an optional "+"), as numbers, in order.
std::vector<std::uint64_t> pr_numbers(const std::vector<std::string>& prs);

}  // namespace jiv::heal
