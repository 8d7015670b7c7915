/* String IDs of OstrelStrings_zh-CN.dll. Plain C: windres reads it. */
#pragma once

#define IDS_ZH_PRODUCT_NAME 1
#define IDS_ZH_ABOUT 2
#define IDS_ZH_PRODUCT_FOLDER 3
#define IDS_ZH_LOG_FILE 4
#define IDS_ZH_VERSION 5
