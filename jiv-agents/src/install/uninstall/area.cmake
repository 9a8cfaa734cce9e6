# Taking the product off the machine: the filters that take exactly the
# product's hook entries, managed blocks and build-directory variables out of the
# user's settings, Codex configuration, shell rc files and crontab, keeping
# everything else in order, and the in-place rewrite of an edited file; the
# discovery of what the product installed, and the `uninstall` verb that lists,
# confirms, removes and reports what is still present.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text home/reclaim mux/cli mux/wire os/bounded_cmd os/env os/process_proof
  LIBS nlohmann_json::nlohmann_json)
