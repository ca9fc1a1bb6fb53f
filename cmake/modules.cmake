# One static library per module, from every .cpp below src/<module>/ (globbed so that
# new files need no list edits).
function(qb_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.S)
  if(NOT sources)
    return()  # a module folder without code yet
  endif()
  # Each folder with sources has its place in the module's layer list (QB_LAYERS_<module>).
  file(GLOB_RECURSE files RELATIVE ${CMAKE_SOURCE_DIR}/src/${name} CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.hpp)
  string(REPLACE "+" ";" listed "${QB_LAYERS_${name}}")
  foreach(file IN LISTS files)
    get_filename_component(folder ${file} DIRECTORY)
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    if(NOT folder IN_LIST listed)
      message(FATAL_ERROR "src/${name}/${folder} has no place in QB_LAYERS_${name} (CMakeLists.txt)")
    endif()
  endforeach()
  # A module links only modules listed before it in QB_MODULES.
  list(FIND QB_MODULES ${name} own)
  foreach(dep IN LISTS M_DEPS)
    if(dep MATCHES "^qb_(.+)$")
      list(FIND QB_MODULES ${CMAKE_MATCH_1} used)
      if(used GREATER_EQUAL own)
        message(FATAL_ERROR "module ${name} links ${dep}, which is not listed before it in QB_MODULES")
      endif()
    endif()
  endforeach()
  add_library(qb_${name} STATIC ${sources})
  target_include_directories(qb_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qb_${name} PUBLIC ${M_DEPS})
  # A sub-folder may bring build steps of its own (generated files, extra libraries) in a
  # build.cmake beside its sources, included here with the module target defined.
  file(GLOB_RECURSE fragments CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*/build.cmake)
  foreach(fragment IN LISTS fragments)
    include(${fragment})
  endforeach()
endfunction()

# One GoogleTest executable per module, from every .cpp below tests/<module>/.
# Tests find the built program and the source tree through tests/testing (paths compiled in).
# The suites compile in unity batches of 8 files: each batch parses the shared headers and
# instantiates their templates once, which cuts the suites' compile time by about 2.5 times. So
# the names a test file defines at file level must differ from those of the other files of its
# suite (tests/platform/unity_batches_test.cpp checks); where they do not, rename one or leave the
# file out of the batches (tests/CMakeLists.txt).
function(qb_module_tests name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(test_${name} PRIVATE qb_${name} qb_testing GTest::gtest_main GTest::gmock ${ARGN})
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
