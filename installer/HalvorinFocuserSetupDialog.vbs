' Opens the focuser driver's setup dialog (COM port, model, temperature probe,
' compensation profile) from the installed driver itself. The installer's
' finish page runs it with the 32-bit script host; a double click does too.
Option Explicit
Dim focuser
On Error Resume Next
Set focuser = CreateObject("Halvorin.Focuser")
If Err.Number = 0 Then focuser.SetupDialog
If Err.Number <> 0 Then
  MsgBox "The focuser driver's setup dialog could not be opened: " & Err.Description & _
    " (error 0x" & Hex(Err.Number) & ")." & vbCrLf & vbCrLf & _
    "Run the driver's installer again.", vbExclamation, "Halvorin Focuser Driver"
  WScript.Quit 1
End If
