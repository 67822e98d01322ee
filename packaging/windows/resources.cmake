# qiro-config.exe's icon and version resource: the .ico is made from the SVG icon at build
# time (packaging/windows/make-icon) and compiled with the VERSIONINFO by windres. The
# resource is an object library of its own, so the C++ warning options never reach windres.
enable_language(RC)
find_program(QIRO_CHROMIUM chromium REQUIRED)
find_program(QIRO_IMAGEMAGICK NAMES convert-im6.q16 convert REQUIRED)

set(QIRO_RESOURCE_DIR ${CMAKE_BINARY_DIR}/packaging/windows)
set(QIRO_ICON ${QIRO_RESOURCE_DIR}/qiro-config.ico)
add_custom_command(OUTPUT ${QIRO_ICON}
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/windows/make-icon
    ${CMAKE_SOURCE_DIR}/packaging/qiro-config.svg ${QIRO_ICON} ${QIRO_RESOURCE_DIR}/icon-work
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/qiro-config.svg ${CMAKE_SOURCE_DIR}/packaging/windows/make-icon
  COMMENT "Making the Windows icon from the SVG icon"
  VERBATIM)
include(${CMAKE_SOURCE_DIR}/packaging/licence.cmake)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/qiro-config.rc.in
  ${QIRO_RESOURCE_DIR}/qiro-config.rc @ONLY)
set_source_files_properties(${QIRO_RESOURCE_DIR}/qiro-config.rc PROPERTIES OBJECT_DEPENDS ${QIRO_ICON})
add_library(qiro_config_resources OBJECT ${QIRO_RESOURCE_DIR}/qiro-config.rc ${QIRO_ICON})
target_link_libraries(qiro-config PRIVATE qiro_config_resources)
