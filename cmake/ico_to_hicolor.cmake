# cmake -DCONVERT=<ImageMagick convert> -DICO=<file.ico> -DOUT=<dir> -DNAME=<icon name> -P ico_to_hicolor.cmake
# Writes every image of the .ico as OUT/hicolor/<w>x<h>/apps/NAME.png, the XDG icon theme layout.
file(REMOVE_RECURSE ${OUT}/hicolor ${OUT}/frames)
file(MAKE_DIRECTORY ${OUT}/frames)
execute_process(
  COMMAND ${CONVERT} ${ICO} -set filename:size "%wx%h" "${OUT}/frames/%[filename:size].png"
  RESULT_VARIABLE result)
file(GLOB frames ${OUT}/frames/*.png)
if(NOT result EQUAL 0 OR NOT frames)
  message(FATAL_ERROR "${ICO} could not be converted to PNG images (${result})")
endif()
foreach(frame ${frames})
  get_filename_component(size ${frame} NAME_WE)
  file(MAKE_DIRECTORY ${OUT}/hicolor/${size}/apps)
  file(RENAME ${frame} ${OUT}/hicolor/${size}/apps/${NAME}.png)
endforeach()
file(REMOVE_RECURSE ${OUT}/frames)
