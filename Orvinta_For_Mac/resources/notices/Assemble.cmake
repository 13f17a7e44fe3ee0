# cmake -DOUT=<file> -DPARTS=<file|file|...> -P Assemble.cmake
# Joins the parts into one notice, a blank line between them.
string(REPLACE "|" ";" PARTS "${PARTS}")
file(WRITE ${OUT}.tmp "")
set(first TRUE)
foreach(part IN LISTS PARTS)
  if(NOT first)
    file(APPEND ${OUT}.tmp "\n\n")
  endif()
  set(first FALSE)
  file(READ ${part} content)
  file(APPEND ${OUT}.tmp "${content}")
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
