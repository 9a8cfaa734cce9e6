/*
 * Turns the evals-attempt command line into one JSON document on the output stream. Without
 * arguments it reads a request from standard input and goes by its "op"; otherwise it collects the
 * flags, insists on exactly one mode, parses the inputs that mode needs and runs it. Malformed or
 * unreadable input returns 2 with a message on the error stream, while a refused export returns 3
 * with its reason as JSON on the output stream. The core takes its streams and its input reader as
 * parameters, so it can run without a real process, and run_evals_attempt binds it to the standard
 * ones.
 */
#include <iostream>
#include <map>

#include "evals/eval_attempt/eval_attempt.h"
#include "evals/eval_attempt/internal/verb.h"
#include "os/safe_read/safe_read.h"

namespace jiv::eval_attempt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: jiv-agents evals-attempt (--row-json '<json>' | --rows <jsonl> | --cohorts '<json>' | --cohorts-yaml "
    "<path> | --aggregate | --export-train --out <file>) [--known-ids '<json>'] [--task-ids '<json>'] "
    "[--expected-rev <sha>] [--repo <dir>]";

// A flag that takes a value must be listed here, or the parsing loop refuses it as unknown.
constexpr const char* kValueOptions[] = {"--row-json",  "--rows",         "--cohorts", "--cohorts-yaml", "--known-ids",
                                         "--task-ids",  "--expected-rev", "--repo",    "--out"};

void print(std::ostream& out, const Json& value) { out << json_text::compact_dumps(value, false) << '\n'; }

}  // namespace

