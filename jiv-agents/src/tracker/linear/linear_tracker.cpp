/*
 * Serves tracker queries from Linear's GraphQL API by running curl. The operations build variables
 * and pass them to gql, which posts the request through the transport, sorts out failures and
 * returns the "data" value. The listings go through team_pages, which follows cursors page by
 * page, and candidate_of turns each issue into a record. Closing takes two requests: one to find
 * the issue's internal id and a target state, one to make the change. The key travels to curl in a
 * short-lived file and is cut out of the error texts gql builds.
 */
#include "tracker/linear/linear_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/env/env.h"

#ifndef JIV_LINEAR_ENDPOINT
// The address is fixed when the program is built; a build may define the macro to point elsewhere.
#define JIV_LINEAR_ENDPOINT "https://api.linear.app/graphql"
#endif

namespace jiv::tracker {

namespace fs = std::filesystem;

namespace linear_gql {
// These are the fields candidate_of reads. A field it newly needs must be added here too, or it
// will look absent in every answer.
const std::string_view kIssueFields =
    "fragment IssueFields on Issue { identifier title priority createdAt completedAt canceledAt description url "
    "state { type } parent { identifier } estimate { value } blockedBy { nodes { issue { identifier } relatedIssue { "
    "identifier } } } }";
const std::string_view kTeamOpenIssues =
    "query TeamOpenIssues($key: String!, $after: String) { team(key: $key) { issues(filter: { state: { type: { nin: "
    "[\"completed\", \"canceled\"] } } }, first: 250, after: $after) { nodes { ...IssueFields } pageInfo { "
    "hasNextPage endCursor } } } }";
// The filter goes by closing time and not by state, so $since is required here, and gte keeps an
// issue closed exactly at that moment.
const std::string_view kTeamClosedIssues =
    "query TeamClosedIssues($key: String!, $after: String, $since: DateTime!) { team(key: $key) { issues(filter: { "
    "or: [ { completedAt: { gte: $since } }, { canceledAt: { gte: $since } } ] }, first: 250, after: $after) { nodes "
    "{ ...IssueFields } pageInfo { hasNextPage endCursor } } } }";
const std::string_view kIssueById =
    "query LinearIssueById($id: String!) { issues(filter: { identifier: { eq: $id } }, first: 1) { nodes { "
    "...IssueFields } } }";
// One request fetches both things the closing mutation needs: the issue's internal id and the
// workflow states of its own team.
const std::string_view kCloseState =
    "query LinearCloseState($id: String!) { issues(filter: { identifier: { eq: $id } }, first: 1) { nodes { id team "
    "{ workflowStates { nodes { id type } } } } } }";
const std::string_view kIssueClose =
    "mutation LinearIssueClose($id: String!, $stateId: String!) { issueUpdate(id: $id, input: { stateId: $stateId }) "
    "{ success } }";
}  // namespace linear_gql

namespace {

// Listings stop asking for pages once they hold this many issues.
constexpr std::size_t kListingMark = 1000;

// GraphQL rejects a document that spreads an undefined fragment and also one that defines a
// fragment it doesn't use. So only queries that spread IssueFields go through here, and the two
// used for closing are sent as they are.
std::string with_fields(std::string_view query) {
  return std::string(query) + " " + std::string(linear_gql::kIssueFields);
}

// The pointer aims into the given value and lives no longer than it does. A key holding JSON null
// gives a pointer to that null, and a further lookup on it gives nullptr, so lookups can be
// chained without checking types.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& value, const char* key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> nested_text(const Json& value, const char* outer, const char* inner) {
  const Json* o = member(value, outer);
  return o ? text_at(*o, inner) : std::nullopt;
}

// Cuts the address down to the host for error messages. From "u@host:8443/graphql" the path goes
// first, then everything up to the "@", then the port, leaving "host". The path must go before the
// search for "@", because a path may contain one too.
std::string endpoint_host() {
  std::string_view url = linear_endpoint();
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is cut after the "]" and not at the first
  // colon.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// The directory (0700) and header file (0600) that carry the key to curl, gone
// with this object whatever way the run ends.
class HeaderFile {
 public:
  // Failures don't throw. They are left in error_, which the caller must check before it uses
  // path().
  explicit HeaderFile(const std::string& key) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a buffer it
    // may change.
    std::string tmpl = (tmp / "jiv-linear-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error_ = std::strerror(errno);
      return;
    }
    // Set only once the directory exists; the destructor takes an empty dir_ to mean there is
    // nothing to remove.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    file_ = dir_ / "header";
    // O_EXCL and O_NOFOLLOW make the open fail if something already has this name, a symbolic link
    // included. O_CLOEXEC keeps the descriptor from passing to child processes, and the mode
    // applies from the moment the file exists.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    const std::string line = "Authorization: " + key + "\n";
    std::size_t off = 0;
    // write may take only part of the line or be interrupted by a signal, so the loop goes on from
    // the offset reached and simply retries on EINTR.
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::strerror(errno);
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~HeaderFile() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The file goes first because a directory must be empty to be removed. The error_code forms
    // report failure without throwing, which a destructor must not do.
    fs::remove(file_, ec);
    fs::remove(dir_, ec);
  }
  // A copy would name the same directory, and whichever object died first would delete the file
  // under the other.
  HeaderFile(const HeaderFile&) = delete;
  HeaderFile& operator=(const HeaderFile&) = delete;
  const std::optional<std::string>& error() const { return error_; }
  const fs::path& path() const { return file_; }

 private:
  fs::path dir_;
  fs::path file_;
  std::optional<std::string> error_;
};

// Every occurrence of the key taken out of a text that leaves this backend:
// curl's stderr and Linear's messages are passed on, and either could echo it.
std::string redacted(std::string text, const std::optional<std::string>& key) {
  // An empty key has to be turned away here: searching for an empty string always succeeds, so the
  // loop below would not end.
  if (!key || key->empty()) return text;
  for (std::size_t at; (at = text.find(*key)) != std::string::npos;) text.replace(at, key->size(), "[redacted]");
  return text;
}

TrackerError redacted_error(TrackerError error, const std::optional<std::string>& key) {
  error.text = redacted(std::move(error.text), key);
  return error;
}

}  // namespace

