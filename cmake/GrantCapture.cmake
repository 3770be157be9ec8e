# Install step: runs the package's post-installation script on the installed capture helper
# when root installs straight into the system (not into a staging DESTDIR).
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if("$ENV{DESTDIR}" STREQUAL "" AND uid STREQUAL "0")
    execute_process(COMMAND env VQ_CAPTURE_HELPER=${VQ_CAPTURE_HELPER} sh ${VQ_POSTINST} configure
                    COMMAND_ERROR_IS_FATAL ANY)
endif()
