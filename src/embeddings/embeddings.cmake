# The embedding runtime: Oniguruma (tokenizer patterns), ICU (grapheme
# clusters of the tokenizer's character map) and ONNX Runtime, which is loaded
# with dlopen from beside the executables.
pkg_check_modules(EMBEDDINGS_ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(EMBEDDINGS_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::EMBEDDINGS_ONIG PkgConfig::EMBEDDINGS_ICU)

# scripts/setup installs the library from the onnxruntime-node package; it is
# copied next to each program that may load the model.
set(FARROWLUNE_ONNXRUNTIME_SOURCE
    ${PROJECT_SOURCE_DIR}/scripts/runtime-deps/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1)
if(EXISTS ${FARROWLUNE_ONNXRUNTIME_SOURCE})
  set(_ort_copies)
  foreach(dir ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/tests ${PROJECT_BINARY_DIR}/bench)
    list(APPEND _ort_copies ${dir}/libonnxruntime.so.1)
    add_custom_command(OUTPUT ${dir}/libonnxruntime.so.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${FARROWLUNE_ONNXRUNTIME_SOURCE} ${dir}/libonnxruntime.so.1
      DEPENDS ${FARROWLUNE_ONNXRUNTIME_SOURCE}
      COMMENT "Copying libonnxruntime.so.1 to ${dir}")
  endforeach()
  add_custom_target(farrowlune_onnxruntime ALL DEPENDS ${_ort_copies})
  add_dependencies(farrowlune_core farrowlune_onnxruntime)
else()
  message(WARNING "libonnxruntime.so.1 not found (run scripts/setup): the embedding model will not load")
endif()
