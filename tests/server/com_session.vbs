' A night's session through late binding, as a script client sees it: both
' ProgIDs, link, limits, a move polled to its end, errors read from Err,
' temperature compensation, unlink, and the release of a linked object.
' Expects the simulator (Dorir DOV-A at 3500, 12 degrees) on the configured
' port and a probe in the settings. Ends with the number of failures.
Option Explicit
On Error Resume Next

Const DispException = &H80020009
Const Source = "Halvorin.Focuser.1"
Dim failures : failures = 0

Sub Fail(what)
  failures = failures + 1
  WScript.Echo "FAIL: " & what
End Sub

' After a call that must succeed.
Sub Ok(what)
  If Err.Number <> 0 Then
    Fail what & ": error " & Hex(Err.Number) & " " & Err.Description
    Err.Clear
  End If
End Sub

' After a call that must fail with the driver's `message`.
Sub Refused(what, message)
  If Err.Number <> DispException Then
    Fail what & ": expected error 80020009, got " & Hex(Err.Number)
  ElseIf Err.Description <> message Then
    Fail what & ": expected """ & message & """, got """ & Err.Description & """"
  ElseIf Err.Source <> Source Then
    Fail what & ": expected source " & Source & ", got """ & Err.Source & """"
  End If
  Err.Clear
End Sub

Sub Expect(what, actual, expected)
  If actual <> expected Then Fail what & ": expected " & expected & ", got " & actual
End Sub

' Seconds since `start` by Timer, across midnight.
Function Elapsed(start)
  Elapsed = Timer - start
  If Elapsed < 0 Then Elapsed = Elapsed + 86400
End Function

Dim f, g, value, moving, start

Set f = CreateObject("Halvorin.Focuser")
Ok "CreateObject Halvorin.Focuser"
Set g = CreateObject("Halvorin.Focuser.1")
Ok "CreateObject Halvorin.Focuser.1"
If f Is Nothing Or g Is Nothing Then
  WScript.Echo "FAIL: no object"
  WScript.Quit 99
End If

value = f.Link
Ok "Link read before linking"
Expect "Link before linking", value, False
value = f.Position
Refused "Position before linking", "Link fail"

f.Link = True
Ok "Link = True"
Expect "Link after linking", f.Link, True
Expect "MaxStep", f.MaxStep, 7000
Ok "MaxStep"
Expect "MaxIncrement", f.MaxIncrement, 7000
Ok "MaxIncrement"
value = f.StepSize
Ok "StepSize"
If Abs(value - 2.032) > 0.0005 Then Fail "StepSize: expected 2.032, got " & value
Expect "Absolute", f.Absolute, True
Expect "TempCompAvailable", f.TempCompAvailable, True
Ok "capabilities"
Expect "Position at start", f.Position, 3500
Ok "Position"

f.Move 700
Ok "Move 700"
f.Move 100
Refused "Move while moving", "Focuser already in motion"
start = Timer
Do
  moving = f.IsMoving
  If Err.Number <> 0 Then
    Ok "IsMoving"
    Exit Do
  End If
  If Not moving Then Exit Do
  If Elapsed(start) > 10 Then
    Fail "the move did not end within 10 s"
    Exit Do
  End If
Loop
Expect "Position after the move", f.Position, 700
Ok "Position after the move"

f.Move 7001
Refused "Move beyond MaxStep", "Value out of range"
f.Move -1
Refused "Move below 0", "Value out of range"
f.Halt
Refused "Halt", "Not Supported"

value = f.Temperature
Ok "Temperature"
If value < 11 Or value > 13 Then Fail "Temperature: expected about 12, got " & value
f.TempComp = True
Ok "TempComp = True"
Expect "TempComp after switching on", f.TempComp, True
f.Move 3000
Refused "Move with compensation on", "Temperature Compensation On"
Expect "Temperature with compensation on", f.Temperature, 100
f.TempComp = False
Ok "TempComp = False"
Expect "TempComp after switching off", f.TempComp, False

f.Link = False
Ok "Link = False"
Expect "Link after unlinking", f.Link, False
value = f.Position
Refused "Position after unlinking", "Link fail"

' The second object: linked, then dropped without unlinking.
g.Link = True
Ok "second object: Link = True"
Expect "second object: Position", g.Position, 700
Set g = Nothing
Ok "release of the linked object"

WScript.Echo failures & " failures"
WScript.Quit failures
