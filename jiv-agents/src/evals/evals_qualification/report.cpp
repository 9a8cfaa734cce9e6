// The qualification report's text and the exit code a qualification run ends with.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "evals/evals_qualification/evals_qualification.h"

namespace jiv::evals_qualification {
namespace {

// The result is a reference into `document`, either its "qualification" member or the document
// itself, so it must not outlive the caller's value. A wrapped report and a bare one therefore
// give the same text and exit code.
const Json& body_of(const Json& document) {
  if (document.is_object()) {
    if (auto it = document.find("qualification"); it != document.end()) return *it;
  }
  return document;
}

// Null covers both an absent key and a `v` that is no object, so callers need not check the parent
// first. A member holding JSON null still gives a non-null pointer, which is why the
// manifest_error checks also ask is_null().
const Json* field(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A count that is missing, a string or a fraction prints as "0" instead of throwing. Unsigned
// values are read apart because one above the int64_t maximum would not survive the signed read.
std::string count_of(const Json& entry, std::string_view key) {
  const Json* v = field(entry, key);
  if (v == nullptr || !v->is_number_integer()) return "0";
  if (v->is_number_unsigned()) return fmt::format("{}", v->get<uint64_t>());
  return fmt::format("{}", v->get<int64_t>());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::string render_text(const Json& document) {
  const Json& q = body_of(document);
  std::string out = "Qualification projection:\n";
  if (const Json* error = field(q, "manifest_error"); error != nullptr && !error->is_null()) {
    // Asking for a string from any other JSON type would throw, so an error of another type gets
    // fixed words instead.
    out += "  MANIFEST ERROR: " + (error->is_string() ? error->get<std::string>() : std::string("malformed manifest")) +
           "\n";
  }
  if (const Json* scenarios = field(q, "scenarios"); scenarios != nullptr && scenarios->is_object()) {
    for (auto it = scenarios->begin(); it != scenarios->end(); ++it) {
      const Json& e = it.value();
      const Json* cls = field(e, "cohort_class");
      const std::string shown_class = cls != nullptr && cls->is_string() ? cls->get<std::string>() : "?";
      out += fmt::format("  {} ({}): {}/{} completed, {} failed, {} missing, {} unsupported\n", it.key(), shown_class,
                         count_of(e, "completed"), count_of(e, "expected"), count_of(e, "failed"),
                         count_of(e, "missing"), count_of(e, "unsupported"));
    }
  }
  if (const Json* fs = field(q, "false_success"); fs != nullptr && fs->is_array()) {
    std::vector<std::string> named;
    for (const Json& record : *fs) {
      const Json* s = field(record, "scenario");
      // A record without a string "scenario" is left out of the line, yet exit_code counts it,
      // since that looks only at whether the array is empty.
      if (s != nullptr && s->is_string()) named.push_back(s->get<std::string>());
    }
    if (!named.empty()) out += "  FALSE SUCCESS: " + joined(named) + "\n";
  }
  if (const Json* uc = field(q, "undeclared_cohorts"); uc != nullptr && uc->is_object() && !uc->empty()) {
    std::vector<std::string> keys;
    for (auto it = uc->begin(); it != uc->end(); ++it) keys.push_back(it.key());
    out += "  UNDECLARED COHORTS: " + joined(keys) + "\n";
  }
  if (const Json* nm = field(q, "not_measured"); nm != nullptr && nm->is_array()) {
    std::vector<std::string> names;
    for (const Json& n : *nm) {
      if (n.is_string()) names.push_back(n.get<std::string>());
    }
    if (!names.empty()) out += "  not measured: " + joined(names) + "\n";
  }
  return out;
}

int exit_code(const Json& document) {
  const Json& q = body_of(document);
  const Json* complete = field(q, "conformance_complete");
  // Only an explicit boolean true passes: an absent key, null or the string "true" all end in 4.
  // The checks below can then still turn a complete run into a 4, while "not_measured" is printed
  // but has no effect on the code.
  if (complete == nullptr || !complete->is_boolean() || !complete->get<bool>()) return 4;
  if (const Json* error = field(q, "manifest_error"); error != nullptr && !error->is_null()) return 4;
  if (const Json* fs = field(q, "false_success"); fs != nullptr && fs->is_array() && !fs->empty()) return 4;
  if (const Json* uc = field(q, "undeclared_cohorts"); uc != nullptr && uc->is_object() && !uc->empty()) return 4;
  return 0;
}

}  // namespace jiv::evals_qualification
