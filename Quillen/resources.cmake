# The app's resources beside its program: the early copy of the browser extension, the
# desktop entry that registers the "quillen" URL scheme, and the app's icon. Each is
# staged under build/stage in its installed place and installed from there.

# The early extension: a minimal unpacked folder whose manifest carries the app's version,
# so the app can tell an outdated copy in the user's data folder.
set(early_manifest "{}")
string(JSON early_manifest SET "${early_manifest}" "manifest_version" "3")
string(JSON early_manifest SET "${early_manifest}" "name" "\"Quillen\"")
string(JSON early_manifest SET "${early_manifest}" "description" "\"The early copy of the Quillen extension, to load unpacked from the extensions page.\"")
string(JSON early_manifest SET "${early_manifest}" "version" "\"${PROJECT_VERSION}\"")
file(CONFIGURE OUTPUT "${QUILLEN_STAGE_SHARE}/Quillen for Chrome/manifest.json" CONTENT "${early_manifest}\n")
install(DIRECTORY "${QUILLEN_STAGE_SHARE}/Quillen for Chrome" DESTINATION share/quillen)

# quillen_desktop_exec(<out> <program>): the program as the first word of a desktop
# entry's Exec key: quoted when it holds a reserved character, with the Exec rules'
# and then the string rules' escapes.
function(quillen_desktop_exec out program)
  set(word "${program}")
  string(REGEX MATCH "[] \t\n\"'\\><~|&;$*?#()`[]" reserved "${program}")
  if(NOT "${reserved}" STREQUAL "")
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    string(REPLACE "`" "\\`" word "${word}")
    string(REPLACE "$" "\\$" word "${word}")
    set(word "\"${word}\"")
  endif()
  string(REPLACE "%" "%%" word "${word}")
  string(REPLACE "\\" "\\\\" word "${word}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

foreach(where stage install)
  if(where STREQUAL "stage")
    quillen_desktop_exec(QUILLEN_DESKTOP_EXEC "${QUILLEN_STAGE_BIN}/Quillen")
    set(entry_dir ${QUILLEN_STAGE}/share/applications)
  else()
    quillen_desktop_exec(QUILLEN_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/bin/Quillen")
    set(entry_dir ${CMAKE_CURRENT_BINARY_DIR}/installed-applications)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/desktop/dev.varlo.Quillen.desktop.in
    ${entry_dir}/dev.varlo.Quillen.desktop @ONLY)
endforeach()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed-applications/dev.varlo.Quillen.desktop DESTINATION share/applications)

set(icon_dir share/icons/hicolor/scalable/apps)
configure_file(${CMAKE_SOURCE_DIR}/packaging/desktop/dev.varlo.Quillen.svg ${QUILLEN_STAGE}/${icon_dir}/dev.varlo.Quillen.svg COPYONLY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/desktop/dev.varlo.Quillen.svg DESTINATION ${icon_dir})
