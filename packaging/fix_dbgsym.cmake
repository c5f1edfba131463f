# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). CPack's
# debug-symbol archive lists its file in DEBIAN/md5sums under the absolute
# path of cpack's work folder, which is wrong for dpkg and makes the bytes
# depend on where the package was made. This rebuilds that archive with the
# path relative to the root, as in the main package; dpkg-deb takes its time
# stamps from SOURCE_DATE_EPOCH, which CPackOptions.cmake has set.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(work "${file}.fix")
  file(REMOVE_RECURSE "${work}")
  execute_process(COMMAND dpkg-deb -R "${file}" "${work}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${file} failed")
  endif()
  file(STRINGS "${work}/DEBIAN/md5sums" lines)
  set(fixed "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([0-9a-f]+)  /.*-dbgsym/" "\\1  " line "${line}")
    string(APPEND fixed "${line}\n")
  endforeach()
  file(WRITE "${work}/DEBIAN/md5sums" "${fixed}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${work}" "${file}"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${work} failed")
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
