# Cross-compiles for Windows x64 with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix).
# The -posix compilers are needed: the win32 thread model has no std::thread.
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEXDSP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXDSP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXDSP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXDSP_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEXDSP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables (and gtest_discover_tests) run through wine. Give
# -DCMAKE_CROSSCOMPILING_EMULATOR=... to use another runner.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VEXDSP_WINE wine)
  if(VEXDSP_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXDSP_WINE})
  endif()
endif()
