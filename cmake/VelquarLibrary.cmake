# vq_add_library(<name> <folder> [LIBS <deps>...])
# One static library per source folder; every .cpp/.h in the folder belongs to it
# (app/main.cpp is the executable's own). A folder without sources yet gives an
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
    # Test files compile in batches: the Qt and GoogleTest headers, and the inline code they
    # bring, are parsed and compiled once a batch instead of once a file.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A fixture in a file's anonymous namespace reaches a batch from an included file, where
    # GCC warns that the tests deriving from it have linkage; the batch is one unit all the same.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    # Every test file prints values through the same printers: one that only some files saw
    # would give a printing template two meanings in one executable.
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/common/TestPrint.h)
    # Every test case starts the executable anew: a position-dependent one skips the
    # million relocations a sanitized position-independent one applies at each start.
    target_link_options(${name} PRIVATE -no-pie)
    set(environment "QT_QPA_PLATFORM=offscreen;NO_AT_BRIDGE=1")
    if(VQ_SANITIZE)
        # Leaks of the project fail a test; third-party libraries' own are suppressed.
        list(APPEND environment
             "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/lsan.supp:print_suppressions=0")
    endif()
    vq_discover_tests(${name} "${environment}")
    # A parameter without a printer shows in a failure as a byte dump: the listing, which
    # prints every parameter, fails on one.
    add_test(NAME ${name}.ParametersPrintReadably COMMAND ${name} --gtest_list_tests)
    set_tests_properties(${name}.ParametersPrintReadably PROPERTIES
        FAIL_REGULAR_EXPRESSION "[0-9]+-byte object <" ENVIRONMENT "${environment}" TIMEOUT 300)
endfunction()

# Registers the tests of <name> with CTest when CTest starts (see VelquarDiscoverTests.cmake),
# each run with <environment> and TIMEOUT 300.
function(vq_discover_tests name environment)
    set(executable "$<TARGET_FILE:${name}>")
    set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"if(NOT EXISTS [==[${executable}]==])
    add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
    return()
endif()
if(NOT EXISTS [==[${tests_file}]==] OR
   NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${executable}]==] OR
   NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${PROJECT_SOURCE_DIR}/cmake/VelquarDiscoverTests.cmake]==])
    vq_write_test_list([==[${executable}]==] [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==]
                       [==[${CMAKE_CURRENT_BINARY_DIR}]==] [==[${tests_file}]==]
                       [==[${environment}]==] 300)
endif()
include([==[${tests_file}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
