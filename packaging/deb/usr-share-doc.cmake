# Run by cpack once the files are installed into its staging folder, before it makes the .deb.
# Debian's tools look for a package's copyright and changelog in /usr/share/doc/PACKAGE,
# outside the install prefix, so the .deb carries both there too; cmake --install writes
# nothing outside its prefix.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(installed ${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME})
set(debian_doc ${staged}/usr/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${debian_doc})
file(COPY ${installed}/copyright ${installed}/changelog.gz DESTINATION ${debian_doc})
