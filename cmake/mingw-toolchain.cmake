# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which has
# std::thread, std::jthread and std::condition_variable_any; the win32 model lacks them).
#
# CAMPUS_WIN_DEPS names the prefix that scripts/windows-deps fills with the static libraries.
# It is searched first; /usr/x86_64-w64-mingw32 supplies the C runtime and the system libraries.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(campus_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${campus_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${campus_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${campus_mingw}-windres)
# The archiver and its indexer of the same posix-model compiler.
set(CMAKE_AR ${campus_mingw}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${campus_mingw}-gcc-ranlib-posix CACHE FILEPATH "archive indexer")

# try_compile projects read this file again without the cache; hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CAMPUS_WIN_DEPS)
if(NOT CAMPUS_WIN_DEPS AND DEFINED ENV{CAMPUS_WIN_DEPS})
  set(CAMPUS_WIN_DEPS "$ENV{CAMPUS_WIN_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH ${CAMPUS_WIN_DEPS} /usr/${campus_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically into the one exe.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "static libraries only")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
if(CAMPUS_WIN_DEPS)
  set(OPENSSL_ROOT_DIR "${CAMPUS_WIN_DEPS}")
  # pkg-config must see the prefix's .pc files and never the build machine's own.
  set(ENV{PKG_CONFIG_LIBDIR} "${CAMPUS_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
