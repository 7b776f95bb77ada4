# cmake "-DCOMMAND=program|arg|..." -DOUTPUT=FILE -P run_to_file.cmake: runs
# the command with its standard output in FILE; fails when the command does.
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${COMMAND} failed: ${status}")
endif()
