# `jiv config setup auto-wire`: the jiv plugin wired into each agent CLI on PATH,
# one outcome line per harness.
jiv_area(
  DEPS base/result base/text home/reclaim os/bounded_cmd os/env
  LIBS nlohmann_json::nlohmann_json fmt::fmt)

# The plugin's source is a build setting, empty by default: an empty source makes
# the clone, the extension install and the marketplace add run nothing, since
# what they fetch is code the harnesses then run.
set(JIV_PLUGIN_REPO_URL "" CACHE STRING "HTTPS address of the jiv plugin repository (empty: none)")
set(JIV_PLUGIN_MARKETPLACE "" CACHE STRING "owner/name of the jiv plugin marketplace (empty: none)")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/install/setup_autowire/plugin_source.h
     CONTENT "#pragma once\n// Generated from the build's plugin source settings.\n#define JIV_PLUGIN_REPO_URL \"${JIV_PLUGIN_REPO_URL}\"\n#define JIV_PLUGIN_MARKETPLACE \"${JIV_PLUGIN_MARKETPLACE}\"\n")
target_include_directories(jiv_install_setup_autowire PRIVATE ${CMAKE_BINARY_DIR}/generated)