std::string_view linear_endpoint() { return JIV_LINEAR_ENDPOINT; }

Result<ChildOutput, std::string> RealLinear::post(const std::string& body) const {
  // Must stay alive until run_child returns, since curl reads the file while it runs. The
  // destructor removes it on every return below.
  HeaderFile header(key_);
  if (header.error()) return Err("curl failed: cannot write the authorization header file: " + *header.error());
  // The "@" makes curl read the header from the file, so the key doesn't appear in the argument
  // list. The body is passed as an argument and is a JSON object from gql, so it starts with "{"
  // and curl takes it literally. Without -f, curl exits 0 on an HTTP error status, which leaves
  // gql to judge the answer's body.
  auto out = run_child("curl", {"-sS", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                                "@" + header.path().string(), "--data-binary", body, std::string(linear_endpoint())});
  if (out) return std::move(*out);
  switch (out.error().kind) {
    case ChildFault::Kind::Missing:
      return Err(std::string("curl binary not found on PATH; install curl to use the linear tracker backend"));
    case ChildFault::Kind::TimedOut:
      return Err("curl timed out posting to " + endpoint_host());
    case ChildFault::Kind::Failed:
      break;
  }
  return Err("curl failed: " + out.error().text);
}

Candidate candidate_of(const Json& issue, bool closed) {
  Candidate c;
  TrackerNode& n = c.node;
  n.id = text_at(issue, "identifier").value_or("");
  n.title = text_at(issue, "title");
  auto state_type = nested_text(issue, "state", "type");
  // The closed flag overrides the state type, for issues that come from the closed listing.
  // Without it, only the two closing types count, and a missing type means open.
  n.state = closed || state_type == "completed" || state_type == "canceled" ? State::closed : State::open;
  n.parent = nested_text(issue, "parent", "identifier");
  if (const Json* blocked = member(issue, "blockedBy"); blocked)
    if (const Json* nodes = member(*blocked, "nodes"); nodes && nodes->is_array())
      for (const auto& relation : *nodes)
        for (const char* side : {"issue", "relatedIssue"}) {
          // A relation names both of its ends, and the issue itself may be either one. For issue
          // A-1, a relation between A-2 and A-1 gives just A-2; a second relation with A-2 adds
          // nothing, because names already listed are skipped.
          auto other = nested_text(relation, side, "identifier");
          if (!other || other->empty() || *other == n.id) continue;
          bool seen = false;
          for (const auto& b : n.blocked_by) seen = seen || b == *other;
          if (!seen) n.blocked_by.push_back(*other);
        }
  n.details = text_at(issue, "description");
  n.url = text_at(issue, "url");
  if (const Json* estimate = member(issue, "estimate"); estimate)
    if (const Json* value = member(*estimate, "value"); value && value->is_number()) {
      const double points = value->get<double>();
      // Lower bounds are inclusive: 2 points give "S", 3 and 7 give "M", 8 gives "L". Zero or less
      // leaves the size unset, like a missing estimate.
      if (points > 0) n.size = points < 3 ? "S" : points < 8 ? "M" : "L";
    }
  c.priority = "p2";
  if (const Json* priority = member(issue, "priority"); priority && priority->is_number_integer()) {
    // Linear's scale: 0 none, 1 urgent, 2 high, 3 medium, 4 low.
    const auto p = priority->get<std::int64_t>();
    // Both 3 and 0 end up as "p2", as does a number outside the scale, so an issue with no
    // priority ranks with the medium ones.
    c.priority = p == 1 ? "p0" : p == 2 ? "p1" : p == 4 ? "p3" : "p2";
  }
  c.created_at = text_at(issue, "createdAt");
  c.closed_at = text_at(issue, "completedAt");
  // The cancellation time is used only when there is no completion time.
  if (!c.closed_at) c.closed_at = text_at(issue, "canceledAt");
  return c;
}

