# Files that name the installed programs by absolute path: the systemd user units
# and the browsers' native-messaging manifests. Included at configure time for the
# staged tree and again by the install step, so an install names the prefix given
# to `cmake --install --prefix`, not the one configured.

# The templates beside this file.
set(QUILLEN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUILLEN_NATIVE_HOST_NAME "dev.varlo.quillen.extension")
set(QUILLEN_CHROMIUM_EXTENSION_ORIGIN "chrome-extension://pcjemanbdlkohgfipcjemanbdlkohgfi/")
set(QUILLEN_FIREFOX_EXTENSION_ID "quillen@varlo.dev")

# A path for a unit file: quoted, with systemd's escapes and specifiers escaped.
function(quillen_unit_path out path)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(REPLACE "%" "%%" path "${path}")
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()

# quillen_write_units(<folder of quillen-voice> <output folder>)
function(quillen_write_units libexec_dir out_dir)
  quillen_unit_path(QUILLEN_VOICE_EXEC "${libexec_dir}/quillen-voice")
  # PrivateTmp= would hide a program installed (or staged) under /tmp or /var/tmp.
  if(libexec_dir MATCHES "^/(var/)?tmp/")
    set(QUILLEN_PRIVATE_TMP "# No PrivateTmp=: the program lies in a temporary folder, which it would hide.")
  else()
    set(QUILLEN_PRIVATE_TMP "PrivateTmp=yes")
  endif()
  configure_file(${QUILLEN_PACKAGING_DIR}/systemd/dev.varlo.quillen.helper.socket
    ${out_dir}/dev.varlo.quillen.helper.socket COPYONLY)
  configure_file(${QUILLEN_PACKAGING_DIR}/systemd/dev.varlo.quillen.helper.service.in
    ${out_dir}/dev.varlo.quillen.helper.service @ONLY)
endfunction()

# quillen_write_native_manifests(<folder of hollin-extension> <output folder>)
# Chromium browsers name allowed extensions by origin, Firefox by extension id;
# both files carry the host's name, so each browser gets a folder of its own.
function(quillen_write_native_manifests libexec_dir out_dir)
  set(host_path "${libexec_dir}/hollin-extension")
  string(REPLACE "\\" "\\\\" host_path "${host_path}")
  string(REPLACE "\"" "\\\"" host_path "${host_path}")
  set(manifest "{}")
  string(JSON manifest SET "${manifest}" "name" "\"${QUILLEN_NATIVE_HOST_NAME}\"")
  string(JSON manifest SET "${manifest}" "description" "\"Quillen extension message handler\"")
  string(JSON manifest SET "${manifest}" "path" "\"${host_path}\"")
  string(JSON manifest SET "${manifest}" "type" "\"stdio\"")
  string(JSON chromium SET "${manifest}" "allowed_origins" "[\"${QUILLEN_CHROMIUM_EXTENSION_ORIGIN}\"]")
  string(JSON firefox SET "${manifest}" "allowed_extensions" "[\"${QUILLEN_FIREFOX_EXTENSION_ID}\"]")
  file(CONFIGURE OUTPUT ${out_dir}/chromium/${QUILLEN_NATIVE_HOST_NAME}.json CONTENT "${chromium}\n")
  file(CONFIGURE OUTPUT ${out_dir}/firefox/${QUILLEN_NATIVE_HOST_NAME}.json CONTENT "${firefox}\n")
endfunction()

# Run by `cmake --install`: QUILLEN_INSTALL_WORK names a folder of the build tree.
if(DEFINED QUILLEN_INSTALL_WORK)
  set(work "${QUILLEN_INSTALL_WORK}")
  file(REMOVE_RECURSE "${work}")
  quillen_write_units("${CMAKE_INSTALL_PREFIX}/libexec/quillen" "${work}/systemd")
  quillen_write_native_manifests("${CMAKE_INSTALL_PREFIX}/libexec/quillen" "${work}/native-messaging")
  file(INSTALL "${work}/systemd" "${work}/native-messaging" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/quillen")
endif()
