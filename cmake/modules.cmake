# Files of the modules compiled on their own rather than in their module's unity batch (below):
# their file-local helpers share names with another file of the module, or a type alias of theirs
# (command_json.cpp's ordered Json) would change what a name means in the files after them.
# Relative to src/.
set(QB_SOURCES_OUTSIDE_BATCHES
  cli/command_json.cpp cli/commands/team.cpp cli/mcp/memory_tools.cpp
  core/embed/tokenizer.cpp core/webtest/appium.cpp core/webtest/browser_actions.cpp
  core/webtest/origin_fence.cpp core/webtest/target_options.cpp
  crdt/document_columns.cpp crdt/replica_index.cpp
  library/read_out.cpp
  memory/hooks/antigravity.cpp memory/maintain/user_said.cpp memory/recall/digest.cpp
  memory/summary/turn_summary.cpp memory/transcript/turn_signals.cpp memory/usage/token_usage.cpp
  platform/fs/trash.cpp platform/net/url.cpp platform/text/printable.cpp
  session/agents/claude/stream.cpp session/agents/history.cpp session/agents/kiro_sessions.cpp
  session/api/dispatch.cpp session/grading/nested_commands.cpp session/grading/shell_rules.cpp
  session/live/login_shell.cpp session/live/observation_notes.cpp session/runtime/questions.cpp
  session/terminal/screen_readings.cpp session/workspace/file_view.cpp
  sync/pairing.cpp)

# One static library per module, from every .cpp below src/<module>/ (globbed so that
# new files need no list edits), compiled in unity batches of 16 files as the suites are (below):
# most of a lone file's compile time goes to parsing the shared headers (the JSON library above
# all) and instantiating their templates, which a batch does once; the modules' cold build takes
# under a third of the CPU time it took file by file. So the names a module's files define in their anonymous
# namespaces (or as static) must differ within the module (tests/platform/unity_batches_test.cpp
# checks); where they do not, rename one or list the file in QB_SOURCES_OUTSIDE_BATCHES.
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
  set(listed ${QB_LAYERS_${name}})
  foreach(file IN LISTS files)
    get_filename_component(folder ${file} DIRECTORY)
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    if(NOT folder IN_LIST listed)
      message(FATAL_ERROR "src/${name}/${folder} has no place in QB_LAYERS_${name} (CMakeLists.txt)")
    endif()
  endforeach()
  # A module links only modules listed before it in QB_MODULES: its DEPS are refused here, at
  # once; tests/platform/layers_test.cpp reads every link, however written, from CMake's graph.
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
  set_target_properties(qb_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # In a batch every file but the first is an included one, where GCC warns about each class
  # holding a type of the anonymous namespace, as it would for a class defined in a header. These
  # classes are defined in their one .cpp.
  target_compile_options(qb_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(file IN LISTS QB_SOURCES_OUTSIDE_BATCHES)
    if(file MATCHES "^${name}/")
      set_source_files_properties(${CMAKE_SOURCE_DIR}/src/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
# The suites compile in unity batches of 16 files: each batch parses the shared headers (gtest,
# gmock, the JSON library, Asio) and instantiates their templates once. So
# the names a test file defines at file level must differ from those of the other files of its
# suite (tests/platform/unity_batches_test.cpp checks); where they do not, rename one or leave the
# file out of the batches (tests/CMakeLists.txt).
function(qb_module_tests name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_link_libraries(test_${name} PRIVATE qb_${name} qb_testing qb_test_main GTest::gmock ${ARGN})
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
