// Resource and control numbers of the setup dialog. Read by the resource
// compiler as well as by C++, so nothing but #define here.
#pragma once

#define IDD_SETUP 201
#define IDB_LOGO 204
#define RT_SETUP_DLGINIT 240

#define IDC_PORT_LIST 201
#define IDC_PROBE_ATTACHED 202
#define IDC_MODEL_DOVA 203
#define IDC_MODEL_RIVA3 204
#define IDC_PROFILE_A 205
#define IDC_PROFILE_B 206

#define SETUP_ABOUT_NAME "Halvorin Focuser Driver 1.0"
#define SETUP_ABOUT_OWNER "Copyright (c) 2026 Halvorin"
#define SETUP_ABOUT_WEB "https://halvorin.example/focuser"
