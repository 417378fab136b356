; The players' installer of a publisher's launcher directory, per user and without administrator
; rights: a launcher under Program Files could not patch its client or replace itself. It installs
; into $LOCALAPPDATA\Programs\<launcherName>, adds the Start-menu shortcut (and a desktop one when
; asked: the checkbox, or /DESKTOP in silent mode), registers the uninstaller in the user's Apps
; list, and runs Microsoft's WebView2 bootstrapper when the publisher shipped it and the runtime is
; missing. scripts/make-installer builds it with the names of the build's embedded configuration;
; the defines it passes:
;   NAME VERSION COMPANY EXE APP_ID CLIENT_DIR   the configuration's launcherName, launcherVersion,
;                                                companyName, launcherExecutable, appIdentifier,
;                                                clientDirectory
;   FILES (files.nsh: the directory's files, installed, and with .un and .client the uninstaller's
;   lines removing them and the client's folder), SIZE_KB, ICON, OUT
;   SIGN                                         optional: a command that signs the file it is given
Unicode true
; A 64-bit stub: the launcher is x64 only, and a 32-bit installer needs a Windows-on-Windows half.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define WEBVIEW2_ID "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_SETUP "MicrosoftEdgeWebview2Setup.exe"

!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "${NAME}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; An upgrade goes where the first install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${COMPANY}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COMPANY}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Romanian"

LangString DesktopShortcut ${LANG_ENGLISH} "Desktop shortcut"
LangString DesktopShortcut ${LANG_ROMANIAN} "Scurtătură pe desktop"
LangString Running ${LANG_ENGLISH} "${NAME} is running. Close it, then choose Retry."
LangString Running ${LANG_ROMANIAN} "${NAME} rulează. Închide-l, apoi alege Reîncercare."
LangString NotEmpty ${LANG_ENGLISH} "$INSTDIR holds other files. Choose an empty folder or the folder of an earlier install."
LangString NotEmpty ${LANG_ROMANIAN} "$INSTDIR conține alte fișiere. Alege un dosar gol sau dosarul unei instalări anterioare."
LangString Downgrade ${LANG_ENGLISH} "${NAME} $1 is installed, newer than this installer's ${VERSION}. Install ${VERSION} in its place? (${NAME} may update itself again when it starts.)"
LangString Downgrade ${LANG_ROMANIAN} "${NAME} $1 este instalat, mai nou decât ${VERSION} din acest program de instalare. Instalezi ${VERSION} în locul lui? (${NAME} se poate actualiza din nou când pornește.)"
LangString InstallingWebView2 ${LANG_ENGLISH} "Installing Microsoft Edge WebView2, which ${NAME} needs..."
LangString InstallingWebView2 ${LANG_ROMANIAN} "Se instalează Microsoft Edge WebView2, de care ${NAME} are nevoie..."
LangString RemoveClient ${LANG_ENGLISH} "Also remove the game that ${NAME} downloaded into $INSTDIR?"
LangString RemoveClient ${LANG_ROMANIAN} "Ștergi și jocul descărcat de ${NAME} în $INSTDIR?"

; The launcher holds Local\<appIdentifier> while it runs; its files cannot be replaced meanwhile.
!macro WaitForLauncher un
Function ${un}WaitForLauncher
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\${APP_ID}") p .r0'
    ${If} $0 P= 0
      Return
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Running)" /SD IDCANCEL IDRETRY +3
    SetErrorLevel 2
    Quit
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitForLauncher ""
!insertmacro WaitForLauncher "un."

; $0 = 1 when the folder may take the launcher: missing, empty, or already a launcher's (the
; launcher itself, or the client and storage an uninstall kept). The uninstaller may remove the
; whole folder with the client, so it must never be one of the player's.
Function CheckDirectory
  StrCpy $0 1
  IfFileExists "$INSTDIR\${EXE}" done
  IfFileExists "$INSTDIR\.patcher\*.*" done
  FindFirst $1 $2 "$INSTDIR\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      StrCpy $0 0
      ${Break}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
