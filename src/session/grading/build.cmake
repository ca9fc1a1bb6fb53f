# The bash grammar that shell lines are read with: tree-sitter-bash's generated parser and its
# scanner, C sources from the pinned npm package, compiled here (see bash_syntax.cpp).
set(QB_BASH_GRAMMAR "${QB_NODE_MODULES}/tree-sitter-bash/src")
if(NOT EXISTS "${QB_BASH_GRAMMAR}/parser.c")
  message(FATAL_ERROR "${QB_BASH_GRAMMAR}/parser.c is missing: run scripts/setup (npm ci) first")
endif()
add_library(qb_bash_grammar STATIC ${QB_BASH_GRAMMAR}/parser.c ${QB_BASH_GRAMMAR}/scanner.c)
# The grammar's own tree_sitter/parser.h comes before the runtime's.
target_include_directories(qb_bash_grammar PRIVATE ${QB_BASH_GRAMMAR})
target_compile_options(qb_bash_grammar PRIVATE -w)
set_target_properties(qb_bash_grammar PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
target_link_libraries(qb_session PUBLIC qb_bash_grammar qb::treesitter)
