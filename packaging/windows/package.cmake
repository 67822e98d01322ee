# The Windows package: a ZIP (cpack -G ZIP in build-windows/, or scripts/build-windows
# --package) holding one folder with the two programs, the page beside them in web/ (where a
# packaged qiro-config.exe looks for it), the licences of everything linked in, and a README.
install(TARGETS qiro-config qiro-unit-sim RUNTIME DESTINATION .)
# (The page installs itself into web/: web/CMakeLists.txt.)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.txt DESTINATION .)
if(QIRO_WIN_DEPS AND EXISTS ${QIRO_WIN_DEPS}/share/licences)
  install(DIRECTORY ${QIRO_WIN_DEPS}/share/licences/ DESTINATION licences)
endif()

set(CPACK_PACKAGE_NAME qiro-config)
set(CPACK_PACKAGE_VENDOR "QIRO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME qiro-config-${PROJECT_VERSION}-windows-x64)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
include(CPack)
