# Install rules and the Debian package (`cpack -G DEB` in the build folder).
#
# Linux: the program lives in lib/lumivor/ with its assets, and bin/lumivor points to it. The
# service lumivor-helper (lib/lumivor/lumivor-helper, systemd unit lumivor-helper.service) runs
# the VPN core for every user. The core itself is not in the package: the administrator installs
# it where /etc/lumivor/helper.conf says (by default /usr/local/lib/lumivor/lumivor-core), so
# the package never owns, or leaves behind, a program that runs with network rights.
# Windows: everything in one folder, the core in core\.
include(GNUInstallDirs)

set(QVPN_LOGO "${PROJECT_SOURCE_DIR}/assets/icon/kestra-head-512.png")
set(QVPN_ICON_SIZES 16 22 24 32 48 64 128 256 512)

if(WIN32)
  set(QVPN_APP_DIR ".")
  # lumivor-cli.exe believes only the lumivor.exe in its own folder.
  install(TARGETS lumivor lumivor-cli RUNTIME DESTINATION ${QVPN_APP_DIR})
else()
  # The unit starts the helper from /usr/lib/lumivor: the same folder whatever the multiarch
  # library folder is.
  set(QVPN_APP_DIR "lib/lumivor")
  install(TARGETS lumivor RUNTIME DESTINATION ${QVPN_APP_DIR})
  if(TARGET lumivor-helper)
    install(TARGETS lumivor-helper RUNTIME DESTINATION ${QVPN_APP_DIR})
  endif()
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${QVPN_APP_DIR}/lumivor\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumivor\" SYMBOLIC)")
  install(FILES "${PROJECT_SOURCE_DIR}/assets/linux/lumivor.desktop"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${PROJECT_SOURCE_DIR}/assets/linux/lumivor-helper.service"
          DESTINATION "lib/systemd/system")
  install(FILES "${PROJECT_SOURCE_DIR}/assets/linux/helper.conf" DESTINATION "/etc/lumivor"
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # Icons of the usual sizes, rendered from the logo when the package is made.
  set(QVPN_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
  set(QVPN_ICON_FILES "")
  foreach(size ${QVPN_ICON_SIZES})
    list(APPEND QVPN_ICON_FILES "${QVPN_ICON_DIR}/${size}x${size}/lumivor.png")
  endforeach()
  add_custom_command(OUTPUT ${QVPN_ICON_FILES}
                     COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                             $<TARGET_FILE:qvpn-icon-sizes> "${QVPN_LOGO}" "${QVPN_ICON_DIR}"
                             ${QVPN_ICON_SIZES}
                     DEPENDS qvpn-icon-sizes "${QVPN_LOGO}")
  add_custom_target(qvpn-icons ALL DEPENDS ${QVPN_ICON_FILES})
  foreach(size ${QVPN_ICON_SIZES})
    install(FILES "${QVPN_ICON_DIR}/${size}x${size}/lumivor.png"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
  endforeach()

  # Debian documentation: the copyright file and the changelog (compressed as policy asks).
  # Compressed when the build is configured: a change to either configures it again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/assets/linux/debian/changelog.in"
               "${PROJECT_SOURCE_DIR}/assets/linux/lumivor.1")
  configure_file("${PROJECT_SOURCE_DIR}/assets/linux/debian/changelog.in"
                 "${CMAKE_BINARY_DIR}/debian/changelog" @ONLY)
  execute_process(COMMAND gzip -9 -n -c "${CMAKE_BINARY_DIR}/debian/changelog"
                  OUTPUT_FILE "${CMAKE_BINARY_DIR}/debian/changelog.gz")
  # The manual page of the command line, compressed like the changelog.
  execute_process(COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/assets/linux/lumivor.1"
                  OUTPUT_FILE "${CMAKE_BINARY_DIR}/debian/lumivor.1.gz")
  install(FILES "${CMAKE_BINARY_DIR}/debian/lumivor.1.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${PROJECT_SOURCE_DIR}/assets/linux/debian/copyright"
                "${CMAKE_BINARY_DIR}/debian/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/lumivor")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/assets/default_routing.json"
        DESTINATION "${QVPN_APP_DIR}/assets")

set(CPACK_PACKAGE_NAME "lumivor")
set(CPACK_PACKAGE_VENDOR "Q-VPN")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Q-VPN: VPN client")
# The extended description: the summary above is its first line; paragraphs are parted by an
# empty line (CPack indents the lines and turns the empty ones into " .").
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The desktop client of the Q-VPN service: sign in with an access key, pick a
server or let the program pick the fastest, and switch the VPN on and off
from the window, the tray or the command line (lumivor status, connect,
disconnect).

The service lumivor-helper, started by systemd, runs the VPN core for every
user of the machine as the system user lumivor-core, with only the network
rights it needs; the program itself never runs as root.

The VPN core (Xray) is not part of this package. Install it as
/usr/local/lib/lumivor/lumivor-core, or name its path in
/etc/lumivor/helper.conf.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Q-VPN <support@q-vpn.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://q-vpn.net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xray")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/assets/linux/debian/postinst;${PROJECT_SOURCE_DIR}/assets/linux/debian/prerm;${PROJECT_SOURCE_DIR}/assets/linux/debian/postrm;${PROJECT_SOURCE_DIR}/assets/linux/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries; their debug symbols go into the lumivor-dbgsym package. CPack splits and
# strips them itself: files stripped before (CPACK_STRIP_FILES) would leave it nothing to split.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb_dbgsym_repack.cmake")
# Only the program: tests, benchmarks and tools are not part of the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
