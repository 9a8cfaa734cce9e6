# Which live laws already rule on a question an agent would ask: the laws are
# given by the caller, each a decision on one subject.
jiv_area(
  DEPS base/json_text base/text
  LIBS nlohmann_json::nlohmann_json)
