// Package names of the panel firmware's own applications (fixed by the firmware, set at build time).
#pragma once

#ifndef KDM_OTA_PACKAGE
#define KDM_OTA_PACKAGE "com.qorvanaudio.kdmota"
#endif
#ifndef KDM_VIEWER_PACKAGE
#define KDM_VIEWER_PACKAGE "com.qorvanaudio.kdmviewer"
#endif

namespace panel {
inline constexpr const char* kOtaPackage = KDM_OTA_PACKAGE;
inline constexpr const char* kViewerPackage = KDM_VIEWER_PACKAGE;
}  // namespace panel
