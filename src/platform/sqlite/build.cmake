# sqlite-vec's loadable extension travels inside the executable (see vec.cpp).
set(QB_VEC0_SO "${QB_NODE_MODULES}/sqlite-vec-linux-x64/vec0.so")
if(NOT EXISTS "${QB_VEC0_SO}")
  message(FATAL_ERROR "${QB_VEC0_SO} is missing: run scripts/setup (npm ci) first")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vec_blob.S PROPERTIES
  COMPILE_DEFINITIONS "QB_VEC0_SO=\"${QB_VEC0_SO}\""
  OBJECT_DEPENDS "${QB_VEC0_SO}")
