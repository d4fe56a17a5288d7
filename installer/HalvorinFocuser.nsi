; Installer of the Halvorin focuser driver: the 32-bit COM server always, the
; 64-bit one beside it on 64-bit Windows, each registered by the regsvr32 of
; its own bitness, so that 32- and 64-bit astronomy programs both find the
; driver in their chooser.
;
; Built by the project's build (installer/CMakeLists.txt):
;   makensis -WX -V2 -DVERSION=1.0.0.1 -DDLL32=<32-bit dll> -DDLL64=<64-bit dll>
;            -DSERVER32=<32-bit focuser-alpaca.exe> -DSERVER64=<64-bit one>
;            -DLICENSE=<licence text> -DREADME=<readme> -DCHANGES=<release notes> -DICON=<icon>
;            -DOUTFILE=<setup.exe> HalvorinFocuser.nsi
;
; Run interactively it is the usual wizard: welcome, a page about the ASCOM
; Platform when it is missing or too old, the licence, what goes where,
; progress, and a finish page that can open the driver's setup dialog. Every
; run writes its log to "%TEMP%\Setup Log Halvorin Focuser Driver.txt".
;
; Exit codes of the installer (also with /S):
;   0  installed
;   1  cancelled by the user
;   2  stopped for another reason (NSIS's own code for an aborted install)
;   3  the 32-bit DLL did not register; everything this run put down is removed
;   4  the 64-bit DLL did not register; everything this run put down is removed
;   5  a file could not be written, typically a DLL that a running program has
;      loaded; an earlier install is left as it was, a new one is removed
; The Alpaca server, a component that is off unless chosen (AlpacaServer.nsh):
; /SERVER=1 installs it, /SERVER=0 leaves it out (and removes one installed
; before); without the option an earlier install's choice holds. When it
; cannot be installed or does not start, what this run put down of it is
; taken back, the driver stays installed, and the exit code is 2; so it is
; for a /SERVER value other than 0 or 1, before anything is done.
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
!include WordFunc.nsh
!include MUI2.nsh
!include nsDialogs.nsh
!include Sections.nsh

!ifndef VERSION | DLL32 | DLL64 | SERVER32 | SERVER64 | OUTFILE | LICENSE | README | CHANGES | ICON
  !error "define VERSION, DLL32, DLL64, SERVER32, SERVER64, LICENSE, README, CHANGES, ICON and OUTFILE on the makensis command line"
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
; Where the ASCOM Platform records its version ("6.6", "7.0"), beside its name.
!define PLATFORM_KEY "Software\ASCOM\Platform"
!define PLATFORM_VALUE "Platform Version"
!define MIN_PLATFORM "6.5"
!define DRIVERS_KEY "Software\ASCOM\Focuser Drivers"
!define PROFILE_KEY "Software\ASCOM\Focuser Drivers\${PROGID}"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\HalvorinFocuser"
!define FILE32 "HalvorinFocuser.dll"
!define FILE64 "HalvorinFocuser64.dll"
!define UNINSTALLER "HalvorinFocuserUninstall.exe"
!define README_FILE "HalvorinFocuserReadme.txt"
!define CHANGES_FILE "HalvorinFocuserChanges.txt"
!define DIALOG_SCRIPT "HalvorinFocuserSetupDialog.vbs"
!define LOG_FILE "Setup Log Halvorin Focuser Driver.txt"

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
Caption "${PRODUCT} Setup"
UninstallCaption "${PRODUCT} Uninstall"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

; The wizard. Every page before the progress one has a way back; nothing is
; written until Install is pressed.
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "This installs the driver through which astronomy programs control a \
  Dorir DOV-A or RIV-A3 focuser: ASCOM programs of 32 and 64 bits list it in their chooser as \
  $\"${DISPLAY_NAME}$\".$\r$\n$\r$\nClose every program that uses the focuser before you go \
  on.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
Page custom PlatformPageShow
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
; The Alpaca server's choice (AlpacaServer.nsh).
!define MUI_COMPONENTSPAGE_TEXT_TOP "The driver serves one program at a time. The Alpaca server \
  lets several programs share the focuser (NINA directly, other ASCOM programs through the \
  Chooser's Alpaca discovery), also from other computers of your home network."
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
Page custom SummaryPageShow
; The details stay on screen until Next: what was registered, or why not.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} is installed.$\r$\n$\r$\nChoose the focuser's \
  COM port, its model and the temperature probe in the driver's setup dialog, here or later from \
  any ASCOM program's chooser (Properties).$\r$\n$\r$\nWhat changed in this version: \
  ${CHANGES_FILE}"
