# The Debian package: cpack -G DEB in a build tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr (the units and /etc paths are made for the
# prefix at configure time, so a package from another prefix would point at
# the wrong places).
set(BRAKVEL_PACKAGE_MAINTAINER "brakvel developers <brakvel@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME brakvel)
set(CPACK_PACKAGE_VENDOR "brakvel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRAKVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lightweight SCADA dispatcher")
# CPack indents these lines and turns the empty one into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "brakvel polls Modbus RTU meters and text-driven instruments over serial
lines, evaluates state rules over what they report and reports every state
that is reached to its log file, syslog and a System V message queue that
other programs read.

The package runs the daemon as its own user under a hardened systemd unit,
which stays disabled until the site's configuration has been written, and
ships the queue console, the queue reader, the device simulator and the
commissioning tools.")
# Library dependencies come from the programs themselves; the maintainer
# scripts create the user with adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(package_scripts ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${package_scripts}/conffiles ${package_scripts}/postinst ${package_scripts}/prerm ${package_scripts}/postrm)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
include(CPack)
