# Installing on Linux and other Unix systems, in the usual layout (server in sbin, tools in bin,
# manual pages, the systemd unit, the sysctl drop-in, the log rotation, an example configuration,
# the Prometheus rules and the documentation), and the Debian package made from the same rules
# by `cpack -G DEB` (the `package` preset, prefix /usr).
include(GNUInstallDirs)

option(VELMORIN_DEBIAN_DOCS
       "Install the Debian copyright file and changelog in place of LICENSE" OFF)

# Manual pages: one scdoc source per page, the version filled in from project(); gzipped for
# installing, and kept plain for `man -l` in the tests.
find_program(VELMORIN_SCDOC scdoc)
find_program(VELMORIN_GZIP gzip REQUIRED)
set(VELMORIN_MANUAL_PAGES velmorin.8 velmorin-image.1 velmorin-box.1 velmorin-logstat.1)
set(VELMORIN_MANUAL_DIR ${CMAKE_BINARY_DIR}/man)
if(VELMORIN_SCDOC)
  set(manual_outputs "")
  foreach(page IN LISTS VELMORIN_MANUAL_PAGES)
    configure_file(doc/man/${page}.scd ${VELMORIN_MANUAL_DIR}/${page}.scd @ONLY)
    add_custom_command(
      OUTPUT ${VELMORIN_MANUAL_DIR}/${page} ${VELMORIN_MANUAL_DIR}/${page}.gz
      COMMAND sh -c "'${VELMORIN_SCDOC}' < '${page}.scd' > '${page}'"
      COMMAND sh -c "'${VELMORIN_GZIP}' -9nc '${page}' > '${page}.gz'"
      DEPENDS ${VELMORIN_MANUAL_DIR}/${page}.scd
      WORKING_DIRECTORY ${VELMORIN_MANUAL_DIR}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND manual_outputs ${VELMORIN_MANUAL_DIR}/${page}.gz)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${VELMORIN_MANUAL_DIR}/${page}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(velmorin_manual_pages ALL DEPENDS ${manual_outputs})
else()
  message(WARNING "scdoc not found: the manual pages are neither built nor installed")
endif()

install(TARGETS velmorin RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS velmorin-image velmorin-box velmorin-logstat
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the server where this install puts it. The prefix may still change when
# installing (cmake --install --prefix), so the unit is written then. systemd reads units from
# <prefix>/lib/systemd/system for the prefixes /usr and /usr/local, whatever the libraries' own
# folder is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SBINDIR}")
  set(server_path "${CMAKE_INSTALL_SBINDIR}/velmorin")
else()
  set(server_path "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/velmorin")
endif()
set(installed_unit "${CMAKE_BINARY_DIR}/packaging/velmorin@.service")
install(CODE "
  set(VELMORIN_SERVER_PATH \"${server_path}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/velmorin@.service\" \"${installed_unit}\" @ONLY)
")
install(FILES ${installed_unit} DESTINATION lib/systemd/system)
# The receive queue the server asks for, granted at every boot: systemd-sysctl reads
# <prefix>/lib/sysctl.d for the same two prefixes. Named to sort before an administrator's own
# files, which may then set a value of their own.
install(FILES packaging/sysctl.conf DESTINATION lib/sysctl.d RENAME 30-velmorin.conf)

# logrotate reads /etc/logrotate.d and nothing else, and the unit reads its configuration from
# /etc/velmorin, whatever the prefix: both go there on a system install. A private prefix
# (say, one in a home folder) leaves them out unless asked.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(system_files_default ON)
else()
  set(system_files_default OFF)
endif()
option(VELMORIN_INSTALL_ETC
       "Install the log rotation in /etc/logrotate.d and an example in /etc/velmorin"
       ${system_files_default})
if(VELMORIN_INSTALL_ETC)
  install(FILES packaging/logrotate DESTINATION /etc/logrotate.d RENAME velmorin)
  install(FILES packaging/velmorin.conf DESTINATION /etc/velmorin RENAME 8000.conf.example)
else()
  message(STATUS "Leaving out the log rotation (/etc/logrotate.d/velmorin) and "
                 "/etc/velmorin/8000.conf.example: ${CMAKE_INSTALL_PREFIX} is no system prefix "
                 "(-DVELMORIN_INSTALL_ETC=ON installs them); systemd finds the unit there only "
                 "once linked (systemctl link)")
endif()
install(FILES packaging/velmorin.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME 8000.conf)
# The Prometheus recording rules and alerts over velmorin-logstat's metrics, for an operator to
# name in rule_files.
install(FILES packaging/prometheus/velmorin.rules.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/velmorin)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(VELMORIN_DEBIAN_DOCS)
  # Debian keeps the licence in a machine-readable copyright file and wants the changelog
  # compressed without a time stamp.
  file(READ LICENSE license_text)
  string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
  string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REPLACE "\n" "\n " license_text "${license_text}")
  file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: velmorin\n\n"
       "Files: *\n"
       "Copyright: 2026 The velmorin developers\n"
       "License: Expat\n "
       "${license_text}\n")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    COMMAND sh -c "'${VELMORIN_GZIP}' -9nc '${PROJECT_SOURCE_DIR}/packaging/debian/changelog' > changelog.Debian.gz"
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/debian
    VERBATIM)
  add_custom_target(velmorin_debian_changelog ALL
                    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright
                ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The maintainer scripts: systemd is told of the unit, the sysctl drop-in is applied, the
# servers are stopped and disabled on removal, and a purge removes the configuration and the
# logs.
set(debian_control_files ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
if(VELMORIN_INSTALL_ETC)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles
       "/etc/logrotate.d/velmorin\n/etc/velmorin/8000.conf.example\n")
  list(APPEND debian_control_files ${CMAKE_BINARY_DIR}/debian/conffiles)
endif()
set(CPACK_PACKAGE_NAME velmorin)
set(CPACK_PACKAGE_VENDOR "The velmorin developers")
set(CPACK_PACKAGE_CONTACT "The velmorin developers <velmorin@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package revision: the changelog names the same one.
set(CPACK_DEBIAN_PACKAGE_RELEASE 3)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit reloads a server with kill(1), which procps ships; the libraries are added to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The logs are rotated only where logrotate is, which a minimal system lacks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_control_files})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "image server for telephone adapter boxes\n"
    "velmorin hands firmware and language-pack images to telephone adapter\n"
    "boxes over UDP. It comes with a systemd template unit (one server per\n"
    "control port), weekly log rotation, and operator tools to inspect and\n"
    "make images, to behave like a box, and to count the downloads a log\n"
    "records.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
include(CPack)
