/*
 * Turns the report records into ordered JSON and guards how a rubric line is made. The JSON
 * objects keep insertion order, so the order of the assignments in each to_json is the order of
 * the printed keys. Optional texts are left out when empty, whereas a LineVerdict prints its five
 * keys even when a text is blank.
 */
#include "harness/reader/records.h"

#include <cstdio>
#include <cstdlib>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::harness_reader {

namespace {

// Every caller passes fixed statuses and markers, so reaching one of these is a
// fault in the reader itself: stop rather than print a line without evidence.
[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

}  // namespace

std::string_view verdict_word(Verdict v) {
  switch (v) {
    case Verdict::agrees:
      return "AGREES";
    case Verdict::disagrees:
      return "DISAGREES";
    case Verdict::unprobeable:
      return "UNPROBEABLE";
    case Verdict::unknown:
      return "UNKNOWN";
  }
  // Reached only if v holds a number outside the four enumerators, as a cast could produce;
  // without this line such a value would run off the end of the function.
  return "UNKNOWN";
}

Json FieldReport::to_json() const {
  Json o = Json::object();
  o["field"] = field;
  o["kind"] = kind;
  o["verdict"] = std::string(verdict_word(verdict));
  o["detail"] = detail;
  if (!evidence.empty()) o["evidence"] = evidence;
  return o;
}

LineVerdict LineVerdict::make(std::string line, std::string status, std::string marker, uint32_t attempts,
                              std::string detail) {
  if (status != "pass" && status != "fail" && status != "skip") stop("unknown status " + json_text::quote(status));
  // A skip claims no observation and may go without a marker. For the other two a marker of
  // nothing but blanks counts as missing; the trimming serves this test alone, and the text is
  // stored as given.
  if (status != "skip" && text::trim(marker, text::Blanks::Unicode).empty())
    stop("pass/fail verdict requires a positive marker");
  if (attempts < 1) stop("attempts must be positive");
  return LineVerdict{std::move(line), std::move(status), std::move(marker), attempts, std::move(detail)};
}

Json LineVerdict::to_json() const {
  Json o = Json::object();
  o["line"] = line;
  o["status"] = status;
  o["marker"] = marker;
  o["attempts"] = attempts;
  o["detail"] = detail;
  return o;
}

Json MeasurementRecord::to_json() const {
  Json o = Json::object();
  o["harness"] = harness;
  if (!version.empty()) o["version"] = version;
  o["version_status"] = version_status;
  o["tier"] = tier;
  o["reader"] = reader;
  if (!account.empty()) o["account"] = account;
  if (!model.empty()) o["model"] = model;
  if (!requested_account.empty()) o["requested_account"] = requested_account;
  if (!requested_model.empty()) o["requested_model"] = requested_model;
  return o;
}

}  // namespace jiv::harness_reader
