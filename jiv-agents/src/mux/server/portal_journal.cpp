/*
 * Builds the JSON rows for a portal seat that opens or closes. Each builder fills its own data
 * object and hands it to one shared wrapper, with the time passed in by the caller; nothing is
 * written here.
 */
#include "mux/server/portal_journal.h"

namespace jiv::mux_server::portal_journal {
namespace {
// Fields are added in the order in which readers see them in the dumped line.
json_text::Json envelope(std::string_view type, json_text::Json data, std::string_view ts) {
  json_text::Json row = json_text::Json::object();
  row["ts"] = std::string(ts);
  row["type"] = std::string(type);
  row["source"] = "daemon";
  row["data"] = std::move(data);
  return row;
}
}  // namespace

json_text::Json portal_opened_row(std::string_view session, uint8_t seat, std::string_view row_key, uint64_t viewer,
                                  std::string_view ts) {
  json_text::Json data = json_text::Json::object();
  data["mux_session"] = std::string(session);
  // Widened from a one-byte character type so the seat is stored as a plain number, such as 7.
  data["portal"] = static_cast<uint64_t>(seat);
  data["row_key"] = std::string(row_key);
  data["seat"] = viewer;
  return envelope("portal_opened", std::move(data), ts);
}

json_text::Json portal_closed_row(std::string_view session, uint8_t seat, std::string_view row_key,
                                  std::string_view cause, std::string_view ts) {
  json_text::Json data = json_text::Json::object();
  data["mux_session"] = std::string(session);
  data["portal"] = static_cast<uint64_t>(seat);
  data["row_key"] = std::string(row_key);
  data["cause"] = std::string(cause);
  return envelope("portal_closed", std::move(data), ts);
}

}  // namespace jiv::mux_server::portal_journal