// A setting made only of blanks counts as unset, while others are kept untrimmed. A missing key is
// not an error at this point; it shows up at the first request.
std::unique_ptr<LinearTracker> LinearTracker::from_env() {
  auto setting = [](const char* name) {
    std::optional<std::string> value = env::var(name);
    if (value && text::trim(*value, text::Blanks::Unicode).empty()) value.reset();
    return value;
  };
  auto key = setting("JIV_TRACKER_LINEAR_API_KEY");
  // The transport sends the same text that api_key_ holds, which matters because redaction looks
  // for exactly that text. When the key is unset or blank, gql returns before the transport is
  // used.
  auto transport = std::make_unique<RealLinear>(env::var("JIV_TRACKER_LINEAR_API_KEY").value_or(""));
  return std::make_unique<LinearTracker>(std::move(key), setting("JIV_TRACKER_LINEAR_TEAM"), std::move(transport));
}

LinearTracker::LinearTracker(std::optional<std::string> api_key, std::optional<std::string> team,
                             std::unique_ptr<LinearHttp> transport)
    : api_key_(std::move(api_key)), team_(std::move(team)), transport_(std::move(transport)) {}

Result<Json, TrackerError> LinearTracker::gql(std::string_view query, const Json& variables,
                                              std::string_view label) const {
  // Checked before anything is sent, so a missing key costs no request and comes back as Invalid
  // and not as Backend.
  if (!api_key_) return Err(TrackerError::invalid("Linear API key missing: set JIV_TRACKER_LINEAR_API_KEY"));
  const std::string where(label);
  // Every failure from here on must go through this helper, because curl's output and the server's
  // messages are quoted in the text.
  auto fail = [&](std::string message) { return redacted_error(TrackerError::backend(std::move(message)), api_key_); };
  Json body = Json::object();
  json_text::members(body).emplace_back("query", std::string(query));
  json_text::members(body).emplace_back("variables", variables);
  auto out = transport_->post(json_text::compact_dumps(body, false));
  if (!out) return Err(fail("linear request failed for " + where + ": " + out.error()));
  if (out->exit_code != 0)
    return Err(fail("linear request failed for " + where + ": " +
                    std::string(text::trim(out->err, text::Blanks::Unicode))));
  if (text::trim(out->out, text::Blanks::Unicode).empty()) return Err(fail("linear returned an empty body for " + where));
  std::string parse_error;
  auto answer = json_text::parse(out->out, &parse_error);
  if (!answer) return Err(fail("linear returned non-JSON for " + where + ": " + parse_error));
  // GraphQL reports refusals inside an ordinary answer, so a clean curl exit is not enough.
  // Messages are joined with "; " and fail the call even when "data" came along with them.
  if (const Json* errors = member(*answer, "errors"); errors && errors->is_array()) {
    std::string messages;
    for (const auto& e : *errors)
      if (auto m = text_at(e, "message")) messages += (messages.empty() ? "" : "; ") + *m;
    if (!messages.empty()) return Err(fail("linear refused " + where + ": " + messages));
  }
  const Json* data = member(*answer, "data");
  // A missing "data" becomes null, so lookups on it find nothing and each operation reports the
  // gap in its own words.
  return data ? *data : Json(nullptr);
}

