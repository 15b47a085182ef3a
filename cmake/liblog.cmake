# liblog, the Android logging library. Debian's android-liblog-dev puts its headers below an
# "android" include folder and the library below an "android" folder of the multiarch library
# folder, which the dynamic loader does not search: whatever links it needs a run path to it.
find_package(Threads REQUIRED)

find_path(PLINTH_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(PLINTH_LIBLOG_LIBRARY NAMES log PATH_SUFFIXES android)

if(NOT PLINTH_LIBLOG_INCLUDE_DIR OR NOT PLINTH_LIBLOG_LIBRARY)
    if(ANDROID)
        message(FATAL_ERROR "liblog (the NDK's log library) was not found in the NDK's sysroot")
    endif()
    message(FATAL_ERROR
        "liblog was not found. On Debian install it with: apt-get install android-liblog-dev")
endif()

# On Android liblog is a system library the loader finds by itself.
set(PLINTH_LIBLOG_RPATH "")
if(NOT ANDROID)
    get_filename_component(PLINTH_LIBLOG_RPATH "${PLINTH_LIBLOG_LIBRARY}" DIRECTORY)
endif()

add_library(plinth::liblog UNKNOWN IMPORTED)
set_target_properties(plinth::liblog PROPERTIES
    IMPORTED_LOCATION "${PLINTH_LIBLOG_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${PLINTH_LIBLOG_INCLUDE_DIR}")
message(STATUS "liblog: ${PLINTH_LIBLOG_LIBRARY}")
