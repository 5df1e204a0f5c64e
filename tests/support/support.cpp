// Test support is header-only for now; this file gives the library a translation unit.
#include "log_capture.hpp"