namespace internal {

int run_verb(const std::vector<std::string>& args, const std::function<std::optional<std::string>()>& stdin_text,
             std::ostream& out, std::ostream& err) {
  // Both helpers return exit code 2. Where the caller should see a message and the usage text,
  // fail is called for its output and usage supplies the return value.
  auto usage = [&] {
    err << kUsage << '\n';
    return 2;
  };
  auto fail = [&](const std::string& message) {
    err << "evals-attempt: " << message << '\n';
    return 2;
  };

  if (args.empty()) {
    auto text = stdin_text();
    std::optional<Json> request = text ? json_text::parse(*text) : std::nullopt;
    if (!request || !request->is_object()) return usage();
    auto op = request->find("op");
    if (op != request->end() && op->is_string() && *op == "observe") {
      print(out, observe(*request));
      return 0;
    }
    // The row needs to be present but may be null. An expected_rev that is not a string is treated
    // as not given.
    if (op != request->end() && op->is_string() && *op == "classify" && request->contains("row")) {
      auto rev = request->find("expected_rev");
      std::optional<std::string> expected;
      if (rev != request->end() && rev->is_string()) expected = rev->get<std::string>();
      print(out, classify((*request)["row"], expected).to_json());
      return 0;
    }
    return usage();
  }

  std::map<std::string, std::string> values;
  bool aggregate = false, export_train_mode = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Splits at the first equals sign, so "--rows=a=b" gives the flag "--rows" and the value
    // "a=b". Without one, the whole word is the flag.
    const size_t eq = arg.find('=');
    const std::string flag = arg.substr(0, eq);
    // A value attached to either switch is ignored: "--aggregate=yes" means the same as
    // "--aggregate".
    if (flag == "--aggregate" || flag == "--export-train") {
      (flag == "--aggregate" ? aggregate : export_train_mode) = true;
      continue;
    }
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), flag) == std::end(kValueOptions)) {
      fail("unknown flag " + flag);
      return usage();
    }
    if (eq != std::string::npos) {
      values[flag] = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like, even if it begins with dashes. A flag given
      // twice keeps its last value.
      values[flag] = args[++i];
    } else {
      return fail(flag + " needs a value");
    }
  }
  auto value = [&](const char* flag) -> std::optional<std::string> {
    auto it = values.find(flag);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const bool R = values.count("--row-json"), W = values.count("--rows"), C = values.count("--cohorts"),
             Y = values.count("--cohorts-yaml");
  const bool A = aggregate, E = export_train_mode;
  // Rows and cohorts are inputs to aggregate and export, and count as modes of their own when
  // neither is given. "--aggregate --rows f --cohorts x" counts 1, "--rows f --cohorts x" counts
  // 2, and the two cohort flags together count once.
  const int modes = int(R) + int(W && !A && !E) + int((C || Y) && !A && !E) + int(A) + int(E);
  if (modes != 1) {
    fail("exactly one mode is required");
    return usage();
  }
  const auto expected_rev = value("--expected-rev");
  // Answers before the id lists are parsed, so a malformed --known-ids goes unnoticed in this
  // mode.
  if (R) {
    auto row = json_text::parse(*value("--row-json"));
    if (!row) return fail("--row-json is not valid JSON");
    print(out, classify(*row, expected_rev).to_json());
    return 0;
  }

  // An empty result also means that the flag was absent, so a parse failure needs its own mark.
  // Both lists are parsed before the return, and both messages appear when both are bad.
  bool bad_ids = false;
  auto id_list = [&](const char* flag) -> std::optional<Json> {
    auto text = value(flag);
    if (!text) return std::nullopt;
    auto parsed = json_text::parse(*text);
    if (!parsed) {
      fail(std::string(flag) + " is not valid JSON");
      bad_ids = true;
    }
    return parsed;
  };
  const auto known_ids = id_list("--known-ids");
  const auto task_ids = id_list("--task-ids");
  if (bad_ids) return 2;

  std::optional<Json> declaration;
  // The JSON declaration wins, and the YAML file is then not opened at all.
  if (C) {
    declaration = json_text::parse(*value("--cohorts"));
    if (!declaration) return fail("--cohorts is not valid JSON");
  } else if (Y) {
    auto loaded = load_cohorts_yaml(*value("--cohorts-yaml"));
    if (!loaded) return fail(loaded.error());
    declaration = std::move(*loaded);
  }

  // Call this when --rows is known to be present, since its value is dereferenced. On failure the
  // message is already written and the caller has just to return 2.
  auto read_rows = [&]() -> std::optional<std::string> {
    const std::string path = *value("--rows");
    auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
    if (!text) {
      fail("cannot read " + path);
      return std::nullopt;
    }
    return std::move(*text);
  };
  const auto repo = value("--repo");
  const std::optional<fs::path> repo_path = repo ? std::optional<fs::path>(*repo) : std::nullopt;

  if (A || E) {
    if (!declaration) {
      fail("aggregate/export-train need a --cohorts-yaml declaration");
      return usage();
    }
    if (!W) {
      fail("aggregate/export-train need --rows");
      return usage();
    }
    auto rows = read_rows();
    if (!rows) return 2;
    if (E) {
      const auto target = value("--out");
      // Checked after the rows are read, so an unreadable rows file is reported ahead of a missing
      // --out.
      if (!target) return fail("--export-train needs --out");
      auto result = export_train(*rows, *declaration, known_ids, repo_path, *target);
      if (!result) {
        Json refusal = Json::object();
        refusal["error"] = result.error();
        print(out, refusal);
        return 3;
      }
      print(out, *result);
      return 0;
    }
    print(out, qualify_aggregate(*rows, *declaration, known_ids, repo_path, expected_rev));
    return 0;
  }

  if (W) {
    auto rows = read_rows();
    if (!rows) return 2;
    print(out, classify_rows(*rows, expected_rev));
    return 0;
  }

  // The cohorts mode is what remains here. The mode count guarantees that a declaration flag was
  // given, and a failed parse has already returned.
  const CohortCheck check = validate_cohorts(*declaration, known_ids, task_ids);
  // Stays null when the check failed or no repo was given, which keeps "not examined" apart from
  // false.
  Json unchanged = nullptr;
  if (check.ok && repo_path) {
    auto rev = declaration->is_object() ? declaration->find("bank_rev") : declaration->end();
    unchanged = bank_unchanged(*repo_path, declaration->is_object() && rev != declaration->end() && rev->is_string()
                                               ? rev->get<std::string>()
                                               : std::string());
  }
  Json answer = Json::object();
  answer["ok"] = check.ok;
  answer["errors"] = check.errors;
  answer["roles"] = check.roles;
  answer["bank_unchanged"] = std::move(unchanged);
  print(out, answer);
  return 0;
}

}  // namespace internal

// A failed read of standard input becomes nullopt, which run_verb answers with the usage text and
// code 2.
int run_evals_attempt(const std::vector<std::string>& args) {
  const int code = internal::run_verb(
      args,
      [] {
        auto text = safe_read::read_request("cannot read standard input");
        return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
      },
      std::cout, std::cerr);
  std::cout.flush();
  return code;
}

}  // namespace jiv::eval_attempt