; Room for the release notes' line above the boxes.
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Open the driver's setup dialog"
!define MUI_FINISHPAGE_RUN_FUNCTION OpenSetupDialog
!define MUI_FINISHPAGE_LINK "Read the driver's README"
!define MUI_FINISHPAGE_LINK_LOCATION "$INSTDIR\${README_FILE}"
; With the Alpaca server: a second box that opens its setup page.
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open the Alpaca server's setup page"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION OpenSetupPage
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ServerFinishShow
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "The focuser driver, its registration and its settings are \
  removed from your computer. Other drivers in this folder are kept.$\r$\n$\r$\n\
  Close every program that uses the focuser, then click Uninstall."
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_UNPAGE_INSTFILES
; A restart is only needed for files a running program still has loaded;
; rebooting at once is never the default during an observing night.
!define MUI_FINISHPAGE_REBOOTLATER_DEFAULT
!define MUI_FINISHPAGE_TEXT_REBOOT "A program still has the focuser driver loaded. The driver is \
  unregistered already, so no program can choose it any more; its files are removed when Windows \
  restarts."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

Var platformVersion  ; the ASCOM Platform's version, empty when it is missing
Var hadProfile       ; 1 when the driver's settings key was there before this run
Var found            ; result of ProfileValueExists
Var failure          ; why the install failed
Var added            ; per setting COM, Probe, Model, Profile: 1 when this run wrote its default
Var hadName          ; 1 when the settings key had a display name before this run
Var oldName          ; that display name
Var previous         ; 1 when this runs over an earlier install
Var platformNote     ; why the ASCOM Platform is not enough, empty when it is
Var log              ; handle of this run's log file, empty when it could not be opened

; LOG text: a line in the progress page's details and, in the installer, in
; its log file (also in silent mode, which shows no details).
!macro LOG text
  DetailPrint "${text}"
  !ifndef __UNINSTALL__
    Push "${text}"
    Call WriteLog
  !endif
!macroend

Function .onInit
  ; The ASCOM profile and the list of installed programs: the 32-bit view,
  ; where 32-bit programs and ASCOM's own components read them.
  SetRegView 32
  ClearErrors
  FileOpen $log "$TEMP\${LOG_FILE}" w
  ${If} ${Errors}
    StrCpy $log ""
  ${Else}
    FileWriteUTF16LE /BOM $log ""
  ${EndIf}
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  !insertmacro LOG "${PRODUCT} ${VERSION} setup, $2-$1-$0 $4:$5:$6"
  Call CheckPlatform
  ${If} $platformNote == ""
    !insertmacro LOG "ASCOM Platform $platformVersion"
  ${Else}
    !insertmacro LOG "$platformNote The driver is installed all the same."
  ${EndIf}
  Call ServerOnInit
FunctionEnd

; Sets $platformNote to what is wrong with the ASCOM Platform (missing, too
; old, a version that cannot be read), or to "" when it will do. Versions
; compare part by part as numbers: 6.10 is newer than 6.5.
Function CheckPlatform
  StrCpy $platformNote ""
  ReadRegStr $platformVersion HKLM "${PLATFORM_KEY}" "${PLATFORM_VALUE}"
  ${If} $platformVersion == ""
    StrCpy $platformNote "The ASCOM Platform is not installed."
    Return
  ${EndIf}
  ; Only digits and dots, beginning and ending with a digit.
  StrCpy $0 1
  StrLen $1 $platformVersion
  IntOp $1 $1 - 1
  ${ForEach} $2 0 $1 + 1
    StrCpy $3 $platformVersion 1 $2
    ${If} $3 == "."
      ${If} $2 == 0
      ${OrIf} $2 == $1
        StrCpy $0 0
      ${EndIf}
    ${ElseIf} $3 S< "0"
    ${OrIf} $3 S> "9"
      StrCpy $0 0
    ${EndIf}
  ${Next}
  ${If} $0 == 0
    StrCpy $platformNote "The ASCOM Platform reports a version this installer cannot read \
      ($\"$platformVersion$\"); ${MIN_PLATFORM} or later is needed."
    Return
  ${EndIf}
  ${VersionCompare} $platformVersion "${MIN_PLATFORM}" $0
  ${If} $0 == 2
    StrCpy $platformNote "The ASCOM Platform $platformVersion is older than ${MIN_PLATFORM}, \
      the version the driver needs."
  ${EndIf}
