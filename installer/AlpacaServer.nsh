; The installer's Alpaca server component (included by HalvorinFocuser.nsi):
; focuser-alpaca.exe, run by the service manager as the service
; HalvorinFocuserAlpaca from every start of Windows, restarted when it fails,
; and two inbound firewall rules for private networks, so that NINA, the ASCOM
; Chooser's Alpaca discovery and other computers at home reach it.
;
; Off unless chosen: it opens a network port without authentication and runs
; at every start of Windows, which a user of the driver alone neither needs nor
; expects; an install over one that has the server keeps it (and updates it).
; In silent mode /SERVER=1 chooses it and /SERVER=0 leaves it out (removing
; one installed before); without the option the earlier install's choice holds.
; /PORT=N serves the Alpaca API on TCP port N instead of 11111 (another
; Alpaca program may have that one); without it the earlier install's port
; holds.

!define SERVICE "HalvorinFocuserAlpaca"
!define SERVICE_DISPLAY "Halvorin Focuser Alpaca Server"
!define SERVICE_DESCRIPTION "Serves the focusers of this computer to ASCOM Alpaca clients here \
  and on the network (NINA, the ASCOM Chooser's Alpaca discovery). Stop it to free the COM port \
  for good; it starts again with Windows."
!define SERVER_FILE "focuser-alpaca.exe"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define SERVER_FOLDER "Halvorin Focuser"
!define SERVER_LOG_FOLDER "Halvorin Focuser"  ; under ProgramData, the service's log
!define API_PORT 11111
!define DISCOVERY_PORT 32227
!define RULE_API "Halvorin Focuser Alpaca API"
!define RULE_DISCOVERY "Halvorin Focuser Alpaca discovery"
; A value of the installed programs' entry: 1 while the server is installed.
!define SERVER_MARKER "AlpacaServer"
!define PORT_VALUE "AlpacaPort"  ; and its API port

Var serverDir      ; where focuser-alpaca.exe goes
Var serverChoice   ; of /SERVER=: 1, 0, or "" when not given
Var serverNote     ; what went wrong with the firewall rules, empty when nothing
Var serverPort     ; the Alpaca API's TCP port

; $serverDir: Program Files of the server's own bitness.
!macro DEFINE_SERVER_DIRECTORY un
Function ${un}ServerDirectory
  ${If} ${RunningX64}
    StrCpy $serverDir "$PROGRAMFILES64\${SERVER_FOLDER}"
  ${Else}
    StrCpy $serverDir "$PROGRAMFILES\${SERVER_FOLDER}"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_SERVER_DIRECTORY ""
!insertmacro DEFINE_SERVER_DIRECTORY "un."

; SC args: the service manager's tool; its exit code in $0, its output in $1.
!macro SC args
  nsExec::ExecToStack `"$SYSDIR\sc.exe" ${args}`
  Pop $0
  Pop $1
!macroend

; NETSH args: the firewall's tool; its exit code in $0.
!macro NETSH args
  nsExec::ExecToStack `"$SYSDIR\netsh.exe" advfirewall firewall ${args}`
  Pop $0
  Pop $1
!macroend

; $0 to 1 when the service manager shows the service in STATE, else 0.
!macro DEFINE_SERVICE_IN_STATE un
Function ${un}ServiceInState  ; the state on the stack
  Exch $2
  !insertmacro SC "query ${SERVICE}"
  ${If} $0 == 0
    ClearErrors
    ${WordFind} $1 $2 "E+1{" $1
    ${If} ${Errors}
      StrCpy $0 0
    ${Else}
      StrCpy $0 1
    ${EndIf}
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $2
FunctionEnd
!macroend
!insertmacro DEFINE_SERVICE_IN_STATE ""
!insertmacro DEFINE_SERVICE_IN_STATE "un."

