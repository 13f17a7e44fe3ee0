# The notices page's texts: one "<name>.txt" per notice, assembled at build
# time into <build>/share/orvinta/notices and installed under
# <datadir>/orvinta/notices. The texts of our own components are committed
# here; those of the libraries, fonts and icons the program ships with are
# the Debian packages' copyright files (with the common licence texts they
# refer to), taken from the build machine. A notice whose files are missing
# is left out with a warning; the page shows the ones it finds.
set(ORVINTA_NOTICES_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(ORVINTA_NOTICES_BUILD_DIR ${CMAKE_BINARY_DIR}/share/orvinta/notices)
set(ORVINTA_NOTICES_INSTALL_DIR ${CMAKE_INSTALL_FULL_DATADIR}/orvinta/notices)
set(doc /usr/share/doc)
set(common /usr/share/common-licenses)

set(notice_Corvane-GPL ${ORVINTA_NOTICES_SOURCE}/Corvane-GPL.head.txt ${common}/GPL-2)
set(notice_Corvane-Permission ${ORVINTA_NOTICES_SOURCE}/Corvane-Permission.txt)
set(notice_OpenSSL-License ${doc}/libssl3/copyright ${common}/Apache-2.0)
set(notice_Spdlog-License ${doc}/libspdlog1.10/copyright ${doc}/libfmt9/copyright)
set(notice_Rushline-Licenses ${doc}/libgnutls30/copyright)
set(notice_Country-Routing-Notice ${ORVINTA_NOTICES_SOURCE}/Country-Routing-Notice.txt)
set(notice_Qt-License ${doc}/libqt6core6/copyright ${common}/LGPL-3 ${common}/GPL-3)
set(notice_QtWebEngine-License ${doc}/libqt6webenginecore6/copyright)
set(notice_Boost-License ${doc}/libboost1.81-dev/copyright)
set(notice_JSON-for-Modern-CPP-License ${doc}/nlohmann-json3-dev/copyright)
set(notice_Noto-CJK-Fonts-License ${doc}/fonts-noto-cjk/copyright)
set(notice_Noto-Color-Emoji-License ${doc}/fonts-noto-color-emoji/copyright)
set(notice_Quicksand-Font-License ${doc}/fonts-quicksand/copyright)
set(notice_DejaVu-Fonts-License ${doc}/fonts-dejavu-core/copyright)
set(notice_Adwaita-Icons-License ${doc}/adwaita-icon-theme/copyright)

set(notice_names Corvane-GPL Corvane-Permission OpenSSL-License Spdlog-License Rushline-Licenses
  Country-Routing-Notice Qt-License QtWebEngine-License Boost-License JSON-for-Modern-CPP-License
  Noto-CJK-Fonts-License Noto-Color-Emoji-License Quicksand-Font-License DejaVu-Fonts-License
  Adwaita-Icons-License)
set(notice_outputs)
foreach(name IN LISTS notice_names)
  set(parts ${notice_${name}})
  set(complete TRUE)
  foreach(part IN LISTS parts)
    if(NOT EXISTS ${part})
      message(WARNING "notice ${name} left out: ${part} is missing (run scripts/setup)")
      set(complete FALSE)
    endif()
  endforeach()
  if(NOT complete)
    continue()
  endif()
  set(out ${ORVINTA_NOTICES_BUILD_DIR}/${name}.txt)
  string(REPLACE ";" "|" joined "${parts}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVINTA_NOTICES_BUILD_DIR}
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DPARTS=${joined}" -P ${ORVINTA_NOTICES_SOURCE}/Assemble.cmake
    DEPENDS ${parts} ${ORVINTA_NOTICES_SOURCE}/Assemble.cmake
    COMMENT "Assembling the notice ${name}"
    VERBATIM)
  list(APPEND notice_outputs ${out})
endforeach()
add_custom_target(OrvintaNotices ALL DEPENDS ${notice_outputs})
install(FILES ${notice_outputs} DESTINATION ${CMAKE_INSTALL_DATADIR}/orvinta/notices)
add_dependencies(OrvintaUI OrvintaNotices)
target_compile_definitions(OrvintaUI PRIVATE
  ORVINTA_NOTICES_BUILD_DIR="${ORVINTA_NOTICES_BUILD_DIR}"
  ORVINTA_NOTICES_INSTALL_DIR="${ORVINTA_NOTICES_INSTALL_DIR}")
