# Run by cpack before it builds the package: stops a package whose release notes were not
# brought up to the project's version.
file(STRINGS "${CPACK_VORNELL_CHANGELOG}" top LIMIT_COUNT 1)
string(REGEX MATCH "^vornell \\(([^)]*)\\)" _ "${top}")
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog: the newest entry is '${CMAKE_MATCH_1}', "
    "the project is ${CPACK_PACKAGE_VERSION}; add an entry for ${CPACK_PACKAGE_VERSION}")
endif()
file(READ "${CPACK_VORNELL_METAINFO}" metainfo)
string(REGEX MATCH "<release version=\"([^\"]*)\"" _ "${metainfo}")
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "com.kestrine.vornell.metainfo.xml: the newest release is '${CMAKE_MATCH_1}', "
    "the project is ${CPACK_PACKAGE_VERSION}; add a <release> for ${CPACK_PACKAGE_VERSION} first in <releases>")
endif()
