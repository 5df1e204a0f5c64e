#pragma once
// Where end-to-end tests find the project's executables (quellisd, quellis-hubsim).
#include <string>

namespace quellis::testing {

// The path of the executable `name`: in $QUELLIS_BIN_DIR when that is set (CTest sets it), else in the build
// folder found from the test executable's own place, so a test binary started by hand from any folder finds
// them too. "" when it is in neither.
std::string project_binary(const std::string &name);

} // namespace quellis::testing