; Stops the service when it runs and waits until it has (it unlinks its
; focusers and ends within seconds; 20 s at most). $0: 1 when it exists.
!macro DEFINE_STOP_SERVICE un
Function ${un}StopService
  !insertmacro SC "query ${SERVICE}"
  ${If} $0 != 0
    StrCpy $0 0
    Return
  ${EndIf}
  !insertmacro SC "stop ${SERVICE}"
  ${For} $3 1 80
    Push "STOPPED"
    Call ${un}ServiceInState
    ${IfThen} $0 == 1 ${|} ${ExitFor} ${|}
    Sleep 250
  ${Next}
  ${If} $0 != 1
    !insertmacro LOG "The Alpaca server did not stop within 20 s"
  ${EndIf}
  StrCpy $0 1
FunctionEnd
!macroend
!insertmacro DEFINE_STOP_SERVICE ""
!insertmacro DEFINE_STOP_SERVICE "un."

; Takes away all of the server: the service, the firewall rules, its file and
; its log. The settings stay.
!macro DEFINE_REMOVE_SERVER un
Function ${un}RemoveServer
  Call ${un}ServerDirectory
  Call ${un}StopService
  ${If} $0 == 1
    !insertmacro SC "delete ${SERVICE}"
    !insertmacro LOG "Removing the service ${SERVICE}: sc answered $0"
  ${EndIf}
  !insertmacro NETSH 'delete rule name="${RULE_API}"'
  !insertmacro LOG "Removing the firewall rule $\"${RULE_API}$\": netsh answered $0"
  !insertmacro NETSH 'delete rule name="${RULE_DISCOVERY}"'
  !insertmacro LOG "Removing the firewall rule $\"${RULE_DISCOVERY}$\": netsh answered $0"
  Delete "$serverDir\${SERVER_FILE}"
  RMDir "$serverDir"
  SetShellVarContext all
  Delete "$APPDATA\${SERVER_LOG_FOLDER}\focuser-alpaca.log"
  ${For} $3 1 9
    Delete "$APPDATA\${SERVER_LOG_FOLDER}\focuser-alpaca.$3.log"
  ${Next}
  RMDir "$APPDATA\${SERVER_LOG_FOLDER}"
  SetShellVarContext current
  SetRegView 32
  DeleteRegValue HKLM "${UNINST_KEY}" "${SERVER_MARKER}"
  DeleteRegValue HKLM "${UNINST_KEY}" "${PORT_VALUE}"
FunctionEnd
!macroend
!insertmacro DEFINE_REMOVE_SERVER ""
!insertmacro DEFINE_REMOVE_SERVER "un."

; $0 to 1 when an earlier install put the server down.
!macro DEFINE_SERVER_INSTALLED un
Function ${un}ServerInstalled
  SetRegView 32
  ReadRegDWORD $0 HKLM "${UNINST_KEY}" "${SERVER_MARKER}"
  ${If} $0 != 1
    !insertmacro SC "query ${SERVICE}"
    ${If} $0 == 0
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_SERVER_INSTALLED ""
!insertmacro DEFINE_SERVER_INSTALLED "un."

; .onInit: the component chosen by /SERVER=, else as the earlier install had
; it. A value other than 0 or 1 ends the installer before anything is done.
Function ServerOnInit
  StrCpy $serverChoice ""
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SERVER=" $1
  ${IfNot} ${Errors}
    ${If} $1 == 1
    ${OrIf} $1 == 0
      StrCpy $serverChoice $1
    ${Else}
      !insertmacro LOG "/SERVER=$1: the value is 1 (install the Alpaca server) or 0 (leave it out)"
      MessageBox MB_ICONSTOP|MB_OK "/SERVER=$1 is not understood: use /SERVER=1 to install the \
        Alpaca server, /SERVER=0 to leave it out." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/PORT=" $1
  ${If} ${Errors}
    SetRegView 32
    ReadRegDWORD $1 HKLM "${UNINST_KEY}" "${PORT_VALUE}"
    ${IfThen} $1 == "" ${|} StrCpy $1 ${API_PORT} ${|}
    StrCpy $serverPort $1
  ${Else}
    StrCpy $serverPort $1
    Call ValidPort
    ${If} $0 == 0
      !insertmacro LOG "/PORT=$1: the value is a TCP port, 1 to 65535"
      MessageBox MB_ICONSTOP|MB_OK "/PORT=$1 is not understood: give the Alpaca server's TCP port, \
        1 to 65535." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  StrCpy $0 $serverChoice
  ${If} $0 == ""
    Call ServerInstalled
  ${EndIf}
  ${If} $0 == 1
    !insertmacro SelectSection ${SEC_SERVER}
  ${Else}
    !insertmacro UnselectSection ${SEC_SERVER}
  ${EndIf}
