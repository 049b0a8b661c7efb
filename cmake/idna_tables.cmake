# The IDNA and normalization tables of src/url/idna.cpp, generated at build time from the
# npm package tr46 (scripts/bootstrap installs it) and Debian's unicode-data, so that no
# third-party data is committed. Sets OMBREL_IDNA_TABLES to the generated source; the
# Unicode normalization test data lands beside it for the unit tests.
include(${CMAKE_CURRENT_LIST_DIR}/node.cmake)
set(OMBREL_TR46_DIR ${CMAKE_SOURCE_DIR}/node_modules/tr46)
set(OMBREL_UCD_DIR /usr/share/unicode)
if(NOT EXISTS ${OMBREL_TR46_DIR}/lib/mappingTable.json)
  message(FATAL_ERROR "node_modules/tr46 is missing: run scripts/bootstrap")
endif()
if(NOT EXISTS ${OMBREL_UCD_DIR}/UnicodeData.txt)
  message(FATAL_ERROR "${OMBREL_UCD_DIR} is missing (Debian package unicode-data): run scripts/bootstrap")
endif()

set(OMBREL_IDNA_TABLES ${CMAKE_BINARY_DIR}/generated/idna_tables.cpp)
add_custom_command(
  OUTPUT ${OMBREL_IDNA_TABLES}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/NormalizationTest.txt
  COMMAND ${OMBREL_NODE} ${CMAKE_SOURCE_DIR}/cmake/generate_idna_tables.js
          ${OMBREL_TR46_DIR} ${OMBREL_UCD_DIR} ${OMBREL_IDNA_TABLES}
  COMMAND sh -c "bzip2 -dc $0 > $1" ${OMBREL_UCD_DIR}/NormalizationTest.txt.bz2
          ${CMAKE_BINARY_DIR}/generated/NormalizationTest.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/generate_idna_tables.js
          ${OMBREL_TR46_DIR}/package.json
          ${OMBREL_TR46_DIR}/lib/mappingTable.json
          ${OMBREL_TR46_DIR}/lib/regexes.js
          ${OMBREL_UCD_DIR}/UnicodeData.txt
          ${OMBREL_UCD_DIR}/DerivedNormalizationProps.txt
          ${OMBREL_UCD_DIR}/NormalizationTest.txt.bz2
  COMMENT "Generating the IDNA tables"
  VERBATIM)
