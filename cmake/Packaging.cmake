# What `cmake --install` puts where beside the three programs (installed by their own
# directories), and the Debian packages cpack builds from it: kiv (component cli), kiv-tray
# (tray) and kiv-server (server).
set(KIV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# --- files beside the programs -------------------------------------------------------------------

# Each package's copyright and compressed changelog, in /usr/share/doc/PACKAGE as Debian wants
# them (gzip -n: the same bytes on every build).
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc INPUT_FILE ${KIV_PACKAGING_DIR}/changelog.Debian
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIV_PACKAGING_DIR}/changelog.Debian)
foreach(component_package cli:kiv tray:kiv-tray server:kiv-server)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${KIV_PACKAGING_DIR}/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # For the packages only: a plain `cmake --install` leaves it out, cpack's install of each
  # component takes it.
  install(FILES ${KIV_PACKAGING_DIR}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

if(TARGET KivTray)
  # Registers KivTray as the handler of kiv:// links (the sign-in e-mail's link).
  install(FILES ${KIV_PACKAGING_DIR}/org.kiv.KivTray.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tray)
  install(FILES ${KIV_PACKAGING_DIR}/org.kiv.KivTray.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT tray)
  install(FILES ${KIV_PACKAGING_DIR}/org.kiv.KivTray.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tray)
endif()

# The unit names kiv-server and its settings file by absolute path, and both live outside the
# prefix when it is /usr (/lib/systemd/system, /etc/default). So the unit is written, and the
# two files placed, when installing: for the prefix given to `cmake --install --prefix` or to
# cpack, not the one configured.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(KIV_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
endif()
if(NOT KIV_SYSTEMD_UNIT_DIR)
  set(KIV_SYSTEMD_UNIT_DIR /lib/systemd/system)
endif()
install(CODE "
  set(KIV_PACKAGING_DIR [[${KIV_PACKAGING_DIR}]])
  set(KIV_STAGING_DIR [[${CMAKE_CURRENT_BINARY_DIR}/packaging]])
  set(KIV_SBINDIR [[${CMAKE_INSTALL_SBINDIR}]])
  set(KIV_USR_UNIT_DIR [[${KIV_SYSTEMD_UNIT_DIR}]])"
        COMPONENT server)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallServerUnit.cmake COMPONENT server)

# --- Debian packages -----------------------------------------------------------------------------

# cpack (and `make install`) install what is built, without building it again first: the tree is
# built before, by make package or make test, and the package test's cpack must not relink
# programs that other tests are running at the time.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "Kiv maintainers")
set(CPACK_PACKAGE_CONTACT "Kiv maintainers <maintainers@kiv.example.org>")
set(KIV_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE kiv)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from what the binaries link (dpkg-shlibdeps), plus what they load at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installs with DESTDIR, so the absolute paths above (/etc, /lib) land inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli server)
if(TARGET KivTray)
  list(APPEND CPACK_COMPONENTS_ALL tray)
endif()
set(KIV_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_CLI_PACKAGE_NAME kiv)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLI_DESCRIPTION "sync folders with repos on a file-publishing server
kiv binds a local folder to a repo on a Kiv server and shows, pushes, pulls
and syncs the changes on either side. Downloads are verified before they
replace a file, a file changed during a sync is never overwritten, and a
run that would delete many files stops and asks first. With --json it
writes one JSON event per line for other programs.")

set(CPACK_DEBIAN_TRAY_PACKAGE_NAME kiv-tray)
set(CPACK_DEBIAN_TRAY_PACKAGE_SECTION net)
# The QML modules and the platform plugins are loaded at run time, so no linked library
# brings them in.
set(CPACK_DEBIAN_TRAY_PACKAGE_DEPENDS
    "kiv (= ${KIV_DEB_VERSION}), qt6-qpa-plugins, qml6-module-qtqml, qml6-module-qtquick, \
qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, \
qml6-module-qtquick-window, qml6-module-qtqml-workerscript")
# Without it, a Wayland session runs the tray through XWayland.
set(CPACK_DEBIAN_TRAY_PACKAGE_RECOMMENDS qt6-wayland)
set(CPACK_DEBIAN_TRAY_DESCRIPTION "menu-bar application for Kiv folder sync
KivTray watches the folders bound with kiv, shows in the system tray
whether each one is up to date, lists pending changes, and syncs them with a
click. It opens kiv:// sign-in links from the server's e-mail. Every server
action runs through the kiv command-line program.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kiv-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
# dpkg keeps an administrator's edits of the settings file across upgrades.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/kiv-server/conffiles "/etc/default/kiv-server\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/kiv-server/conffiles)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "self-hostable server for Kiv folder sync
kiv-server serves the HTTP API the kiv client and KivTray sync with: users
signed in by e-mailed links, repos, file uploads stored once per content, and
published pages of each repo's public files. It keeps its data in SQLite and
a directory of blobs. The package ships a hardened systemd unit, configured in
/etc/default/kiv-server and keeping its state in /var/lib/kiv-server.")

include(CPack)
