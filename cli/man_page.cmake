# Writes the man page of `tavelin` from its own help texts: help2man turns the top-level --help and
# --version into the page, and every command's --help becomes a part of its COMMANDS section.
#   cmake -DTAVELIN=path/to/tavelin -DHELP2MAN=path/to/help2man -DOUT=tavelin.1 -P man_page.cmake
execute_process(COMMAND "${TAVELIN}" --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tavelin --help failed: ${rc}")
endif()
# The command names: the indented first words of the "Subcommands:" block.
string(REGEX REPLACE ".*Subcommands:\n" "" block "${top}")
string(REGEX REPLACE "\n\n.*" "" block "${block}")
string(REGEX MATCHALL "(^|\n)  [a-z][a-z-]*" names "${block}")

# roff reads a backslash as an escape and a line that starts with "." or "'" as a request.
function(as_roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(include "[COMMANDS]\n")
foreach(entry IN LISTS names)
  string(STRIP "${entry}" name)
  execute_process(COMMAND "${TAVELIN}" ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tavelin ${name} --help failed: ${rc}")
  endif()
  as_roff("${help}" help)
  string(APPEND include ".SS ${name}\n.nf\n${help}\n.fi\n")
endforeach()
get_filename_component(dir "${OUT}" DIRECTORY)
set(include_file "${dir}/tavelin.h2m")
file(WRITE "${include_file}" "${include}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr
          --name "read, convert and merge scientific measurement files"
          --include "${include_file}" --output "${OUT}" "${TAVELIN}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${rc}")
endif()
