# Warnings for every target of the project; -Werror when KORLINK_WERROR is on (CI turns it on).
option(KORLINK_WERROR "Treat warnings as errors" OFF)

function(korlink_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KORLINK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
