// The model, <fake_dir>/linear.json:
//   {"api_key": K,
//    "teams": {"ENG": {"states": [{"id": "s1", "type": "backlog"}, {"id": "s9", "type": "completed"}]}},
//    "issues": [{"identifier": "ENG-1", "id": "uuid-1", "team": "ENG", "state": "started",
//                "title": T, "description": D, "url": U, "priority": 1, "estimate": 2,
//                "parent": "ENG-0", "blocked_by": ["ENG-2"], "created_at": TS,
//                "completed_at": TS, "canceled_at": TS}]}
// `state` is a state type; an issue in no team state list is still answered.
// The POST must be: -sS -X POST -H "Content-Type: application/json" -H @FILE
// --data-binary BODY URL. FILE holds "Authorization: K"; another key is answered
// with Linear's authentication error. Each POST appends to <fake_dir>/linear-calls.jsonl
// {"operation", "variables", "header_file", "header_mode", "dir_mode", "key_in_argv"
// (whether K appeared in any argument), "body"}. The five operations (TeamOpenIssues, TeamClosedIssues, LinearIssueById,
// LinearCloseState, LinearIssueClose) are answered by name, 250 issues a page
// with opaque cursors. Knobs: FAKE_CURL_GRAPHQL_ERRORS (a JSON list of messages
// answered as GraphQL errors) and the shared FAKE_CURL_* knobs (_GARBAGE "" for
// an empty body, _EXIT 137, _EXIT with _STDERR).
#include "fakes/curl/linear_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "fakes/fake_support.h"

namespace jiv::fakes::linear {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kPage = 250;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string now_stamp() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
  return buf;
}

int answer_json(const Json& j) {
  std::cout << j.dump() << std::flush;
  return 0;
}

int graphql_errors(const std::vector<std::string>& messages) {
  Json errors = Json::array();
  for (const auto& m : messages) errors.push_back({{"message", m}, {"extensions", {{"type", "graphql error"}}}});
  return answer_json({{"errors", errors}, {"data", nullptr}});
}

// The operation name after "query " or "mutation ".
std::string operation_of(const std::string& query) {
  for (const char* word : {"query ", "mutation "}) {
    if (query.rfind(word, 0) != 0) continue;
    std::string rest = query.substr(std::string(word).size());
    return rest.substr(0, rest.find_first_of("( {"));
  }
  return "";
}

Json issue_object(const Json& issue) {
  auto text_or_null = [&](const char* key) { return issue.contains(key) ? issue[key] : Json(nullptr); };
  Json blocked = Json::array();
  for (const auto& b : issue.value("blocked_by", Json::array()))
    blocked.push_back({{"issue", {{"identifier", b}}}, {"relatedIssue", {{"identifier", issue["identifier"]}}}});
  return Json{{"identifier", issue["identifier"]},
              {"title", text_or_null("title")},
              {"priority", issue.value("priority", Json(0))},
              {"createdAt", text_or_null("created_at")},
              {"completedAt", text_or_null("completed_at")},
              {"canceledAt", text_or_null("canceled_at")},
              {"description", text_or_null("description")},
              {"url", text_or_null("url")},
              {"state", {{"type", issue.value("state", "backlog")}}},
              {"parent", issue.contains("parent") ? Json{{"identifier", issue["parent"]}} : Json(nullptr)},
              {"estimate", issue.contains("estimate") ? Json{{"value", issue["estimate"]}} : Json(nullptr)},
              {"blockedBy", {{"nodes", blocked}}}};
}

bool closed_type(const std::string& type) { return type == "completed" || type == "canceled"; }

