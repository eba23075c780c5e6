# cmake -P: SOURCE (a page source) to OUTPUT (troff) and OUTPUT.gz, through
# SCRIPT run by AWK; VERSION, DATE and MANUAL go into the title line. A
# failed run leaves neither file behind, so the build stops and retries.

cmake_minimum_required(VERSION 3.20)

execute_process(
  COMMAND ${AWK} -v version=${VERSION} -v date=${DATE} -v manual=${MANUAL} -f ${SCRIPT} ${SOURCE}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp ${OUTPUT} ${OUTPUT}.gz)
  message(FATAL_ERROR "${SOURCE}: the page could not be made (${result})")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
# -n: no name or time stamp in the header, so the file depends only on the page.
execute_process(COMMAND ${GZIP} -9 -n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT}.gz)
  message(FATAL_ERROR "${OUTPUT}: gzip failed (${result})")
endif()
