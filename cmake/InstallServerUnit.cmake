# Run by `cmake --install` and cpack (component server): writes kiv-server.service for the prefix
# being installed to and places it with the settings file /etc/default/kiv-server. Debian's
# layout for /usr: the unit in systemd's own directory, settings in /etc; any other prefix keeps
# both under it (systemd also reads units from /usr/local/lib/systemd/system).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "${KIV_USR_UNIT_DIR}")
  set(KIV_SYSCONFDIR "/etc")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(KIV_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
if(NOT IS_ABSOLUTE "${KIV_SBINDIR}")
  set(KIV_SBINDIR "${CMAKE_INSTALL_PREFIX}/${KIV_SBINDIR}")
endif()
configure_file("${KIV_PACKAGING_DIR}/kiv-server.service.in"
               "${KIV_STAGING_DIR}/kiv-server.service" @ONLY)
# The form cmake_install.cmake itself uses: DESTDIR is prepended, and the files are listed in
# install_manifest.txt.
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${KIV_STAGING_DIR}/kiv-server.service")
file(INSTALL DESTINATION "${KIV_SYSCONFDIR}/default" TYPE FILE RENAME kiv-server
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${KIV_PACKAGING_DIR}/kiv-server.default")
