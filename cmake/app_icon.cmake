# The program icon, rendered at build time from our SVG with Debian's rsvg-convert and packed
# with icotool: OMBREL_APP_ICON_ICO (13 sizes, the Windows icon resource) and
# OMBREL_APP_ICON_RGBA (a source with the 32-pixel image, the Linux stand-in's resource).
include(${CMAKE_CURRENT_LIST_DIR}/node.cmake)
find_program(OMBREL_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(OMBREL_ICOTOOL icotool REQUIRED)
set(OMBREL_APP_ICON_SVG ${CMAKE_SOURCE_DIR}/src/shell/resources/icon.svg)
set(OMBREL_APP_ICON_DIR ${CMAKE_BINARY_DIR}/generated/app_icon)
set(OMBREL_APP_ICON_ICO ${OMBREL_APP_ICON_DIR}/ombrel.ico)
set(OMBREL_APP_ICON_RGBA ${OMBREL_APP_ICON_DIR}/app_icon_rgba.cpp)
add_custom_command(
  OUTPUT ${OMBREL_APP_ICON_ICO} ${OMBREL_APP_ICON_RGBA}
  COMMAND ${OMBREL_NODE} ${CMAKE_SOURCE_DIR}/cmake/render_icon.mjs ${OMBREL_APP_ICON_SVG}
          ${OMBREL_APP_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/render_icon.mjs ${OMBREL_APP_ICON_SVG}
  COMMENT "Rendering the program icon"
  VERBATIM)
# The libraries of other folders that use the outputs depend on this target.
add_custom_target(ombrel_app_icon DEPENDS ${OMBREL_APP_ICON_ICO} ${OMBREL_APP_ICON_RGBA})
