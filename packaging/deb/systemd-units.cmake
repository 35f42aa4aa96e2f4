# Run by cpack once the files are installed into its staging folder, before it makes the .deb.
# A Debian package's systemd units live in /lib/systemd/system, outside the install prefix, so
# the .deb carries the units of the examples folder there too; cmake --install writes nothing
# outside its prefix. The units name the package's own paths (/opt/card-reader-suite/bin). The
# package enables and starts none of them: that is the site administrator's choice.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(examples
  ${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}/examples)
set(unit_dir ${staged}/lib/systemd/system)
file(MAKE_DIRECTORY ${unit_dir})
foreach(unit IN LISTS CPACK_CARD_READER_SUITE_SYSTEMD_UNITS)
  if(NOT EXISTS ${examples}/${unit})
    message(FATAL_ERROR "the systemd unit ${unit} is not among the installed examples")
  endif()
  file(COPY ${examples}/${unit} DESTINATION ${unit_dir}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
