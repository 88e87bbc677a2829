# Writes the linker's dynamic list for qox-util: every symbol the window
# module names in its dynamic table, whether it takes it from outside
# (undefined there) or defines it too (one copy shared by both, as exporting
# everything would give). Run as: cmake -DNM=… -DMODULE=… -DOUT=… -P this file.
execute_process(
  COMMAND ${NM} -D --format=posix ${MODULE}
  OUTPUT_VARIABLE table
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  # A versioned reference (name@VERSION) is listed by its name: a copy in the
  # executable would serve it too.
  if(line MATCHES "^([^ @]+)[@ ]")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
set(body "{\n")
foreach(name IN LISTS names)
  string(APPEND body "  \"${name}\";\n")
endforeach()
string(APPEND body "};\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
