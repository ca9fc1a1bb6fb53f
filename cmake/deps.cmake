# External dependencies, one imported target each (qb::name). Modules link what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(qb_pkg name)
  pkg_check_modules(PC_${name} REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(qb::${name} ALIAS PkgConfig::PC_${name})
endfunction()

# Libraries `qb` loads on every start are linked statically where Debian ships a static
# build: each shared library (with its own dependencies) costs start-up time, and agents start
# `qb` on every prompt. `qb_static(name pkg-modules... LIBS archives-in-link-order... [SHARED libs...])`
# takes the headers from pkg-config and links the named archives, then the shared leftovers.
function(qb_static name)
  cmake_parse_arguments(S "" "" "PKG;LIBS;SHARED" ${ARGN})
  pkg_check_modules(PC_${name} REQUIRED ${S_PKG})
  add_library(qb_static_${name} INTERFACE)
  target_include_directories(qb_static_${name} SYSTEM INTERFACE ${PC_${name}_INCLUDE_DIRS})
  target_compile_options(qb_static_${name} INTERFACE ${PC_${name}_CFLAGS_OTHER})
  foreach(lib IN LISTS S_LIBS)
    find_library(QB_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
    target_link_libraries(qb_static_${name} INTERFACE ${QB_STATIC_${lib}})
  endforeach()
  target_link_libraries(qb_static_${name} INTERFACE ${S_SHARED} Threads::Threads ${CMAKE_DL_LIBS} m)
  add_library(qb::${name} ALIAS qb_static_${name})
endfunction()

qb_static(sqlite3 PKG sqlite3 LIBS sqlite3)
# fmt: headers from libfmt-dev, its compiled part built here (fmt_library.cpp).
add_library(qb_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
set_target_properties(qb_fmt PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(qb::fmt ALIAS qb_fmt)
qb_static(sodium PKG libsodium LIBS sodium)
# Libraries that only a few commands need and whose static copies would still cost every start
# (the loader relocates their tables, hundreds of pages for OpenSSL) are bound on first call:
# cmake/lazy/<lib>.s lists the functions the program calls, each a stub that opens the shared
# library the first time. A call to a function not listed there fails to link.
add_library(qb_lazy_bind STATIC ${CMAKE_CURRENT_LIST_DIR}/lazy/lazy_bind.c)
set_target_properties(qb_lazy_bind PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(qb_lazy_bind PUBLIC ${CMAKE_DL_LIBS})
target_include_directories(qb_lazy_bind PUBLIC ${CMAKE_CURRENT_LIST_DIR}/lazy)
function(qb_lazy name)
  add_library(qb_lazy_${name} STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lazy/${name}.s)
  # The assembler's `.include` is not seen by the build's dependency scan.
  set_source_files_properties(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lazy/${name}.s PROPERTIES
    OBJECT_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lazy/stubs.inc)
  target_include_directories(qb_lazy_${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lazy)
  target_link_libraries(qb_lazy_${name} PUBLIC qb_lazy_bind)
endfunction()
qb_lazy(openssl)
qb_static(openssl PKG openssl SHARED qb_lazy_openssl)
qb_pkg(curl libcurl)
qb_static(re2 PKG re2 LIBS re2)
# tree-sitter's runtime, under the bash grammar that permission grading reads shell lines with.
qb_static(treesitter PKG tree-sitter LIBS tree-sitter)
qb_static(icu PKG icu-uc icu-i18n LIBS icui18n icuuc icudata)
qb_pkg(secret libsecret-1)
qb_lazy(ngtcp2)
qb_static(ngtcp2 PKG libngtcp2 libngtcp2_crypto_gnutls gnutls SHARED qb_lazy_ngtcp2)
# OpenBLAS, serial build: the embedder runs BLAS on the calling thread and splits work itself,
# and the threaded build starts a thread pool in every process that loads it.
qb_lazy(openblas)
add_library(qb_openblas INTERFACE)
target_link_libraries(qb_openblas INTERFACE qb_lazy_openblas Threads::Threads m)
target_include_directories(qb_openblas SYSTEM INTERFACE /usr/include/x86_64-linux-gnu/openblas-serial)
add_library(qb::openblas ALIAS qb_openblas)
qb_lazy(archive)
pkg_check_modules(PC_archive REQUIRED libarchive)
add_library(qb_archive INTERFACE)
target_include_directories(qb_archive SYSTEM INTERFACE ${PC_archive_INCLUDE_DIRS})
target_link_libraries(qb_archive INTERFACE qb_lazy_archive)
add_library(qb::archive ALIAS qb_archive)
qb_pkg(qrencode libqrencode)
qb_static(zlib PKG zlib LIBS z)
qb_pkg(brotli libbrotlienc libbrotlidec)

find_package(nlohmann_json 3.11 REQUIRED)
add_library(qb::json ALIAS nlohmann_json::nlohmann_json)

# Boost 1.81 from libboost1.81-dev: header-only use of Asio, Beast and Process v2.
find_package(Boost 1.81 EXACT REQUIRED)
add_library(qb_boost INTERFACE)
target_link_libraries(qb_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qb_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
add_library(qb::boost ALIAS qb_boost)

# toml++ header-only; the one wrapper header src/platform/toml/toml.hpp sets the feature macros.
add_library(qb_toml INTERFACE)
target_compile_definitions(qb_toml INTERFACE TOML_HEADER_ONLY=1 TOML_ENABLE_UNRELEASED_FEATURES=1)
add_library(qb::toml ALIAS qb_toml)

# BLAKE3: the official C sources that librust-blake3-dev installs, compiled in place.
file(GLOB QB_BLAKE3_DIR LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(QB_BLAKE3_DIR)
  list(GET QB_BLAKE3_DIR 0 QB_BLAKE3_DIR)
  add_library(qb_blake3 STATIC
    ${QB_BLAKE3_DIR}/blake3.c ${QB_BLAKE3_DIR}/blake3_dispatch.c ${QB_BLAKE3_DIR}/blake3_portable.c
    ${QB_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${QB_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${QB_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${QB_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  target_include_directories(qb_blake3 SYSTEM PUBLIC ${QB_BLAKE3_DIR})
  set_target_properties(qb_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(qb::blake3 ALIAS qb_blake3)
endif()

# What only the suites and the benchmarks use (scripts/apt-packages-test.txt).
if(QB_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  # libvterm: the oracle that the terminal screen model is checked against.
  qb_pkg(vterm vterm)
endif()
