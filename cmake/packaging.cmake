# Installation and the Debian package. `cmake --install build --prefix P` lays out
#   P/lib/pandrel/        the application directory: pandrel with Bundle/, Fonts/ and Pandrel.ico
#                         beside it (the program finds them through its own executable's path)
#   P/bin/pandrel         the launcher on PATH
#   P/share/applications/pandrel.desktop and P/share/icons/hicolor/<size>/apps/pandrel.png
# and `cpack -G DEB` in the build folder (or the `package` target) builds pandrel_<version>_<arch>.deb.
set(PANDREL_INSTALL_APP_DIR lib/pandrel)
set(packaging ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS pandrel RUNTIME DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(DIRECTORY ${PANDREL_APP_DIR}/Bundle ${PANDREL_APP_DIR}/Fonts DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(FILES ${PANDREL_APP_DIR}/Pandrel.ico DESTINATION ${PANDREL_INSTALL_APP_DIR})
install(PROGRAMS ${packaging}/pandrel DESTINATION bin)
install(FILES ${packaging}/pandrel.desktop DESTINATION share/applications)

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

# Fonts/fusion_pixel_12px.ttf is a copy of DejaVu Sans Mono, whose licence asks for its notice to
# travel with copies.
install(FILES /usr/share/doc/fonts-dejavu-core/copyright DESTINATION share/doc/pandrel
        RENAME copyright.fusion_pixel_12px.ttf)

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
