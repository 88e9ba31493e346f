# write_if_changed(<file> <text>): writes the file only when its text differs, so that nothing
# is rebuilt for an unchanged result.
function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
