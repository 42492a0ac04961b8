# Run by cpack after it has installed into its staging tree: a Debian package
# has its man page and changelog gzipped at maximum compression, the license
# as doc/<package>/copyright, and its lintian overrides.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/${CPACK_RAVLO_DOCDIR}")

execute_process(COMMAND gzip -9nf "${root}/${CPACK_RAVLO_MANDIR}/man1/ravlo.1" COMMAND_ERROR_IS_FATAL ANY)

file(COPY_FILE "${CPACK_RAVLO_CHANGELOG}" "${docdir}/changelog")
execute_process(COMMAND gzip -9nf "${docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)

file(REMOVE "${docdir}/LICENSE")
file(COPY "${CPACK_RAVLO_COPYRIGHT}" DESTINATION "${docdir}")

file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_RAVLO_LINTIAN_OVERRIDES}" "${root}/share/lintian/overrides/ravlo")
