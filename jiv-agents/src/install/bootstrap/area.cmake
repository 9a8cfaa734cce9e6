# The bootstrap of the outside front end: the forward of every verb no native
# handler claims (the mail-subject step, the pin, the remembered front end, a
# sibling, uv's tool environment, each proven to be this product's package by its
# own interpreter), first-run provisioning through `uv tool install` with its
# failure stamp, and the two forms jiv-agents serves.
jiv_area(
  DEPS base/digest base/json_text base/result base/text config/agents_config mux/settings os/bounded_cmd os/census
       os/env os/file_id os/safe_read
  # The end-to-end test runs the built program with the front end's stand-in.
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json)
jiv_runs_programs(test_install_bootstrap)
# The settings of the identity check and of uv's installer are fixed at build
# time. The installer's digest ships empty: with it empty, no installer is fetched.
set(JIV_FRONT_END_AUTHOR "The jiv authors" CACHE STRING "the author the front end's package declares")
set(JIV_UV_INSTALLER_URL "https://astral.sh/uv/install.sh" CACHE STRING "uv's standalone installer")
set(JIV_UV_INSTALLER_SHA256 "" CACHE STRING "the SHA-256 uv's installer must have; empty never downloads it")
set(JIV_UV_DOCS_URL "https://docs.astral.sh/uv/getting-started/installation/" CACHE STRING "uv's installation page")
target_compile_definitions(jiv_install_bootstrap PRIVATE
  JIV_FRONT_END_AUTHOR="${JIV_FRONT_END_AUTHOR}" JIV_UV_INSTALLER_URL="${JIV_UV_INSTALLER_URL}"
  JIV_UV_INSTALLER_SHA256="${JIV_UV_INSTALLER_SHA256}" JIV_UV_DOCS_URL="${JIV_UV_DOCS_URL}")
