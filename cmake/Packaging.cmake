# Installation, the Debian package, and the tests that check the manual page
# and an installed copy. Included at the end of the top-level CMakeLists.txt,
# after the zelnor target and CTest are set up.

include(GNUInstallDirs)

set(ZELNOR_MANPAGE ${PROJECT_SOURCE_DIR}/doc/zelnor.1)
set(ZELNOR_CONTACT "Zelnor developers <dev@zelnor.invalid>")

# The manual page and the changelog are installed as Debian wants them: compressed with gzip -9n,
# the most compression and neither name nor time stamp in the header, so that their bytes depend
# on their text alone. The package is built from this tree alone, with the project's own version
# (a native package), so its changelog is changelog.gz; its first entry names that version.
find_program(ZELNOR_GZIP gzip REQUIRED)
set(ZELNOR_DOCS ${CMAKE_BINARY_DIR}/docs)
function(zelnor_compressed source name)
  add_custom_command(OUTPUT ${ZELNOR_DOCS}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${ZELNOR_DOCS}/${name}
                     COMMAND ${ZELNOR_GZIP} -9nf ${ZELNOR_DOCS}/${name}
                     DEPENDS ${source}
                     VERBATIM)
endfunction()
zelnor_compressed(${ZELNOR_MANPAGE} zelnor.1)
zelnor_compressed(${PROJECT_SOURCE_DIR}/cmake/changelog changelog)
add_custom_target(zelnor_docs ALL
                  DEPENDS ${ZELNOR_DOCS}/zelnor.1.gz ${ZELNOR_DOCS}/changelog.gz)

# The copyright file in Debian's machine-readable format, made from LICENSE: its copyright line,
# then the licence's text with every line indented by a space and an empty line written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ZELNOR_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" ZELNOR_COPYRIGHT "${ZELNOR_LICENSE}")
set(ZELNOR_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${ZELNOR_LICENSE}" "Permission is hereby granted" ZELNOR_GRANT)
string(SUBSTRING "${ZELNOR_LICENSE}" ${ZELNOR_GRANT} -1 ZELNOR_LICENSE)
string(STRIP "${ZELNOR_LICENSE}" ZELNOR_LICENSE)
string(REPLACE "\n\n" "\n.\n" ZELNOR_LICENSE "${ZELNOR_LICENSE}")
string(REPLACE "\n" "\n " ZELNOR_LICENSE "${ZELNOR_LICENSE}")
file(CONFIGURE OUTPUT ${ZELNOR_DOCS}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zelnor
Upstream-Contact: @ZELNOR_CONTACT@

Files: *
Copyright: @ZELNOR_COPYRIGHT@
License: Expat
 @ZELNOR_LICENSE@
")

install(TARGETS zelnor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZELNOR_DOCS}/zelnor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZELNOR_DOCS}/copyright ${ZELNOR_DOCS}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME zelnor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelnor developers")
set(CPACK_PACKAGE_CONTACT "${ZELNOR_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "file copier that carries attributes, owner, permissions and times")
# The summary above is the first line of the Debian description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Zelnor copies files and directory trees. With each regular file it carries
its extended attributes, typed attributes, owner, group, permission bits and
access ACL, and on request its creation, modification and access times. A
copy is written beside the destination and takes its place only when it
is complete, so a failed copy never costs the old destination.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELNOR_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Versioned dependencies come from dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(BUILD_TESTING)
  add_test(NAME ManPageRendersWithoutWarnings
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/manpage_test.sh render
                   ${ZELNOR_MANPAGE})
  add_test(NAME ManPageDocumentsEveryUsageOption
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/manpage_test.sh options
                   ${ZELNOR_MANPAGE} $<TARGET_FILE:zelnor>)
  set_tests_properties(ManPageRendersWithoutWarnings ManPageDocumentsEveryUsageOption
                       PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME InstallPutsBinaryAndManPageUnderPrefix
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/install_test.sh
                   ${CMAKE_BINARY_DIR} ${ZELNOR_MANPAGE})
endif()
