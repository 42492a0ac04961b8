# Run by cpack after it has installed into its staging tree: a Debian package
# has its program stripped as dh_strip strips it, its man page and changelog
# gzipped at maximum compression, the license as doc/<package>/copyright,
# and its lintian overrides.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/${CPACK_RAVLO_DOCDIR}")

# The man page and the examples name the program as configured.
file(READ "${root}/${CPACK_RAVLO_MANDIR}/man1/ravlo.1" man_page)
string(FIND "${man_page}" "${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_RAVLO_BINDIR}/ravlo " named)
if(named EQUAL -1)
  message(FATAL_ERROR "The package installs into ${CPACK_PACKAGING_INSTALL_PREFIX}, but the build was configured "
                      "for ${CPACK_RAVLO_INSTALL_PREFIX}: configure it with "
                      "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} for a package")
endif()
execute_process(COMMAND strip --remove-section=.comment --remove-section=.note --strip-unneeded
                        "${root}/${CPACK_RAVLO_BINDIR}/ravlo" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nf "${root}/${CPACK_RAVLO_MANDIR}/man1/ravlo.1" COMMAND_ERROR_IS_FATAL ANY)

file(COPY_FILE "${CPACK_RAVLO_CHANGELOG}" "${docdir}/changelog")
execute_process(COMMAND gzip -9nf "${docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)

file(REMOVE "${docdir}/LICENSE")
file(COPY "${CPACK_RAVLO_COPYRIGHT}" DESTINATION "${docdir}")

file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_RAVLO_LINTIAN_OVERRIDES}" "${root}/share/lintian/overrides/ravlo")
