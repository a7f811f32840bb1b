# Fails when an #include under src/ runs against the layer order
#   common <- platform <- image, table <- protocol <- server
# or names another folder by a relative path. Run as
#   cmake -DSOURCE_DIR=<tree holding src/> -P check_include_arrows.cmake
# The build refuses most such includes already; this check names every one of them.

cmake_minimum_required(VERSION 3.25)

set(allowed_common common)
set(allowed_platform common platform)
set(allowed_image common platform image)
set(allowed_table common table)
set(allowed_protocol common platform image table protocol)
set(allowed_server common platform image table protocol server)
set(layers common platform image table protocol server)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
if(NOT files)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}/src")
endif()

set(faults "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" layer ${file})
  if(NOT layer IN_LIST layers)
    string(APPEND faults "\n  src/${file}: folder '${layer}' is not a layer")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_folder "${target}")
    if(target MATCHES "\\.\\." OR NOT target MATCHES "/")
      string(APPEND faults "\n  src/${file}: \"${target}\" does not name its layer's folder")
    elseif(NOT target_folder IN_LIST allowed_${layer})
      string(APPEND faults "\n  src/${file}: the ${layer} layer includes \"${target}\"")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "includes against the layer order:${faults}")
endif()
list(LENGTH files checked)
message(STATUS "${checked} files include only their own layer and the layers below it")
