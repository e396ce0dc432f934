# The Debian package: its documents as Debian names them, and CPack's DEB
# generator with the dependencies dpkg-shlibdeps finds.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(WARNING "MORVANE_DEBIAN lays out a package for /usr, not ${CMAKE_INSTALL_PREFIX}")
endif()
set(MORVANE_DEB_MAINTAINER "Morvane developers <${MORVANE_REPORT_TO}>" CACHE STRING
    "The package's Maintainer field and changelog signature")
set(deb_revision 1)

# copyright in Debian's machine-readable format, its licence text that of LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(COPYRIGHT "")
set(LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(COPYRIGHT AND line STREQUAL "")
    string(APPEND LICENSE_TEXT " .\n")
  elseif(COPYRIGHT)
    string(APPEND LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" LICENSE_TEXT "${LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" LICENSE_TEXT "${LICENSE_TEXT}")
if(NOT COPYRIGHT OR NOT LICENSE_TEXT)
  message(FATAL_ERROR "no 'Copyright (c) ...' line and text after it in LICENSE")
endif()
configure_file(copyright.in copyright @ONLY)

# The changelog's date is the source's, so that a rebuild gives the same file.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${source_epoch})
string(TIMESTAMP DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
set(DEB_VERSION ${PROJECT_VERSION}-${deb_revision})
configure_file(changelog.Debian.in changelog.Debian @ONLY)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian)
add_custom_command(OUTPUT ${changelog}.gz COMMAND gzip -9nkf ${changelog} DEPENDS ${changelog} VERBATIM)
add_custom_target(morvane-changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog}.gz ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME morvane)

# Stripped as dh_strip strips: the toolchain's .comment and .note sections go too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${CMAKE_INSTALL_BINDIR}/morvane-run ${MORVANE_PLUGIN_DIR}/morvane.so ${MORVANE_FREI0R_FILE_DIR}/morvane.so
                 ${MORVANE_GEGL_DIR}/morvane.so)
      execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
                              \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "colour-tint filter for pictures and video: sepia or any single hue")
set(CPACK_PACKAGE_DESCRIPTION "morvane-run runs the Morvane plug-in over pictures and video: every pixel
keeps its brightness and takes the colour of one tint, a preset (sepia,
black and white, vermilion, crimson, golden, lapis blue) or a colour of
one's own. It reads and writes PNG, JPEG and YUV4MPEG2, and video in any
container and codec that FFmpeg's libraries read, keeping metadata, sound
and subtitles. A preview page in the browser shows the plug-in's controls.

The package holds morvane-run, the plug-in built for Linux, the manual
page and bash and zsh completion, and the plug-in's adapters into other
hosts: a frei0r filter (ffmpeg's frei0r=morvane, MLT's frei0r.morvane in
melt, Kdenlive and Shotcut, GStreamer's frei0r-filter-morvane) and the GEGL
operation morvane:tint (the gegl command, GIMP).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${deb_revision})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
