; The peer's smallest installer, for the size comparison: makensis's defaults (an x86
; installer), silent, with nothing to install.
;   makensis -DOUT_FILE=... empty_installer.nsi
Name "Empty"
OutFile "${OUT_FILE}"
SilentInstall silent
RequestExecutionLevel user

Section
SectionEnd
