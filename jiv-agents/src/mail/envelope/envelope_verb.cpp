// The mail-envelope verb: the command-line face of the renderer, and the framing
// report that shows how texts are framed as mail.
#include <unistd.h>

#include <ostream>

#include "base/text/text.h"
#include "base/std_streams/std_streams.h"
#include "mail/envelope/mail_envelope.h"
#include "mail/header/mail_header.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_envelope {

namespace {

constexpr std::string_view kVerb = "mail-envelope: ";

// A missing value becomes an explicit null, so the report has the same keys for every text.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Builds the report for one text by running each recogniser of the header module over it
// independently. An empty text is valid input and still gives a full object.
Json report_for(std::string_view text) {
  using namespace mail_header;
  Json ids = Json::array();
  for (auto& id : ids_in_text(text)) ids.push_back(std::move(id));
  Json tags = Json::array();
  for (const auto& tag : legacy_tags(text))
    tags.push_back(Json{{"id", optional_json(tag.id)},
                        {"from", optional_json(tag.from)},
                        {"from_session", optional_json(tag.from_session)},
                        {"to", optional_json(tag.to)}});
  Json turns = Json::array();
  for (auto line : lines_of(text)) {
    // Trimming first means an indented header line is also listed as a turn.
    auto trimmed = text::trim(line, text::Blanks::Unicode);
    if (!is_header_line(trimmed)) continue;
    // Neither result is tested before it is dereferenced; this relies on is_header_line having
    // accepted the same trimmed text, so that check must stay ahead of it. Leading "@" signs are
    // then dropped, so "@lead-a" and "lead-a" are both reported as "lead-a".
    auto [sender, id, third] = *header_fields(split_header_span(trimmed)->first);
    while (!sender.empty() && sender[0] == '@') sender.remove_prefix(1);
    turns.push_back(Json{{"id", std::string(id)}, {"sender", std::string(sender)}});
  }
  auto block = paired_envelope_block(text);
  auto relay = relay_parse_line(text);
  return Json{
      {"framing", std::string(framing_name(classify(text)))},
      {"msg_id", optional_json(delivered_msg_id(text))},
      {"ids", std::move(ids)},
      {"holds_tag", text_holds_legacy_tag(text)},
      {"envelope_block", block ? Json(std::string(*block)) : Json(nullptr)},
      {"legacy_tags", std::move(tags)},
      {"header_turns", std::move(turns)},
      {"relay_parse", relay ? Json{{"from_session", std::string(relay->first)}, {"body", std::string(relay->second)}}
                            : Json(nullptr)},
  };
}

// An item that is not a string counts as empty text instead of being skipped, which keeps reports
// and items at the same positions. The view points into the item, so the item must outlive it.
std::string_view text_of(const Json& item) {
  return item.is_string() ? std::string_view(item.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

// The members of an object payload are not read: it gets the report of an empty text, without an
// array around it. A lone string gives an array of one, and an empty array gives an empty array.
Json classify_report(const Json& payload) {
  if (payload.is_object()) return report_for("");
  Json reports = Json::array();
  if (payload.is_array()) {
    for (const auto& item : payload) reports.push_back(report_for(text_of(item)));
  } else {
    reports.push_back(report_for(text_of(payload)));
  }
  return reports;
}

// Exit code 2 stands for bad arguments, an unreadable payload or invalid JSON, 1 for a payload
// that render refuses, and 0 for success. On failure nothing is written to `out`.
int run_io(std::span<const std::string> args, const PayloadReader& read, std::ostream& out, std::ostream& err,
           const mail_header::MailHeaderAt& header_at) {
  bool classify = false;
  std::optional<std::string> registry;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--classify") {
      classify = true;
    } else if (args[i] == "--registry") {
      // The next argument is taken as the path whatever it looks like, so "--registry --classify"
      // names a file called "--classify". When the option is repeated, the last value wins.
      if (i + 1 == args.size()) {
        err << kVerb << "--registry needs a value\n";
        return 2;
      }
      registry = args[++i];
    } else {
      err << kVerb << "unknown option " << args[i] << "\n";
      return 2;
    }
  }
  // Rendering needs the registry, so its absence is answered before the payload
  // is read, like the other argument errors.
  if (!classify && !registry) {
    err << kVerb << "needs --registry <path>\n";
    return 2;
  }
  auto input = read();
  if (!input) {
    err << kVerb << "cannot read payload: " << input.error() << "\n";
    return 2;
  }
  std::string parse_error;
  auto payload = json_text::parse(*input, &parse_error);
  if (!payload) {
    err << kVerb << "invalid JSON payload: " << parse_error << "\n";
    return 2;
  }
  // Classifying needs no registry; a path given along with it is accepted and not used.
  if (classify) {
    out << json_text::compact_dumps(classify_report(*payload), false) << "\n";
    return 0;
  }
  auto rendered = render(*payload, *registry, header_at);
  if (!rendered) {
    err << kVerb << rendered.error() << "\n";
    return 1;
  }
  out << *rendered << "\n";
  return 0;
}

int run(std::span<const std::string> args) {
  // Passed as a callable so that standard input is read only after the arguments have been
  // accepted; a wrong option is answered without waiting for input.
  auto read_stdin = []() -> Result<std::string, std::string> {
    std::string text;
    auto read = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, text);
    if (!read) return Err(read.error().message());
    return text;
  };
  int code = run_io(args, read_stdin, std_streams::out(), std_streams::err());
  // Flushed before the exit code is handed back, so the caller can end the process without losing
  // the answer.
  std_streams::out().flush();
  return code;
}

}  // namespace jiv::mail_envelope
