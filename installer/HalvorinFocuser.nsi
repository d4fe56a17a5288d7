; Installer of the Halvorin focuser driver: the 32-bit COM server always, the
; 64-bit one beside it on 64-bit Windows, each registered by the regsvr32 of
; its own bitness, so that 32- and 64-bit astronomy programs both find the
; driver in their chooser.
;
; Built by the project's build (installer/CMakeLists.txt):
;   makensis -WX -V2 -DVERSION=1.0.0.1 -DDLL32=<32-bit dll> -DDLL64=<64-bit dll>
;            -DOUTFILE=<setup.exe> HalvorinFocuser.nsi
;
; Exit codes of the installer (also with /S):
;   0  installed
;   1  cancelled by the user
;   2  stopped for another reason (NSIS's own code for an aborted install)
;   3  the 32-bit DLL did not register; everything this run put down is removed
;   4  the 64-bit DLL did not register; everything this run put down is removed
;   5  a file could not be written, typically a DLL that a running program has
;      loaded; an earlier install is left as it was, a new one is removed
; The uninstaller (/S for a silent run) answers 0 when it has removed the
; driver, 3 when a DLL that a running program has loaded goes only at the next
; restart (the registration is gone at once), 1 when cancelled. Run it with "_?=<its folder>" as the last argument
; to wait for it; otherwise it returns at once from a copy of itself.

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh

!ifndef VERSION | DLL32 | DLL64 | OUTFILE
  !error "define VERSION, DLL32, DLL64 and OUTFILE on the makensis command line"
!endif

!define PRODUCT "Halvorin Focuser Driver"
!define PUBLISHER "Halvorin"
!define PROGID "Halvorin.Focuser"
!define PROGID_VERSIONED "Halvorin.Focuser.1"
!define CLSID "{5C2E7A14-93B0-4D6F-A1E8-2B7C40D9F361}"
!define LIBID "{A46D0B37-1E92-4C58-B3F7-6E21C9A8D504}"
!define IID "{D18F5E22-7A3C-4B09-8E64-F05B13C7A29E}"
!define DISPLAY_NAME "Dorir DOV-A"
!define ASCOM_KEY "Software\ASCOM"
!define DRIVERS_KEY "Software\ASCOM\Focuser Drivers"
!define PROFILE_KEY "Software\ASCOM\Focuser Drivers\${PROGID}"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\HalvorinFocuser"
!define FILE32 "HalvorinFocuser.dll"
!define FILE64 "HalvorinFocuser64.dll"
!define UNINSTALLER "HalvorinFocuserUninstall.exe"

!define EXIT_REGISTER32 3
!define EXIT_REGISTER64 4
!define EXIT_FILES 5
!define EXIT_RESTART 3  ; of the uninstaller

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Where ASCOM drivers of this kind live; other drivers share the folder, so
; every file of ours carries the product's name.
InstallDir "$COMMONFILES32\ASCOM\Focuser"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var platformVersion  ; the ASCOM Platform's version, empty when it is missing
Var hadProfile       ; 1 when the driver's settings key was there before this run
Var found            ; result of ProfileValueExists
Var failure          ; why the install failed
Var added            ; per setting COM, Probe, Model, Profile: 1 when this run wrote its default
Var hadName          ; 1 when the settings key had a display name before this run
Var oldName          ; that display name
Var previous         ; 1 when this runs over an earlier install

Function .onInit
  ; The ASCOM profile and the list of installed programs: the 32-bit view,
  ; where 32-bit programs and ASCOM's own components read them.
  SetRegView 32
  ReadRegStr $platformVersion HKLM "${ASCOM_KEY}" "PlatformVersion"
  ${If} $platformVersion == ""
    MessageBox MB_ICONINFORMATION|MB_OK "The ASCOM Platform is not installed.$\r$\n$\r$\nThe driver \
      is installed all the same, but ASCOM programs list it in their chooser only once the \
      Platform is installed." /SD IDOK
  ${EndIf}
FunctionEnd

; Sets $found to 1 when the settings key holds a value named $0 (of any type),
; else to 0. The enumeration ends with the error flag; the default value comes
; in it with an empty name.
Function ProfileValueExists
  StrCpy $found 0
  ${For} $1 0 9999
    ClearErrors
    EnumRegValue $2 HKLM "${PROFILE_KEY}" $1
    ${If} ${Errors}
      ${ExitFor}
    ${EndIf}
    ${If} $2 == $0  ; registry names compare without case, as StrCmp does
    ${AndIf} $2 != ""
      StrCpy $found 1
      ${ExitFor}
    ${EndIf}
  ${Next}
FunctionEnd

; The settings the driver reads, with their defaults (COM1, no probe, Dorir
; DOV-A, profile A), and the chooser's display name: each only where the user
; has none, so an upgrade or a repair keeps what was chosen.
Function WriteDefaultSettings
  SetRegView 32
  ClearErrors
  EnumRegKey $0 HKLM "${PROFILE_KEY}" 0
  ${If} ${Errors}
    StrCpy $hadProfile 0
  ${Else}
    StrCpy $hadProfile 1
  ${EndIf}
  StrCpy $added ""
  ${ForEach} $3 0 3 + 1
    Call SettingName
    Call ProfileValueExists
    ${If} $found == 0
      WriteRegStr HKLM "${PROFILE_KEY}" $0 "0"
    ${EndIf}
    IntOp $4 1 - $found
    StrCpy $added "$added$4"
  ${Next}
  ClearErrors
  ReadRegStr $oldName HKLM "${PROFILE_KEY}" ""
  ${If} ${Errors}
    StrCpy $hadName 0
  ${Else}
    StrCpy $hadName 1
  ${EndIf}
  ${If} $oldName == ""
    WriteRegStr HKLM "${PROFILE_KEY}" "" "${DISPLAY_NAME}"
  ${EndIf}
FunctionEnd

; Sets $0 to the name of setting $3 (0 to 3).
Function SettingName
  ${Select} $3
    ${Case} 0
      StrCpy $0 "COM"
    ${Case} 1
      StrCpy $0 "Probe"
    ${Case} 2
      StrCpy $0 "Model"
    ${Case} 3
      StrCpy $0 "Profile"
  ${EndSelect}
FunctionEnd

; Takes the settings key back to what the user had before this run: the key
; gone if it was not there, else the values this run added removed and the
; display name (which registration also writes) as it was; but after a failed
; install over an earlier one, whose files are gone too, without a display
; name, so that no chooser lists the driver.
Function RestoreSettings
  SetRegView 32
  ${If} $hadProfile == 0
    DeleteRegKey HKLM "${PROFILE_KEY}"
    ${If} $platformVersion == ""
      StrCpy $0 "${DRIVERS_KEY}"
      Call RemoveBareKey
      StrCpy $0 "${ASCOM_KEY}"
      Call RemoveBareKey
    ${EndIf}
    Return
  ${EndIf}
  ${ForEach} $3 0 3 + 1
    StrCpy $1 $added 1 $3
    ${If} $1 == 1
      Call SettingName
      DeleteRegValue HKLM "${PROFILE_KEY}" $0
    ${EndIf}
  ${Next}
  ${If} $hadName == 1
  ${AndIf} $previous == 0
    WriteRegStr HKLM "${PROFILE_KEY}" "" $oldName
  ${Else}
    DeleteRegValue HKLM "${PROFILE_KEY}" ""
  ${EndIf}
FunctionEnd

; Removes the registration and the files of both DLLs. The class, ProgID,
; type library and interface keys are this driver's own, so whatever the
; DLLs' unregistration leaves (a DLL already gone, one that cannot load) is
; deleted here too.
!macro DEFINE_REMOVE_DRIVER un
Function ${un}RemoveDriver
  ${If} ${RunningX64}
  ${AndIf} ${FileExists} "$INSTDIR\${FILE64}"
    ExecWait '"$WINDIR\sysnative\regsvr32.exe" /u /s "$INSTDIR\${FILE64}"' $0
    DetailPrint "Unregistering the 64-bit driver: regsvr32 answered $0"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${FILE32}"
    ExecWait '"$SYSDIR\regsvr32.exe" /u /s "$INSTDIR\${FILE32}"' $0
    DetailPrint "Unregistering the 32-bit driver: regsvr32 answered $0"
  ${EndIf}

  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "Software\Classes\CLSID\${CLSID}"
    DeleteRegKey HKLM "Software\Classes\Interface\${IID}"
  ${EndIf}
  SetRegView 32
  DeleteRegKey HKLM "Software\Classes\CLSID\${CLSID}"
  DeleteRegKey HKLM "Software\Classes\Interface\${IID}"
  DeleteRegKey HKLM "Software\Classes\${PROGID}"
  DeleteRegKey HKLM "Software\Classes\${PROGID_VERSIONED}"
  DeleteRegKey HKLM "Software\Classes\TypeLib\${LIBID}"

  ; Out of the folder, which could not be removed while it is the current one.
  SetOutPath "$TEMP"
  ; A DLL that a running program has loaded goes at the next restart.
  Delete /REBOOTOK "$INSTDIR\${FILE32}"
  Delete /REBOOTOK "$INSTDIR\${FILE64}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: other drivers share these folders.
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$INSTDIR"
    RMDir /REBOOTOK "$INSTDIR\.."
  ${Else}
    RMDir "$INSTDIR"
    RMDir "$INSTDIR\.."
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_REMOVE_DRIVER ""
!insertmacro DEFINE_REMOVE_DRIVER "un."

; The registry keys above the settings key are ASCOM's; when the Platform is
; missing they were made for this driver alone, and go once they are bare.
!macro DEFINE_REMOVE_BARE_KEY un
Function ${un}RemoveBareKey  ; $0: the key under HKLM
  ClearErrors
  EnumRegKey $1 HKLM $0 0
  ${IfNot} ${Errors}
  ${AndIf} $1 == ""
    ; No value at all, not even a default one: the enumeration ends at once.
    ClearErrors
    EnumRegValue $1 HKLM $0 0
    ${If} ${Errors}
      DeleteRegKey HKLM $0
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_REMOVE_BARE_KEY ""
!insertmacro DEFINE_REMOVE_BARE_KEY "un."

; A registration that failed: take back what this run put down, keep settings
; the user had before, tell why and end with `code`.
!macro FAIL_REGISTRATION code message
  StrCpy $failure "${message}"
  DetailPrint $failure
  Call RemoveDriver
  Call RestoreSettings
  SetRegView 32
  ; The files of an earlier install were replaced and are gone now too.
  DeleteRegKey HKLM "${UNINST_KEY}"
  SetErrorLevel ${code}
  MessageBox MB_ICONSTOP|MB_OK "$failure$\r$\n$\r$\nThe driver was not installed." /SD IDOK
  Abort $failure
!macroend

; A file that could not be written. In silent mode the installer would go on
; without it, and an earlier install would keep its old DLL while the run
; reported success. That install, whose DLL a program still has loaded, is
; left working; a new one is taken back.
!macro FAIL_FILES
  StrCpy $failure "The driver's files could not be written to $INSTDIR. Close every program \
    that uses the focuser driver and run the installer again."
  DetailPrint $failure
  ${If} $previous == 0
    Call RemoveDriver
    Call RestoreSettings
  ${EndIf}
  SetErrorLevel ${EXIT_FILES}
  MessageBox MB_ICONSTOP|MB_OK $failure /SD IDOK
  Abort $failure
!macroend

Section "Driver"
  ${If} $platformVersion == ""
    DetailPrint "The ASCOM Platform is not installed: ASCOM choosers list the driver once it is."
  ${Else}
    DetailPrint "ASCOM Platform $platformVersion"
  ${EndIf}

  SetRegView 32
  ClearErrors
  ReadRegStr $0 HKLM "${UNINST_KEY}" "UninstallString"
  ${If} ${Errors}
    StrCpy $previous 0
  ${Else}
    StrCpy $previous 1
  ${EndIf}
  Call WriteDefaultSettings

  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=${FILE32}" "${DLL32}"
  ${If} ${RunningX64}
    File "/oname=${FILE64}" "${DLL64}"
  ${EndIf}
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro FAIL_FILES
  ${EndIf}

  ; regsvr32 in a process of its own: a DLL that crashes takes only that
  ; process down, and its exit code says what happened. From this 32-bit
  ; installer $SYSDIR reaches the 32-bit regsvr32, sysnative the 64-bit one.
  StrCpy $0 "not started"
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\${FILE32}"' $0
  DetailPrint "Registering the 32-bit driver: regsvr32 answered $0"
  ${If} $0 != 0
    !insertmacro FAIL_REGISTRATION ${EXIT_REGISTER32} \
      "The 32-bit driver could not be registered (regsvr32 answered $0)."
  ${EndIf}
  ${If} ${RunningX64}
    StrCpy $0 "not started"
    ExecWait '"$WINDIR\sysnative\regsvr32.exe" /s "$INSTDIR\${FILE64}"' $0
    DetailPrint "Registering the 64-bit driver: regsvr32 answered $0"
    ${If} $0 != 0
      !insertmacro FAIL_REGISTRATION ${EXIT_REGISTER64} \
        "The 64-bit driver could not be registered (regsvr32 answered $0)."
    ${EndIf}
  ${EndIf}

  ; One entry in the list of installed programs, in this installer's view.
  SetRegView 32
  ${GetSize} "$INSTDIR" "/M=HalvorinFocuser*.* /S=0K /G=0" $0 $1 $2
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 32
FunctionEnd

Section "Uninstall"
  Call un.RemoveDriver
  ; As ASCOM drivers do: no chooser lists a driver that is gone.
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "${PROFILE_KEY}"
  ${EndIf}
  SetRegView 32
  DeleteRegKey HKLM "${PROFILE_KEY}"
  ReadRegStr $0 HKLM "${ASCOM_KEY}" "PlatformVersion"
  ${If} $0 == ""
    StrCpy $0 "${DRIVERS_KEY}"
    Call un.RemoveBareKey
    StrCpy $0 "${ASCOM_KEY}"
    Call un.RemoveBareKey
  ${EndIf}
  DeleteRegKey HKLM "${UNINST_KEY}"
  ${If} ${RebootFlag}
    SetErrorLevel ${EXIT_RESTART}
    MessageBox MB_ICONINFORMATION|MB_OK "A program still has the driver loaded: its files are \
      removed when Windows restarts." /SD IDOK
  ${EndIf}
SectionEnd