FunctionEnd

; $0 to 1 when $serverPort is a number from 1 to 65535 in digits alone.
Function ValidPort
  StrCpy $0 1
  StrLen $2 $serverPort
  ${If} $2 == 0
  ${OrIf} $2 > 5
    StrCpy $0 0
    Return
  ${EndIf}
  IntOp $2 $2 - 1
  ${ForEach} $3 0 $2 + 1
    StrCpy $4 $serverPort 1 $3
    ${If} $4 S< "0"
    ${OrIf} $4 S> "9"
      StrCpy $0 0
      Return
    ${EndIf}
  ${Next}
  ${If} $serverPort < 1
  ${OrIf} $serverPort > 65535
    StrCpy $0 0
  ${EndIf}
FunctionEnd

; The Alpaca server could not be installed: what this run put down of it is
; taken back (the driver stays, installed and working), the user is told why,
; and the installer ends with code 2.
!macro FAIL_SERVER message
  StrCpy $failure "${message}"
  !insertmacro LOG $failure
  Call RemoveServer
  SetErrorLevel 2
  MessageBox MB_ICONSTOP|MB_OK "$failure$\r$\n$\r$\nThe focuser driver itself is installed." /SD IDOK
  Abort $failure
!macroend

; ADD_RULE name protocol port: an inbound rule for focuser-alpaca.exe alone,
; on private networks; a failure is noted in $serverNote.
!macro ADD_RULE name protocol port
  !insertmacro NETSH 'add rule name="${name}" dir=in action=allow protocol=${protocol} \
    localport=${port} profile=private program="$serverDir\${SERVER_FILE}" enable=yes'
  !insertmacro LOG "Adding the firewall rule $\"${name}$\" (${protocol} ${port}, private networks): netsh answered $0"
  ${If} $0 != 0
    StrCpy $serverNote "$serverNote The firewall rule $\"${name}$\" could not be added (netsh \
      answered $0)."
  ${EndIf}
!macroend

