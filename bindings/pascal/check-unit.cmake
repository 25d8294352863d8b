# zurireziz.pas is what bindings/pascal/generate makes of the header and the
# export table now.
execute_process(COMMAND "${PERL}" "${SOURCE}/bindings/pascal/generate" "${SOURCE}/include/zurireziz.h"
                        "${SOURCE}/src/exports/exports.list"
                OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed")
endif()
file(READ "${OUT}" made)
file(READ "${SOURCE}/bindings/pascal/zurireziz.pas" committed)
if(NOT made STREQUAL committed)
  message(FATAL_ERROR "bindings/pascal/zurireziz.pas is out of date: run\n"
                      "  bindings/pascal/generate include/zurireziz.h src/exports/exports.list > bindings/pascal/zurireziz.pas")
endif()
