# The published CI builds the update installs instead of compiling: the archive
# of one revision found, downloaded, checked by its digest, unpacked, proven by
# its own `version --json` and swapped into the cargo bin directory; the newest
# published build when the revision has none yet; and the triad copied into
# every other place the triad runs from; and the native programs leg that
# chooses among them, compiles only a local revision and proves the result.
jiv_area(
  DEPS base/digest base/json_text base/result base/text history/model_catalog install/doctor_update os/env
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json fmt::fmt
  TEST_LIBS jiv_fake_static_files)
jiv_runs_programs(test_install_update_prebuilt)

# Where the published builds live: the code-hosting service's web and REST
# addresses and the product's own repository (JIV_RELEASE_REPO overrides the
# repository at run time).
set(JIV_RELEASE_WEB_BASE "https://github.com" CACHE STRING "web address of the code-hosting service of the published builds")
set(JIV_RELEASE_API_BASE "https://api.github.com" CACHE STRING "REST address of the code-hosting service of the published builds")
set(JIV_RELEASE_REPO_DEFAULT "jiv-agents/jiv" CACHE STRING "owner/name of the repository whose bin-cache release holds the published builds")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/install/update_prebuilt/release_source.h
     CONTENT "#pragma once\n// Generated from the build's release settings.\n#define JIV_RELEASE_WEB_BASE \"${JIV_RELEASE_WEB_BASE}\"\n#define JIV_RELEASE_API_BASE \"${JIV_RELEASE_API_BASE}\"\n#define JIV_RELEASE_REPO_DEFAULT \"${JIV_RELEASE_REPO_DEFAULT}\"\n")
target_include_directories(jiv_install_update_prebuilt PRIVATE ${CMAKE_BINARY_DIR}/generated)
