; The peer installer of the speed runs: a silent amd64 installer that unpacks the benchmark
; payload into a new directory in the temporary folder and runs the setup program from it,
; as the stub does, and ends with the setup program's exit code.
;   makensis -DOUT_FILE=... -DFILE_LIST=nsis-files.nsh [-DSTORE] silent_installer.nsi
; STORE turns compression off; without it the installer keeps makensis's default (zlib).
Unicode true
Target amd64-unicode
Name "Benchmark payload"
OutFile "${OUT_FILE}"
SilentInstall silent
RequestExecutionLevel user
!ifdef STORE
SetCompress off
!endif

Section
    ; A new, uniquely named file in $TEMP, turned into the working directory.
    GetTempFileName $0
    Delete $0
    CreateDirectory $0
    SetOutPath $0
    !include "${FILE_LIST}"
    ClearErrors
    ExecWait '"$0\OstrelUpdaterSetup.exe" -install -silent ' $1
    IfErrors not_started
    SetErrorLevel $1
    Return
not_started:
    SetErrorLevel 2
SectionEnd
