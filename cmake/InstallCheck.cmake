# Installs the build tree BUILD under DESTDIR=WORK/root and checks what
# landed under PREFIX: the EXPECTED files, PROGRAMS as ELF executables, the
# icon PNGs of the sizes ICONS under ICON_FOLDER, a desktop entry that
# desktop-file-validate (VALIDATE) accepts, nothing outside the prefix and no
# key of the build's own. Then installs it again with another prefix
# (OTHER_PREFIX, under WORK/other): in both, the desktop entry starts
# <prefix>/BINDIR/orvinta, the service unit <prefix>/SBINDIR/orvinta-tunneld
# with the providers folder <prefix>/PROVIDERS_SUBDIR, the host manifests
# name <prefix>/BINDIR/orvinta, and systemd-analyze (ANALYZE) verifies the
# units against the installed programs (SERVICE_UNIT and SOCKET_UNIT).
#
#   cmake -DBUILD=... -DPREFIX=... -DWORK=... -DEXPECTED=a;b ... -P InstallCheck.cmake

set(root ${WORK}/root)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${root})

# install_into(<root> [<prefix>]): cmake --install with DESTDIR=<root>.
function(install_into destination)
  set(ENV{DESTDIR} ${destination})
  set(prefix_option "")
  if(ARGC GREATER 1)
    set(prefix_option --prefix ${ARGV1})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} ${prefix_option}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${prefix_option} failed (${status}):\n${output}")
  endif()
endfunction()
install_into(${root})

set(base ${root}${PREFIX})
set(faults "")

foreach(path IN LISTS EXPECTED)
  if(NOT EXISTS ${base}/${path} OR IS_DIRECTORY ${base}/${path})
    list(APPEND faults "missing: ${PREFIX}/${path}")
  endif()
endforeach()

foreach(path IN LISTS PROGRAMS)
  if(EXISTS ${base}/${path})
    file(READ ${base}/${path} magic LIMIT 4 HEX)
    execute_process(COMMAND test -x ${base}/${path} RESULT_VARIABLE executable)
    if(NOT magic STREQUAL "7f454c46" OR NOT executable EQUAL 0)
      list(APPEND faults "not an executable program: ${PREFIX}/${path}")
    endif()
  endif()
endforeach()

