# Included by report/CMakeLists.txt: the --watch sources, and nlohmann-json's
# headers (Debian's nlohmann-json3-dev, header-only) for both targets. The
# cross build must not see /usr/include, which holds the Linux C library's
# headers: it gets a folder of the build that holds only the nlohmann ones.
target_sources(gradewell-report PRIVATE
    watch/watch.cpp watch/watch_read.cpp watch/watch_text.cpp watch/watch_html.cpp)
target_include_directories(gradewell-report PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/watch)
find_path(GW_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT GW_NLOHMANN_DIR)
    message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev "
                        "(scripts/install-deps base)")
endif()
set(gw_json_only ${CMAKE_BINARY_DIR}/json-headers)
file(MAKE_DIRECTORY ${gw_json_only})
file(CREATE_LINK ${GW_NLOHMANN_DIR}/nlohmann ${gw_json_only}/nlohmann SYMBOLIC)
target_include_directories(gradewell-report SYSTEM PRIVATE ${gw_json_only})
