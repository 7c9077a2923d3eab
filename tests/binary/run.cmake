# Runs a script test from a binary chunk: kivc compiles the script with its
# debug information, and kiv runs that chunk after check.kiv and
# through.kiv (which sends every chunk the script compiles through binary
# chunks as well).  The chunk, dumped again, and its stripped form, stripped
# again, must come out byte for byte the same.
#
# cmake -DKIVC=... -DKIV=... -DSCRIPT=file.kiv -DDIR=tests/scripts
#       -DTHROUGH=through.kiv -DOUT=path/prefix -P run.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc WORKING_DIRECTORY ${DIR})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
endfunction()

function(same a b)
  file(SHA256 ${a} ha)
  file(SHA256 ${b} hb)
  if(NOT ha STREQUAL hb)
    message(FATAL_ERROR "${a} and ${b} differ")
  endif()
endfunction()

run(${KIVC} -o ${OUT}.kivc ${SCRIPT})
run(${KIVC} -o ${OUT}.again.kivc ${OUT}.kivc)
same(${OUT}.kivc ${OUT}.again.kivc)
run(${KIVC} -s -o ${OUT}.stripped.kivc ${OUT}.kivc)
run(${KIVC} -s -o ${OUT}.stripped.again.kivc ${OUT}.stripped.kivc)
same(${OUT}.stripped.kivc ${OUT}.stripped.again.kivc)
run(${KIV} -e "dofile[[${DIR}/check.kiv]]" -e "dofile[[${THROUGH}]]" ${OUT}.kivc)