// Besides filling the query's variable, a given since tells candidate_of that the issues are
// closed.
Result<std::vector<Candidate>, TrackerError> LinearTracker::team_pages(std::string_view query, const std::string& team,
                                                                       const std::optional<std::string>& since,
                                                                       std::string_view label) const {
  const std::string document = with_fields(query);
  std::vector<Candidate> list;
  // A null cursor asks for the first page; later rounds send the endCursor of the page before.
  Json cursor = nullptr;
  for (;;) {
    Json variables = Json::object();
    json_text::members(variables).emplace_back("key", team);
    json_text::members(variables).emplace_back("after", cursor);
    if (since) json_text::members(variables).emplace_back("since", *since);
    // A failure on a later page returns at once and drops the issues gathered so far, so a caller
    // never gets a partial list as a success.
    JIV_ASSIGN_OR_RETURN(Json data, gql(document, variables, label));
    const Json* team_value = member(data, "team");
    if (!team_value)
      return Err(TrackerError::backend("linear has no team " + text::debug_quoted(team, text::QuoteReach::NonPrintable) +
                                       " for " + std::string(label)));
    const Json* issues = member(*team_value, "issues");
    if (!issues) return Err(TrackerError::backend("linear answered no issues for " + std::string(label)));
    if (const Json* nodes = member(*issues, "nodes"); nodes && nodes->is_array())
      for (const auto& issue : *nodes) {
        // Issues without an identifier are skipped, since their records would have an empty id.
        auto identifier = text_at(issue, "identifier");
        if (identifier && !identifier->empty()) list.push_back(candidate_of(issue, since.has_value()));
      }
    // Another page is fetched only if hasNextPage is exactly true and there is a text cursor;
    // going on without one would fetch the same page again. At 250 issues a page, four full pages
    // reach the mark of 1000. If one issue was skipped the count is 999, and a fifth page is asked
    // for.
    const Json* page = member(*issues, "pageInfo");
    const Json* more = page ? member(*page, "hasNextPage") : nullptr;
    auto next = page ? text_at(*page, "endCursor") : std::nullopt;
    // The page that crosses the mark is kept whole; no further page is asked for.
    if (!more || *more != Json(true) || !next || list.size() >= kListingMark) return list;
    cursor = *next;
  }
}

Result<std::vector<Candidate>, TrackerError> LinearTracker::list_open() const {
  // The team is checked before the key, so with neither set the listing is an empty success and
  // not an Invalid error. The note on stderr is the only sign of it.
  if (!team_) {
    std::fputs(
        "jiv tracker: linear backend has no JIV_TRACKER_LINEAR_TEAM scope; list_open returns nothing. Set it to the "
        "team key to enumerate issues.\n",
        stderr);
    return std::vector<Candidate>{};
  }
  return team_pages(linear_gql::kTeamOpenIssues, *team_, std::nullopt, *team_);
}

