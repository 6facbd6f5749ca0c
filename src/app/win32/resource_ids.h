#pragma once

// Identifiers of the program's resources and of the controls the code addresses, shared by
// resources.rc (windres preprocesses it as C) and the window code. Plain macros: the resource
// compiler knows no C++.

// The id of the labels, frames and icons the code never addresses.
#define TW_CONTROL_STATIC (-1)

#define TW_ICON_APP 128

#define TW_DIALOG_ABOUT 100
#define TW_DIALOG_MAIN 102
#define TW_DIALOG_SELECT_ADAPTER 129
#define TW_DIALOG_STATUS 132
#define TW_DIALOG_CONSENT 140
#define TW_DIALOG_TRUSTED 141

#define TW_STRING_ABOUT_ITEM 101
#define TW_STRING_SOCKETS_FAILED 103

// Dialog 102's controls are those of platform/dialog.h (1, 1002 to 1011).
#define TW_CONTROL_STATUS_HOST 1004
#define TW_CONTROL_STATUS_CLIENT 1005
#define TW_CONTROL_ADAPTER_LIST 1003
#define TW_CONTROL_CONSENT_TEXT 1020
#define TW_CONTROL_CONSENT_TIME 1021
#define TW_CONTROL_CONSENT_FIRST_ANSWER 1100
#define TW_CONTROL_TRUSTED_LABEL 1030
#define TW_CONTROL_TRUSTED_LIST 1031
#define TW_CONTROL_TRUSTED_FORGET 1032

// The system menu's About item and the tray menu's commands.
#define TW_COMMAND_ABOUT 0x0010
#define TW_COMMAND_TRAY_EXIT 32865
#define TW_COMMAND_TRAY_STATUS 32866
#define TW_COMMAND_TRAY_RESTORE 32867
#define TW_COMMAND_TRAY_TRUSTED 32868
