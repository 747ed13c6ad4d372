# Runs the built binary to write the shell completions, man pages and sample
# request bodies into OUT.
#   cmake -DQUOLL=path/to/quoll -DOUT=dir -P generate_docs.cmake
# Without HOME or XDG_CONFIG_HOME: generating must never read or create a
# configuration, and a failure here shows that it tried.
cmake_minimum_required(VERSION 3.25)
unset(ENV{HOME})
unset(ENV{XDG_CONFIG_HOME})
if(NOT DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()

file(REMOVE_RECURSE "${OUT}/completions" "${OUT}/man" "${OUT}/examples" "${OUT}/skill")
file(MAKE_DIRECTORY "${OUT}/completions" "${OUT}/man" "${OUT}/examples" "${OUT}/skill")

function(run_quoll output)
  execute_process(COMMAND "${QUOLL}" ${ARGN} OUTPUT_FILE "${output}" ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quoll ${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

run_quoll("${OUT}/completions/quoll.bash" completion bash)
run_quoll("${OUT}/completions/_quoll" completion zsh)
run_quoll("${OUT}/completions/quoll.fish" completion fish)

execute_process(COMMAND "${QUOLL}" __man "${OUT}/man" ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quoll __man failed (${rc}): ${err}")
endif()
# The sample request bodies the man pages name.
execute_process(COMMAND "${QUOLL}" __examples "${OUT}/examples" ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quoll __examples failed (${rc}): ${err}")
endif()
# What an agent reads to use quoll.
execute_process(COMMAND "${QUOLL}" skill --dest "${OUT}/skill" OUTPUT_QUIET ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quoll skill failed (${rc}): ${err}")
endif()
# Debian ships manual pages compressed.
find_program(GZIP_EXECUTABLE gzip)
if(GZIP_EXECUTABLE)
  file(GLOB pages "${OUT}/man/*.1")
  if(pages)
    execute_process(COMMAND "${GZIP_EXECUTABLE}" -9nf ${pages} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip of the man pages failed")
    endif()
  endif()
endif()
file(TOUCH "${OUT}/stamp")
