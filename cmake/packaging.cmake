# Install rules and the Debian package (`cpack -G DEB` in the build folder).
#
# Linux: the program lives in lib/lumivor/ with its assets, and bin/lumivor points to it; the
# core is installed separately as lib/lumivor/core/lumivor-core (see the README), because the
# program finds it beside itself. Windows: everything in one folder, the core in core\.
include(GNUInstallDirs)

set(QVPN_LOGO "${PROJECT_SOURCE_DIR}/assets/icon/kestra-head-512.png")

if(WIN32)
  set(QVPN_APP_DIR ".")
  # lumivor-cli.exe believes only the lumivor.exe in its own folder.
  install(TARGETS lumivor lumivor-cli RUNTIME DESTINATION ${QVPN_APP_DIR})
else()
  set(QVPN_APP_DIR "${CMAKE_INSTALL_LIBDIR}/lumivor")
  install(TARGETS lumivor RUNTIME DESTINATION ${QVPN_APP_DIR})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${QVPN_APP_DIR}/lumivor\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumivor\" SYMBOLIC)")
  install(FILES "${PROJECT_SOURCE_DIR}/assets/linux/lumivor.desktop"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${QVPN_LOGO}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps"
          RENAME lumivor.png OPTIONAL)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/assets/default_routing.json"
        DESTINATION "${QVPN_APP_DIR}/assets")

set(CPACK_PACKAGE_NAME "lumivor")
set(CPACK_PACKAGE_VENDOR "Q-VPN")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Q-VPN: VPN client")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Q-VPN <support@q-vpn.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2")
# Only the program: tests, benchmarks and tools are not part of the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