# A PNG's width and height are the first two words of its IHDR chunk.
foreach(size IN LISTS ICONS)
  set(icon ${base}/${ICON_FOLDER}/${size}x${size}/apps/orvinta.png)
  if(NOT EXISTS ${icon})
    list(APPEND faults "missing: ${PREFIX}/${ICON_FOLDER}/${size}x${size}/apps/orvinta.png")
    continue()
  endif()
  file(READ ${icon} head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 signature)
  string(SUBSTRING "${head}" 32 8 width)
  string(SUBSTRING "${head}" 40 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    list(APPEND faults "icon ${size}x${size} is not a ${size}x${size} PNG (${width}x${height})")
  endif()
endforeach()

if(DESKTOP_FILE AND EXISTS ${base}/${DESKTOP_FILE})
  if(NOT VALIDATE)
    list(APPEND faults "desktop-file-validate is not installed (scripts/setup installs desktop-file-utils)")
  else()
    execute_process(COMMAND ${VALIDATE} ${base}/${DESKTOP_FILE} RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT valid EQUAL 0 OR NOT said STREQUAL "")
      list(APPEND faults "desktop-file-validate refuses ${DESKTOP_FILE}:\n${said}")
    endif()
  endif()
endif()

# check_paths(<root> <prefix>): the installed files that name installed
# paths name those of <prefix>; systemd-analyze verifies the units there.
function(check_paths destination prefix)
  set(base ${destination}${prefix})
  set(found "")
  if(DESKTOP_FILE)
    if(EXISTS ${base}/${DESKTOP_FILE})
      file(STRINGS ${base}/${DESKTOP_FILE} exec REGEX "^(Try)?Exec=")
      if(NOT exec STREQUAL "Exec=${prefix}/${BINDIR}/orvinta;TryExec=${prefix}/${BINDIR}/orvinta")
        list(APPEND found "the desktop entry under ${prefix} starts \"${exec}\", not ${prefix}/${BINDIR}/orvinta")
      endif()
    else()
      list(APPEND found "missing: ${prefix}/${DESKTOP_FILE}")
    endif()
  endif()

  set(service ${base}/${SERVICE_UNIT})
  if(EXISTS ${service})
    file(STRINGS ${service} start REGEX "^ExecStart=")
    set(exec ${prefix}/${SBINDIR}/orvinta-tunneld)
    set(providers ${prefix}/${PROVIDERS_SUBDIR})
    if(NOT start MATCHES "^ExecStart=${exec} " OR NOT start MATCHES " --providers ${providers}( |$)")
      list(APPEND found "the service unit under ${prefix} starts \"${start}\", not ${exec} with --providers ${providers}")
    endif()
  else()
    list(APPEND found "missing: ${prefix}/${SERVICE_UNIT}")
  endif()

  # The browsers' host manifests start the installed orvinta for the allowed
  # extension origin only.
  # Under /etc for the prefix /usr.
  set(etc_base ${base})
  if(prefix STREQUAL "/usr")
    set(etc_base ${destination})
  endif()
  foreach(manifest IN LISTS HOST_MANIFESTS)
    if(NOT EXISTS ${etc_base}/${manifest})
      list(APPEND found "missing: ${etc_base}/${manifest}")
      continue()
    endif()
    file(READ ${etc_base}/${manifest} text)
    string(JSON path GET "${text}" path)
    string(JSON origins GET "${text}" allowed_origins)
    string(JSON name GET "${text}" name)
    if(NOT path STREQUAL "${prefix}/${BINDIR}/orvinta" OR NOT origins MATCHES "^\\[ *\"${HOST_ORIGIN}\" *\\]$"
       OR NOT name STREQUAL HOST_NAME)
      list(APPEND found "${manifest} under ${prefix} is not ${HOST_NAME} at ${prefix}/${BINDIR}/orvinta for ${HOST_ORIGIN} alone: ${text}")
    endif()
  endforeach()

  # systemd-analyze resolves the units' programs and the units they need
  # inside the root: this machine's own units go in beside ours.
  if(NOT ANALYZE)
    list(APPEND found "systemd-analyze is not installed (scripts/setup installs systemd)")
  elseif(EXISTS ${service})
    if(IS_DIRECTORY /usr/lib/systemd/system)
      file(MAKE_DIRECTORY ${destination}/usr/lib/systemd)
      file(COPY /usr/lib/systemd/system DESTINATION ${destination}/usr/lib/systemd PATTERN "orvinta-*" EXCLUDE)
    endif()
    get_filename_component(units ${service} DIRECTORY)
    get_filename_component(socket ${SOCKET_UNIT} NAME)
    get_filename_component(unit ${SERVICE_UNIT} NAME)
    execute_process(COMMAND ${ANALYZE} verify --root=${destination} --man=no --recursive-errors=one ${unit} ${socket}
      WORKING_DIRECTORY ${units} RESULT_VARIABLE verified OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT verified EQUAL 0 OR NOT said STREQUAL "")
      list(APPEND found "systemd-analyze verify refuses the units under ${prefix} (${verified}):\n${said}")
    endif()
  endif()
  set(faults ${faults} ${found} PARENT_SCOPE)
endfunction()

# The installed trust list is the shipped one: the build's "local" key stays
# in the build tree.
set(trust ${base}/share/orvinta/routing/trust.json)
if(EXISTS ${trust})
  file(READ ${trust} trusted)
  if(trusted MATCHES "\"local\"")
    list(APPEND faults "the installed trust list trusts the build's local key")
  endif()
endif()

# Everything lands under the prefix, and the build's local signing key never.
file(GLOB_RECURSE landed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
foreach(path IN LISTS landed)
  string(FIND "/${path}" "${PREFIX}/" at)
  if(NOT at EQUAL 0)
    list(APPEND faults "outside the prefix: /${path}")
  endif()
  if(path MATCHES "signing-key|local-routing|\\.key$")
    list(APPEND faults "a build-only key was installed: /${path}")
  endif()
endforeach()

# Last, as the checks of the units add this machine's units to the root.
check_paths(${root} ${PREFIX})
if(OTHER_PREFIX)
  set(other ${WORK}/other)
  file(MAKE_DIRECTORY ${other})
  install_into(${other} ${OTHER_PREFIX})
  check_paths(${other} ${OTHER_PREFIX})
endif()

list(JOIN landed "\n  /" listing)
message(STATUS "installed under ${root}:\n  /${listing}")
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "install check:\n  ${text}")
endif()
