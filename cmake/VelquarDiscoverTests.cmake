# Registers the tests of one GoogleTest executable with CTest: every test on its own, and
# every parameterised test with all its cases in one run (table cases are cheap; starting a
# sanitized executable is not). CTest includes this script through the include file
# vq_add_tests writes, and lists the tests anew whenever the executable changed.

# Writes <tests_file>: add_test and set_tests_properties calls for every test <executable>
# lists, each run through <emulator> (if any) with <environment> and <timeout>.
function(vq_write_test_list executable emulator working_directory tests_file environment timeout)
    execute_process(COMMAND ${emulator} "${executable}" --gtest_list_tests
                    WORKING_DIRECTORY "${working_directory}"
                    TIMEOUT 120
                    OUTPUT_VARIABLE listing
                    ERROR_VARIABLE errors
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Listing the tests of ${executable} failed (${result}):\n${errors}")
    endif()

    set(script "")
    set(previous "")
    # Appends one CTest test that runs the cases matching <filter>; the cases of one
    # parameterised test are listed one after another and register it once.
    macro(register name filter)
        if(NOT "${name}" STREQUAL "${previous}")
            set(previous "${name}")
            string(APPEND script
                "add_test([==[${name}]==] ${emulator} [==[${executable}]==] "
                "[==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
                "set_tests_properties([==[${name}]==] PROPERTIES "
                "WORKING_DIRECTORY [==[${working_directory}]==] SKIP_RETURN_CODE 77 "
                "TIMEOUT ${timeout} ENVIRONMENT [==[${environment}]==])\n")
            if("${filter}" MATCHES "(^|\\.|/)DISABLED_")
                string(APPEND script
                    "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
            endif()
        endif()
    endmacro()

    string(REPLACE "\n" ";" lines "${listing}")
    set(suite "")
    foreach(line IN LISTS lines)
        # A value or type printed after a name is a comment: "Name  # GetParam() = ...".
        string(REGEX REPLACE "  #.*" "" line "${line}")
        if(line MATCHES "^([^ ]+)\\.$")
            set(suite "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^  ([^ /]+)/[^ ]+$")
            register("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}/*")
        elseif(line MATCHES "^  ([^ ]+)$")
            register("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}")
        endif()
    endforeach()
    file(WRITE "${tests_file}" "${script}")
endfunction()