FunctionEnd

; Writes the string on the stack to the log file.
Function WriteLog
  Exch $0
  ${If} $log != ""
    FileWriteUTF16LE $log "$0$\r$\n"
  ${EndIf}
  Pop $0
FunctionEnd

Function .onGUIEnd
  ${If} $log != ""
    FileClose $log
    StrCpy $log ""
  ${EndIf}
FunctionEnd

; Shown only when the Platform will not do: what that means and what to
; install; Next goes on with the driver all the same.
Function PlatformPageShow
  ${If} $platformNote == ""
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "ASCOM Platform ${MIN_PLATFORM} or later is needed" \
    "ASCOM programs reach the driver through the ASCOM Platform."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 100% "$platformNote$\r$\n$\r$\nWithout the ASCOM Platform no \
    ASCOM program lists the focuser driver in its chooser. Install the ASCOM Platform \
    ${MIN_PLATFORM} or later, free from ascom-standards.org, before or after this driver: the \
    driver need not be installed again.$\r$\n$\r$\nClick Next to install the driver now all the \
    same, or Cancel to install the ASCOM Platform first."
  Pop $0
  nsDialogs::Show
FunctionEnd

; What goes where, before anything is written.
Function SummaryPageShow
  !insertmacro MUI_HEADER_TEXT "Ready to install" "What is installed where."
  nsDialogs::Create 1018
  Pop $0
  Call ServerSummary
  ${If} ${RunningX64}
    StrCpy $1 "  ${FILE32}, the driver for 32-bit programs$\r$\n  ${FILE64}, the driver for \
      64-bit programs"
  ${Else}
    StrCpy $1 "  ${FILE32}, the driver (this 32-bit Windows runs no 64-bit programs)"
  ${EndIf}
  SetRegView 32
  ClearErrors
  ReadRegStr $2 HKLM "${UNINST_KEY}" "UninstallString"
  ${If} ${Errors}
    StrCpy $2 "Settings of an earlier install (COM port, model, probe, compensation profile) \
      are kept; where there are none the driver starts with COM1, no probe, Dorir DOV-A and \
      profile A."
  ${Else}
    StrCpy $2 "The driver installed now is replaced. Its settings (COM port, model, probe, \
      compensation profile) are kept."
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 100% "Into $INSTDIR:$\r$\n$1$\r$\n  the README and the release \
    notes, a script that opens the setup dialog, and the uninstaller$\r$\n$3$\r$\nThe driver \
    is registered, so ASCOM \
    programs list $\"${DISPLAY_NAME}$\" in their chooser, and one entry, $\"${PRODUCT}$\", is \
    added to the installed programs.$\r$\n$\r$\n$2$\r$\n$\r$\nClick Install to start."
  Pop $0
  ; This page leads to the progress page.
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:$(^InstallBtn)"
  nsDialogs::Show
FunctionEnd

; The setup dialog of the installed 32-bit DLL, through its own script host,
; not waited for: the installer ends meanwhile.
Function OpenSetupDialog
  Exec '"$SYSDIR\wscript.exe" //nologo "$INSTDIR\${DIALOG_SCRIPT}"'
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
    !insertmacro LOG "Unregistering the 64-bit driver: regsvr32 answered $0"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${FILE32}"
    ExecWait '"$SYSDIR\regsvr32.exe" /u /s "$INSTDIR\${FILE32}"' $0
    !insertmacro LOG "Unregistering the 32-bit driver: regsvr32 answered $0"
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
  Delete "$INSTDIR\${README_FILE}"
  Delete "$INSTDIR\${CHANGES_FILE}"
  Delete "$INSTDIR\${DIALOG_SCRIPT}"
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
  !insertmacro LOG $failure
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
  !insertmacro LOG $failure
  ${If} $previous == 0
    Call RemoveDriver
    Call RestoreSettings
  ${EndIf}
  SetErrorLevel ${EXIT_FILES}
  MessageBox MB_ICONSTOP|MB_OK $failure /SD IDOK
  Abort $failure
