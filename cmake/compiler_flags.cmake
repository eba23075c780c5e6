# Flags for every target of the tree, included from the top-level
# CMakeLists.txt before any target: the build type, the warnings, and the
# hardening that every program we ship is built with.
#
# The tests run the code the packages ship: the presets, CI and
# scripts/test.sh build RelWithDebInfo (-O2 -g) with these flags, and
# scripts/package.sh builds the packages the same way (the packages strip
# the debug information). A fault that only shows once the optimiser has
# worked on the code (an uninitialised read, undefined behaviour, a race
# that inlining opens) is then caught where the program is tested.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

get_property(KESTREL_MULTI_CONFIG GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT KESTREL_MULTI_CONFIG AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo
      CACHE STRING "Debug, Release, RelWithDebInfo (what the presets and the packages use) or MinSizeRel"
      FORCE)
endif()

# Warnings are shown to everyone, but only fail the build where a developer
# sees them (the presets and CI turn this on): a packager's newer compiler
# may warn about code that is fine, and must still build it.
add_compile_options(-Wall -Wextra)
option(KESTREL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (on in the presets and CI)" OFF)
if(KESTREL_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

# Hardening. The helper runs as root (administrator on Windows) and reads
# another process's input, and the client may run elevated too.
#
# Both targets: a canary on every function with an array or an address
# taken (-fstack-protector-strong). glibc holds the canary on Linux. On
# Windows the option is left out of the link, which would bring MinGW's
# libssp: its canary comes from CryptGenRandom, which loads DLLs before the
# helper has limited where they are looked for. util/stack_guard_win.cpp
# takes its place (see the top-level CMakeLists.txt).
add_compile_options(-fstack-protector-strong)
if(WIN32)
  # Address space layout randomisation and no execution from data pages.
  # Recent binutils set both by default; saying so keeps them when a
  # default changes. scripts/check_windows_binary.sh checks them.
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat)
else()
  # Position-independent programs (for address space layout
  # randomisation), relocations read-only once loaded and every symbol
  # bound at start-up (full RELRO), and, where the compiler has it,
  # control-flow protection (Intel CET).
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES CXX)
  add_link_options(LINKER:-z,relro,-z,now LINKER:-z,noexecstack)
  check_cxx_compiler_flag(-fcf-protection KESTREL_HAVE_CF_PROTECTION)
  if(KESTREL_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  # glibc's checked string and memory functions. They need the optimiser,
  # so a Debug build goes without. The sanitizer builds go without too:
  # the checked functions would bypass the sanitizers' own, finer checks.
  # The definition replaces any the compiler or the caller's flags bring.
  if(NOT KESTREL_SANITIZE AND NOT KESTREL_TSAN)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endif()
