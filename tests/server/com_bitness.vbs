' Creates the driver through both ProgIDs and reads MaxStep, which comes from
' the settings' model. The first argument is the MaxStep expected. Ends with
' the number of ProgIDs that failed (so 2 when the class cannot be created).
Option Explicit
On Error Resume Next

Dim failures : failures = 0
Dim expected : expected = CLng(WScript.Arguments(0))
Dim progId, focuser, maxStep
For Each progId In Array("Halvorin.Focuser", "Halvorin.Focuser.1")
  Err.Clear
  Set focuser = CreateObject(progId)
  If Err.Number <> 0 Then
    WScript.Echo progId & ": CreateObject failed, error " & Hex(Err.Number)
    failures = failures + 1
  Else
    maxStep = focuser.MaxStep
    If Err.Number <> 0 Then
      WScript.Echo progId & ": MaxStep failed, error " & Hex(Err.Number)
      failures = failures + 1
    ElseIf maxStep <> expected Then
      WScript.Echo progId & ": MaxStep " & maxStep & ", expected " & expected
      failures = failures + 1
    End If
    Set focuser = Nothing
  End If
Next
WScript.Quit failures
