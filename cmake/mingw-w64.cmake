# What the two Windows toolchain files share: Debian's mingw-w64 for the
# target ZR_MINGW_TARGET (POSIX threads variant, so that std::thread and
# friends are available to the tests), its sysroot, and Wine to run tests.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZR_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZR_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZR_MINGW_TARGET}-windres)
set(CMAKE_DLLTOOL ${ZR_MINGW_TARGET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${ZR_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Tests of the cross-build run under Wine: a 64-bit program under its 64-bit
# part.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
