/*
 * Turns three unlike inputs, a TOML table, markdown frontmatter and a JSON document, into one row
 * shape whose field values are canonical JSON text. The table and document readers pass each JSON
 * object through flatten, so nested members become dotted names, while the lead reader stores each
 * frontmatter value whole. A row that cannot be read or converted makes its reader return an error
 * string in place of partial rows. The readers share no state, but the lead reader depends on the
 * process's current directory.
 */
#include "review/honesty/populations.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "journal/event_store/observation.h"
#include "os/safe_read/safe_read.h"

namespace jiv::honesty_sweep {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

// Rows are compared as text, so values that differ just in member order must come out the same:
// {"z":1,"y":2} becomes {"y":2,"z":1}.
std::string canonical(const Json& v) { return event_store::observation::canonical_json(v); }

// Recurses through tables and arrays and hands the first failure straight up, so one unconvertible
// value deep inside a harness rejects that whole harness.
Result<Json, std::string> to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) {
      auto member = to_json(v);
      if (!member) return member;
      o[std::string(k.str())] = std::move(*member);
    }
    return o;
  }
  if (const auto* a = node.as_array()) {
    Json arr = Json::array();
    for (const auto& e : *a) {
      auto element = to_json(e);
      if (!element) return element;
      arr.push_back(std::move(*element));
    }
    return arr;
  }
  if (const auto* s = node.as_string()) return Json(s->get());
  if (const auto* i = node.as_integer()) return Json(i->get());
  if (const auto* f = node.as_floating_point()) return Json(f->get());
  if (const auto* b = node.as_boolean()) return Json(b->get());
  // Strings, integers, floats and booleans have returned by now, which leaves the TOML date and
  // time kinds.
  return Err(std::string("a date or time value has no JSON form"));
}

std::string text_line(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Without this return a blank input would call substr with npos, which throws.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Recursion carries the dotted path down: {"hooks":{"stop":false,"start":{}}} yields just
// "hooks.stop" = false. A value that is not an object, passed with an empty prefix, lands under
// the empty name.
void flatten(const std::string& prefix, const Json& value, std::map<std::string, std::string>& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) flatten(prefix.empty() ? k : prefix + "." + k, v, out);
    return;
  }
  out[prefix] = canonical(value);
}

Result<std::vector<Row>, std::string> table_to_rows() {
  toml::table doc;
  try {
    doc = toml::parse(harness_capabilities::packaged_text());
  } catch (const toml::parse_error& e) {
    return Err("cannot parse the capability table: " + std::string(e.description()));
  }
  // Null both when the key is missing and when it holds something other than a table, so one
  // message covers both.
  const auto* harness = doc["harness"].as_table();
  if (!harness) return Err(std::string("the capability table has no [harness] table"));
  std::vector<Row> rows;
  for (const auto& [name, value] : *harness) {
    auto converted = to_json(value);
    if (!converted) return Err("cannot convert harness " + std::string(name.str()) + ": " + converted.error());
    Row r;
    r.id = std::string(name.str());
    flatten("", *converted, r.fields);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  return rows;
}

// Works in two steps, first listing and sorting the paths, then parsing each manifest. One bad
// manifest fails the whole read.
Result<std::vector<Row>, std::string> read_lead_rows() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const fs::path dir = paths::space_dir(cwd) / "leads";
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err("cannot read leads dir " + dir.string() + ": " + system_error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read is passed over
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so sorting is what makes row order repeatable. "a-b.md" comes
  // before "a.md" because '-' sorts below '.'.
  std::sort(entries.begin(), entries.end());
  std::vector<Row> rows;
  for (const auto& path : entries) {
    if (path.extension() != ".md") continue;
    Row row;
    const std::string stem = path.stem().string();
    // A file name that is not valid UTF-8 still gives a row, with an empty id.
    row.id = text::valid_utf8(stem) ? stem : std::string();
    auto text = safe_read::read_regular(path, safe_read::kConfigCap);
    if (!text) return Err("cannot read " + path.string() + ": " + text.error().reason);
    // Two flags drive the scan: lines before the first fence are ignored, lines after it are
    // fields, and the second fence ends the loop.
    bool open = false, closed = false;
    std::string_view rest = *text;
    while (!closed) {
      // Reached by an empty file or by prose that runs out before a fence; closed stays false, so
      // the error below follows.
      if (rest.empty() && !open) break;
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      const bool last = nl == std::string_view::npos;
      rest = last ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The line is trimmed first, so an indented "  ---  " counts as a fence too.
      const bool fence = text_line(line) == "---";
      if (fence) {
        // open must be tested before it is set, or the first fence would close the block it opens.
        if (open) closed = true;
        open = true;
      } else if (open) {
        // Splits at the first colon, so obj: {"k": 1} keeps the colon inside its value.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          const std::string name = text_line(line.substr(0, colon));
          const std::string raw = text_line(line.substr(colon + 1));
          // A name that is empty or contains a space is passed over without an error. A repeated
          // name overwrites the earlier value.
          if (!name.empty() && name.find(' ') == std::string::npos) {
            if (raw.empty()) {
              row.fields[name] = "\"\"";
            } else {
              // Parsing without exceptions lets plain words through: 3 stays a number and false a
              // boolean, while claude and [a, b] are not JSON and become strings.
              Json v = Json::parse(raw, nullptr, false);
              row.fields[name] = v.is_discarded() ? canonical(Json(raw)) : canonical(v);
            }
          }
        }
      }
      // Tested after the fence check so that a closing fence with no newline after it still closes
      // the block.
      if (last) break;
    }
    if (!closed) return Err(path.string() + " has no --- frontmatter fences");
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<Row>, std::string> read_rows_document(const std::string& path,
                                                         const std::optional<std::string>& key) {
  std::string text;
  if (path == "-") {
    auto in = safe_read::read_request("cannot read stdin");
    // The prefix is added just when the error lacks it, so the message does not say it twice.
    if (!in) return Err(in.error().starts_with("cannot read stdin") ? in.error() : "cannot read stdin: " + in.error());
    text = std::move(*in);
  } else {
    auto in = safe_read::read_regular(path, safe_read::kStoreDocCap);
    if (!in) return Err("cannot read " + path + ": " + in.error().reason);
    text = std::move(*in);
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Err("invalid JSON from " + path + ": " + e.what());
  }
  // Points into doc instead of copying the array, so doc must stay alive and unchanged until the
  // rows are built.
  const Json* rows_array = nullptr;
  if (doc.is_array()) {
    rows_array = &doc;
  } else if (doc.is_object()) {
    if (!key) return Err(std::string("--rows-key is required when the input is an object"));
    auto it = doc.find(*key);
    if (it == doc.end() || !it->is_array())
      return Err("no array under key " + Json(*key).dump(-1, ' ', false, Json::error_handler_t::replace) + " in " +
                 path);
    rows_array = &*it;
  } else {
    return Err("input from " + path + " is neither an array nor an object");
  }
  std::vector<Row> rows;
  std::size_t index = 0;
  for (const auto& element : *rows_array) {
    if (!element.is_object()) return Err("row " + std::to_string(index) + " in " + path + " is not an object");
    Row r;
    flatten("", element, r.fields);
    auto name = element.find("name");
    // A string "name" becomes the id, otherwise the zero-based position does: {"name":3} at
    // position 1 gets id "1". The name also remains an ordinary field.
    r.id = name != element.end() && name->is_string() ? name->get<std::string>() : std::to_string(index);
    rows.push_back(std::move(r));
    ++index;
  }
  return rows;
}

}  // namespace jiv::honesty_sweep
