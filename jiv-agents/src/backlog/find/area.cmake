# `backlog find`: nodes looked up by what is remembered of them (exact id,
# slug, bare hex suffix, id prefix, free text or the full-text search), with
# filters, live nodes before archived ones, as text lines or JSON.
jiv_area(
  DEPS base/json_text base/result base/text graph/api graph/model graph/search graph/store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
