#pragma once
// Detaching the process into the background.

namespace quellis {

// Detaches the calling process: forks twice (the parents exit with status 0), starts a new session,
// changes to "/", sets the file mode mask to 022, points the standard streams at /dev/null and ignores
// the terminal job-control signals. Returns in the detached process only; throws quellis::Error when a
// step fails before the process has detached.
void detach_process();

} // namespace quellis
