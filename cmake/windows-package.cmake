# The zip for Windows users (cpack -G ZIP in a cross build): ravlo.exe, the
# README, the licence when there is one, and the sample node.
install(TARGETS ravlo RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/node/ DESTINATION sample-node)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ravlo-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