done:
FunctionEnd

; Next stays enabled on the folder page, so that a refused folder gets its reason.
Function DirectoryLeave
  Call CheckDirectory
  ${If} $0 != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(NotEmpty)"
    Abort
  ${EndIf}
FunctionEnd

; $0 = 1 when a WebView2 runtime is installed, machine-wide or for this user.
Function WebView2Installed
  StrCpy $0 1
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_ID}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    Return
  ${EndIf}
  ReadRegStr $1 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_ID}" "pv"
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    Return
  ${EndIf}
  ReadRegStr $1 HKCU "Software\Microsoft\EdgeUpdate\ClientState\${WEBVIEW2_ID}" "EBWebView"
  ${If} $1 != ""
    Return
  ${EndIf}
  StrCpy $0 0
FunctionEnd

Section "${NAME}" SecLauncher
  SectionIn RO
  SetShellVarContext current
  Call CheckDirectory
  ${If} $0 != 1
    MessageBox MB_OK|MB_ICONSTOP "$(NotEmpty)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Call WaitForLauncher
  ; An upgrade: the earlier version takes its own files away first (never the client, the
  ; shortcuts or the Apps entry), so that none it had and this one lacks stays behind.
  IfFileExists "$INSTDIR\uninstall.exe" 0 +2
    ExecWait '"$INSTDIR\uninstall.exe" /S /UPGRADE _?=$INSTDIR'
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; The bootstrapper stays beside the launcher, which offers it again while the runtime is missing.
  IfFileExists "$INSTDIR\${WEBVIEW2_SETUP}" 0 webview2_done
  Call WebView2Installed
  ${If} $0 != 1
    DetailPrint "$(InstallingWebView2)"
    ExecWait '"$INSTDIR\${WEBVIEW2_SETUP}" /silent /install' $1
    DetailPrint "${WEBVIEW2_SETUP}: $1"
  ${EndIf}
webview2_done:
SectionEnd

Section /o "$(DesktopShortcut)" SecDesktop
  SetShellVarContext current
  CreateShortcut "$DESKTOP\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
SectionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DESKTOP" $R1
  ; An older version over a newer one is the player's choice (silently: the publisher's).
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  StrCpy $2 0
  ${If} $1 != ""
    ${VersionCompare} "$1" "${VERSION}" $2
  ${EndIf}
  ${If} $2 == 1
    MessageBox MB_YESNO|MB_ICONQUESTION "$(Downgrade)" /SD IDYES IDYES downgrade_chosen
    SetErrorLevel 2
    Quit
  ${EndIf}
downgrade_chosen:
  ; An upgrade keeps the player's desktop shortcut.
  ${IfNot} ${Errors}
  ${OrIf} ${FileExists} "$DESKTOP\${NAME}.lnk"
    SectionSetFlags ${SecDesktop} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.WaitForLauncher
  !include "${FILES}.un"
  Delete "$INSTDIR\uninstall.exe"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPGRADE" $R1
  ${IfNot} ${Errors}
    Return
  ${EndIf}

  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$DESKTOP\${NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The web view's own data (its cache and storage), which the launcher keeps per application.
  RMDir /r "$LOCALAPPDATA\${APP_ID}\WebView2"
  RMDir "$LOCALAPPDATA\${APP_ID}"
  ; What the launcher downloaded is the player's: removed only when asked, never in silent mode.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(RemoveClient)" /SD IDNO IDNO keep_client
  !if "${CLIENT_DIR}" == ""
    ; The client lives in the launcher's folder itself, which held nothing else when installed into.
    RMDir /r "$INSTDIR"
  !else
    !include "${FILES}.client"
    RMDir /r "$INSTDIR\.patcher"
    Delete "$INSTDIR\patcher.log"
    Delete "$INSTDIR\patcher.log.1"
  !endif
keep_client:
  RMDir "$INSTDIR"
SectionEnd
