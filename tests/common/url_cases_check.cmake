# Reruns the URL case table's generator under Node and fails unless it reproduces the committed
# JSON, so the expected results stay what Node's URL parser says. Run by ctest as
#   cmake -DSCRIPT=url_cases.mjs -DTABLE=url_cases.json -P url_cases_check.cmake
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NOT NODE_EXECUTABLE)
  message(FATAL_ERROR "node was not found on PATH: the URL case table ${TABLE} is Node's word and cannot be "
                      "checked without it (install Debian's nodejs package)")
endif()
execute_process(COMMAND ${NODE_EXECUTABLE} ${SCRIPT} --check ${TABLE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the URL case table does not match Node (status ${status})")
endif()