!macroend

Section "!Focuser driver (ASCOM)" SEC_DRIVER
  SectionIn RO
  ${If} $platformNote == ""
    DetailPrint "ASCOM Platform $platformVersion"
  ${Else}
    DetailPrint "$platformNote ASCOM choosers list the driver once the Platform ${MIN_PLATFORM} \
      or later is installed."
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
  File "/oname=${README_FILE}" "${README}"
  File "/oname=${CHANGES_FILE}" "${CHANGES}"
  File "/oname=${DIALOG_SCRIPT}" "${__FILEDIR__}\${DIALOG_SCRIPT}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro FAIL_FILES
  ${EndIf}

  ; regsvr32 in a process of its own: a DLL that crashes takes only that
  ; process down, and its exit code says what happened. From this 32-bit
  ; installer $SYSDIR reaches the 32-bit regsvr32, sysnative the 64-bit one.
  StrCpy $0 "not started"
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\${FILE32}"' $0
  !insertmacro LOG "Registering the 32-bit driver: regsvr32 answered $0"
  ${If} $0 != 0
    !insertmacro FAIL_REGISTRATION ${EXIT_REGISTER32} \
      "The 32-bit driver could not be registered (regsvr32 answered $0)."
  ${EndIf}
  ${If} ${RunningX64}
    StrCpy $0 "not started"
    ExecWait '"$WINDIR\sysnative\regsvr32.exe" /s "$INSTDIR\${FILE64}"' $0
    !insertmacro LOG "Registering the 64-bit driver: regsvr32 answered $0"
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
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${UNINSTALLER},0"
  WriteRegStr HKLM "${UNINST_KEY}" "HelpLink" "$INSTDIR\${README_FILE}"
  WriteRegStr HKLM "${UNINST_KEY}" "Readme" "$INSTDIR\${README_FILE}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  !insertmacro LOG "Installed into $INSTDIR"
SectionEnd

; The Alpaca server (AlpacaServer.nsh): installed when chosen; removed when
; not chosen over an install that had it.
Section /o "Alpaca server (shared, on the network)" SEC_SERVER
  Call InstallServer
SectionEnd
Section "-Alpaca server not chosen"
  ${IfNot} ${SectionIsSelected} ${SEC_SERVER}
    Call ServerInstalled
    ${If} $0 == 1
      Call RemoveServer
    ${EndIf}
  ${EndIf}
SectionEnd
!include "${__FILEDIR__}\AlpacaServer.nsh"
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_DRIVER} "The ASCOM driver for 32- and 64-bit programs: \
    one program at a time has the focuser."
  !insertmacro MUI_DESCRIPTION_TEXT ${SEC_SERVER} "A service, started with Windows, that serves \
    the focuser to several programs at once over ASCOM Alpaca, here and on your home network. \
    Alpaca has no password: anyone on that network can move the focuser."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetRegView 32
FunctionEnd

Section "Uninstall"
  ; The Alpaca server first, so that it lets go of the focusers.
  Call un.ServerInstalled
  StrCpy $R9 $0
  ${If} $R9 == 1
    Call un.RemoveServer
  ${EndIf}
  Call un.RemoveDriver
  ; As ASCOM drivers do: no chooser lists a driver that is gone. With the
  ; Alpaca server, its settings and focusers are the user's work and stay;
  ; only the chooser's name goes.
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "${PROFILE_KEY}"
  ${EndIf}
  SetRegView 32
  ${If} $R9 == 1
    DeleteRegValue HKLM "${PROFILE_KEY}" ""
  ${Else}
    DeleteRegKey HKLM "${PROFILE_KEY}"
  ${EndIf}
  ReadRegStr $0 HKLM "${PLATFORM_KEY}" "${PLATFORM_VALUE}"
  ${If} $0 == ""
    StrCpy $0 "${DRIVERS_KEY}"
    Call un.RemoveBareKey
    StrCpy $0 "${ASCOM_KEY}"
    Call un.RemoveBareKey
  ${EndIf}
  DeleteRegKey HKLM "${UNINST_KEY}"
  ; The finish page says so and offers the restart.
  ${If} ${RebootFlag}
    SetErrorLevel ${EXIT_RESTART}
    DetailPrint "A program still has the driver loaded: its files are removed when Windows restarts."
  ${EndIf}
SectionEnd
