@echo off
rem Allows the velmorin server beside this script through Windows Defender Firewall: UDP on its
rem control port (8000, or the port given) and on the data ports 8500-9000, for velmorin.exe in
rem this folder only. "firewall.cmd /remove" deletes the same rules. Run as administrator.
setlocal
set "SERVER=%~dp0velmorin.exe"
set "CONTROL_PORT=8000"
set "ACTION=add"
:arguments
if "%~1"=="" goto checked
if /i "%~1"=="/remove" (set "ACTION=remove") else (set "CONTROL_PORT=%~1")
shift
goto arguments
:checked

net session >nul 2>&1
if errorlevel 1 (
  echo firewall.cmd: run this script as administrator.
  exit /b 1
)

if "%ACTION%"=="remove" goto remove
netsh advfirewall firewall add rule name="velmorin control port" dir=in action=allow protocol=UDP localport=%CONTROL_PORT% program="%SERVER%" enable=yes || goto failed
netsh advfirewall firewall add rule name="velmorin data ports" dir=in action=allow protocol=UDP localport=8500-9000 program="%SERVER%" enable=yes || goto failed
echo Allowed UDP %CONTROL_PORT% and 8500-9000 for %SERVER%.
exit /b 0

:remove
netsh advfirewall firewall delete rule name="velmorin control port" program="%SERVER%" || goto failed
netsh advfirewall firewall delete rule name="velmorin data ports" program="%SERVER%" || goto failed
echo Removed the velmorin rules for %SERVER%.
exit /b 0

:failed
echo firewall.cmd: netsh refused; nothing more was changed.
exit /b 1
