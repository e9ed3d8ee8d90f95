# Installation and the Debian package. Included from the top-level CMakeLists.txt after every
# component, so both binaries exist as targets:
#   cmake --install <build> --prefix <dir>      lockwell, lockwell-desktop, lockwell-relay, desktop
#                                               entry, icons
#   cpack --config <build>/CPackConfig.cmake    lockwell_<version>_<arch>.deb
include(GNUInstallDirs)

# lockwell-desktop goes beside lockwell, which starts it for the window. Fuzz builds have no
# relay binary and builds without the GUI no lockwell-desktop.
install(TARGETS lockwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(LOCKWELL_GUI)
  install(TARGETS lockwell-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(NOT LOCKWELL_FUZZ)
  install(TARGETS lockwell-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(_desktop "${PROJECT_BINARY_DIR}/packaging/dev.lockwell.app.desktop")
file(WRITE "${_desktop}" "[Desktop Entry]
Type=Application
Name=Lockwell
GenericName=Team secrets
Comment=Keep a team's environment variables end-to-end encrypted
Exec=lockwell
Icon=lockwell
Terminal=false
Categories=Development;Security;
")
install(FILES "${_desktop}" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(_icons "${PROJECT_SOURCE_DIR}/ui/icons")
install(FILES "${_icons}/32x32.png" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME lockwell.png)
install(FILES "${_icons}/128x128.png" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME lockwell.png)
install(FILES "${_icons}/128x128@2x.png" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME lockwell.png)
install(FILES "${PROJECT_SOURCE_DIR}/ui/fonts/OFL-Manrope.txt" "${PROJECT_SOURCE_DIR}/ui/fonts/OFL-SpaceMono.txt"
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/fonts)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lockwell)
set(CPACK_PACKAGE_VENDOR "Lockwell")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps a small team's environment variables end-to-end encrypted")
set(CPACK_PACKAGE_CONTACT "Lockwell maintainers <maintainers@lockwell.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
