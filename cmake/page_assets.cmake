# The page's files as the client's asset table: cmake/stage_ui.mjs assembles the complete
# page folder (ui/ and what the page takes from node_modules), then cmake/embed_assets.mjs
# compiles it into OMBREL_PAGE_ASSETS, a source holding every file gzip-compressed.
include(${CMAKE_CURRENT_LIST_DIR}/node.cmake)
set(OMBREL_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(OMBREL_PAGE_ASSETS ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
file(GLOB_RECURSE ombrel_ui_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
add_custom_command(
  OUTPUT ${OMBREL_PAGE_ASSETS}
  COMMAND ${OMBREL_NODE} ${CMAKE_SOURCE_DIR}/cmake/stage_ui.mjs ${CMAKE_SOURCE_DIR} ${OMBREL_PAGE_DIR}
  COMMAND ${OMBREL_NODE} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.mjs ${OMBREL_PAGE_DIR}
          ${OMBREL_PAGE_ASSETS}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/stage_ui.mjs ${CMAKE_SOURCE_DIR}/cmake/land_grid.mjs
          ${CMAKE_SOURCE_DIR}/cmake/embed_assets.mjs
          ${ombrel_ui_files} ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Staging the page and compiling its files into the asset table"
  VERBATIM)
