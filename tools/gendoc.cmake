# Runs the tool for one of its generated documents:
#   cmake -DTOOL=... -DEMULATOR=... -DARG=--man -DOUT=file -P gendoc.cmake
# Without PHONEBASE_ROOT the tool would look for a per-user phone; help needs
# none, but an empty root keeps a build from touching the user's home.
set(ENV{PHONEBASE_ROOT} "")
execute_process(COMMAND ${EMULATOR} ${TOOL} help ${ARG}
                OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "${TOOL} help ${ARG} failed: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
