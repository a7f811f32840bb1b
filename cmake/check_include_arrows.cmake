# Fails when an #include under src/ runs against the layer order
#   common <- platform <- image, table <- protocol <- server
# or names another folder by a relative path, when the server includes the platform calls kept
# for the tools (platform/tool_platform.h), and when a tool's folder under tools/ reaches into
# another program's folder: each may include the server's layers, tools/common/ and itself only.
# Run as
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

# The names `path` includes in quotes, in order, into the variable `out`.
function(quoted_includes path out)
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(targets "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
    list(APPEND targets "${target}")
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

set(faults "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" layer ${file})
  if(NOT layer IN_LIST layers)
    string(APPEND faults "\n  src/${file}: folder '${layer}' is not a layer")
    continue()
  endif()
  quoted_includes(${SOURCE_DIR}/src/${file} targets)
  foreach(target IN LISTS targets)
    string(REGEX MATCH "^[^/]+" target_folder "${target}")
    if(target MATCHES "\\.\\." OR NOT target MATCHES "/")
      string(APPEND faults "\n  src/${file}: \"${target}\" does not name its layer's folder")
    elseif(NOT target_folder IN_LIST allowed_${layer})
      string(APPEND faults "\n  src/${file}: the ${layer} layer includes \"${target}\"")
    elseif(target STREQUAL "platform/tool_platform.h" AND NOT layer STREQUAL "platform")
      string(APPEND faults "\n  src/${file}: the server includes the tools' platform calls")
    endif()
  endforeach()
endforeach()

# The operator tools, where the tree has them.
set(tool_programs box image logstat)
set(generated_headers velmorin_version.h)
file(GLOB_RECURSE tool_files RELATIVE ${SOURCE_DIR}/tools ${SOURCE_DIR}/tools/*.h
     ${SOURCE_DIR}/tools/*.cpp)
foreach(file IN LISTS tool_files)
  string(REGEX MATCH "^[^/]+" folder ${file})
  if(NOT file MATCHES "/" OR NOT (folder STREQUAL "common" OR folder IN_LIST tool_programs))
    string(APPEND faults "\n  tools/${file}: not in a program's folder or tools/common/")
    continue()
  endif()
  quoted_includes(${SOURCE_DIR}/tools/${file} targets)
  foreach(target IN LISTS targets)
    string(REGEX MATCH "^[^/]+" target_folder "${target}")
    if(target IN_LIST generated_headers)
      continue()
    elseif(target MATCHES "\\.\\." OR NOT target MATCHES "/")
      string(APPEND faults "\n  tools/${file}: \"${target}\" does not name its folder")
    elseif(target_folder STREQUAL "tools")
      string(REGEX REPLACE "^tools/([^/]+)/.*$" "\\1" tool_folder "${target}")
      if(NOT (tool_folder STREQUAL "common" OR tool_folder STREQUAL folder))
        string(APPEND faults "\n  tools/${file}: tools/${folder}/ includes \"${target}\"")
      endif()
    elseif(NOT target_folder IN_LIST layers)
      string(APPEND faults "\n  tools/${file}: \"${target}\" is neither a layer nor a tool's folder")
    endif()
  endforeach()
endforeach()
list(APPEND files ${tool_files})

if(faults)
  message(FATAL_ERROR "includes against the layer order:${faults}")
endif()
list(LENGTH files checked)
message(STATUS "${checked} files include only their own layer, the layers below it and their own tool")
