# Installed files that name installed paths (the service unit, the desktop
# entry, the browsers' host manifests) are written at install time, from the
# prefix the install goes to: `cmake --install build --prefix /usr` gives
# units that start /usr/sbin/orvinta-tunneld, whatever the build was
# configured with.
#
#   orvinta_installed_path(<var> <dir>)
#     sets <var> to <dir> when it is absolute, else to the install-time
#     prefix joined with <dir> (a placeholder that orvinta_install_template
#     fills in).
#   orvinta_install_template(<template> <destination> <name>)
#     configures <template> now (@VAR@ of the calling scope, paths made by
#     orvinta_installed_path kept as placeholders) and installs it as
#     <destination>/<name> with the prefix of the install. A destination
#     under etc/ goes to /etc when the prefix is /usr, as GNUInstallDirs has
#     it (the browsers read their system folders under /etc only).

set(ORVINTA_PREFIX_PLACEHOLDER "@ORVINTA_INSTALL_TIME_PREFIX@")

function(orvinta_installed_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${ORVINTA_PREFIX_PLACEHOLDER}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(orvinta_install_template template destination name)
  set(ORVINTA_INSTALL_TIME_PREFIX "${ORVINTA_PREFIX_PLACEHOLDER}")
  set(staged ${CMAKE_BINARY_DIR}/install-templates/${destination}/${name}.in)
  configure_file(${template} ${staged} @ONLY)
  # At install time: a private copy per run (two installs of one tree may run
  # at once), the prefix in, then installed like any file.
  install(CODE "
    string(RANDOM LENGTH 12 orvinta_run)
    set(orvinta_out \"${CMAKE_BINARY_DIR}/install-templates/runs/\${orvinta_run}/${name}\")
    set(ORVINTA_INSTALL_TIME_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${staged}\" \"\${orvinta_out}\" @ONLY)
    set(orvinta_folder \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND \"${destination}\" MATCHES \"^etc/\")
      set(orvinta_folder \"/${destination}\")
    endif()
    file(INSTALL DESTINATION \"\${orvinta_folder}\" TYPE FILE FILES \"\${orvinta_out}\")
    file(REMOVE_RECURSE \"${CMAKE_BINARY_DIR}/install-templates/runs/\${orvinta_run}\")
  ")
endfunction()
