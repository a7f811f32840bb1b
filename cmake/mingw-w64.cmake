# Cross build for Windows with Debian's MinGW-w64 (posix threads variant, so std::mutex works).
# The server targets 32-bit Windows; pass -DVELMORIN_MINGW_TRIPLET=x86_64-w64-mingw32 for 64-bit.
set(VELMORIN_MINGW_TRIPLET "i686-w64-mingw32" CACHE STRING "MinGW-w64 target triplet")

set(CMAKE_SYSTEM_NAME Windows)
if(VELMORIN_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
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

# One self-contained velmorin.exe: no libstdc++, libgcc or winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
