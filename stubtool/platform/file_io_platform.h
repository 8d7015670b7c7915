#pragma once
// What file_io needs of the system: file_io_host.cpp for POSIX, file_io_win.cpp for Windows.
#include <string>

namespace stubtool {

#ifdef _WIN32
// The system's sentence for a Windows error code, in UTF-8, without its line break.
std::string SystemMessage(unsigned long error);
#endif

} // namespace stubtool