Result<std::vector<Candidate>, TrackerError> LinearTracker::list_closed_since(std::uint32_t days) const {
  if (!team_) return std::vector<Candidate>{};
  auto cutoff = closed_cutoff(time_text::now(), days);
  // The cutoff has to be sent as a date, so a window beyond the clock's range is an error here,
  // where the graph tracker widens it to take every dated row.
  if (!cutoff) return Err(TrackerError::backend("closed window out of range: " + std::to_string(days) + " days"));
  return team_pages(linear_gql::kTeamClosedIssues, *team_, time_text::rfc3339_seconds(*cutoff), *team_);
}

Result<TrackerNode, TrackerError> LinearTracker::read(std::string_view id) const {
  JIV_ASSIGN_OR_RETURN(Json data, gql(with_fields(linear_gql::kIssueById), Json{{"id", std::string(id)}}, id));
  const Json* issues = member(data, "issues");
  const Json* nodes = issues ? member(*issues, "nodes") : nullptr;
  // An answer without a list is a backend fault, while an empty list means that Linear knows no
  // such issue.
  if (!nodes || !nodes->is_array())
    return Err(TrackerError::backend("linear answered no issues list for " + std::string(id)));
  if (nodes->empty()) return Err(TrackerError::not_found(std::string(id)));
  // The closed flag is false because the query matches by identifier alone, which leaves the state
  // type to decide.
  TrackerNode node = candidate_of(nodes->at(0), false).node;
  if (node.id.empty()) return Err(TrackerError::not_found(std::string(id)));
  return node;
}

// The issue's current state is not looked at, so closing an issue that is already closed sends the
// update all the same.
Result<void, TrackerError> LinearTracker::close(std::string_view id) const {
  const std::string asked(id);
  JIV_ASSIGN_OR_RETURN(Json data, gql(linear_gql::kCloseState, Json{{"id", asked}}, id));
  const Json* issues = member(data, "issues");
  const Json* nodes = issues ? member(*issues, "nodes") : nullptr;
  if (!nodes || !nodes->is_array() || nodes->empty()) return Err(TrackerError::not_found(asked));
  const Json& issue = nodes->at(0);
  // The mutation is given this internal id and not the identifier the caller passed in; the
  // identifier stays in the error texts.
  auto internal = text_at(issue, "id");
  if (!internal) return Err(TrackerError::backend("linear answered no id for " + asked));
  std::optional<std::string> target;
  const Json* team = member(issue, "team");
  const Json* states = team ? member(*team, "workflowStates") : nullptr;
  const Json* state_nodes = states ? member(*states, "nodes") : nullptr;
  if (state_nodes && state_nodes->is_array())
    for (const auto& state : *state_nodes)
      if (text_at(state, "type") == "completed") {
        // The first state of type "completed" in the order received wins, and the search stops
        // there even if that state has no text id, in which case the error below follows.
        target = text_at(state, "id");
        break;
      }
  if (!target)
    return Err(TrackerError::backend("linear team of " + asked + " has no completed workflow state to close into"));
  Json variables = Json::object();
  json_text::members(variables).emplace_back("id", *internal);
  json_text::members(variables).emplace_back("stateId", *target);
  // Up to this call nothing has been changed in Linear, so each earlier return leaves the issue as
  // it was.
  JIV_ASSIGN_OR_RETURN(Json done, gql(linear_gql::kIssueClose, variables, id));
  const Json* update = member(done, "issueUpdate");
  if (!update || !update->is_object())
    return Err(TrackerError::backend("linear issueUpdate answered nothing for " + asked));
  const Json* success = member(*update, "success");
  // Only the JSON value true counts as closed; a missing field, null or the text "true" is
  // reported as a refusal.
  if (!success || *success != Json(true))
    return Err(TrackerError::backend("linear refused to close " + asked + ": success is not true"));
  return {};
}

}  // namespace jiv::tracker
