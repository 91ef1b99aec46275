# Installation, the Debian package, and the tests that check the manual page
# and an installed copy. Included at the end of the top-level CMakeLists.txt,
# after the zelnor target and CTest are set up.

include(GNUInstallDirs)

set(ZELNOR_MANPAGE ${PROJECT_SOURCE_DIR}/doc/zelnor.1)

install(TARGETS zelnor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The page is installed as written; man reads it uncompressed as well.
install(FILES ${ZELNOR_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME zelnor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelnor developers")
set(CPACK_PACKAGE_CONTACT "Zelnor developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "file copier that carries attributes, owner, permissions and times")
# The summary above is the first line of the Debian description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Zelnor copies files and directory trees. With each regular file it carries
its extended attributes, typed attributes, owner, group, permission bits and
access ACL, and on request its creation, modification and access times. A
copy is written beside the destination and takes its place only when it
is complete, so a failed copy never costs the old destination.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zelnor developers")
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
