# Reruns the URL case table's generator under Node and fails unless it reproduces the committed
# JSON, so the expected results stay what Node's URL parser says. Run by ctest as
#   cmake -DSCRIPT=url_cases.mjs -DTABLE=url_cases.json -P url_cases_check.cmake
# Without Node.js (or with one older than the table's, 20) the check is skipped, saying why; under
# CI, where scripts/install-deps has installed node, a missing one is a failure.
find_program(NODE_EXECUTABLE NAMES node nodejs)
if(NOT NODE_EXECUTABLE)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "node was not found on PATH: the URL case table ${TABLE} is Node's word and cannot be "
                        "checked without it (scripts/install-deps provides it, so CI does not skip)")
  endif()
  message("VELKOR-SKIP: node is not on PATH: the URL case table is Node's word and is not checked (run "
          "scripts/install-deps)")
  return()
endif()
execute_process(COMMAND ${NODE_EXECUTABLE} -p "process.versions.node" OUTPUT_VARIABLE node_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(node_version VERSION_LESS 20)
  message("VELKOR-SKIP: the URL case table holds Node.js 20's answers; node on PATH is ${node_version}")
  return()
endif()
execute_process(COMMAND ${NODE_EXECUTABLE} ${SCRIPT} --check ${TABLE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the URL case table does not match Node (status ${status})")
endif()
