@rem SPDX-License-Identifier: MIT
@echo off
rem Rewrites each listing NAME.lst of a folder into NAME.out.lst in another,
rem and stops, with exit status 1, at the first run that does not print END
rem with exit status 0 (ERR_ED comes with no line break, and a third argument
rem prints nothing with status 0: only END means the listing is written).
rem
rem   build.bat [IN_FOLDER [OUT_FOLDER]]
rem
rem IN_FOLDER is the folder of this file and OUT_FOLDER "out" unless given;
rem the program is peephole.exe on PATH unless PEEPHOLE names it.
setlocal enabledelayedexpansion
set "in=%~1"
if "%in%"=="" set "in=%~dp0."
set "out=%~2"
if "%out%"=="" set "out=out"
if not defined PEEPHOLE set "PEEPHOLE=peephole.exe"
if not exist "%out%\" mkdir "%out%"
if not exist "%out%\" exit /b 1
for %%o in ("%out%") do set "out=%%~fo"
pushd "%in%"
if errorlevel 1 exit /b 1
for %%f in (*.lst) do (
    set "name=%%~nxf"
    set "word="
    "%PEEPHOLE%" "%%~ff" "%out%\%%~nf.out.lst" >"%out%\peephole.word"
    set "status=!errorlevel!"
    set /p word=<"%out%\peephole.word"
    del "%out%\peephole.word"
    if not "!status!"=="0" goto failed
    if not "!word!"=="END" goto failed
)
popd
exit /b 0
:failed
popd
echo !name!: peephole printed "!word!", exit status !status! 1>&2
exit /b 1
