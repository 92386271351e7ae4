# SPDX-License-Identifier: MIT
# cmake -DPEEPHOLE=PROGRAM -DIN=LISTING -DOUT=OUTPUT -P peephole.cmake
# Runs the filter on one listing and fails unless it prints END with status 0.
# A failed run leaves OUTPUT as it was, so the build runs it again next time.
execute_process(COMMAND ${PEEPHOLE} ${IN} ${OUT}
  OUTPUT_VARIABLE word RESULT_VARIABLE status)
string(STRIP "${word}" word)
if(NOT status EQUAL 0 OR NOT word STREQUAL "END")
  message(FATAL_ERROR "peephole ${IN}: printed \"${word}\", exit status ${status}")
endif()
