// The terminate signals (SIGINT, SIGTERM) of a host whose IPC server ends the process, and the
// process's exit through that server (IpcServer::take_exit_signals and IpcServer::exit_process
// are defined beside these). Private to the server's files.
// Thread-safety: any thread; the handler itself only stores a number and writes to a descriptor.
#pragma once

namespace velkor::platform {

// The terminate signal that came since the handlers were put in place, or 0.
int exit_signal_received();

// The terminate signals no longer wake `wake_fd`, when it is the descriptor they wake; called
// before the server closes it.
void stop_waking_on_signals(int wake_fd);

}  // namespace velkor::platform
