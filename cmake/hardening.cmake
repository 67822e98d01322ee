# The hardening flags Debian builds its packages with: fortified libc calls, stack protector,
# position-independent executables and a read-only, eagerly bound relocation table. They go on
# every optimised build (release and package builds); Debug builds and the sanitizer and fuzz
# presets leave them out, because _FORTIFY_SOURCE needs optimisation and the sanitizers bring
# checks of their own. The Windows cross build keeps its own toolchain defaults.
option(QIRO_HARDENING "Build optimised configurations with the distribution's hardening flags" ON)

if(QIRO_HARDENING AND NOT WIN32 AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # -U first: a compiler that defines its own level would otherwise warn about the redefinition.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  message(STATUS "Hardening flags: on")
endif()
