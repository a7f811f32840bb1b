# The operator zip for Windows: the four programs side by side with README.txt and
# firewall.cmd, no folders. `cpack -G ZIP` in a Windows build directory makes it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VELMORIN_PACKAGE_ARCHITECTURE x64)
else()
  set(VELMORIN_PACKAGE_ARCHITECTURE x86)
endif()

# Windows' own line ends, whatever the checkout has: Notepad and cmd.exe both expect them.
function(velmorin_windows_text source destination)
  file(READ ${source} text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${destination} "${text}")
endfunction()

set(velmorin_package_directory ${PROJECT_SOURCE_DIR}/packaging/windows)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${velmorin_package_directory}/README.txt ${velmorin_package_directory}/firewall.cmd)
velmorin_windows_text(${velmorin_package_directory}/README.txt ${CMAKE_BINARY_DIR}/README.txt)
velmorin_windows_text(${velmorin_package_directory}/firewall.cmd ${CMAKE_BINARY_DIR}/firewall.cmd)

install(TARGETS velmorin velmorin-image velmorin-box velmorin-logstat RUNTIME DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/firewall.cmd DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velmorin)
set(CPACK_PACKAGE_FILE_NAME velmorin-${PROJECT_VERSION}-windows-${VELMORIN_PACKAGE_ARCHITECTURE})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# Debugging information stays in the build; operators get the programs alone.
set(CPACK_STRIP_FILES ON)
include(CPack)
