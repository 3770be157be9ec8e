# The Debian package: `cpack -G DEB` in a release build tree.
set(VQ_MAINTAINER "Velquar developers <dev@velquar.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME velquar)
set(CPACK_PACKAGE_VENDOR Harrowgleam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network traffic monitor for the desktop tray")
# Lines of at most 80 characters, as Debian's control files ask.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Velquar graphs every adapter's transfer rates live, keeps usage per adapter,"
       "user, day and hour, reports and exports it, watches a quota and traffic rules,"
       "attributes traffic to applications, polls routers over SNMP and UPnP, logs"
       "uptime, runs speed tests and synchronises usage with other instances on the"
       "local network.")
set(CPACK_PACKAGE_CONTACT ${VQ_MAINTAINER})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-translations-l10n, libayatana-appindicator3-1, libcap2-bin, passwd")
# Chinese, Japanese and Korean texts need a font that has their characters.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iputils-ping, fonts-noto-cjk")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# Grants packet capture to the group "velquar" through the helper program; purging removes
# the group.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst
                                       ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The copyright and the changelog, compressed as Debian's policy asks (gzip -9, no name or
# time stamp). The changelog's newest entry names the version being built.
set(vq_changelog ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${vq_changelog} vq_changelog_head LIMIT_COUNT 1)
if(NOT vq_changelog_head MATCHES "^velquar \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog has no entry for version ${PROJECT_VERSION}")
endif()
set(vq_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${vq_changelog_gz}
                   COMMAND gzip -9 -n -c ${vq_changelog} > ${vq_changelog_gz}
                   DEPENDS ${vq_changelog} VERBATIM)
add_custom_target(vq_changelog ALL DEPENDS ${vq_changelog_gz})
set(vq_docdir ${CMAKE_INSTALL_DATADIR}/doc/velquar)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${vq_changelog_gz}
        DESTINATION ${vq_docdir})

# The manual page, compressed the same way.
set(vq_manpage ${CMAKE_BINARY_DIR}/velquar.1)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/velquar.1.in ${vq_manpage} @ONLY)
add_custom_command(OUTPUT ${vq_manpage}.gz
                   COMMAND gzip -9 -n -c ${vq_manpage} > ${vq_manpage}.gz
                   DEPENDS ${vq_manpage} VERBATIM)
add_custom_target(vq_manpage ALL DEPENDS ${vq_manpage}.gz)
install(FILES ${vq_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What lintian cannot see: the reason stands in the file.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME velquar)
