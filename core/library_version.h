#pragma once
// The measurement library's version text: in version report lines, log
// headers and the sources' debug logs.
inline constexpr const char* kQXLibraryVersion = "20.1.4 24-03-26";
