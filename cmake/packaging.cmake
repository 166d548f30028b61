# Installation and the Debian package. `cmake --install build --prefix P` lays out
#   P/lib/pandrel/        the application directory: pandrel with pandrel-imaging.so, Bundle/,
#                         Fonts/ and Pandrel.ico beside it (the program finds them through its own
#                         executable's path)
#   P/bin/pandrel         the launcher on PATH
#   P/share/applications/pandrel.desktop and P/share/icons/hicolor/<size>/apps/pandrel.png
#   P/share/metainfo/invalid.pandrel.Pandrel.metainfo.xml (AppStream; the id is pandrel.invalid reversed)
#   P/share/man/man1/pandrel.1.gz and P/share/doc/pandrel/ (copyright, changelog.gz)
# and `cpack -G DEB` in the build folder (or the `package` target) builds pandrel_<version>_<arch>.deb.
set(PANDREL_INSTALL_APP_DIR lib/pandrel)
set(packaging ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS pandrel RUNTIME DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(TARGETS pandrel_imaging_module LIBRARY DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(DIRECTORY ${PANDREL_APP_DIR}/Bundle ${PANDREL_APP_DIR}/Fonts DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(FILES ${PANDREL_APP_DIR}/Pandrel.ico DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(PROGRAMS ${packaging}/pandrel DESTINATION bin)
install(FILES ${packaging}/pandrel.desktop DESTINATION share/applications)
install(FILES ${packaging}/invalid.pandrel.Pandrel.metainfo.xml DESTINATION share/metainfo)

# The desktop icon: the window icon's images as PNG files, one per size.
find_program(PANDREL_CONVERT NAMES convert-im6.q16 convert REQUIRED)
set(icon_ico ${CMAKE_SOURCE_DIR}/windows/host/Pandrel.ico)
set(icon_dir ${CMAKE_BINARY_DIR}/icons)
add_custom_command(
  OUTPUT ${icon_dir}/hicolor.stamp
  COMMAND ${CMAKE_COMMAND} -DCONVERT=${PANDREL_CONVERT} -DICO=${icon_ico} -DOUT=${icon_dir} -DNAME=pandrel
          -P ${CMAKE_SOURCE_DIR}/cmake/ico_to_hicolor.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${icon_dir}/hicolor.stamp
  DEPENDS ${icon_ico} ${CMAKE_SOURCE_DIR}/cmake/ico_to_hicolor.cmake
  COMMENT "Converting Pandrel.ico to the desktop icon's PNG files"
  VERBATIM)
add_custom_target(pandrel_icons ALL DEPENDS ${icon_dir}/hicolor.stamp)
install(DIRECTORY ${icon_dir}/hicolor DESTINATION share/icons)

# The manual page and the changelog, compressed as Debian keeps them (no name or time in the gzip
# header, so the same sources give the same bytes).
find_program(PANDREL_GZIP gzip REQUIRED)
file(STRINGS ${packaging}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^pandrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${changelog_top}', not version ${PROJECT_VERSION}")
endif()
set(doc_dir ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_dir})
foreach(pair "${packaging}/pandrel.1|pandrel.1.gz" "${packaging}/debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${doc_dir}/${to}
                     COMMAND ${PANDREL_GZIP} -9nc ${from} > ${doc_dir}/${to}
                     DEPENDS ${from})
  list(APPEND compressed_docs ${doc_dir}/${to})
endforeach()
add_custom_target(pandrel_docs ALL DEPENDS ${compressed_docs})
install(FILES ${doc_dir}/pandrel.1.gz DESTINATION share/man/man1)
install(FILES ${packaging}/debian/copyright ${doc_dir}/changelog.gz DESTINATION share/doc/pandrel)
install(FILES ${packaging}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME pandrel)

# --- The simulated Q5 (sim/), a development tool, is not installed; its install rules go here, e.g. ---
# install(TARGETS pandrel-sim RUNTIME DESTINATION ${PANDREL_INSTALL_APP_DIR})

set(PANDREL_PACKAGE_MAINTAINER "Pandrel maintainers <maintainers@pandrel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pandrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PANDREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop program for the Q5 Bluetooth device")
set(CPACK_PACKAGE_DESCRIPTION
    "Pandrel finds and connects to a Q5 over Bluetooth Low Energy, exchanges\n"
    "commands and notifications with it, sends firmware updates and converts\n"
    "pictures into its wallpapers. Its user interface is a React Native\n"
    "application shown in a WebKitGTK window.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# BlueZ is reached over D-Bus, so dpkg-shlibdeps cannot see it; without it the program still runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
include(CPack)
