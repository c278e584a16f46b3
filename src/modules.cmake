# Libraries of individual modules, linked into the core.
include(${CMAKE_CURRENT_SOURCE_DIR}/embeddings/embeddings.cmake)