Function InstallServer
  Call ServerDirectory
  StrCpy $serverNote ""
  ; An earlier server lets go of its file, and of the focusers, first.
  Call StopService
  SetOutPath "$serverDir"
  ClearErrors
  ${If} ${RunningX64}
    File "/oname=${SERVER_FILE}" "${SERVER64}"
  ${Else}
    File "/oname=${SERVER_FILE}" "${SERVER32}"
  ${EndIf}
  ${If} ${Errors}
    !insertmacro FAIL_SERVER "The Alpaca server could not be written to $serverDir."
  ${EndIf}
  SetOutPath "$TEMP"

  StrCpy $5 '"$serverDir\${SERVER_FILE}" --http-port $serverPort'
  StrCpy $2 'binPath= "\"$serverDir\${SERVER_FILE}\" --http-port $serverPort" start= auto \
    DisplayName= "${SERVICE_DISPLAY}"'
  !insertmacro SC "query ${SERVICE}"
  ${If} $0 == 0
    ; An earlier install's service: changed only where it differs.
    ReadRegStr $3 HKLM "${SERVICE_KEY}" "ImagePath"
    ReadRegDWORD $4 HKLM "${SERVICE_KEY}" "Start"
    ${If} $3 != $5
    ${OrIf} $4 != 2
      !insertmacro SC "config ${SERVICE} $2"
      ${If} $0 != 0
        ; Where sc cannot change a service (Wine's), it is made anew.
        !insertmacro SC "delete ${SERVICE}"
        !insertmacro SC "create ${SERVICE} $2"
      ${EndIf}
    ${EndIf}
  ${Else}
    !insertmacro SC "create ${SERVICE} $2"
  ${EndIf}
  !insertmacro LOG "Registering the service ${SERVICE}: sc answered $0"
  ${If} $0 != 0
    !insertmacro FAIL_SERVER "The Alpaca server could not be registered as a service (sc \
      answered $0)."
  ${EndIf}
  !insertmacro SC `description ${SERVICE} "${SERVICE_DESCRIPTION}"`
  ; Restarted 5 s after a failure, twice, then after a minute; the count
  ; starts again after a day without one. Also when it ends with an error
  ; of its own rather than by a crash.
  !insertmacro SC "failure ${SERVICE} reset= 86400 actions= restart/5000/restart/5000/restart/60000"
  !insertmacro LOG "Setting the service's restart on failure: sc answered $0"
  !insertmacro SC "failureflag ${SERVICE} 1"
  !insertmacro LOG "Restart also on an error exit: sc answered $0"

  ; A rule of the same name from an earlier install is replaced.
  !insertmacro NETSH 'delete rule name="${RULE_API}"'
  !insertmacro NETSH 'delete rule name="${RULE_DISCOVERY}"'
  !insertmacro ADD_RULE "${RULE_API}" TCP $serverPort
  !insertmacro ADD_RULE "${RULE_DISCOVERY}" UDP ${DISCOVERY_PORT}

  !insertmacro SC "start ${SERVICE}"
  !insertmacro LOG "Starting the service ${SERVICE}: sc answered $0"
  ${For} $3 1 60
    Push "RUNNING"
    Call ServiceInState
    ${IfThen} $0 == 1 ${|} ${ExitFor} ${|}
    Sleep 250
  ${Next}
  ${If} $0 != 1
    SetShellVarContext all
    StrCpy $1 "$APPDATA\${SERVER_LOG_FOLDER}\focuser-alpaca.log"
    SetShellVarContext current
    !insertmacro FAIL_SERVER "The Alpaca server did not start (another program may hold TCP port \
      $serverPort); its log is $1."
  ${EndIf}

  SetRegView 32
  WriteRegDWORD HKLM "${UNINST_KEY}" "${SERVER_MARKER}" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "${PORT_VALUE}" $serverPort
  ${GetSize} "$serverDir" "/M=${SERVER_FILE} /S=0K /G=0" $0 $1 $2
  ReadRegDWORD $1 HKLM "${UNINST_KEY}" "EstimatedSize"
  IntOp $1 $1 + $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $1
  !insertmacro LOG "The Alpaca server runs: http://localhost:$serverPort/setup"
  ${If} $serverNote != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "The Alpaca server runs, but other computers may not \
      reach it:$serverNote" /SD IDOK
  ${EndIf}
FunctionEnd

; The summary page's lines about the server, in $3 ("" without it).
Function ServerSummary
  StrCpy $3 ""
  ${If} ${SectionIsSelected} ${SEC_SERVER}
    Call ServerDirectory
    StrCpy $3 "$\r$\nInto $serverDir: ${SERVER_FILE}, the Alpaca server, run as the service \
      $\"${SERVICE_DISPLAY}$\" from every start of Windows, with firewall rules that let \
      computers of private networks reach it (TCP $serverPort, discovery UDP ${DISCOVERY_PORT}).$\r$\n"
  ${Else}
    Call ServerInstalled
    ${If} $0 == 1
      StrCpy $3 "$\r$\nThe Alpaca server installed now is removed, with its service and \
        firewall rules; the settings are kept.$\r$\n"
    ${EndIf}
  ${EndIf}
FunctionEnd

; The finish page's second box, "open the setup page", only with the server.
Function ServerFinishShow
  ${IfNot} ${SectionIsSelected} ${SEC_SERVER}
    ShowWindow $mui.FinishPage.ShowReadme ${SW_HIDE}
    SendMessage $mui.FinishPage.ShowReadme ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ${EndIf}
FunctionEnd

Function OpenSetupPage
  ${If} ${SectionIsSelected} ${SEC_SERVER}
    ExecShell "open" "http://localhost:$serverPort/setup"
  ${EndIf}
FunctionEnd
