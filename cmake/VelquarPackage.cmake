# The Debian package: `cpack -G DEB` in a release build tree.
set(VQ_MAINTAINER "Velquar developers <dev@velquar.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME velquar)
set(CPACK_PACKAGE_VENDOR Harrowgleam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network traffic monitor for the desktop tray")
set(CPACK_PACKAGE_DESCRIPTION
    "Velquar graphs every adapter's transfer rates live, keeps usage per adapter, user, day and hour, reports and exports it, watches a quota and traffic rules, attributes traffic to applications, polls routers over SNMP and UPnP, logs uptime, runs speed tests and synchronises usage with other instances on the local network.")
set(CPACK_PACKAGE_CONTACT ${VQ_MAINTAINER})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libayatana-appindicator3-1, libcap2-bin, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iputils-ping")
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# Grants packet capture to the group "velquar" through the helper program.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
