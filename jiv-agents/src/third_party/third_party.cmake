# Libraries that Debian ships as headers only, compiled once here instead of in
# every unit that includes them.
add_library(jiv_toml_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/toml_impl.cpp)
target_compile_definitions(jiv_toml_impl PUBLIC TOML_HEADER_ONLY=0 TOML_SHARED_LIB=0)

# fmt's formatting engine, compiled once instead of in every unit (FMT_HEADER_ONLY).
add_library(jiv_fmt_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_impl.cpp)

# BLAKE3: the reference C implementation that Debian ships as sources inside
# librust-blake3-dev, taken into the build tree with apt-get download and dpkg-deb
# (the package itself, with its Rust dependencies, is never installed), compiled
# here as portable C.
set(_b3_root ${CMAKE_BINARY_DIR}/_deps/blake3)
set(_b3_c ${_b3_root}/usr/share/cargo/registry/blake3-1.3.1/c)
if(NOT EXISTS ${_b3_c}/blake3.h)
  file(MAKE_DIRECTORY ${_b3_root})
  execute_process(COMMAND apt-get download librust-blake3-dev=1.3.1-1 WORKING_DIRECTORY ${_b3_root}
    RESULT_VARIABLE _b3_rc OUTPUT_QUIET ERROR_QUIET)
  file(GLOB _b3_deb ${_b3_root}/librust-blake3-dev_*.deb)
  if(_b3_deb)
    execute_process(COMMAND dpkg-deb -x ${_b3_deb} ${_b3_root} RESULT_VARIABLE _b3_rc)
  endif()
  if(NOT EXISTS ${_b3_c}/blake3.h)
    message(FATAL_ERROR "BLAKE3 sources missing: 'apt-get download librust-blake3-dev' into ${_b3_root} failed")
  endif()
endif()
add_library(jiv_blake3 STATIC ${_b3_c}/blake3.c ${_b3_c}/blake3_dispatch.c ${_b3_c}/blake3_portable.c)
target_compile_definitions(jiv_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
target_include_directories(jiv_blake3 SYSTEM PUBLIC ${_b3_c})
set_target_properties(jiv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
