; The Windows installer: a per-user install that needs no administrator rights.
; Defines from the build: PRODUCT_NAME, VERSION (x.y.z), EXE (the helper to carry),
; OUTFILE (the setup program to write).

; The helper is x86-64 only, and so is its installer.
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"
!include "FileFunc.nsh"

!define APPKEY "TallwynLink"
!define EXENAME "tallwyn-link.exe"
!define TRAYCLASS "TallwynLinkTray"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APPKEY}"

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APPKEY}"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT_NAME} setup"
VIAddVersionKey "LegalCopyright" ""

!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXENAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT_NAME} now"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Quits a running helper the way its tray's Quit does (it leaves the LoRa network and
; gives the user's proxy setting back), then waits until its executable can be replaced.
!macro QUIT_HELPER un
Function ${un}QuitHelper
    FindWindow $0 "${TRAYCLASS}"
    ${If} $0 <> 0
        DetailPrint "Stopping the running ${PRODUCT_NAME}"
        SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
        ; Leaving the network may run several system commands: up to 30 s.
        StrCpy $1 0
        ${Do}
            Sleep 250
            FindWindow $0 "${TRAYCLASS}"
            ${If} $0 = 0
                ${Break}
            ${EndIf}
            IntOp $1 $1 + 1
        ${LoopUntil} $1 >= 120
    ${EndIf}
    ; The window goes before the process ends, and a running executable cannot be
    ; deleted: wait until the file is gone.
    StrCpy $1 0
    ${DoWhile} ${FileExists} "$INSTDIR\${EXENAME}"
        Delete "$INSTDIR\${EXENAME}"
        ${If} ${FileExists} "$INSTDIR\${EXENAME}"
            Sleep 250
        ${EndIf}
        IntOp $1 $1 + 1
        ${If} $1 >= 40
            ${Break}
        ${EndIf}
    ${Loop}
    ; A helper started without its tray has no window to ask.
    ${If} ${FileExists} "$INSTDIR\${EXENAME}"
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} is still running and could not be stopped. Quit it and try again." /SD IDOK
        Abort
    ${EndIf}
FunctionEnd
!macroend
!insertmacro QUIT_HELPER ""
!insertmacro QUIT_HELPER "un."

Section "${PRODUCT_NAME}" SecMain
    SectionIn RO
    Call QuitHelper
    SetOutPath "$INSTDIR"
    File "/oname=${EXENAME}" "${EXE}"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${EXENAME}"

    WriteRegStr HKCU "${UNINSTKEY}" "DisplayName" "${PRODUCT_NAME}"
    WriteRegStr HKCU "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\${EXENAME}"
    WriteRegStr HKCU "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTKEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTKEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTKEY}" "EstimatedSize" $0
SectionEnd

; The same value the tray's "Start with Windows" item switches: the quoted path, no flags.
Section "Start with Windows" SecAutostart
    WriteRegStr HKCU "${RUNKEY}" "${APPKEY}" '"$INSTDIR\${EXENAME}"'
SectionEnd

Section "-Start"
    ; The finish page offers the start; a silent install starts the helper itself.
    ${If} ${Silent}
        Exec '"$INSTDIR\${EXENAME}"'
    ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "The ${PRODUCT_NAME} helper and its Start-menu shortcut."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "Run ${PRODUCT_NAME} when you sign in."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
    Call un.QuitHelper
    Delete "$INSTDIR\${EXENAME}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
    DeleteRegValue HKCU "${RUNKEY}" "${APPKEY}"
    DeleteRegKey HKCU "${UNINSTKEY}"
    ; The log folder ($LOCALAPPDATA\TallwynLink) is the user's and stays.
SectionEnd
