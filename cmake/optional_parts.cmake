# Parts of the build beyond the server need libraries that a machine set up only for the server
# may lack. Each part has a cache choice: AUTO (the default) builds it where what it needs is
# found, ON builds it and stops the configure with what to install when something is missing,
# OFF leaves it out.

# Resolves the choice `variable` for the part named `description` (for messages) to ON or OFF
# in the caller's scope. `available` tells whether `needs` is there; `setup` is the command
# that installs it.
function(velmorin_optional_part variable description available needs setup)
  set(${variable} AUTO CACHE STRING "Build ${description}: AUTO, ON or OFF")
  set_property(CACHE ${variable} PROPERTY STRINGS AUTO ON OFF)
  if(${variable} STREQUAL "AUTO")
    if(available)
      set(${variable} ON PARENT_SCOPE)
    else()
      message(STATUS "Leaving out ${description}: missing ${needs} (${setup} installs it)")
      set(${variable} OFF PARENT_SCOPE)
    endif()
  elseif(${variable} AND NOT available)
    message(FATAL_ERROR "${variable} is ON but ${needs} is missing: ${setup} installs it")
  endif()
endfunction()
