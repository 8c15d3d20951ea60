# Configures the project afresh as if Boost were missing: without it the
# configure step must stop and name the package and the option, and with
# the report turned off it must go through.
foreach(report ON OFF)
    set(dir "${SCRATCH}/report-${report}")
    file(REMOVE_RECURSE "${dir}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
                            -DLOTTERY_REPORT=${report}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REMOVE_RECURSE "${dir}")
    if(report)
        if(status EQUAL 0)
            message(FATAL_ERROR "configured without Boost and with the report:\n${out}${err}")
        endif()
        foreach(needed libboost-dev -DLOTTERY_REPORT=OFF)
            string(FIND "${err}" "${needed}" at)
            if(at EQUAL -1)
                message(FATAL_ERROR "the error does not name ${needed}:\n${err}")
            endif()
        endforeach()
    elseif(NOT status EQUAL 0)
        message(FATAL_ERROR "did not configure without Boost and without the report:\n${out}${err}")
    endif()
endforeach()
