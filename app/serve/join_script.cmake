# Joins the page's script sources, in the order given, into the one script the page loads.
#   cmake -DSOURCES=<a.js,b.js> -DOUT=<app.js> -P join_script.cmake
# A plain concatenation: the sources are parts of one classic script (one scope, one
# "use strict" at the top of the first), so their order is the order they run in.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" sources "${SOURCES}")
set(joined "")
set(first TRUE)
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  if(NOT first)
    string(APPEND joined "\n")
  endif()
  string(APPEND joined "${text}")
  set(first FALSE)
endforeach()
file(WRITE "${OUT}.tmp" "${joined}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
