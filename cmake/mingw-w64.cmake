# Cross build for Windows with Debian's MinGW-w64 (posix threads variant, so std::thread and
# std::mutex work). VELMORIN_MINGW_TRIPLET picks the target: i686-w64-mingw32 (the server's own
# 32-bit Windows) or x86_64-w64-mingw32, whose programs and tests run here under Wine.
set(VELMORIN_MINGW_TRIPLET "i686-w64-mingw32" CACHE STRING "MinGW-w64 target triplet")

set(CMAKE_SYSTEM_NAME Windows)
if(VELMORIN_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  # 64-bit Windows programs run here through Wine: ctest starts the tests with it.
  find_program(VELMORIN_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(VELMORIN_WINE64 wine64)
  if(VELMORIN_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORIN_WINE64})
  endif()
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

set(CMAKE_C_COMPILER ${VELMORIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORIN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMORIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
