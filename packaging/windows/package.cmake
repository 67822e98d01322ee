# The Windows package: a ZIP (cpack -G ZIP in build-windows/, or scripts/build-windows
# --package) holding one folder with the three programs (the tool, the command line qiro.exe
# and the simulator), the page beside them in web/ (where qiro-config.exe looks for it), the
# program's licence (LICENSE.txt), the licences of everything linked in, the full README in
# docs/, and a README.txt for Windows users. Text files carry .txt and CRLF line ends, so a
# double-click opens them in Notepad as they are meant to look.
install(TARGETS qiro-config qiro-cli qiro-unit-sim RUNTIME DESTINATION .)
# (The page installs itself into web/: web/CMakeLists.txt.)
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt ${CMAKE_BINARY_DIR}/packaging/windows/README.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/packaging/windows/README.txt DESTINATION .)
include(${CMAKE_CURRENT_LIST_DIR}/../licence.cmake)
configure_file(${QIRO_LICENCE_FILE} ${CMAKE_BINARY_DIR}/packaging/windows/LICENSE.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/packaging/windows/LICENSE.txt DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION docs)
if(QIRO_WIN_DEPS AND EXISTS ${QIRO_WIN_DEPS}/share/licences)
  file(GLOB QIRO_WIN_LICENCES ${QIRO_WIN_DEPS}/share/licences/*)
  foreach(licence ${QIRO_WIN_LICENCES})
    get_filename_component(name ${licence} NAME)
    string(REGEX REPLACE "\\.txt$" "" name ${name})
    install(FILES ${licence} DESTINATION licences RENAME ${name}.txt)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME qiro-config)
set(CPACK_PACKAGE_VENDOR "QIRO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME qiro-config-${PROJECT_VERSION}-windows-x64)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
include(CPack)
