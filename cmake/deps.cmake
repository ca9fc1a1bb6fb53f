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
qb_static(openssl PKG openssl LIBS ssl crypto)
qb_pkg(curl libcurl)
qb_static(re2 PKG re2 LIBS re2)
qb_static(icu PKG icu-uc icu-i18n LIBS icui18n icuuc icudata)
qb_pkg(uuid uuid)
qb_pkg(secret libsecret-1)
# p11-kit ships no archive here: it stays shared.
qb_static(ngtcp2 PKG libngtcp2 libngtcp2_crypto_gnutls gnutls
  LIBS ngtcp2_crypto_gnutls ngtcp2 gnutls hogweed nettle gmp tasn1 idn2 unistring
  SHARED p11-kit)
# OpenBLAS, serial build, linked statically: the embedder runs BLAS on the calling thread and
# splits work itself, and the threaded build starts a thread pool in every process at load,
# which `qb` would pay on every start.
# Its library constructor (processor detection, settings from the environment) would also run
# in every process; the copy linked here has it taken out, and the embedder runs it on first
# use (gotoblas_init, see core/embed/bert.cpp).
find_library(QB_OPENBLAS_SERIAL libopenblas.a PATHS /usr/lib/x86_64-linux-gnu/openblas-serial NO_DEFAULT_PATH REQUIRED)
set(QB_OPENBLAS_LAZY ${CMAKE_BINARY_DIR}/openblas/libopenblas.a)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/openblas)
if(NOT EXISTS ${QB_OPENBLAS_LAZY} OR ${QB_OPENBLAS_SERIAL} IS_NEWER_THAN ${QB_OPENBLAS_LAZY})
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} -R .init_array -R .rela.init_array ${QB_OPENBLAS_SERIAL} ${QB_OPENBLAS_LAZY}
    RESULT_VARIABLE objcopy_result)
  if(NOT objcopy_result EQUAL 0)
    message(FATAL_ERROR "could not make ${QB_OPENBLAS_LAZY} from ${QB_OPENBLAS_SERIAL}")
  endif()
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QB_OPENBLAS_SERIAL})
add_library(qb_openblas INTERFACE)
target_link_libraries(qb_openblas INTERFACE ${QB_OPENBLAS_LAZY} Threads::Threads m)
target_include_directories(qb_openblas SYSTEM INTERFACE /usr/include/x86_64-linux-gnu/openblas-serial)
add_library(qb::openblas ALIAS qb_openblas)
qb_pkg(archive libarchive)
qb_pkg(qrencode libqrencode)
qb_pkg(zlib zlib)
qb_pkg(brotli libbrotlienc libbrotlidec)
qb_pkg(spng spng)

find_package(nlohmann_json 3.11 REQUIRED)
add_library(qb::json ALIAS nlohmann_json::nlohmann_json)

# Boost 1.81 from libboost1.81-dev: header-only use of Asio, Beast and Process v2.
find_package(Boost 1.81 EXACT REQUIRED)
add_library(qb_boost INTERFACE)
target_link_libraries(qb_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qb_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
add_library(qb::boost ALIAS qb_boost)

# toml++ header-only; the one wrapper header src/platform/toml.hpp sets the feature macros.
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

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# libvterm: only the terminal tests use it, as the oracle our own screen model is checked against.
qb_pkg(vterm vterm)
