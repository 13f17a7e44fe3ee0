# Installs the build tree BUILD under DESTDIR=WORK/root and checks what
# landed under PREFIX: the EXPECTED files, PROGRAMS as ELF executables, the
# icon PNGs of the sizes ICONS under ICON_FOLDER, a desktop entry that
# desktop-file-validate (VALIDATE) accepts and whose Exec is DESKTOP_EXEC,
# a service unit that starts SERVICE_EXEC with PROVIDERS_DIR, nothing outside
# the prefix and no key of the build's own.
#
#   cmake -DBUILD=... -DPREFIX=... -DWORK=... -DEXPECTED=a;b ... -P InstallCheck.cmake

set(root ${WORK}/root)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${root})
set(ENV{DESTDIR} ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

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
  file(STRINGS ${base}/${DESKTOP_FILE} exec REGEX "^Exec=")
  if(NOT exec STREQUAL "Exec=${DESKTOP_EXEC}")
    list(APPEND faults "the desktop entry starts \"${exec}\", not Exec=${DESKTOP_EXEC}")
  endif()
endif()

if(EXISTS ${base}/${SERVICE_UNIT})
  file(STRINGS ${base}/${SERVICE_UNIT} start REGEX "^ExecStart=")
  if(NOT start MATCHES "^ExecStart=${SERVICE_EXEC} " OR NOT start MATCHES " --providers ${PROVIDERS_DIR}( |$)")
    list(APPEND faults "the service unit starts \"${start}\", not ${SERVICE_EXEC} with --providers ${PROVIDERS_DIR}")
  endif()
endif()

# The browsers' host manifests start the installed orvinta for the allowed
# extension origin only.
foreach(manifest IN LISTS HOST_MANIFESTS)
  if(EXISTS ${base}/${manifest})
    file(READ ${base}/${manifest} text)
    string(JSON path GET "${text}" path)
    string(JSON origins GET "${text}" allowed_origins)
    string(JSON name GET "${text}" name)
    if(NOT path STREQUAL HOST_EXEC OR NOT origins MATCHES "^\\[ *\"${HOST_ORIGIN}\" *\\]$" OR NOT name STREQUAL HOST_NAME)
      list(APPEND faults "${manifest} is not ${HOST_NAME} at ${HOST_EXEC} for ${HOST_ORIGIN} alone: ${text}")
    endif()
  endif()
endforeach()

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

list(JOIN landed "\n  /" listing)
message(STATUS "installed under ${root}:\n  /${listing}")
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "install check:\n  ${text}")
endif()
