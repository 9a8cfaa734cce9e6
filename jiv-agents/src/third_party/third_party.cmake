# Libraries that Debian ships as headers only, compiled once here instead of in
# every unit that includes them.
add_library(jiv_toml_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/toml_impl.cpp)
target_compile_definitions(jiv_toml_impl PUBLIC TOML_HEADER_ONLY=0 TOML_SHARED_LIB=0)

# fmt's formatting engine, compiled once instead of in every unit (FMT_HEADER_ONLY).
add_library(jiv_fmt_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_impl.cpp)

# BLAKE3: the reference C implementation, which Debian ships as sources inside
# librust-blake3-dev (installed by scripts/install-deps), compiled here as portable C.
file(GLOB _b3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _b3_dirs)
list(POP_BACK _b3_dirs _b3_c)
if(NOT _b3_c OR NOT EXISTS ${_b3_c}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources not found under /usr/share/cargo/registry: run scripts/install-deps")
endif()
add_library(jiv_blake3 STATIC ${_b3_c}/blake3.c ${_b3_c}/blake3_dispatch.c ${_b3_c}/blake3_portable.c)
target_compile_definitions(jiv_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
target_include_directories(jiv_blake3 SYSTEM PUBLIC ${_b3_c})
set_target_properties(jiv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
