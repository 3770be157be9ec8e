# vq_add_library(<name> <folder> [LIBS <deps>...])
# One static library per source folder; every .cpp/.h in the folder belongs to it
# (shell/main.cpp is the executable's own). A folder without sources yet gives an
# INTERFACE library, so the layers link the same way before and after they fill up.
function(vq_add_library name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC vq_flags ${ARG_LIBS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE vq_flags ${ARG_LIBS})
    endif()
endfunction()

# vq_add_tests(<name> LIBS <libs>...): one GoogleTest executable from every .cpp in
# the current folder, each test registered with CTest and run headless.
function(vq_add_tests name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE vq_flags vq_test_main ${ARG_LIBS})
    # Parameterised tests are named by their name generators, never by a dump of the value.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;NO_AT_BRIDGE=1" TIMEOUT 300)
endfunction()
