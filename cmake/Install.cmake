# What `cmake --install` puts on a machine beside the programs' own rules
# (orvinta-tunneld, its units and the providers folder in platform/tunneld,
# the string tables and routing resources in OrvintaCore, orvinta in
# Orvinta_For_Mac/app, the notices page's texts in
# Orvinta_For_Mac/resources/notices): the window's desktop entry and icon, and the notices.
# Included at the end of the top-level file, when every target is known.
#
# The service needs no D-Bus activation or policy file: it owns no bus name
# (systemd starts it on its socket), and as root it only calls logind and
# systemd-resolved and listens to their signals, which the system bus allows.

set(ORVINTA_LINUX_RESOURCES ${PROJECT_SOURCE_DIR}/Orvinta_For_Mac/resources/linux)
set(ORVINTA_ICON_SIZES 16 32 48 64 128 256 512)

if(TARGET orvinta)
  # The desktop entry and the host manifests name the program where the
  # install puts it.
  orvinta_installed_path(ORVINTA_DESKTOP_EXEC ${CMAKE_INSTALL_BINDIR}/orvinta)
  orvinta_install_template(${ORVINTA_LINUX_RESOURCES}/orvinta.desktop.in ${CMAKE_INSTALL_DATADIR}/applications
    orvinta.desktop)
  install(FILES ${ORVINTA_LINUX_RESOURCES}/icons/orvinta.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size IN LISTS ORVINTA_ICON_SIZES)
    install(FILES ${ORVINTA_LINUX_RESOURCES}/icons/orvinta-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME orvinta.png)
  endforeach()
  # The browsers' native-messaging host manifest: orvinta for the allowed
  # extension origin, in Chromium's and Chrome's system folders.
  orvinta_installed_path(ORVINTA_HOST_EXEC ${CMAKE_INSTALL_BINDIR}/orvinta)
  foreach(folder etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts)
    orvinta_install_template(${ORVINTA_LINUX_RESOURCES}/native-messaging-host.json.in ${folder}
      ${ORVINTA_BROWSER_HOST_NAME}.json)
  endforeach()
endif()

install(FILES ${ORVINTA_LINUX_RESOURCES}/NOTICES DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvinta)

# The install check: installs the built tree into a folder of its own and
# looks at what landed (programs, units, desktop entry, icons, tables,
# notices; nothing outside the prefix; no build-only key), and again with
# another prefix: the units, the desktop entry and the host manifests name
# the paths of the prefix the install went to, and systemd-analyze verifies
# the units.
if(ORVINTA_BUILD_TESTS)
  find_program(ORVINTA_DESKTOP_FILE_VALIDATE desktop-file-validate)
  find_program(ORVINTA_SYSTEMD_ANALYZE systemd-analyze)
  set(expected
    ${CMAKE_INSTALL_SBINDIR}/orvinta-tunneld
    lib/systemd/system/orvinta-tunneld.service
    lib/systemd/system/orvinta-tunneld.socket
    ${CMAKE_INSTALL_DATADIR}/orvinta/l10n/en.lproj/Localizable.json
    ${CMAKE_INSTALL_DATADIR}/orvinta/routing/trust.json
    ${CMAKE_INSTALL_DATADIR}/doc/orvinta/NOTICES)
  set(programs ${CMAKE_INSTALL_SBINDIR}/orvinta-tunneld)
  if(TARGET orvinta-tunnel)
    list(APPEND expected lib/orvinta/providers/${ORVINTA_TUNNEL_BUNDLE_IDENTIFIER} lib/orvinta/rushline-tls.so)
    list(APPEND programs lib/orvinta/providers/${ORVINTA_TUNNEL_BUNDLE_IDENTIFIER})
  endif()
  set(icons "")
  set(host_manifests "")
  set(desktop_file "")
  if(TARGET orvinta)
    list(APPEND expected ${CMAKE_INSTALL_DATADIR}/orvinta/notices/Corvane-Permission.txt)
    set(host_manifests etc/chromium/native-messaging-hosts/${ORVINTA_BROWSER_HOST_NAME}.json
      etc/opt/chrome/native-messaging-hosts/${ORVINTA_BROWSER_HOST_NAME}.json)
    list(APPEND expected ${CMAKE_INSTALL_BINDIR}/orvinta ${CMAKE_INSTALL_DATADIR}/applications/orvinta.desktop
      ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps/orvinta.svg)
    list(APPEND programs ${CMAKE_INSTALL_BINDIR}/orvinta)
    set(desktop_file ${CMAKE_INSTALL_DATADIR}/applications/orvinta.desktop)
    list(APPEND expected ${host_manifests})
    foreach(size IN LISTS ORVINTA_ICON_SIZES)
      list(APPEND icons ${size})
    endforeach()
  endif()
  add_test(NAME InstallLayout
    COMMAND ${CMAKE_COMMAND}
      -DBUILD=${CMAKE_BINARY_DIR}
      -DPREFIX=${CMAKE_INSTALL_PREFIX}
      -DWORK=${CMAKE_BINARY_DIR}/install-check
      "-DEXPECTED=${expected}"
      "-DPROGRAMS=${programs}"
      "-DICONS=${icons}"
      -DICON_FOLDER=${CMAKE_INSTALL_DATADIR}/icons/hicolor
      -DOTHER_PREFIX=/usr
      -DBINDIR=${CMAKE_INSTALL_BINDIR}
      -DSBINDIR=${CMAKE_INSTALL_SBINDIR}
      -DPROVIDERS_SUBDIR=lib/orvinta/providers
      -DDESKTOP_FILE=${desktop_file}
      -DSERVICE_UNIT=lib/systemd/system/orvinta-tunneld.service
      -DSOCKET_UNIT=lib/systemd/system/orvinta-tunneld.socket
      -DVALIDATE=${ORVINTA_DESKTOP_FILE_VALIDATE}
      -DANALYZE=${ORVINTA_SYSTEMD_ANALYZE}
      "-DHOST_MANIFESTS=${host_manifests}"
      -DHOST_ORIGIN=${ORVINTA_BROWSER_EXTENSION_ORIGIN}
      -DHOST_NAME=${ORVINTA_BROWSER_HOST_NAME}
      -P ${PROJECT_SOURCE_DIR}/cmake/InstallCheck.cmake)
endif()