// One page of the team's issues that pass `keep`, after the opaque cursor.
int answer_team(const Json& model, const Json& vars, bool closed) {
  const std::string key = vars.value("key", "");
  if (!model["teams"].contains(key)) return graphql_errors({"Entity not found: Team"});
  std::vector<Json> matching;
  const std::string since = vars.value("since", "");
  for (const auto& issue : model["issues"]) {
    if (issue.value("team", "") != key) continue;
    if (!closed && closed_type(issue.value("state", "backlog"))) continue;
    if (closed) {
      auto at_least = [&](const char* k) { return issue[k].is_string() && issue[k].get<std::string>() >= since; };
      if (!(issue.contains("completed_at") && at_least("completed_at")) &&
          !(issue.contains("canceled_at") && at_least("canceled_at")))
        continue;
    }
    matching.push_back(issue);
  }
  std::size_t from = 0;
  if (vars.contains("after") && vars["after"].is_string()) {
    const std::string cursor = vars["after"];
    if (cursor.rfind("cursor:", 0) != 0) return graphql_errors({"Invalid cursor"});
    from = std::stoul(cursor.substr(7));
  }
  Json nodes = Json::array();
  std::size_t i = from;
  for (; i < matching.size() && nodes.size() < kPage; ++i) nodes.push_back(issue_object(matching[i]));
  const bool more = i < matching.size();
  return answer_json({{"data",
                       {{"team",
                         {{"issues",
                           {{"nodes", nodes},
                            {"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? Json("cursor:" + std::to_string(i)) : Json(nullptr)}}}}}}}}}});
}

}  // namespace

std::optional<int> answer(const std::vector<std::string>& args) {
  auto dir = named_fake_dir();
  if (!dir || !fs::exists(*dir / "linear.json")) return std::nullopt;
  if (args.size() != 10 || args[0] != "-sS" || args[1] != "-X" || args[2] != "POST" || args[3] != "-H" ||
      args[4] != "Content-Type: application/json" || args[5] != "-H" || args[6].rfind("@", 0) != 0 ||
      args[7] != "--data-binary")
    return std::nullopt;
  // The model is read and changed under one lock, so concurrent POSTs see whole states.
  int lock = ::open((*dir / "linear.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  Json model = Json::parse(read_all(*dir / "linear.json"), nullptr, false);
  if (!model.is_object()) {
    std::cerr << "curl (stand-in): linear.json is not a JSON object\n";
    return 2;
  }
  const std::string key = model.value("api_key", "");
  bool key_in_argv = false;
  for (const auto& a : args) key_in_argv = key_in_argv || (!key.empty() && a.find(key) != std::string::npos);
  const fs::path header_file = args[6].substr(1);
  Json body = Json::parse(args[8], nullptr, false);
  const std::string query = body.is_object() ? body.value("query", "") : "";
  const Json vars = body.is_object() && body["variables"].is_object() ? body["variables"] : Json::object();
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  Json record = {{"operation", operation_of(query)},
                 {"variables", vars},
                 {"header_file", header_file.string()},
                 {"header_mode", mode_of(header_file)},
                 {"dir_mode", mode_of(header_file.parent_path())},
                 {"key_in_argv", key_in_argv},
                 {"body", args[8]}};
  std::ofstream(*dir / "linear-calls.jsonl", std::ios::app) << record.dump() << "\n";

  if (auto code = apply_failure_knobs("FAKE_CURL")) return *code;
  if (auto errors = knob("FAKE_CURL_GRAPHQL_ERRORS")) {
    Json list = Json::parse(*errors, nullptr, false);
    std::vector<std::string> messages;
    if (list.is_array())
      for (const auto& m : list) messages.push_back(m.get<std::string>());
    return graphql_errors(messages);
  }
  // curl reads headers from the file one a line; the key is what follows the field name.
  std::string header = read_all(header_file);
  while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
  if (header != "Authorization: " + key || key.empty())
    return graphql_errors({"Authentication required, not authenticated"});

  const std::string op = operation_of(query);
  if (op == "TeamOpenIssues") return answer_team(model, vars, false);
  if (op == "TeamClosedIssues") return answer_team(model, vars, true);
  if (op == "LinearIssueById" || op == "LinearCloseState") {
    Json nodes = Json::array();
    for (const auto& issue : model["issues"]) {
      if (issue["identifier"] != vars.value("id", "")) continue;
      if (op == "LinearIssueById") {
        nodes.push_back(issue_object(issue));
      } else {
        Json states = Json::array();
        const std::string team = issue.value("team", "");
        if (model["teams"].contains(team))
          for (const auto& s : model["teams"][team].value("states", Json::array())) states.push_back(s);
        nodes.push_back({{"id", issue["id"]}, {"team", {{"workflowStates", {{"nodes", states}}}}}});
      }
      break;
    }
    return answer_json({{"data", {{"issues", {{"nodes", nodes}}}}}});
  }
  if (op == "LinearIssueClose") {
    for (auto& issue : model["issues"]) {
      if (issue["id"] != vars.value("id", "")) continue;
      const std::string team = issue.value("team", "");
      for (const auto& s : model["teams"][team].value("states", Json::array())) {
        if (s["id"] != vars.value("stateId", "")) continue;
        issue["state"] = s["type"];
        issue[s["type"] == "canceled" ? "canceled_at" : "completed_at"] = now_stamp();
        std::ofstream(*dir / "linear.json.tmp") << model.dump(2);
        fs::rename(*dir / "linear.json.tmp", *dir / "linear.json");
        return answer_json({{"data", {{"issueUpdate", {{"success", true}}}}}});
      }
      return graphql_errors({"Entity not found: WorkflowState"});
    }
    return graphql_errors({"Entity not found: Issue"});
  }
  return graphql_errors({"Unknown operation " + op});
}

}  // namespace jiv::fakes::linear
