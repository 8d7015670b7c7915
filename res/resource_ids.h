/* Resource IDs shared by the resource script and the code. Plain C: windres reads it. */
#pragma once

#define IDS_REPORT_CAPTION 7330
#define IDS_REPORT_MESSAGE 7331
#define IDI_STUB_ICON 25491
