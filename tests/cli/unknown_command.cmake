# Runs `velmoran-cli invoke nonexistent_cmd '{}'` on an empty data folder: the rejection goes to standard
# error and the tool exits 1. Its own runtime folder keeps the single-instance lock apart from other
# runs of the tool on the same machine.
string(RANDOM LENGTH 8 suffix)
set(data "${CMAKE_CURRENT_BINARY_DIR}/cli-data-${suffix}")
file(MAKE_DIRECTORY "${data}/run")
file(CHMOD "${data}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${data} XDG_STATE_HOME=${data}/state XDG_RUNTIME_DIR=${data}/run ${CLI} invoke nonexistent_cmd {}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${data}")
if(NOT code EQUAL 1)
  message(FATAL_ERROR "exit code ${code}, expected 1 (stdout: ${out}; stderr: ${err})")
endif()
if(NOT err STREQUAL "Command nonexistent_cmd not found\n")
  message(FATAL_ERROR "stderr was: [${err}]")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "stdout was: [${out}]")
endif()

# A slip of the keys is answered the same way, with the names nearest to it after the rejection.
file(MAKE_DIRECTORY "${data}/run")
file(CHMOD "${data}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${data} XDG_STATE_HOME=${data}/state XDG_RUNTIME_DIR=${data}/run ${CLI} invoke memory_lsit {}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${data}")
if(NOT code EQUAL 1)
  message(FATAL_ERROR "exit code ${code}, expected 1 (stdout: ${out}; stderr: ${err})")
endif()
if(NOT err STREQUAL "Command memory_lsit not found\nDid you mean memory_list?\n")
  message(FATAL_ERROR "stderr was: [${err}]")
endif()
