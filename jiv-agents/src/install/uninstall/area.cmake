# Taking the product off the machine: the filters that take exactly the
# product's hook entries, managed blocks and build-directory variables out of the
# user's settings, Codex configuration, shell rc files and crontab, keeping
# everything else in order, and the in-place rewrite of an edited file. Discovery
# and removal are not built yet.
jiv_area(
  DEPS base/json_text base/result base/text
  LIBS nlohmann_json::nlohmann_json)
