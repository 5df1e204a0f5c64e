#pragma once
// Where end-to-end tests find the project's executables (quellisd, quellis-hubsim).
#include <string>

namespace quellis::testing {

// The path of the executable `name`: in $QUELLIS_E2E_BIN_DIR when that is set (scripts/test points it at the
// release build, so the end-to-end tests run the optimised executables), else in $QUELLIS_BIN_DIR (CTest sets it to
// the test's own build), else in the build folder found from the test executable's own place, so a test binary
// started by hand from any folder finds them too. "" when it is in none.
std::string project_binary(const std::string &name);

} // namespace quellis::testing
