# The program's names on the desktop, used by the program itself and by the
# installed files, so they cannot drift apart:
#   TELVORA_APP_ID     the desktop entry's file name and the AppStream id (the
#                      program names it as its desktop file, the Wayland app id)
#   TELVORA_WM_CLASS   the X11 window class, which Qt takes from the
#                      application name (QApplication::setApplicationName)
#   TELVORA_ICON_NAME  the icon's name in the icon theme
set(TELVORA_APP_ID com.ostrival.telvora)
set(TELVORA_PROGRAM telvora)
set(TELVORA_WM_CLASS telvora)
set(TELVORA_ICON_NAME telvora)

include(GNUInstallDirs)

# telvora_add_icons(TARGET SVG file SIZES n...)
# Renders the SVG to one square PNG per size at build time with rsvg-convert,
# embeds them in TARGET as :/icons/<n>/<icon name>.png (the window icon when no
# icon theme has one) and installs them with the SVG into the hicolor theme.
function(telvora_add_icons TARGET)
  cmake_parse_arguments(I "" "SVG" "SIZES" ${ARGN})
  find_program(TELVORA_RSVG_CONVERT rsvg-convert)
  if(NOT TELVORA_RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert renders the program's icons: install the Debian package librsvg2-bin")
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/icons)
  set(pngs)
  foreach(size IN LISTS I_SIZES)
    set(png ${base}/${size}/${TELVORA_ICON_NAME}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${base}/${size}
      COMMAND ${TELVORA_RSVG_CONVERT} --width=${size} --height=${size} --format=png --output=${png} ${I_SVG}
      DEPENDS ${I_SVG}
      COMMENT "Rendering the ${size} px icon"
      VERBATIM)
    list(APPEND pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${I_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${TELVORA_ICON_NAME}.svg)
  qt_add_resources(${TARGET} telvora_icons PREFIX /icons BASE ${base} FILES ${pngs})
endfunction()
