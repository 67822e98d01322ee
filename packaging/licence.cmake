# The program's own licence, one file for every package: QIRO_LICENCE_FILE, and the copyright
# holder as its notice line names it ("Copyright 2026 QIRO. All rights reserved." gives
# QIRO_COPYRIGHT "2026 QIRO" and QIRO_COPYRIGHT_NOTICE the whole line).
set(QIRO_LICENCE_FILE ${CMAKE_CURRENT_LIST_DIR}/LICENSE)
file(STRINGS ${QIRO_LICENCE_FILE} QIRO_COPYRIGHT_NOTICE REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright ([^.]+)\\..*$" "\\1" QIRO_COPYRIGHT "${QIRO_COPYRIGHT_NOTICE}")
if(NOT QIRO_COPYRIGHT OR QIRO_COPYRIGHT STREQUAL QIRO_COPYRIGHT_NOTICE)
  message(FATAL_ERROR "${QIRO_LICENCE_FILE} has no line \"Copyright YEAR HOLDER. ...\"")
endif()
