# The pixel font, Fusion Pixel 12px Proportional SC (OFL-1.1), from its web font package (version
# locked in packaging/pixel-font/package-lock.json), converted to TrueType with fontTools and staged
# as Fonts/fusion_pixel_12px.ttf with its licence and notices beside it.
find_program(PANDREL_NPM npm REQUIRED)
# The Python is the first one on the search path that has fontTools (another one may come first, a
# developer's own without it); where none has it, the one CMake's module finds, and an error.
function(pandrel_python_with_fonttools result candidate)
  execute_process(COMMAND ${candidate} -c "import fontTools" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(Python3_EXECUTABLE NAMES python3 python VALIDATOR pandrel_python_with_fonttools
             DOC "The Python that has fontTools (python3-fonttools)")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(python_has_fonttools TRUE)
pandrel_python_with_fonttools(python_has_fonttools ${Python3_EXECUTABLE})
if(NOT python_has_fonttools)
  message(FATAL_ERROR "${Python3_EXECUTABLE} has no fontTools: install python3-fonttools")
endif()

set(font_package ${CMAKE_SOURCE_DIR}/packaging/pixel-font)
set(font_npm ${CMAKE_BINARY_DIR}/pixel-font)
set(font_files ${font_npm}/node_modules/@fontsource/fusion-pixel-12px-proportional-sc)
set(font_woff ${font_files}/files/fusion-pixel-12px-proportional-sc-latin-400-normal.woff)
set(font_stamp ${font_npm}/node_modules/.pandrel-npm-ci)
# The package folder is copied into the build folder, so that npm leaves the sources alone.
add_custom_command(
  OUTPUT ${font_stamp} ${font_woff} ${font_files}/LICENSE
  COMMAND ${CMAKE_COMMAND} -E copy ${font_package}/package.json ${font_package}/package-lock.json
          ${font_package}/.npmrc ${font_npm}/
  COMMAND ${PANDREL_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${font_stamp}
  DEPENDS ${font_package}/package.json ${font_package}/package-lock.json ${font_package}/.npmrc
  WORKING_DIRECTORY ${font_npm}
  COMMENT "Fetching the pixel font's package (npm ci)"
  VERBATIM)
file(MAKE_DIRECTORY ${font_npm})

set(PANDREL_PIXEL_FONT ${PANDREL_APP_DIR}/Fonts/fusion_pixel_12px.ttf)
set(PANDREL_PIXEL_FONT_LICENSE ${PANDREL_APP_DIR}/Fonts/fusion_pixel_12px.LICENSE.txt)
add_custom_command(
  OUTPUT ${PANDREL_PIXEL_FONT}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/woff_to_ttf.py ${font_woff} ${PANDREL_PIXEL_FONT}
  DEPENDS ${font_stamp} ${font_woff} ${CMAKE_SOURCE_DIR}/cmake/woff_to_ttf.py
  COMMENT "Converting the pixel font to TrueType"
  VERBATIM)
# The font's licence file is the OFL with the notices of every font it is made from.
add_custom_command(
  OUTPUT ${PANDREL_PIXEL_FONT_LICENSE}
  COMMAND ${CMAKE_COMMAND} -E copy ${font_files}/LICENSE ${PANDREL_PIXEL_FONT_LICENSE}
  DEPENDS ${font_stamp} ${font_files}/LICENSE
  VERBATIM)
add_custom_target(pandrel_pixel_font ALL DEPENDS ${PANDREL_PIXEL_FONT} ${PANDREL_PIXEL_FONT_LICENSE})
