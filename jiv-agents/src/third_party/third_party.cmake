# Libraries that Debian ships as headers only, compiled once here instead of in
# every unit that includes them.
add_library(jiv_toml_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/toml_impl.cpp)
target_compile_definitions(jiv_toml_impl PUBLIC TOML_HEADER_ONLY=0 TOML_SHARED_LIB=0)

# fmt's formatting engine, compiled once instead of in every unit (FMT_HEADER_ONLY).
add_library(jiv_fmt_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_impl.cpp)
