# Cross build for Windows x64 with Debian's mingw-w64 (posix threads), tested under wine.
# QIRO_WIN_DEPS (cache variable or environment) is the dependency prefix that
# scripts/windows/build-deps makes; libraries, headers and packages are looked up only there
# and in the compiler's own sysroot, never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_STRIP x86_64-w64-mingw32-strip)

if(NOT QIRO_WIN_DEPS AND DEFINED ENV{QIRO_WIN_DEPS})
  set(QIRO_WIN_DEPS "$ENV{QIRO_WIN_DEPS}")
endif()
set(QIRO_WIN_DEPS "${QIRO_WIN_DEPS}" CACHE PATH "Windows dependency prefix")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QIRO_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QIRO_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${QIRO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs (asio needs _WIN32_WINNT), and self-contained executables: the C++ runtime
# and winpthreads are linked in, so the .exe runs without mingw DLLs beside it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# -O2 rather than -O3: GCC 12's -O3 inlining of std::string copies raises false -Wrestrict
# errors (GCC bug 105329) in code that is fine. CMake appends its own "-O3 -DNDEBUG" to these
# initial flags, so the windows preset also sets the Release flags themselves.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")

# The host protoc (same version as the cross-built library) generates the schema code.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "protoc of the host")

find_program(QIRO_WINE wine)
if(QIRO_WINE)
  # Through a launcher that starts a program again when wine failed to start it at all.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${QIRO_WINE})
endif()
